// The PostgreSQL engine: opening a company database on a server, statements
// over named prepared statements, error mapping and transactions. The
// translation of the server dialect is in postgres_translator.cpp.
#include "postgres_engine.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "SQLClient/sqlclient.h"
#include "rewrite.h"

namespace dbcl {
namespace {

constexpr std::int32_t kDeadlock = -306;
constexpr std::int32_t kRightTruncation = DBCL_SQLCODE_RIGHT_TRUNCATION;
// The first key of our advisory locks; the second is the schema's hash.
constexpr const char* kLockClass = "1145918540";

// The client's waits for a server that does not answer (0: without end).
std::atomic<int> g_connect_ms{10000};
std::atomic<int> g_statement_ms{300000};

bool Succeeded(const PGresult* r) {
    if (r == nullptr) return false;
    ExecStatusType s = PQresultStatus(r);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

std::string Trimmed(const char* text) {
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.pop_back();
    return s;
}

void IgnoreNotice(void*, const char*) {}

// libpq's view of bound parameters: a pointer (null for NULL) and a length each.
void PointTo(const std::vector<std::optional<std::string>>& params,
             std::vector<const char*>* values, std::vector<int>* lengths) {
    values->assign(params.size(), nullptr);
    lengths->assign(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (!params[i]) continue;
        (*values)[i] = params[i]->c_str();
        (*lengths)[i] = static_cast<int>(params[i]->size());
    }
}

// Reads the results up to the next synchronisation point of a pipeline.
void SkipToSync(PGconn* conn) {
    while (PGresult* r = PQgetResult(conn)) {
        bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
        PQclear(r);
        if (sync) break;
    }
}

int SendPlain(PGconn* conn, const char* sql) {
    return PQsendQueryParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0);
}

constexpr const char* kSavepoint = "SAVEPOINT dbcl_base";
constexpr const char* kRelease = "RELEASE SAVEPOINT dbcl_base";
// Keeps the savepoint, which still marks the state before the statement.
constexpr const char* kUndo = "ROLLBACK TO SAVEPOINT dbcl_base";
// The commands every transaction sends, prepared once per connection
// (parsed and planned once) under these names.
constexpr const char* kLockStatement = "dbcl_lock";
constexpr const char* kBeginStatement = "dbcl_begin";
constexpr const char* kBeginReadStatement = "dbcl_begin_read";
constexpr const char* kSavepointStatement = "dbcl_savepoint";
constexpr const char* kReleaseStatement = "dbcl_release";

int SendPrepared(PGconn* conn, const char* name) {
    return PQsendQueryPrepared(conn, name, 0, nullptr, nullptr, nullptr, 0);
}

// The writer's mark (dbcl_set_writer): a setting local to the transaction,
// sent with its BEGIN and gone with its end (a rollback to a savepoint made
// after it keeps it).
constexpr const char* kMarkWriter = "SELECT set_config('dbcl.writer', $1, true)";

int SendWriter(PGconn* conn, const std::string& writer) {
    const char* values[] = {writer.c_str()};
    return PQsendQueryParams(conn, kMarkWriter, 1, nullptr, values, nullptr, nullptr, 0);
}
// A reader's transaction is one snapshot that never waits for a writer.
constexpr const char* kBeginReader = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

// True when `sql` plainly changes nothing on the server, so that undoing a
// failure of it needs no savepoint of its own and a transaction of such
// statements has nothing to commit. Anything in doubt counts as a write.
bool OnlyReads(const std::string& sql) {
    std::size_t start = sql.find_first_not_of(" \t\r\n(");
    if (start == std::string::npos) return false;
    const std::string text = Lower(sql.substr(start));
    if (!text.starts_with("select") && !text.starts_with("values")) return false;
    // SELECT ... INTO makes a table; row locks and sequences outlive a
    // rolled-back savepoint differently; these functions change state.
    static constexpr const char* kChanges[] = {
        "into",    " for update", " for share",     " for no key", " for key share",
        "nextval", "setval",      "set_config",     "pg_advisory", "pg_notify",
        "lo_",     "txid",        "pg_current_xact"};
    for (const char* word : kChanges) {
        if (text.find(word) != std::string::npos) return false;
    }
    return true;
}

}  // namespace

class PostgresStatement final : public EngineStatement {
public:
    PostgresStatement(PostgresConnection* conn,
                      std::shared_ptr<PostgresConnection::PreparedInfo> info, bool returns_identity,
                      bool writes, std::shared_ptr<BatchTarget> batch, bool changes_catalog,
                      bool row_insert)
        : conn_(conn),
          info_(std::move(info)),
          returns_identity_(returns_identity),
          writes_(writes),
          batch_(std::move(batch)),
          changes_catalog_(changes_catalog),
          row_insert_(row_insert),
          params_(static_cast<std::size_t>(PQnparams(info_->description.get()))) {}

    // A plain INSERT of one row whose answer nothing reads (no identity).
    bool RowInsert() const { return row_insert_ && !returns_identity_; }

