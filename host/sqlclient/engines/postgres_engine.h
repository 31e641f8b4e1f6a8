// The PostgreSQL engine behind the SQL client: one libpq connection per
// communication area. postgres_engine.cpp holds the connection, statements,
// error mapping and transactions; postgres_translator.cpp the translation of
// the server dialect into PostgreSQL's.
//
// The company database is the connection's current schema (the first schema
// of its search_path, "public" unless the location's options say otherwise).
// Create makes that schema when it is missing and fails when it already holds
// a company database; open fails when it does not exist.
//
// Round trips: Begin only notes the transaction; BEGIN (with the writers'
// lock) travels in one pipeline with the transaction's first statement, so a
// transaction that runs no statement sends nothing. A Commit of a transaction
// that ran only reads is sent without waiting for its answer: the next
// transaction's first statement follows it in the same pipeline and
// collects it, and any other call collects it first (a failed COMMIT fails
// that call).
//
// Statement-level atomicity: PostgreSQL aborts a whole transaction on any
// error, SQLite only the failing statement, so a failure must be undone to
// the state before the statement. The savepoint dbcl_base marks that state:
// a statement that may write runs as SAVEPOINT, statement, RELEASE (so the
// mark never goes stale); a read changes nothing, so it needs no savepoint
// of its own and several reads share one. The transaction's first statement
// needs none: its failure rolls the whole transaction back, which leaves it
// as Begin did (nothing was observed yet). Every part travels in the
// statement's own round trip (pipeline mode).
//
// Work tables: inside a transaction, inserts into this connection's own TEMP
// tables wait client-side and go to the server as one COPY before anything
// else does (postgres_batch.h); a row the server could refuse runs alone.
//
// Writers: a transaction (and an atomic unit in autocommit) takes a
// transaction-level advisory lock keyed on the schema with its first
// statement, so transactions that read and then write run one at a time, as
// SQLite's BEGIN IMMEDIATE makes them. The lock is not put off to the first
// write: the reads before it would then have to be checked again under the
// lock, and in the first statement's pipeline it costs no round trip. The
// busy timeout is the server's lock_timeout; a lock that times out fails the
// first statement with the SQLCODE a Begin that waited would give. A
// read-only connection takes no lock: its transactions are READ ONLY
// snapshots (REPEATABLE READ), which never wait for a writer; so are the
// transactions that BeginRead begins on any connection.
//
// A server that does not answer: connecting is bounded by libpq's
// connect_timeout, and every call that waits for the server by the
// connection's watchdog (postgres_watchdog.h).
//
// Global temporary tables: their definitions live in the catalog table
// dbcl_global_temporary (name, owner, columns) of the schema; every
// connection creates a TEMP table of each, as the SQLite engine does.
//
// Passwords: the location goes to libpq only; no message of this engine
// repeats it.
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine.h"
#include "postgres_batch.h"
#include "postgres_watchdog.h"

namespace dbcl {

// Type OIDs of the built-in types the engine reads or judges (fixed by the
// server's catalog, the same in every version).
enum : Oid {
    kBoolOid = 16,
    kInt8Oid = 20,
    kInt2Oid = 21,
    kInt4Oid = 23,
    kTextOid = 25,
    kOidOid = 26,
    kFloat4Oid = 700,
    kFloat8Oid = 701,
    kBpcharOid = 1042,
    kVarcharOid = 1043,
    kNumericOid = 1700,
};

// postgres_location.cpp: empty when libpq parses `location`, else why not,
// with any piece of it that libpq quotes and that could be a value masked.
std::string PostgresLocationProblem(const char* location);
// `text` with every secret value of `location` (libpq's '*' options, nested
// settings in dbname included) masked.
std::string WithoutSecrets(std::string text, const char* location);

// Maps a SQLSTATE to a SQLCODE.
std::int32_t PostgresToSqlcode(const char* sqlstate);

// Frees a PGresult at the end of its scope.
struct PgResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

class PostgresConnection final : public EngineConnection {
public:
    PostgresConnection(PGconn* conn, bool read_only)
        : conn_(conn), read_only_(read_only), watchdog_(conn) {}
    ~PostgresConnection() override;

    // Schema checks, settings and TEMP tables of a fresh connection; 0 or a
    // negative SQLCODE.
    std::int32_t Setup(OpenMode mode);

