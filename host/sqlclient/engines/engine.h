// The one narrow interface between the engine-independent core of the SQL
// client (descriptors, indicators, truncation, cursors, wide fetch, SQLCODE
// rules, tracing, faults) and a database engine. An engine opens a
// connection, translates the original server's dialect into its own, prepares,
// binds, steps and reads statements, and reports its errors already mapped to
// SQLCODEs with its own message.
//
// Thread-safety: a connection and its statements belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dialect.h"

namespace dbcl {

enum class StepResult : std::uint8_t { kRow, kDone, kError };
enum class ValueType : std::uint8_t { kNull, kInteger, kFloat, kText };
// What a describe reports for a result column.
enum class ColumnClass : std::uint8_t { kText, kInteger, kBigInt };

// A prepared engine statement. Parameters and columns count from 0. Values
// read from a column stay valid until the next Step or Reset.
class EngineStatement {
public:
    virtual ~EngineStatement() = default;
    virtual int ParameterCount() const = 0;
    // Bind answers 0 or a negative SQLCODE. Text bound with copy false must
    // stay unchanged until Reset.
    virtual std::int32_t BindNull(int index) = 0;
    virtual std::int32_t BindInt64(int index, std::int64_t value) = 0;
    virtual std::int32_t BindText(int index, const char* data, std::size_t size, bool copy) = 0;
    // kError leaves the SQLCODE and message in the connection (LastCode).
    virtual StepResult Step() = 0;
    // Ready to run again, with every parameter unbound.
    virtual void Reset() = 0;
    virtual int ColumnCount() const = 0;
    virtual ColumnClass Describe(int column) const = 0;
    virtual std::string_view ColumnName(int column) const = 0;
    virtual ValueType Type(int column) = 0;
    virtual std::int64_t Int64(int column) = 0;
    virtual double Double(int column) = 0;
    virtual std::string_view Text(int column) = 0;
    // The column as text into `text`, or false for a NULL: what Type and
    // then Text tell, in one call where the engine can.
    virtual bool TextUnlessNull(int column, std::string_view* text) {
        if (Type(column) == ValueType::kNull) return false;
        *text = Text(column);
        return true;
    }
    // Rows the last run changed (INSERT, UPDATE, DELETE).
    virtual std::int64_t Changes() const = 0;
    // For an engine that receives a query's whole result at once: runs the
    // bound statement, sets *rows to the number of its rows (-1 after a
    // failure, SQLCODE in the connection) and answers true; Step then
    // delivers the rows from the first. False from an engine that steps
    // through its rows one at a time (the core keeps a copy instead).
    virtual bool RunAhead(std::int64_t* /*rows*/) { return false; }
};

// What a successful step does to the connection's @@identity.
enum class IdentityEffect : std::uint8_t {
    kNone,        // untouched (not an insert)
    kFromEngine,  // an insert into a table with an identity column: LastInsertId
    kZero,        // an insert into a table without one: 0
};

// One engine statement of a translation. A server statement may become
// several (MERGE on an engine without it); the core runs them in order.
struct PlanStep {
    std::string sql;
    // Prepared at its first run instead of at translation, because an
    // earlier step creates what it names.
    bool lazy = false;
    bool counts = false;  // its changed rows add to the statement's row count
    IdentityEffect identity = IdentityEffect::kNone;
    int identity_param = 0;  // 1-based parameter bound to @@identity; 0 none
    // Every result column is an integer whatever the engine can tell
    // (SELECT @@identity, whose column is a parameter).
    bool integer_result = false;
    // Bound to parameters 1..n instead of the host variables.
    std::vector<std::string> text_params;
    // When host variable null_host (0-based; -1 none) is NULL, the core runs
    // sql_if_null instead: the same statement without assignments that are
    // then no-ops (an UPDATE whose WHERE requires the column to be NULL).
    int null_host = -1;
    std::string sql_if_null;
    // When `probe` is set and the connection holds the write lock, the core
    // first runs it (a query over the rows the statement matches, with the
    // same host variables): a row means that `sql`, which leaves out an
    // assignment, would not write what the statement writes, and
    // sql_if_probe runs instead. Without the lock, where another writer
    // could come between the two, sql_if_probe runs at once.
    std::string probe;
    std::string sql_if_probe;
    // Where a step of an atomic plan runs when a transaction is open: kScratch
    // steps at the start of the plan fill its own work tables before the
    // atomic unit opens, kCleanup steps at its end empty them after the unit
    // closes, also when the statement failed; everything else runs inside
    // the unit. (In autocommit every step runs inside it.)
    enum class Scope : std::uint8_t { kUnit, kScratch, kCleanup };
    Scope scope = Scope::kUnit;
};

class EngineConnection {
public:
    virtual ~EngineConnection() = default;
    virtual const char* Name() const = 0;

    // Appends the engine statements for one server statement (never a
    // BEGIN ... END batch) whose host variables are numbered 0..host_count-1.
    // Answers 0 or a negative SQLCODE (message in LastMessage).
    virtual std::int32_t Translate(TokenSpan statement, int host_count,
                                   std::vector<PlanStep>* steps) = 0;
    // Catches up with definitions that other connections made since this
    // one opened (global temporary tables). True when something changed, so
    // a statement that failed for a missing table is worth translating again.
    virtual bool Refresh() = 0;