    int ParameterCount() const override { return PQnparams(description()); }
    std::int32_t BindNull(int index) override { return Set(index, std::nullopt); }
    std::int32_t BindInt64(int index, std::int64_t value) override {
        return Set(index, std::to_string(value));
    }
    std::int32_t BindText(int index, const char* data, std::size_t size, bool) override {
        // Parameters travel as C strings: a NUL cannot be sent.
        if (std::memchr(data, 0, size) != nullptr)
            return conn_->Fail(DBCL_SQLCODE_CONVERSION, "text with a NUL character");
        return Set(index, std::string(data, size));
    }
    StepResult Step() override {
        if (!executed_ && conn_->InRowRun()) {
            executed_ = true;
            row_ = -1;
            failed_ = conn_->SendRow(info_->name, params_) != 0;
            changes_ = failed_ ? 0 : 1;
            return failed_ ? StepResult::kError : StepResult::kDone;
        }
        if (!executed_) {
            executed_ = true;
            row_ = -1;
            // A work-table row may wait for one COPY; anything else sends
            // the rows waiting first.
            if (const std::int32_t held =
                    conn_->HoldOrFlush(batch_, params_, changes_catalog_, description());
                held != 0) {
                changes_ = held > 0 ? 1 : 0;
                failed_ = held < 0;
                return held > 0 ? StepResult::kDone : StepResult::kError;
            }
            std::vector<const char*> values;
            std::vector<int> lengths;
            PointTo(params_, &values, &lengths);
            result_ = conn_->RunPrepared(info_->name, static_cast<int>(params_.size()),
                                         values.data(), lengths.data(), writes_);
            if (!Succeeded(result_.get()) && IsStalePlan(result_.get()) &&
                conn_->Reprepare(info_.get()) == 0) {
                result_ = conn_->RunPrepared(info_->name, static_cast<int>(params_.size()),
                                             values.data(), lengths.data(), writes_);
            }
            if (!Succeeded(result_.get())) {
                conn_->FailWith(result_.get());
                result_.reset();
                failed_ = true;
                return StepResult::kError;
            }
            changes_ = std::strtoll(PQcmdTuples(result_.get()), nullptr, 10);
            int rows = PQntuples(result_.get());
            if (returns_identity_) {
                if (rows > 0)
                    conn_->SetLastInsertId(
                        std::strtoll(PQgetvalue(result_.get(), rows - 1, 0), nullptr, 10));
                return StepResult::kDone;
            }
        }
        if (failed_) return StepResult::kError;
        if (!result_) return StepResult::kDone;
        if (row_ + 1 < PQntuples(result_.get())) {
            ++row_;
            return StepResult::kRow;
        }
        return StepResult::kDone;
    }
    bool RunAhead(std::int64_t* rows) override {
        // The first step receives the whole result; stepping again then
        // starts from its first row. Inside a run of pipelined rows nothing
        // is answered at once: the caller then runs its own statement.
        if (conn_->InRowRun() || Step() == StepResult::kError) {
            *rows = -1;
            return true;
        }
        row_ = -1;
        *rows = result_ ? PQntuples(result_.get()) : 0;
        return true;
    }
    void Reset() override {
        executed_ = false;
        failed_ = false;
        result_.reset();
        for (auto& p : params_) p.reset();
    }
    int ColumnCount() const override { return PQnfields(description()); }
    ColumnClass Describe(int column) const override {
        switch (PQftype(description(), column)) {
            case kInt2Oid:
            case kInt4Oid:
                return ColumnClass::kInteger;
            case kInt8Oid:
                return ColumnClass::kBigInt;
            default:
                return ColumnClass::kText;
        }
    }
    std::string_view ColumnName(int column) const override {
        const char* name = PQfname(description(), column);
        return name == nullptr ? std::string_view() : std::string_view(name);
    }
    ValueType Type(int column) override {
        if (!result_ || PQgetisnull(result_.get(), row_, column) != 0) return ValueType::kNull;
        switch (PQftype(result_.get(), column)) {
            case kBoolOid:
            case kInt2Oid:
            case kInt4Oid:
            case kInt8Oid:
            case kOidOid:
                return ValueType::kInteger;
            case kFloat4Oid:
            case kFloat8Oid:
            case kNumericOid:
                return ValueType::kFloat;
            default:
                return ValueType::kText;
        }
    }
    std::int64_t Int64(int column) override {
        const char* v = PQgetvalue(result_.get(), row_, column);
        if (PQftype(result_.get(), column) == kBoolOid) return v[0] == 't' ? 1 : 0;
        return std::strtoll(v, nullptr, 10);
    }
    double Double(int column) override {
        return std::strtod(PQgetvalue(result_.get(), row_, column), nullptr);
    }
    std::string_view Text(int column) override {
        if (!result_) return {};
        return std::string_view(PQgetvalue(result_.get(), row_, column),
                                static_cast<std::size_t>(PQgetlength(result_.get(), row_, column)));
    }
    std::int64_t Changes() const override { return changes_; }

private:
    // The server refuses a prepared statement whose result columns changed
    // since it was prepared (ALTER TABLE); preparing it again cures that.
    static bool IsStalePlan(const PGresult* r) {
        const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        return state != nullptr && std::strcmp(state, "0A000") == 0;
    }
    const PGresult* description() const { return info_->description.get(); }

    std::int32_t Set(int index, std::optional<std::string> value) {
        if (index < 0 || static_cast<std::size_t>(index) >= params_.size())
            return conn_->Fail(DBCL_SQLCODE_HOST_VARS, "no parameter " + std::to_string(index + 1));
        params_[static_cast<std::size_t>(index)] = std::move(value);
        return 0;
    }