    const char* Name() const override { return "postgresql"; }
    std::int32_t Translate(TokenSpan statement, int host_count,
                           std::vector<PlanStep>* steps) override;
    bool Refresh() override;
    std::int32_t Prepare(const std::string& sql, std::unique_ptr<EngineStatement>* out) override;
    std::int32_t Begin() override;
    std::int32_t BeginRead() override;
    std::int32_t Commit() override;
    std::int32_t Rollback() override;
    bool InTransaction() const override;
    std::int32_t BeginAtomic(bool* outermost) override;
    std::int32_t EndAtomic(bool outermost, bool keep) override;
    void SetWriter(std::string user) override { writer_ = std::move(user); }
    void SetChangeOnlyTriggers(std::string names) override { change_only_ = std::move(names); }
    // A row run pipelines the rows of one plain single-row INSERT, a
    // thousand to a round trip, with no savepoint of their own: the unit's
    // savepoint stands for them all.
    bool BeginRowRun(EngineStatement& statement) override;
    std::int32_t EndRowRun() override;
    bool InRowRun() const { return row_run_.open; }
    // Sends one row of the open run; 0, or the SQLCODE of a row that failed
    // (this one or an earlier one).
    std::int32_t SendRow(const std::string& name,
                         const std::vector<std::optional<std::string>>& params);
    void SetBusyTimeout(int milliseconds) override;
    void SetReaderTables(const std::vector<std::string>& tables) override;
    std::int64_t LastInsertId() const override { return last_insert_id_; }
    std::int32_t Explain(const std::string& sql, std::vector<std::string>* lines) override;
    std::int32_t DataVersion(std::int64_t* version) override;

    // Records a failure; answers its SQLCODE.
    std::int32_t Fail(std::int32_t sqlcode, std::string message);
    // Records the failure a result (or the connection, for a null result) reports.
    std::int32_t FailWith(const PGresult* result);

    // Runs a prepared statement with text parameters (null: NULL); inside a
    // transaction under a savepoint of its own, a write in autocommit in a
    // transaction of its own that takes the writers' lock first. Answers the
    // result, which may report an error.
    PgResult RunPrepared(const std::string& name, int count, const char* const* values,
                         const int* lengths, bool writes);
    // Runs one statement without parameters that needs no savepoint (the
    // transaction statements themselves).
    PgResult RunPlain(const char* sql);
    // A statement with text parameters, guarded like RunPrepared (`writes`
    // false: it only reads); answers 0 or a negative SQLCODE, the result in
    // *out.
    std::int32_t Query(const char* sql, const std::vector<std::string>& params, PgResult* out,
                       bool writes = true);

    void SetLastInsertId(std::int64_t id) { last_insert_id_ = id; }
    // Inserts whose translation returns the identity they generate.
    bool ReturnsIdentity(const std::string& sql) const { return returning_.count(sql) != 0; }

    struct PreparedInfo {
        std::string name;
        std::string sql;
        bool writes = true;  // false only for a plain read
        PgResult description;
    };
    // Prepares `info` again under its name, after a change of a table it
    // reads changed its result columns; 0 or a negative SQLCODE.
    std::int32_t Reprepare(PreparedInfo* info);

private:
    // postgres_batch.cpp: rows held back for one COPY.
    // Sends the rows held back; the first thing of every call that reaches
    // the server. 0 or a negative SQLCODE (the transaction is then doomed).
    std::int32_t FlushBatch();
    // Before a prepared statement runs: 1 when its row is held back, a
    // negative SQLCODE when sending held rows failed, 0 when it runs now.
    std::int32_t HoldOrFlush(const std::shared_ptr<BatchTarget>& target,
                             const std::vector<std::optional<std::string>>& params,
                             bool changes_catalog, const PGresult* description);
    // Reads what `target`'s table takes from the catalog; 0 or a negative SQLCODE.
    std::int32_t ReadBatchTarget(BatchTarget* target, const PGresult* description);
    PostgresBatch::TextRule BatchTextRule() const;