    virtual std::int32_t Prepare(const std::string& sql, std::unique_ptr<EngineStatement>* out) = 0;

    // Host transactions: Begin takes the write lock at once, or (on a
    // server) with the transaction's first statement, except on a
    // read-only connection, where it takes none.
    virtual std::int32_t Begin() = 0;
    // A transaction for reads: no writers' lock, never waiting for a writer
    // (dbcl_begin_read).
    virtual std::int32_t BeginRead() = 0;
    virtual std::int32_t Commit() = 0;
    virtual std::int32_t Rollback() = 0;
    virtual bool InTransaction() const = 0;
    // True while no other writer can change a row before this connection's
    // transaction ends; a PlanStep's probe runs only then.
    virtual bool HoldsWriteLock() const { return false; }
    // A unit that succeeds or fails as a whole: a transaction of its own in
    // autocommit (taking the write lock at once), else a savepoint.
    virtual std::int32_t BeginAtomic(bool* outermost) = 0;
    virtual std::int32_t EndAtomic(bool outermost, bool keep) = 0;

    // The user the change history records (dbcl_set_writer), and on an
    // engine that hands the history its transaction ids (SQLite) the table
    // whose rowids they are (dbcl_set_history_table, dbcl_history_rows_replaced).
    virtual void SetWriter(std::string user) { (void)user; }
    virtual void SetHistoryTable(std::string table) { (void)table; }
    virtual void HistoryRowsReplaced() {}
    // dbcl_set_change_only_triggers: `names` as given.
    virtual void SetChangeOnlyTriggers(std::string names) { (void)names; }

    // A run of rows of one prepared single-row INSERT (a wide execute), inside
    // an atomic unit: when BeginRowRun answers true, Step of `statement` may
    // send its row without waiting for the answer, answering kDone and one
    // changed row, until EndRowRun, which waits for every answer. EndRowRun
    // answers 0 when every row was taken, else the SQLCODE of the first that
    // failed (message in LastMessage); the unit must then be rolled back, and
    // the rows run again one by one to learn which failed and keep those
    // before it. An engine whose round trips cost little keeps the default:
    // rows run one by one from the start.
    virtual bool BeginRowRun(EngineStatement& statement) {
        (void)statement;
        return false;
    }
    virtual std::int32_t EndRowRun() { return 0; }

    virtual void SetBusyTimeout(int milliseconds) = 0;
    // Tables every transaction of a read-only connection locks, sharing,
    // before its first read takes the snapshot (dbcl_set_reader_tables). The
    // default locks none: for an engine whose readers never wait.
    virtual void SetReaderTables(const std::vector<std::string>& tables) { (void)tables; }
    virtual std::int64_t LastInsertId() const = 0;
    // A number that changes once another connection has committed a change
    // (dbcl_data_version); 0 or a negative SQLCODE.
    virtual std::int32_t DataVersion(std::int64_t* version) = 0;

    // The engine's plan of one engine statement, a line per step (for tests
    // that check index use).
    virtual std::int32_t Explain(const std::string& sql, std::vector<std::string>* lines) = 0;

    // SQLCODE and message of the last failure (a kError step included).
    std::int32_t LastCode() const { return code_; }
    const std::string& LastMessage() const { return message_; }

protected:
    std::int32_t code_ = 0;
    std::string message_;
};

// How a connection opens its database.
enum class OpenMode : std::uint8_t {
    kOpen,      // an existing database, for reading and writing
    kCreate,    // a new, empty database
    kReadOnly,  // an existing database, for reading only: Begin takes no lock
};

// Opens the engine that serves `location`: a PostgreSQL server when
// IsServerLocation says so, else a SQLite file. On failure answers null with
// a negative SQLCODE and a message.
std::unique_ptr<EngineConnection> OpenEngine(const char* location, OpenMode mode,
                                             std::int32_t* sqlcode, std::string* message);

std::unique_ptr<EngineConnection> OpenSqliteEngine(const char* path, OpenMode mode,
                                                   std::int32_t* sqlcode, std::string* message);

// location.cpp: which engine a location names, and how it may be shown.
// True when `location` names a PostgreSQL server rather than a file: a
// postgresql:// or postgres:// URI, or settings, a string that opens with a
// key and '=' as every string libpq parses as settings does. Settings that
// libpq does not parse (a mistyped key, an unbalanced quote) are still a
// server location, which fails to open with libpq's reason, never a file
// name that carries them. Decided without libpq.
bool IsServerLocation(const char* location);
// `location` as it may be shown: a server's settings with every secret
// masked; a path with the value of any "password=" in it masked.
std::string DisplayLocation(const char* location);

// postgres_location.cpp
// True when the parsed settings of `location` carry a secret (an option that
// libpq marks secret, a password in settings nested in dbname).
bool PostgresLocationHasPassword(const char* location);
// A server location's settings with every secret masked.
std::string DisplayPostgresLocation(const char* location);
std::unique_ptr<EngineConnection> OpenPostgresEngine(const char* location, OpenMode mode,
                                                     std::int32_t* sqlcode, std::string* message);
// The client's waits for a server that does not answer (dbcl_set_server_timeouts).
void SetServerTimeouts(int connect_ms, int statement_ms);

}  // namespace dbcl