    PostgresConnection* conn_;
    std::shared_ptr<PostgresConnection::PreparedInfo> info_;
    bool returns_identity_;
    bool writes_;
    std::shared_ptr<BatchTarget> batch_;  // null: never held back
    bool changes_catalog_;
    bool row_insert_;
    std::vector<std::optional<std::string>> params_;
    PgResult result_;
    bool executed_ = false;
    bool failed_ = false;
    int row_ = -1;
    std::int64_t changes_ = 0;
};

std::int32_t PostgresToSqlcode(const char* sqlstate) {
    if (sqlstate == nullptr || std::strlen(sqlstate) != 5) return DBCL_SQLCODE_RUNTIME;
    struct Rule {
        const char* state;
        std::int32_t sqlcode;
    };
    static constexpr Rule kExact[] = {
        {"23503", DBCL_SQLCODE_FOREIGN_KEY},
        {"23505", DBCL_SQLCODE_UNIQUE},
        {"23502", DBCL_SQLCODE_NOT_NULL},
        {"23514", DBCL_SQLCODE_CHECK},
        {"21000", DBCL_SQLCODE_TOO_MANY_ROWS},
        {"40001", kDeadlock},
        {"40P01", kDeadlock},
        {"55P03", DBCL_SQLCODE_LOCKED},
        {"42601", DBCL_SQLCODE_SYNTAX},
        {"42P01", DBCL_SQLCODE_TABLE_NOT_FOUND},
        {"42703", DBCL_SQLCODE_COLUMN_NOT_FOUND},
        {"42P07", DBCL_SQLCODE_TABLE_EXISTS},
        {"22P02", DBCL_SQLCODE_CONVERSION},
        {"22003", DBCL_SQLCODE_OVERFLOW},
        {"57014", DBCL_SQLCODE_INTERRUPTED},
        {"53200", DBCL_SQLCODE_NO_MEMORY},
        {"22001", kRightTruncation},
        {"22021", DBCL_SQLCODE_CONVERSION},
    };
    for (const Rule& r : kExact) {
        if (std::strcmp(r.state, sqlstate) == 0) return r.sqlcode;
    }
    // Class 08: the connection is gone; 58 and XX: the server lost its files.
    if (std::strncmp(sqlstate, "08", 2) == 0 || std::strncmp(sqlstate, "58", 2) == 0 ||
        std::strncmp(sqlstate, "XX", 2) == 0)
        return DBCL_SQLCODE_IO;
    return DBCL_SQLCODE_RUNTIME;
}

PostgresConnection::~PostgresConnection() {
    // A read-only transaction's COMMIT: nothing depends on its answer now,
    // but the server has it before the connection goes.
    Drain();
    prepared_.clear();
    watchdog_.Stop();
    PQfinish(conn_);
}

std::int32_t PostgresConnection::Fail(std::int32_t sqlcode, std::string message) {
    message_ = std::move(message);
    code_ = sqlcode;
    return sqlcode;
}

std::int32_t PostgresConnection::FailWith(const PGresult* r) {
    if (watchdog_.Fired() || watchdog_.Abandoned()) {
        const int ms = watchdog_.ArmedMilliseconds();
        std::string m = "the PostgreSQL server did not answer within " + std::to_string(ms / 1000) +
                        "." + std::to_string(ms % 1000 / 100) + " s: the statement was cancelled";
        if (watchdog_.Abandoned()) m += " and the connection closed (is the server stalled?)";
        return Fail(DBCL_SQLCODE_INTERRUPTED, std::move(m));
    }
    const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (state == nullptr) {
        std::string m = Trimmed(r != nullptr ? PQresultErrorMessage(r) : "");
        if (m.empty()) m = Trimmed(PQerrorMessage(conn_));
        if (m.empty()) m = "the server did not answer";
        return Fail(PQstatus(conn_) == CONNECTION_BAD ? DBCL_SQLCODE_IO : DBCL_SQLCODE_RUNTIME,
                    std::move(m));
    }
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    std::string m = primary != nullptr ? primary : Trimmed(PQresultErrorMessage(r));
    std::int32_t code = PostgresToSqlcode(state);
    const char* constraint = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME);
    if (code == DBCL_SQLCODE_CHECK && constraint != nullptr &&
        std::strncmp(constraint, kWidthCheckPrefix, std::strlen(kWidthCheckPrefix)) == 0)
        code = kRightTruncation;
    if (code == DBCL_SQLCODE_LOCKED) m = "database is locked by another writer: " + m;
    // Text travels as the caller's bytes: a database whose encoding is not
    // SQL_ASCII refuses bytes that are not valid in it.
    if (std::strcmp(state, "22021") == 0) {
        m = "the text is not valid in this database's encoding (" +
            std::string(PQparameterStatus(conn_, "server_encoding") != nullptr
                            ? PQparameterStatus(conn_, "server_encoding")
                            : "?") +
            "), which stores only such text; a SQL_ASCII database stores any bytes: " + m;
    }
    return Fail(code, std::move(m));
}

PostgresConnection::Deadline::Deadline(PostgresConnection* c) : c_(c) {
    const int ms = g_statement_ms.load(std::memory_order_relaxed);
    if (c_->deadline_depth_++ == 0 && ms > 0) c_->watchdog_.Arm(ms);
}

PostgresConnection::Deadline::~Deadline() {
    if (--c_->deadline_depth_ == 0) c_->watchdog_.Disarm();
}

PgResult PostgresConnection::RunPlain(const char* sql) {
    Deadline deadline(this);
    if (PgResult failed = Settle()) return failed;
    return PgResult(PQexec(conn_, sql));
}

std::vector<PgResult> PostgresConnection::Pipeline(const std::vector<std::function<int()>>& sends) {
    std::vector<PgResult> results(sends.size());
    // The COMMIT sent last is still ahead in the pipeline: these commands
    // follow it in the same round trip.
    const bool carried = commit_in_flight_;
    commit_in_flight_ = false;
    if (!carried && PQenterPipelineMode(conn_) != 1) return results;
    std::size_t sent = 0;
    for (const auto& send : sends) {
        if (send() != 1) break;
        ++sent;
    }
    PQpipelineSync(conn_);
    if (carried) CollectCommit();
    for (std::size_t i = 0; i < sent; ++i) {
        while (PGresult* r = PQgetResult(conn_)) results[i].reset(r);
    }
    SkipToSync(conn_);
    PQexitPipelineMode(conn_);
    return results;
}

