// Shared test fixtures; see fixtures.h.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "Util/tstring.h"
#include "support/server_access.h"

// Puts the tests on either SQLite files or PostgreSQL schemas, chosen by one environment variable,
// so that a test need not know which it runs on. A location string carries the choice:
// FreshLocation makes one, CompanyFile creates the database there, and RawDb picks its engine from
// the string and rewrites SQLite's SQL for the server. The capture, trace and error-handler
// objects register a callback when built and withdraw it when destroyed, so they act for one
// scope. The MakeSchema functions take a company file back to earlier schema numbers.
UTIL_DEFINE_MODULE_EMPTY_STRING()

namespace dmtest {

// A variable set to the empty string counts as unset, so both give null.
const char* TestServer() {
    const char* server = std::getenv("DMTAVLIN_TEST_PG");
    return server != nullptr && *server != 0 ? server : nullptr;
}

namespace {

// A server location is one that starts with the server's own connection string. OnPostgres comes
// first because rfind must not be handed a null pointer.
bool IsServerLocation(const std::string& location) {
    return OnPostgres() && location.rfind(TestServer(), 0) == 0;
}

// Plain SQL written for SQLite, as PostgreSQL reads it: SQLite sorts NULL
// first, rowid is the insertion order (ctid, for rows never updated), and
// BEGIN IMMEDIATE takes the writers' lock, which the SQL client's PostgreSQL
// engine keeps as an advisory lock on the schema.
std::string ForServer(std::string sql) {
    // Ends because the replacement does not contain the word searched for. The substitution is
    // purely textual, so it also reaches into literals and longer names.
    for (std::size_t at; (at = sql.find("rowid")) != std::string::npos;) sql.replace(at, 5, "ctid");
    const std::string lock =
        "BEGIN; SELECT pg_advisory_xact_lock(1145918540, hashtext(current_schema()))";
    for (std::size_t at; (at = sql.find("BEGIN IMMEDIATE")) != std::string::npos;)
        sql.replace(at, 15, lock);
    // Only the last ORDER BY is rewritten, and one that already says NULLS is left alone. "ORDER
    // BY a, b DESC LIMIT 1" becomes "ORDER BY a NULLS FIRST, b DESC NULLS LAST LIMIT 1".
    std::size_t order = sql.rfind("ORDER BY ");
    if (order == std::string::npos || sql.find("NULLS", order) != std::string::npos) return sql;
    std::size_t end = sql.find_first_of(";)", order);
    std::size_t limit = sql.find(" LIMIT", order);
    // npos is the largest value, so a missing LIMIT never wins here and a missing terminator loses
    // to any LIMIT.
    if (limit < end) end = limit;
    if (end == std::string::npos) end = sql.size();
    std::string keys = sql.substr(order + 9, end - order - 9);
    std::string rewritten;
    std::size_t start = 0;
    for (;;) {
        // Keys are split at each comma, so they must be plain columns and not calls with several
        // arguments.
        std::size_t comma = keys.find(',', start);
        std::string key =
            keys.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // SQLite treats NULL as smaller than any value, which puts it last in a descending sort;
        // PostgreSQL's defaults are the reverse.
        rewritten += key + (key.find("DESC") != std::string::npos ? " NULLS LAST" : " NULLS FIRST");
        if (comma == std::string::npos) break;
        rewritten += ",";
        start = comma + 1;
    }
    return sql.substr(0, order + 9) + rewritten + sql.substr(end);
}

// The schema a FreshLocation names.
std::string SchemaOf(const std::string& location) {
    // Searches from the back because FreshLocation appends its search_path after the server
    // string, which could hold one too. The name runs up to the closing quote.
    std::size_t at = location.rfind("search_path=");
    if (at == std::string::npos) return {};
    std::size_t begin = at + 12;
    std::size_t end = location.find('\'', begin);
    return location.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace

// A server database takes arbitrary bytes only with the encoding SQL_ASCII, under which PostgreSQL
// does not validate text. A failed query answers false.
bool CarriesAnyBytes(const std::string& location) {
    if (!IsServerLocation(location)) return true;
    RawDb db(location);
    const std::vector<Row> rows = db.Query("SELECT current_setting('server_encoding')");
    return !rows.empty() && rows[0][0] == "SQL_ASCII";
}

// On the server this only makes up a schema name and creates nothing; `dir` and `name` matter for
// SQLite alone.
std::string FreshLocation(const TempDir& dir, const std::string& name) {
    if (!OnPostgres()) return dir.File(name);
    // Unique across the test processes, whose ids the system reuses.
    static int counter = 0;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // Process 4120's second call gives "dmt_4120_2_" and a clock remainder of at most ten digits.
    // The counter separates calls within a process, the clock separates processes that had the
    // same id.
    std::string schema = "dmt_" + std::to_string(Util::platform::CurrentProcessId()) + "_" +
                         std::to_string(++counter) + "_" + std::to_string(now % 1000000007);
    return std::string(TestServer()) + " options='-c search_path=" + schema + "'";
}

// Does nothing for a SQLite file, which goes when its TempDir removes the folder.
void DropLocation(const std::string& location) {
    if (!IsServerLocation(location)) return;
    std::string schema = SchemaOf(location);
    if (schema.empty()) return;
    server::DropSchema(TestServer(), schema);
}

TempDir::TempDir() {
    std::string error;
    if (!Util::platform::MakeTemporaryFolder("dmtavlin-", &path_, &error)) ADD_FAILURE() << error;
}

TempDir::~TempDir() {
    Util::platform::RemoveTree(path_);
}

// path_ is built from dir_, so dir_ must be declared before it. A null user leaves nobody signed
// in. Failures are EXPECTs because ASSERT cannot be used in a constructor.
CompanyFile::CompanyFile(const char* user) : path_(FreshLocation(dir_, "company.db")) {
    Util::Status created = DBMgr::DBManager::CreateCompanyFile(path_.c_str());
    EXPECT_TRUE(created.Succeeded()) << created.GetStatusCode() << " " << created.GetMessage();
    if (user != nullptr) {
        Util::Status signedIn = DBMgr::DBManager::SignIn(user);
        EXPECT_TRUE(signedIn.Succeeded()) << signedIn.GetMessage();
    }
}

CompanyFile::~CompanyFile() {
    // The library lets go of the database first; the schema is dropped after that, and dir_
    // removes its folder only once this body has ended.
    DBMgr::DBManager::CloseCompanyFile();
    DropLocation(path_);
}

RawDb::RawDb(const std::string& path) {
    if (IsServerLocation(path)) {
        pg_ = server::Connect(path);
        return;
    }
    // Without the CREATE flag a missing file is a test failure instead of a new empty database.
    // SQLite normally hands out a handle even when opening fails, and the destructor closes it.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path;
    }
    // Waits up to five seconds for a lock held by the library's connection before reporting busy.
    sqlite3_busy_timeout(db_, 5000);
}

RawDb::~RawDb() {
    if (pg_ != nullptr) server::Close(pg_);
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Cells come back as text, with nullopt for NULL. An error is recorded as a test failure and the
// rows read so far are returned, so callers must cope with too few rows. On SQLite only the first
// statement of `sql` runs.
std::vector<Row> RawDb::Query(const std::string& sql) {
    std::vector<Row> rows;
    if (pg_ != nullptr) {
        std::string error;
        if (!server::Query(pg_, ForServer(sql), &rows, &error))
            ADD_FAILURE() << sql << ": " << error;
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        return rows;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        Row row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            // The type is asked before the text is fetched, since the fetch may convert the value.
            if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
                row.emplace_back(std::nullopt);
            } else {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                // The byte count is taken after the text call, so it measures the converted text,
                // and embedded zero bytes are kept.
                row.emplace_back(std::string(text, sqlite3_column_bytes(stmt, c)));
            }
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return rows;
}

// Demands exactly one row whose first column is not NULL; further columns are ignored. Otherwise
// the test fails and -1 is returned. Text that does not begin with a number makes stoll throw.
std::int64_t RawDb::Scalar(const std::string& sql) {
    std::vector<Row> rows = Query(sql);
    if (rows.size() != 1 || rows[0].empty() || !rows[0][0]) {
        ADD_FAILURE() << sql << ": not a single value";
        return -1;
    }
    return std::stoll(*rows[0][0]);
}

void RawDb::Exec(const std::string& sql) {
    if (pg_ != nullptr) {
        Query(sql);
        return;
    }
    char* error = nullptr;
    // Unlike Query, sqlite3_exec runs every statement in the string. The error text is SQLite's
    // allocation and must be freed with sqlite3_free.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (error != nullptr ? error : "?");
        sqlite3_free(error);
    }
}

DiagnosticCapture::DiagnosticCapture() {
    // The sink holds `this`, so the object must stay where it is. Nested captures must end in
    // reverse order, as each puts back the sink it found.
    previous_ =
        Util::SetDiagnosticSink([this](const Util::Diagnostic& d) { records_.push_back(d); });
}

DiagnosticCapture::~DiagnosticCapture() {
    Util::SetDiagnosticSink(previous_);
}

std::vector<Util::Diagnostic> DiagnosticCapture::OfKind(Util::Diagnostic::Kind kind) const {
    std::vector<Util::Diagnostic> out;
    for (const Util::Diagnostic& d : records_) {
        if (d.kind == kind) out.push_back(d);
    }
    return out;
}

ClientTrace::ClientTrace() {
    TEST_dbcl_set_trace(&ClientTrace::OnEvent, this);
}

// Removes the callback outright, without restoring an earlier trace, so traces do not nest.
// Clearing the faults keeps those set by one test from reaching the next.
ClientTrace::~ClientTrace() {
    TEST_dbcl_set_trace(nullptr, nullptr);
    TEST_dbcl_clear_faults();
}

std::vector<TracedCall> ClientTrace::Entries(const std::string& entry) const {
    std::vector<TracedCall> out;
    for (const TracedCall& c : calls_) {
        if (c.entry == entry) out.push_back(c);
    }
    return out;
}

// Copies strings and variables so that a record outlives the event. Null strings become nullopt,
// distinct from empty ones, and a negative count is kept while its loop adds nothing.
void ClientTrace::OnEvent(const dbcl_trace_event* e, void* self) {
    auto opt = [](const char* s) {
        return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
    };
    TracedCall call;
    call.entry = e->entry;
    call.text = opt(e->text);
    call.cursor = opt(e->cursor);
    call.module = opt(e->module);
    call.in_count = e->in_count;
    for (int i = 0; i < e->in_count; ++i) {
        call.in.push_back(
            {e->in_vars[i].sqltype, e->in_vars[i].sqllen, e->in_vars[i].is_null != 0});
    }
    call.out_count = e->out_count;
    for (int i = 0; i < e->out_count; ++i) {
        call.out.push_back(
            {e->out_vars[i].sqltype, e->out_vars[i].sqllen, e->out_vars[i].is_null != 0});
    }
    call.rows = e->rows;
    call.sqlcode = e->sqlcode;
    call.rows_done = e->rows_done;
    static_cast<ClientTrace*>(self)->calls_.push_back(std::move(call));
}

ErrorHandlerAnswer::ErrorHandlerAnswer(DBMgr::ErrorHandlerCodes answer) {
    // The hook gives the same answer to every error and notes its code. It holds `this`, so the
    // destructor has to unset it; an earlier hook is not restored.
    DBMgr::DBManager::SetErrorHandlerHook(
        [this, answer](const Util::SourceContext&, int sqlcode, const char*) {
            ++calls_;
            sqlcodes_.push_back(sqlcode);
            return answer;
        });
}

ErrorHandlerAnswer::~ErrorHandlerAnswer() {
    DBMgr::DBManager::SetErrorHandlerHook(nullptr);
}

void MakeSchemaTwo(const std::string& location) {
    RawDb db(location);
    if (OnPostgres()) {
        db.Exec("DROP TABLE dm_pref_history");
        // CASCADE also drops the triggers that call these functions.
        for (const char* f : {"dm_pref_history_value()", "dm_pref_history_rename()",
                              "dm_pref_history_record(TEXT, TEXT, TEXT, TEXT, TEXT)"})
            db.Exec(std::string("DROP FUNCTION ") + f + " CASCADE");
    } else {
        // Triggers on other tables survive the loss of the history table and would then fail on
        // the next write, so they are dropped by name.
        for (const char* t : {"insert", "update", "delete", "rename"})
            db.Exec(std::string("DROP TRIGGER dm_pref_history_") + t);
        db.Exec("DROP TABLE dm_pref_history");
    }
    db.Exec("UPDATE dm_company_file SET property_value = '2' WHERE property = 'schema'");
}

// On the server only the schema number changes; on SQLite the update trigger is also replaced by
// one that reads the writer from a table.
void MakeSchemaThree(const std::string& location) {
    RawDb db(location);
    if (!OnPostgres()) {
        db.Exec("DROP TRIGGER dm_pref_history_update");
        // The primary key and the CHECK together allow at most one row.
        db.Exec(
            "CREATE TABLE dbcl_writer (slot INTEGER PRIMARY KEY CHECK (slot = 1), user_name TEXT "
            "NOT NULL, transaction_id INTEGER)");
        // With dbcl_writer empty the user is '' and the transaction id is one past the largest
        // change_id: 8 after 7, or 1 for an empty history.
        db.Exec(
            "CREATE TRIGGER dm_pref_history_update AFTER UPDATE ON cf_pref_attribute_value BEGIN "
            "INSERT INTO dm_pref_history (transaction_id, changed_at, user_name, preference_name, "
            "level_user, action, old_value, new_value) VALUES (COALESCE((SELECT transaction_id "
            "FROM dbcl_writer), (SELECT COALESCE(MAX(change_id), 0) + 1 FROM dm_pref_history)), "
            "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), COALESCE((SELECT user_name FROM "
            "dbcl_writer), ''), (SELECT preference_name FROM cf_pref_attribute WHERE "
            "preference_id = NEW.preference_id), NEW.user_name, 'update', OLD.preference_value, "
            "NEW.preference_value); END");
    }
    db.Exec("UPDATE dm_company_file SET property_value = '3' WHERE property = 'schema'");
}

// Builds on MakeSchemaTwo, then deletes the schema property altogether: a file of schema one
// carries no number.
void MakeSchemaOne(const std::string& location) {
    MakeSchemaTwo(location);
    if (OnPostgres()) {
        RawDb db(location);
        db.Exec("ALTER TABLE cf_pref_attribute ALTER COLUMN preference_name TYPE VARCHAR(2047)");
        db.Exec("ALTER TABLE cf_pref_attribute_value ALTER COLUMN user_name TYPE VARCHAR(127)");
        db.Exec("DELETE FROM dm_company_file WHERE property = 'schema'");
        return;
    }
    {
        RawDb db(location);
        db.Exec("PRAGMA writable_schema = ON");
        // Edits the stored table definitions as text, which SQLite permits only while
        // writable_schema is on.
        db.Exec(
            "UPDATE sqlite_schema SET sql = replace(sql, ' COLLATE RTRIM', '') WHERE name IN "
            "('cf_pref_attribute', 'cf_pref_attribute_value')");
        db.Exec("PRAGMA writable_schema = OFF");
    }
    // A new connection, so the rewritten schema is the one it reads.
    RawDb db(location);
    // The indexes were ordered under RTRIM, where 'a' and 'a ' are equal; they must be rebuilt for
    // the plain byte comparison now in force.
    db.Exec("REINDEX");
    db.Exec("DELETE FROM dm_company_file WHERE property = 'schema'");
}

}  // namespace dmtest