    // Prepares and describes `info` (guarded inside a transaction).
    std::int32_t PrepareOnServer(PreparedInfo* info);
    std::int32_t Exec(const char* sql);  // 0 or a negative SQLCODE
    // Sends `body` inside the open transaction, in one round trip with what
    // guards it (the deferred BEGIN, the savepoint); a failure of the body
    // is undone to the state before it. Answers the body's results; when a
    // guard failed, its result stands in for the first of them.
    std::vector<PgResult> Guarded(const std::vector<std::function<int()>>& body, bool writes);
    // Sends a deferred BEGIN on its own, for commands that cannot travel
    // with it; 0 or a negative SQLCODE.
    std::int32_t BeginNow();
    // Sends commands in one round trip (behind a COMMIT in flight) and
    // collects the last result of each; null results stand for commands
    // that could not be sent.
    std::vector<PgResult> Pipeline(const std::vector<std::function<int()>>& sends);
    // Reads the answer of the COMMIT in flight; a failure waits in
    // unreported_.
    void CollectCommit();
    // Collects the answer of a COMMIT sent without waiting and leaves
    // pipeline mode.
    void Drain();
    // Drain, then answers the failure no call has reported yet, or null.
    PgResult Settle();
    // Reads the answers of the rows of the run sent so far.
    void CollectRows();
    // Creates the TEMP table of every catalogued global temporary table this
    // connection lacks; answers whether it created any.
    bool LoadGlobalTemporaries(std::int32_t* sqlcode);

    // postgres_translator.cpp
    std::int32_t TranslateCreateTable(TokenSpan s, const RenderOptions& o,
                                      std::vector<PlanStep>* steps);
    std::int32_t TranslateGlobalTemporary(TokenSpan s, const RenderOptions& o,
                                          std::vector<PlanStep>* steps);
    std::int32_t TranslateMerge(TokenSpan s, const RenderOptions& o, std::vector<PlanStep>* steps);
    // The identity column of a table, or empty.
    std::string IdentityColumn(TokenSpan table, const RenderOptions& o);
    // The condition under which a MERGE's update would leave a target row
    // byte for byte as it is; "" when that cannot be told safely.
    std::string UnchangedByMerge(const MergeStatement& m, const RenderOptions& o,
                                 const std::string& qualifier);
    // The column list of a global temporary table's TEMP table, with the
    // column that numbers its rows in insert order; `name` is remembered as
    // having it.
    std::string WithInsertOrder(const std::string& name, const std::string& columns);
    // The name of the insert-order column of the source of a MERGE (its own,
    // or of the first table its query reads), added to `source` when the
    // query must carry it; empty when the source has none.
    std::string SourceOrder(const MergeStatement& m, const RenderOptions& o, std::string* source);

    // Arms the watchdog for the outermost call that waits for the server.
    class Deadline {
    public:
        explicit Deadline(PostgresConnection* c);
        ~Deadline();
        Deadline(const Deadline&) = delete;
        Deadline& operator=(const Deadline&) = delete;

    private:
        PostgresConnection* c_;
    };

    PGconn* conn_;
    bool read_only_;
    PostgresWatchdog watchdog_;
    int deadline_depth_ = 0;         // Deadline objects alive
    std::string writer_;             // the user the history records, marked with each BEGIN
    std::string change_only_;        // dbcl_set_change_only_triggers, as given
    std::string lock_key_;           // the advisory lock's arguments
    std::string reader_lock_;        // a reader's LOCK TABLE before its snapshot; "" for none
    bool begin_pending_ = false;     // Begin noted; nothing sent yet
    bool reading_ = false;           // the transaction was begun by BeginRead
    bool base_ = false;              // dbcl_base marks the current state
    bool wrote_ = false;             // the transaction sent a statement that may write
    bool commit_in_flight_ = false;  // a COMMIT whose answer is not read yet
    PgResult unreported_;            // a failed COMMIT of that kind
    int atomic_depth_ = 0;
    std::int64_t last_insert_id_ = 0;
    std::vector<OwnedName> global_temporaries_;
    std::unordered_set<std::string> insert_ordered_;  // TEMP tables with dbcl_order, lower case
    std::unordered_map<std::string, std::shared_ptr<PreparedInfo>> prepared_;
    std::unordered_set<std::string> returning_;
    int merge_count_ = 0;
    int prepared_count_ = 0;
    PostgresBatch batch_;
    struct RowRun {
        bool open = false;
        std::size_t unanswered = 0;  // rows sent whose answers are not read
        std::int32_t code = 0;       // the first failure
    };
    RowRun row_run_;
    friend class PostgresStatement;
};

}  // namespace dbcl