void PostgresConnection::CollectCommit() {
    PgResult answer;
    while (PGresult* r = PQgetResult(conn_)) answer.reset(r);
    if (!answer) answer.reset(PQmakeEmptyPGresult(conn_, PGRES_FATAL_ERROR));
    if (!Succeeded(answer.get()) || std::strcmp(PQcmdStatus(answer.get()), "ROLLBACK") == 0)
        unreported_ = std::move(answer);
}

void PostgresConnection::Drain() {
    if (!commit_in_flight_) return;
    commit_in_flight_ = false;
    Deadline deadline(this);
    PQpipelineSync(conn_);
    CollectCommit();
    SkipToSync(conn_);
    PQexitPipelineMode(conn_);
}

PgResult PostgresConnection::Settle() {
    Drain();
    return std::move(unreported_);
}

std::int32_t PostgresConnection::Exec(const char* sql) {
    if (std::int32_t code = FlushBatch(); code != 0) return code;
    PgResult r = RunPlain(sql);
    return Succeeded(r.get()) ? 0 : FailWith(r.get());
}

bool PostgresConnection::InTransaction() const {
    if (begin_pending_) return true;
    // The server may still be busy with the COMMIT sent last.
    if (commit_in_flight_) return false;
    PGTransactionStatusType s = PQtransactionStatus(conn_);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

PgResult PostgresConnection::RunPrepared(const std::string& name, int count,
                                         const char* const* values, const int* lengths,
                                         bool writes) {
    Deadline deadline(this);
    // A transaction's first statement carries the last COMMIT along.
    if (!begin_pending_) {
        if (PgResult failed = Settle()) return failed;
    }
    auto run = [&] {
        return PQsendQueryPrepared(conn_, name.c_str(), count, values, lengths, nullptr, 0);
    };
    if (!begin_pending_ && PQtransactionStatus(conn_) != PQTRANS_INTRANS) {
        // A reader takes no lock: its writes fail (the session is read only).
        if (!writes || read_only_)
            return PgResult(
                PQexecPrepared(conn_, name.c_str(), count, values, lengths, nullptr, 0));
        // A write in autocommit waits for the writers' lock like a transaction.
        const std::string lock = "SELECT pg_advisory_xact_lock(" + lock_key_ + ")";
        std::vector<std::function<int()>> sends{[&] { return SendPlain(conn_, "BEGIN"); },
                                                [&] { return SendPlain(conn_, lock.c_str()); }};
        if (!writer_.empty()) sends.emplace_back([&] { return SendWriter(conn_, writer_); });
        const std::size_t body = sends.size();
        sends.emplace_back(run);
        sends.emplace_back([&] { return SendPlain(conn_, "COMMIT"); });
        std::vector<PgResult> r = Pipeline(sends);
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE) RunPlain("ROLLBACK");
        for (std::size_t i = 1; i < body; ++i) {
            if (!Succeeded(r[i].get())) return std::move(r[i]);
        }
        if (Succeeded(r[body].get()) && !Succeeded(r[body + 1].get()))
            return std::move(r[body + 1]);
        return std::move(r[body]);
    }
    return std::move(Guarded({run}, writes)[0]);
}

std::vector<PgResult> PostgresConnection::Guarded(const std::vector<std::function<int()>>& body,
                                                  bool writes) {
    Deadline deadline(this);
    const bool beginning = begin_pending_;
    std::vector<std::function<int()>> sends;
    if (beginning) {
        const bool reader = read_only_ || reading_;
        const char* begin = reader ? kBeginReadStatement : kBeginStatement;
        sends.emplace_back([this, begin] { return SendPrepared(conn_, begin); });
        if (!reader) sends.emplace_back([&] { return SendPrepared(conn_, kLockStatement); });
        if (!reader && !writer_.empty())
            sends.emplace_back([&] { return SendWriter(conn_, writer_); });
        // A LOCK takes no snapshot: the transaction's comes with the first
        // read, after the locks, so a reader that waited sees what the
        // writer it waited for committed.
        if (reader && !reader_lock_.empty())
            sends.emplace_back([&] { return SendPlain(conn_, reader_lock_.c_str()); });
    } else if (!base_) {
        sends.emplace_back([&] { return SendPrepared(conn_, kSavepointStatement); });
    }
    const std::size_t guards = sends.size();
    sends.insert(sends.end(), body.begin(), body.end());
    // Released at once, the savepoint never marks a state that a later
    // write has left behind.
    const bool release = writes && !beginning;
    if (release) sends.emplace_back([&] { return SendPrepared(conn_, kReleaseStatement); });
    if (writes) wrote_ = true;

    std::vector<PgResult> r = Pipeline(sends);
    if (unreported_) {
        // The last transaction's COMMIT failed: that is this call's failure,
        // and what it began is undone.
        std::vector<PgResult> out(body.size());
        out[0] = std::move(unreported_);
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE) RunPlain("ROLLBACK");
        wrote_ = false;
        base_ = false;
        return out;
    }
    std::size_t failed = 0;
    while (failed < r.size() && Succeeded(r[failed].get())) ++failed;
    std::vector<PgResult> out(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) out[i] = std::move(r[guards + i]);
    if (failed == r.size()) {
        begin_pending_ = false;
        // A read keeps the savepoint it ran under (or made) as the mark.
        base_ = !beginning && !writes;
        return out;
    }
    // What failed speaks for the body: BEGIN, the lock, the savepoint, or
    // the release after a body that ran.
    if (failed < guards) out[0] = std::move(r[failed]);
    if (release && failed == r.size() - 1) out.back() = std::move(r[failed]);
    if (beginning) {
        // Nothing was observed yet: rolled back, the transaction is as Begin
        // left it, and the next statement begins it again.
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE) RunPlain("ROLLBACK");
        wrote_ = false;
        base_ = false;
    } else if (failed < guards) {
        // No savepoint to go back to: the transaction stays aborted, and its
        // Commit fails.
        base_ = false;
    } else if (PQtransactionStatus(conn_) == PQTRANS_INERROR) {
        base_ = Succeeded(RunPlain(kUndo).get());
    }
    return out;
}

std::int32_t PostgresConnection::BeginNow() {
    const bool reader = read_only_ || reading_;
    std::string sql =
        reader ? kBeginReader : "BEGIN; SELECT pg_advisory_xact_lock(" + lock_key_ + ")";
    if (reader && !reader_lock_.empty()) sql += "; " + reader_lock_;
    if (!reader && !writer_.empty()) {
        char* literal = PQescapeLiteral(conn_, writer_.data(), writer_.size());
        if (literal == nullptr) return FailWith(nullptr);
        sql += std::string("; SELECT set_config('dbcl.writer', ") + literal + ", true)";
        PQfreemem(literal);
    }
    PgResult r = RunPlain(sql.c_str());
    if (Succeeded(r.get())) {
        begin_pending_ = false;
        base_ = false;
        return 0;
    }
    std::int32_t code = FailWith(r.get());
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) RunPlain("ROLLBACK");
    return code;
}

std::int32_t PostgresConnection::Query(const char* sql, const std::vector<std::string>& params,
                                       PgResult* out, bool writes) {
    if (std::int32_t code = FlushBatch(); code != 0) {
        out->reset();
        return code;
    }
    Deadline deadline(this);
    if (!begin_pending_) {
        if (PgResult failed = Settle()) {
            *out = std::move(failed);
            return FailWith(out->get());
        }
    }
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    int n = static_cast<int>(values.size());
    auto send = [&] {
        return PQsendQueryParams(conn_, sql, n, nullptr, values.data(), nullptr, nullptr, 0);
    };
    if (!begin_pending_ && PQtransactionStatus(conn_) != PQTRANS_INTRANS) {
        out->reset(PQexecParams(conn_, sql, n, nullptr, values.data(), nullptr, nullptr, 0));
    } else {
        *out = std::move(Guarded({send}, writes)[0]);
    }
    return Succeeded(out->get()) ? 0 : FailWith(out->get());
}

std::int32_t PostgresConnection::Setup(OpenMode mode) {
    const bool create = mode == OpenMode::kCreate;
    // Text travels in the database's own encoding, as the caller's bytes.
    PQsetNoticeProcessor(conn_, &IgnoreNotice, nullptr);
    if (std::int32_t code = Exec("SET lock_timeout = 5000"); code != 0) return code;
    PgResult r;
    const char* kWhere =
        "SELECT current_schema(), btrim(split_part(current_setting('search_path'), ',', 1))";
    if (std::int32_t code = Query(kWhere, {}, &r); code != 0) return code;
    if (PQgetisnull(r.get(), 0, 0) != 0) {
        std::string wanted = PQgetvalue(r.get(), 0, 1);
        if (!create)
            return Fail(DBCL_SQLCODE_DB_NOT_FOUND,
                        "the schema " + wanted + " does not exist in database " + PQdb(conn_));
        bool plain = !wanted.empty();
        for (char c : wanted)
            plain = plain && (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_');
        if (!plain)
            return Fail(DBCL_SQLCODE_DB_NOT_STARTED,
                        "cannot make the schema named by the search_path: " + wanted);
        if (std::int32_t code = Exec(("CREATE SCHEMA IF NOT EXISTS " + wanted).c_str()); code != 0)
            return code;
        if (std::int32_t code = Query(kWhere, {}, &r); code != 0) return code;
        if (PQgetisnull(r.get(), 0, 0) != 0)
            return Fail(DBCL_SQLCODE_DB_NOT_STARTED, "no current schema after creating " + wanted);
    }
    const std::string schema = PQgetvalue(r.get(), 0, 0);
    if (create) {
        const char* kExisting =
            "SELECT count(*) FROM pg_class WHERE relnamespace = (SELECT oid FROM pg_namespace "
            "WHERE nspname = current_schema()) AND relname IN ('dm_company_file', "
            "'cf_pref_attribute', 'cf_pref_attribute_value', 'dbcl_global_temporary')";
        if (std::int32_t code = Query(kExisting, {}, &r); code != 0) return code;
        if (std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10) != 0) {
            return Fail(DBCL_SQLCODE_DB_NOT_STARTED,
                        "a company database already exists in schema " + schema + " of database " +
                            PQdb(conn_));
        }
    }
    if (std::int32_t code = Query("SELECT hashtext(current_schema())", {}, &r); code != 0)
        return code;
    lock_key_ = std::string(kLockClass) + ", " + PQgetvalue(r.get(), 0, 0);
    {
        Deadline deadline(this);
        const std::string lock = "SELECT pg_advisory_xact_lock(" + lock_key_ + ")";
        const char* begin = read_only_ ? kBeginReader : "BEGIN";
        std::vector<PgResult> prepared = Pipeline({
            [&] { return PQsendPrepare(conn_, kBeginStatement, begin, 0, nullptr); },
            [&] { return PQsendPrepare(conn_, kBeginReadStatement, kBeginReader, 0, nullptr); },
            [&] { return PQsendPrepare(conn_, kSavepointStatement, kSavepoint, 0, nullptr); },
            [&] { return PQsendPrepare(conn_, kReleaseStatement, kRelease, 0, nullptr); },
            [&] { return PQsendPrepare(conn_, kLockStatement, lock.c_str(), 0, nullptr); },
        });
        for (const PgResult& p : prepared) {
            if (!Succeeded(p.get())) return FailWith(p.get());
        }
    }
    std::int32_t code = 0;
    LoadGlobalTemporaries(&code);
    // After the TEMP tables: a read-only session may not create even those.
    if (code == 0 && read_only_) code = Exec("SET default_transaction_read_only = on");
    return code;
}

bool PostgresConnection::LoadGlobalTemporaries(std::int32_t* sqlcode) {
    *sqlcode = 0;
    PgResult r;
    if ((*sqlcode = Query("SELECT to_regclass('dbcl_global_temporary') IS NOT NULL", {}, &r)) != 0)
        return false;
    if (PQgetvalue(r.get(), 0, 0)[0] != 't') return false;
    if ((*sqlcode = Query("SELECT name, owner, columns FROM dbcl_global_temporary", {}, &r)) != 0)
        return false;
    bool created = false;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        std::string name = PQgetvalue(r.get(), i, 0);
        std::string owner = PQgetvalue(r.get(), i, 1);
        const char* columns = PQgetvalue(r.get(), i, 2);
        bool known = false;
        for (const OwnedName& n : global_temporaries_)
            known = known || Lower(n.name) == Lower(name);
        if (known) continue;
        // Schema, not data: the catalog holds a column list that this client
        // rendered from a CREATE statement; the name is quoted.
        char* quoted = PQescapeIdentifier(conn_, name.c_str(), name.size());
        if (quoted == nullptr) {
            *sqlcode = FailWith(nullptr);
            break;
        }
        std::string ddl = std::string("CREATE TEMP TABLE IF NOT EXISTS ") + quoted + " " +
                          WithInsertOrder(name, columns);
        PQfreemem(quoted);
        PgResult done;
        if ((*sqlcode = Query(ddl.c_str(), {}, &done)) != 0) break;
        global_temporaries_.push_back(OwnedName{owner, name});
        created = true;
    }
    return created;
}

bool PostgresConnection::Refresh() {
    std::int32_t ignored = 0;
    return LoadGlobalTemporaries(&ignored);
}

std::int32_t PostgresConnection::Prepare(const std::string& sql,
                                         std::unique_ptr<EngineStatement>* out) {
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
        auto info = std::make_shared<PreparedInfo>();
        info->name = "dbcl_" + std::to_string(++prepared_count_);
        info->sql = sql;
        info->writes = !OnlyReads(sql);
        if (std::int32_t code = PrepareOnServer(info.get()); code != 0) return code;
        it = prepared_.emplace(sql, std::move(info)).first;
    }
    const bool writes = it->second->writes;
    std::size_t start = sql.find_first_not_of(" \t\r\n(");
    std::string first = Lower(sql.substr(start == std::string::npos ? 0 : start, 7));
    bool changes_rows =
        first.starts_with("insert") || first.starts_with("update") || first.starts_with("delete");
    std::shared_ptr<BatchTarget> batch =
        first.starts_with("insert") && !read_only_ ? batch_.TargetOf(sql) : nullptr;
    PlainInsert form;
    const bool row_insert = first.starts_with("insert") && ParsePlainInsert(sql, &form);
    *out =
        std::make_unique<PostgresStatement>(this, it->second, ReturnsIdentity(sql), writes,
                                            std::move(batch), writes && !changes_rows, row_insert);
    return 0;
}

std::int32_t PostgresConnection::PrepareOnServer(PreparedInfo* info) {
    if (std::int32_t code = FlushBatch(); code != 0) return code;
    Deadline deadline(this);
    if (!begin_pending_) {
        if (PgResult failed = Settle()) return FailWith(failed.get());
    }
    const char* name = info->name.c_str();
    std::vector<std::function<int()>> sends;
    sends.emplace_back([&] { return PQsendPrepare(conn_, name, info->sql.c_str(), 0, nullptr); });
    sends.emplace_back([&] { return PQsendDescribePrepared(conn_, name); });
    // Before a deferred BEGIN the server is idle: preparing needs no
    // transaction, and its failure aborts none.
    std::vector<PgResult> r = !begin_pending_ && PQtransactionStatus(conn_) == PQTRANS_INTRANS
                                  ? Guarded(sends, false)
                                  : Pipeline(sends);
    if (unreported_) return FailWith(Settle().get());
    if (!Succeeded(r[0].get()) || !Succeeded(r[1].get()))
        return FailWith(Succeeded(r[0].get()) ? r[1].get() : r[0].get());
    info->description = std::move(r[1]);
    return 0;
}

std::int32_t PostgresConnection::Reprepare(PreparedInfo* info) {
    // DEALLOCATE is not transactional and cannot fail for a known name.
    if (std::int32_t code = Exec(("DEALLOCATE " + info->name).c_str()); code != 0) return code;
    return PrepareOnServer(info);
}

std::int32_t PostgresConnection::Begin() {
    // A COMMIT still in flight is collected with the first statement.
    if (unreported_) return FailWith(Settle().get());
    if (InTransaction()) return Fail(DBCL_SQLCODE_RUNTIME, "a transaction is already open");
    // Nothing is sent, but a connection known to be lost fails here as the
    // BEGIN would have.
    if (PQstatus(conn_) == CONNECTION_BAD) return FailWith(nullptr);
    begin_pending_ = true;
    reading_ = false;
    base_ = false;
    wrote_ = false;
    return 0;
}

std::int32_t PostgresConnection::BeginRead() {
    if (std::int32_t code = Begin(); code != 0) return code;
    reading_ = true;
    return 0;
}

std::int32_t PostgresConnection::Commit() {
    if (begin_pending_) {
        begin_pending_ = false;
        if (unreported_) return FailWith(Settle().get());
        return PQstatus(conn_) == CONNECTION_BAD ? FailWith(nullptr) : 0;
    }
    if (PgResult failed = Settle()) return FailWith(failed.get());
    if (!InTransaction()) return Fail(DBCL_SQLCODE_RUNTIME, "no transaction is open");
    // Rows held back go first: a failure to send them fails the commit.
    if (std::int32_t code = FlushBatch(); code != 0) {
        RunPlain("ROLLBACK");
        batch_.Clear();
        return code;
    }
    // Nothing written and no lock held, nothing to lose: the answer is
    // collected by the next call, which fails if the COMMIT did. Written data
    // is committed only after the server says so, and so is a transaction
    // that holds the writers' lock: until the server has run its COMMIT the
    // lock is still held, and a writer told that this one has ended must
    // find it free.
    // The server runs it as it arrives (an Execute needs no Sync), so the
    // transaction ends at once; its answer waits for the next Sync.
    const bool holdsNoLock = read_only_ || reading_;
    if (!wrote_ && holdsNoLock && PQtransactionStatus(conn_) == PQTRANS_INTRANS &&
        PQenterPipelineMode(conn_) == 1) {
        if (SendPlain(conn_, "COMMIT") == 1) {
            commit_in_flight_ = true;
            if (PQflush(conn_) == 0) return 0;
            PgResult failed = Settle();
            return failed ? FailWith(failed.get()) : 0;
        }
        // Not sent after all: wait for it as for a write's.
        PQexitPipelineMode(conn_);
    }
    PgResult r = RunPlain("COMMIT");
    if (!Succeeded(r.get())) {
        std::int32_t code = FailWith(r.get());
        if (InTransaction()) RunPlain("ROLLBACK");
        return code;
    }
    // COMMIT of a transaction that an error aborted rolls it back instead.
    if (std::strcmp(PQcmdStatus(r.get()), "ROLLBACK") == 0)
        return Fail(DBCL_SQLCODE_RUNTIME, "the transaction was rolled back after an error");
    return 0;
}

std::int32_t PostgresConnection::Rollback() {
    batch_.Clear();  // the rows held back go with the transaction
    if (begin_pending_) {
        begin_pending_ = false;
        if (unreported_) return FailWith(Settle().get());
        return PQstatus(conn_) == CONNECTION_BAD ? FailWith(nullptr) : 0;
    }
    if (PgResult failed = Settle()) return FailWith(failed.get());
    if (!InTransaction()) return Fail(DBCL_SQLCODE_RUNTIME, "no transaction is open");
    return Exec("ROLLBACK");
}

std::int32_t PostgresConnection::BeginAtomic(bool* outermost) {
    *outermost = !InTransaction();
    if (*outermost) return Begin();
    if (begin_pending_) {
        if (std::int32_t code = BeginNow(); code != 0) return code;
    }
    // The unit's statements mark their states above its savepoint; the mark
    // below would be stale after the unit's writes.
    const char* sql =
        base_ ? "RELEASE SAVEPOINT dbcl_base; SAVEPOINT dbcl_atomic" : "SAVEPOINT dbcl_atomic";
    base_ = false;
    wrote_ = true;
    return Exec(sql);
}

std::int32_t PostgresConnection::EndAtomic(bool outermost, bool keep) {
    if (outermost) {
        if (!keep) return Rollback();
        return Commit();
    }
    // Either way the marks made inside the unit are gone.
    base_ = false;
    if (!keep) {
        if (std::int32_t code = Exec("ROLLBACK TO SAVEPOINT dbcl_atomic"); code != 0) return code;
    }
    return Exec("RELEASE SAVEPOINT dbcl_atomic");
}

bool PostgresConnection::BeginRowRun(EngineStatement& statement) {
    const auto* insert = dynamic_cast<const PostgresStatement*>(&statement);
    if (insert == nullptr || !insert->RowInsert() || read_only_ || row_run_.open) return false;
    if (begin_pending_ && BeginNow() != 0) return false;
    // Rows held for a COPY and a COMMIT's answer go first; a failure among
    // them is left to the next statement, which reports it as ever.
    if (FlushBatch() != 0 || unreported_) return false;
    Drain();
    if (unreported_ || PQtransactionStatus(conn_) != PQTRANS_INTRANS) return false;
    if (PQenterPipelineMode(conn_) != 1) return false;
    row_run_ = RowRun{.open = true};
    // The rows change the state the unit's marks stand for.
    base_ = false;
    wrote_ = true;
    return true;
}

std::int32_t PostgresConnection::SendRow(const std::string& name,
                                         const std::vector<std::optional<std::string>>& params) {
    static constexpr std::size_t kRowsPerTrip = 1000;
    if (row_run_.code != 0) return row_run_.code;
    // A send blocks once the socket is full: a stalled server must not hold
    // it for ever.
    Deadline deadline(this);
    std::vector<const char*> values;
    std::vector<int> lengths;
    PointTo(params, &values, &lengths);
    if (PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()), values.data(),
                            lengths.data(), nullptr, 0) != 1) {
        row_run_.code = FailWith(nullptr);
        return row_run_.code;
    }
    if (++row_run_.unanswered >= kRowsPerTrip) CollectRows();
    return row_run_.code;
}

void PostgresConnection::CollectRows() {
    if (row_run_.unanswered == 0) return;
    Deadline deadline(this);
    PQpipelineSync(conn_);
    for (std::size_t i = 0; i < row_run_.unanswered; ++i) {
        PgResult last;
        while (PGresult* r = PQgetResult(conn_)) last.reset(r);
        // After a failure the server skips the rest (PIPELINE_ABORTED).
        if (!Succeeded(last.get()) && row_run_.code == 0) row_run_.code = FailWith(last.get());
    }
    SkipToSync(conn_);
    row_run_.unanswered = 0;
}

std::int32_t PostgresConnection::EndRowRun() {
    if (!row_run_.open) return 0;
    CollectRows();
    PQexitPipelineMode(conn_);
    const std::int32_t code = row_run_.code;
    row_run_ = RowRun{};
    return code;
}

void PostgresConnection::SetReaderTables(const std::vector<std::string>& tables) {
    std::string list;
    for (const std::string& name : tables) {
        if (!list.empty()) list += ", ";
        list += Quoted(Lower(name));
    }
    reader_lock_ = list.empty() ? std::string() : "LOCK TABLE " + list + " IN ACCESS SHARE MODE";
}

void PostgresConnection::SetBusyTimeout(int milliseconds) {
    // 0 waits for ever on the server; here it means not waiting.
    if (milliseconds <= 0) milliseconds = 1;
    // Outside a transaction the setting outlives it; inside, it lasts until
    // the transaction ends either way (set_config with is_local false).
    // Before a deferred BEGIN it is set outside the transaction, in time
    // for the wait for the writers' lock.
    // A failed COMMIT collected on the way waits for the next call that
    // reports one.
    const bool pending = begin_pending_;
    begin_pending_ = false;
    Drain();
    PgResult unreported = std::move(unreported_);
    PgResult r;
    Query("SELECT set_config('lock_timeout', $1, false)", {std::to_string(milliseconds)}, &r);
    begin_pending_ = pending;
    unreported_ = std::move(unreported);
}

std::int32_t PostgresConnection::Explain(const std::string& sql, std::vector<std::string>* lines) {
    std::unique_ptr<EngineStatement> stmt;
    if (std::int32_t code = Prepare("EXPLAIN " + sql, &stmt); code != 0) return code;
    StepResult r;
    while ((r = stmt->Step()) == StepResult::kRow) lines->emplace_back(stmt->Text(0));
    return r == StepResult::kDone ? 0 : code_;
}

// The server has no per-schema change counter that is both exact and cheap:
// the next transaction id moves with every write anywhere on the server (and
// never with reads), so an idle server answers the same number and a busy
// one makes the watcher read more often than needed, never less.
std::int32_t PostgresConnection::DataVersion(std::int64_t* version) {
    PgResult r;
    if (std::int32_t code =
            Query("SELECT pg_snapshot_xmax(pg_current_snapshot())::text::bigint", {}, &r, false);
        code != 0)
        return code;
    *version = std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
    return 0;
}

void SetServerTimeouts(int connect_ms, int statement_ms) {
    g_connect_ms.store(connect_ms < 0 ? 0 : connect_ms, std::memory_order_relaxed);
    g_statement_ms.store(statement_ms < 0 ? 0 : statement_ms, std::memory_order_relaxed);
}

std::unique_ptr<EngineConnection> OpenPostgresEngine(const char* location, OpenMode mode,
                                                     std::int32_t* sqlcode, std::string* message) {
    // libpq's own complaints about a malformed location may quote it, password
    // and all: the problem masks what they quote.
    if (std::string problem = PostgresLocationProblem(location); !problem.empty()) {
        *sqlcode = DBCL_SQLCODE_DB_NOT_STARTED;
        *message = std::move(problem);
        return nullptr;
    }
    // The location's own connect_timeout, expanded from dbname, wins over
    // the client's, which comes before it. libpq counts whole seconds, at
    // least 2.
    const int connect_ms = g_connect_ms.load(std::memory_order_relaxed);
    const std::string connect_seconds =
        std::to_string(connect_ms <= 0 ? 0 : (connect_ms + 999) / 1000);
    const char* keys[] = {"connect_timeout", "dbname", "fallback_application_name", nullptr};
    const char* values[] = {connect_seconds.c_str(), location, "dmtavlin", nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (conn == nullptr) {
        *sqlcode = DBCL_SQLCODE_NO_MEMORY;
        *message = "out of memory connecting to the PostgreSQL server";
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        // A dbname that holds settings of its own reaches the server as a
        // database name, which its answer may quote.
        std::string why = WithoutSecrets(Trimmed(PQerrorMessage(conn)), location);
        PQfinish(conn);
        *sqlcode = why.find("does not exist") != std::string::npos ? DBCL_SQLCODE_DB_NOT_FOUND
                                                                   : DBCL_SQLCODE_DB_NOT_STARTED;
        *message = "cannot connect to the PostgreSQL server: " + why;
        if (why.find("timeout expired") != std::string::npos) {
            *message +=
                " (no answer within " + connect_seconds + " s; a stalled or unreachable server?)";
        }
        return nullptr;
    }
    auto engine = std::make_unique<PostgresConnection>(conn, mode == OpenMode::kReadOnly);
    if (std::int32_t code = engine->Setup(mode); code != 0) {
        *sqlcode = code;
        *message = engine->LastMessage();
        return nullptr;
    }
    *sqlcode = 0;
    return engine;
}

}  // namespace dbcl
