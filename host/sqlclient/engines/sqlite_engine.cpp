// The SQLite engine: opening a company file with the settings the client
// relies on, statements over sqlite3_stmt, error mapping and transactions.
// The translation of the server dialect is in sqlite_translator.cpp.
#include "sqlite_engine.h"

#include <cstring>
#include <string>
#include <string_view>

#include "SQLClient/sqlclient.h"
#include "Util/platform.h"
#include "rewrite.h"

namespace dbcl {
namespace {

// A null `message` counts as no match, so callers may pass what SQLite gave them unchecked.
bool Contains(const char* message, const char* what) {
    return message != nullptr && std::strstr(message, what) != nullptr;
}

// Owns its sqlite3_stmt and borrows the connection, which records each failure in Fail. Indexes
// are zero-based throughout: columns pass straight through, while parameters are shifted by one
// because SQLite numbers them from 1, so index 0 binds parameter 1.
class SqliteStatement final : public EngineStatement {
public:
    SqliteStatement(SqliteConnection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
    ~SqliteStatement() override { sqlite3_finalize(stmt_); }

    int ParameterCount() const override { return sqlite3_bind_parameter_count(stmt_); }
    std::int32_t BindNull(int index) override { return Check(sqlite3_bind_null(stmt_, index + 1)); }
    std::int32_t BindInt64(int index, std::int64_t value) override {
        return Check(sqlite3_bind_int64(stmt_, index + 1, value));
    }
    // Without `copy` SQLite keeps only the pointer, so the caller's bytes must stay unchanged
    // until the parameter is bound again, Reset clears it or the statement is finalized. `size`
    // counts bytes, and a null `data` binds NULL rather than an empty string.
    std::int32_t BindText(int index, const char* data, std::size_t size, bool copy) override {
        return Check(sqlite3_bind_text64(stmt_, index + 1, data, size,
                                         copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8));
    }
    StepResult Step() override {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return StepResult::kRow;
        if (rc == SQLITE_DONE) return StepResult::kDone;
        // Recorded at once, because SQLite keeps one current error per connection and the next
        // call on it may replace it.
        conn_->Fail(rc);
        return StepResult::kError;
    }
    void Reset() override {
        // The result is ignored: sqlite3_reset repeats the error of the last step, which Step has
        // already recorded.
        sqlite3_reset(stmt_);
        // A reset alone keeps the bindings. Clearing them turns every parameter into NULL and
        // drops pointers to the caller's memory that BindText took without a copy.
        sqlite3_clear_bindings(stmt_);
    }
    int ColumnCount() const override { return sqlite3_column_count(stmt_); }
    // Classes a column by its declared type, not by its values: "BIGINT" holds both INT and BIG
    // and gives kBigInt, "INTEGER" gives kInteger, "VARCHAR(20)" gives kText. An expression has no
    // declared type and counts as text.
    ColumnClass Describe(int column) const override {
        const char* type = sqlite3_column_decltype(stmt_, column);
        if (type == nullptr) return ColumnClass::kText;
        // SQLite's own affinity rule: a declared type containing "INT".
        bool is_int = false;
        bool is_big = false;
        for (const char* p = type; *p != 0; ++p) {
            // Setting bit 0x20 lowers ASCII letters. The && chain stops at the terminating zero,
            // so p[1] and p[2] never read past the end of the string.
            if ((p[0] | 0x20) == 'i' && (p[1] | 0x20) == 'n' && (p[2] | 0x20) == 't') is_int = true;
            if ((p[0] | 0x20) == 'b' && (p[1] | 0x20) == 'i' && (p[2] | 0x20) == 'g') is_big = true;
        }
        if (!is_int) return ColumnClass::kText;
        return is_big ? ColumnClass::kBigInt : ColumnClass::kInteger;
    }
    std::string_view ColumnName(int column) const override {
        const char* name = sqlite3_column_name(stmt_, column);
        return name == nullptr ? std::string_view() : std::string_view(name);
    }
    // Ask before Text: once a value has been converted to text, SQLite no longer defines what its
    // type reads as. A blob falls to the default and is reported as text.
    ValueType Type(int column) override {
        switch (sqlite3_column_type(stmt_, column)) {
            case SQLITE_NULL:
                return ValueType::kNull;
            case SQLITE_INTEGER:
                return ValueType::kInteger;
            case SQLITE_FLOAT:
                return ValueType::kFloat;
            default:
                return ValueType::kText;
        }
    }
    std::int64_t Int64(int column) override { return sqlite3_column_int64(stmt_, column); }
    double Double(int column) override { return sqlite3_column_double(stmt_, column); }
    std::string_view Text(int column) override {
        // The text is fetched before its length, since the fetch may convert the value and the
        // byte count must be that of the converted form. The view points into SQLite's memory and
        // ends with the next step, reset or finalize. Taking the length from SQLite keeps embedded
        // zero bytes.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        if (p == nullptr) return {};
        return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    // Fetches the text first and asks for the type only when there is none, which spares a type
    // call for each ordinary value. On false, `*text` is left as it was.
    bool TextUnlessNull(int column, std::string_view* text) override {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        if (p != nullptr) {
            *text =
                std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
            return true;
        }
        // No text: a NULL, or a value whose conversion ran out of memory.
        // A NULL is not converted, so its type is still known here.
        if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return false;
        *text = {};
        return true;
    }
    // The count belongs to the connection's latest finished INSERT, UPDATE or DELETE, not to this
    // statement, so read it before another one runs.
    std::int64_t Changes() const override { return sqlite3_changes64(sqlite3_db_handle(stmt_)); }

private:
    std::int32_t Check(int rc) { return rc == SQLITE_OK ? 0 : conn_->Fail(rc); }

    SqliteConnection* conn_;
    sqlite3_stmt* stmt_;
};

}  // namespace

// Looks up the full extended code first, since only that tells the kinds of constraint apart, then
// falls back to the primary code in the low byte. SQLITE_IOERR_READ, 266, matches nothing in the
// first switch; 266 & 0xff is 10, SQLITE_IOERR, and gives DBCL_SQLCODE_IO.
std::int32_t SqliteToSqlcode(int rc, const char* message) {
    switch (rc) {
        case SQLITE_CONSTRAINT_FOREIGNKEY:
            return DBCL_SQLCODE_FOREIGN_KEY;
        case SQLITE_CONSTRAINT_PRIMARYKEY:
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_ROWID:
            return DBCL_SQLCODE_UNIQUE;
        case SQLITE_CONSTRAINT_NOTNULL:
            return DBCL_SQLCODE_NOT_NULL;
        case SQLITE_CONSTRAINT_CHECK:
            // SQLite names the failed constraint in its message, so a constraint whose name
            // carries the prefix is reported as a value too long, and other CHECK failures as they
            // are.
            if (Contains(message, kWidthCheckPrefix)) return DBCL_SQLCODE_RIGHT_TRUNCATION;
            return DBCL_SQLCODE_CHECK;
        default:
            break;
    }
    switch (rc & 0xff) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return 0;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return DBCL_SQLCODE_LOCKED;
        case SQLITE_NOMEM:
            return DBCL_SQLCODE_NO_MEMORY;
        case SQLITE_INTERRUPT:
            return DBCL_SQLCODE_INTERRUPTED;
        case SQLITE_MISMATCH:
            return DBCL_SQLCODE_CONVERSION;
        case SQLITE_CONSTRAINT:
            // Constraint kinds not listed in the first switch end here, such as a trigger's
            // RAISE(ABORT).
            return DBCL_SQLCODE_CHECK;
        case SQLITE_NOTADB:
            return DBCL_SQLCODE_DB_INVALID;
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
            return DBCL_SQLCODE_IO;
        case SQLITE_ERROR:
            // SQLITE_ERROR covers many failures under one code, so the message's wording decides.
            // These phrases are SQLite's own English texts; one that matches none of them becomes
            // the general runtime error.
            if (Contains(message, "syntax error") || Contains(message, "incomplete input") ||
                Contains(message, "unrecognized token"))
                return DBCL_SQLCODE_SYNTAX;
            if (Contains(message, "no such table")) return DBCL_SQLCODE_TABLE_NOT_FOUND;
            if (Contains(message, "no such column") || Contains(message, "has no column named"))
                return DBCL_SQLCODE_COLUMN_NOT_FOUND;
            if (Contains(message, "already exists")) return DBCL_SQLCODE_TABLE_EXISTS;
            return DBCL_SQLCODE_RUNTIME;
        default:
            return DBCL_SQLCODE_RUNTIME;
    }
}

SqliteConnection::~SqliteConnection() {
    // Entries that RunFixed never prepared are null, which sqlite3_finalize accepts.
    for (sqlite3_stmt*& s : fixed_) sqlite3_finalize(s);
    // The v2 close lets statements outlive this object: SQLite keeps the handle until the last of
    // them is finalized. They may then only be destroyed, as a failing call would reach the freed
    // connection.
    sqlite3_close_v2(db_);
}

std::int32_t SqliteConnection::Fail(int rc) {
    int code = sqlite3_extended_errcode(db_);
    // The connection's extended code is used only when it belongs to the same primary error as
    // `rc`; otherwise it stems from another call and `rc` stands.
    if ((code & 0xff) != (rc & 0xff)) code = rc;
    const char* msg = sqlite3_errmsg(db_);
    message_ = msg != nullptr ? msg : sqlite3_errstr(rc);
    code_ = SqliteToSqlcode(code, message_.c_str());
    // A failure must never answer 0, which callers read as success. This catches codes such as
    // SQLITE_ROW that map to 0.
    if (code_ == 0) code_ = DBCL_SQLCODE_RUNTIME;
    return code_;
}

// `message` is taken by value, so a caller may pass message_ itself or a text built from it.
std::int32_t SqliteConnection::Fail(std::int32_t sqlcode, std::string message) {
    message_ = std::move(message);
    code_ = sqlcode;
    return sqlcode;
}

std::int32_t SqliteConnection::Exec(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? 0 : Fail(rc);
}

std::int32_t SqliteConnection::Setup(const std::string& shown) {
    sqlite3_extended_result_codes(db_, 1);
    // Set before the first statement, so that the switch to WAL below already waits up to 5
    // seconds for another connection's lock.
    sqlite3_busy_timeout(db_, 5000);
    // The first read of the file: a file that is not a database fails here.
    // A reader leaves the journal mode as the file has it.
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(
        db_, read_only_ ? "SELECT count(*) FROM sqlite_master" : "PRAGMA journal_mode=WAL", -1,
        &stmt, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        // One row is enough to show that the file can be read; the statement is finalized without
        // stepping on.
        if (rc == SQLITE_ROW) rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) {
        // Called also for its side effect: it fills message_, which the more precise message below
        // quotes.
        std::int32_t code = Fail(rc);
        if ((rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT) {
            return Fail(DBCL_SQLCODE_DB_INVALID,
                        "not a database: " + shown + " (" + message_ + ")");
        }
        return code;
    }
    // These settings belong to the connection, not to the file, so each open repeats them. SQLite
    // ignores a change of foreign_keys inside a transaction, so this must run while none is open.
    static constexpr const char* kSettings =
        "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY;";
    if (std::int32_t code = Exec(kSettings); code != 0) return code;
    if (std::int32_t code = InstallHistoryHooks(); code != 0) return code;
    std::int32_t code = 0;
    LoadGlobalTemporaries(&code);
    return code;
}

bool SqliteConnection::LoadGlobalTemporaries(std::int32_t* sqlcode) {
    *sqlcode = 0;
    sqlite3_stmt* stmt = nullptr;
    // No catalog yet: no global temporary table was ever created in this file.
    if (sqlite3_prepare_v2(db_, "SELECT name, owner, columns FROM main.dbcl_global_temporary", -1,
                           &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return false;
    }
    bool created = false;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::string name(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        std::string owner(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
        const char* columns = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
        bool known = false;
        // Names are compared without regard to case, as SQLite does. This is what makes a repeated
        // call create only the tables that are new.
        for (const OwnedName& n : global_temporaries_)
            known = known || Lower(n.name) == Lower(name);
        if (known) continue;
        // Schema, not data: the catalog holds a column list that this client
        // rendered from a CREATE statement; the name is quoted.
        std::string quoted = "\"";
        // A quote inside a quoted name is doubled: a"b becomes "a""b".
        for (char c : name) {
            if (c == '"') quoted += '"';
            quoted += c;
        }
        quoted += '"';
        std::string ddl = "CREATE TEMP TABLE IF NOT EXISTS " + quoted + " " + columns;
        if (std::int32_t code = Exec(ddl.c_str()); code != 0) {
            *sqlcode = code;
            // Leaves `rc` at SQLITE_ROW, which keeps the check after the loop from replacing this
            // error.
            break;
        }
        // Remembered only once the table exists, so a name whose creation failed is tried again at
        // the next call.
        global_temporaries_.push_back(OwnedName{owner, name});
        created = true;
    }
    if (*sqlcode == 0 && rc != SQLITE_DONE && rc != SQLITE_ROW) *sqlcode = Fail(rc);
    sqlite3_finalize(stmt);
    return created;
}

bool SqliteConnection::Refresh() {
    // The code is dropped. True means that at least one table was created, even when a later one
    // failed.
    std::int32_t ignored = 0;
    return LoadGlobalTemporaries(&ignored);
}

std::int32_t SqliteConnection::Prepare(const std::string& sql,
                                       std::unique_ptr<EngineStatement>* out) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) return Fail(rc);
    // A text of nothing but blanks or comments prepares without error and yields no statement.
    if (stmt == nullptr) return Fail(DBCL_SQLCODE_SYNTAX, "empty statement");
    // Blanks and semicolons may follow the statement; anything else is refused, even a comment.
    // "SELECT 1; " passes, "SELECT 1; SELECT 2" does not.
    while (tail != nullptr && *tail != 0 &&
           (*tail == ' ' || *tail == ';' || *tail == '\n' || *tail == '\r' || *tail == '\t'))
        ++tail;
    if (tail != nullptr && *tail != 0) {
        // No SqliteStatement owns it yet, so it has to be freed here.
        sqlite3_finalize(stmt);
        return Fail(DBCL_SQLCODE_SYNTAX, "several statements in one text");
    }
    *out = std::make_unique<SqliteStatement>(this, stmt);
    return 0;
}

std::int32_t SqliteConnection::RunFixed(Fixed which) {
    // Indexed by Fixed, so the texts must stay in the order of that enum, with one for each value.
    static constexpr const char* kTexts[kFixedCount] = {"BEGIN IMMEDIATE",
                                                        "BEGIN DEFERRED",
                                                        "COMMIT",
                                                        "ROLLBACK",
                                                        "SAVEPOINT dbcl_atomic",
                                                        "RELEASE dbcl_atomic",
                                                        "ROLLBACK TO dbcl_atomic"};
    const char* text = kTexts[which];
    sqlite3_stmt*& stmt = fixed_[which];
    if (stmt == nullptr) {
        int rc = sqlite3_prepare_v3(db_, text, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) return Fail(rc);
    }
    int rc = sqlite3_step(stmt);
    std::int32_t code = rc == SQLITE_DONE ? 0 : Fail(rc);
    // Comes after Fail has read the error. Without the reset the cached statement would not be
    // ready for its next run.
    sqlite3_reset(stmt);
    return code;
}

std::int32_t SqliteConnection::Begin() {
    atomic_depth_ = 0;
    EndHistoryTransaction();
    // BEGIN IMMEDIATE takes the write lock here, so waiting for another writer happens at the
    // start and not at the first change in mid-transaction.
    return RunFixed(read_only_ ? kBeginRead : kBegin);
}
std::int32_t SqliteConnection::BeginRead() {
    atomic_depth_ = 0;
    return RunFixed(kBeginRead);
}
std::int32_t SqliteConnection::Commit() {
    // The savepoint depth is left alone, since a failed COMMIT can leave the transaction open; the
    // next Begin sets it to 0.
    return RunFixed(kCommit);
}
std::int32_t SqliteConnection::Rollback() {
    atomic_depth_ = 0;
    return RunFixed(kRollback);
}

// Opens a unit that EndAtomic keeps or undoes as a whole: a transaction when none is open, else a
// savepoint in it. Three nested calls from idle give depths 0, 1 and 2. All savepoints share one
// name, which SQLite resolves to the innermost, so units must end in reverse order. `*outermost`
// has to be handed to the matching EndAtomic.
std::int32_t SqliteConnection::BeginAtomic(bool* outermost) {
    *outermost = !InTransaction();
    const std::int32_t code = RunFixed(!*outermost ? kSavepoint : read_only_ ? kBeginRead : kBegin);
    if (code == 0) atomic_depth_ = *outermost ? 0 : atomic_depth_ + 1;
    return code;
}

std::int32_t SqliteConnection::EndAtomic(bool outermost, bool keep) {
    if (outermost) {
        if (!keep) return Rollback();
        std::int32_t code = Commit();
        if (code != 0 && InTransaction()) {
            // Kept aside because a failing Rollback would put its own message over the reason the
            // commit failed.
            std::string message = message_;
            Rollback();
            message_ = std::move(message);
        }
        return code;
    }
    if (!keep) {
        std::int32_t code = RunFixed(kRollbackTo);
        if (code != 0) return code;
        // The history's transaction id may name a row that went with the
        // unit; it stays right, as the next row takes the lowest free id,
        // which is that one.
    }
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so an undone unit needs the
    // release as much as a kept one.
    const std::int32_t code = RunFixed(kRelease);
    if (code == 0 && atomic_depth_ > 0) --atomic_depth_;
    return code;
}

std::int32_t SqliteConnection::Explain(const std::string& sql, std::vector<std::string>* lines) {
    std::unique_ptr<EngineStatement> stmt;
    // The fourth column of EXPLAIN QUERY PLAN, index 3 below, holds the readable description of a
    // step. Lines are appended, and those read before an error stay in `lines`.
    if (std::int32_t code = Prepare("EXPLAIN QUERY PLAN " + sql, &stmt); code != 0) return code;
    StepResult r;
    while ((r = stmt->Step()) == StepResult::kRow) lines->emplace_back(stmt->Text(3));
    return r == StepResult::kDone ? 0 : Fail(DBCL_SQLCODE_RUNTIME, message_);
}

// The file's data version moves with every commit of another connection
// (or process) and never with this connection's own.
std::int32_t SqliteConnection::DataVersion(std::int64_t* version) {
    // The number has meaning only when compared with an earlier one read through this same
    // connection.
    std::unique_ptr<EngineStatement> stmt;
    if (std::int32_t code = Prepare("PRAGMA data_version", &stmt); code != 0) return code;
    const StepResult r = stmt->Step();
    if (r == StepResult::kError) return code_;
    if (r != StepResult::kRow) return Fail(DBCL_SQLCODE_RUNTIME, "PRAGMA data_version gave no row");
    *version = stmt->Int64(0);
    return 0;
}

namespace {

// A file URI for `path` (SQLite's URI rules: '?', '#' and '%' escaped).
std::string FileUri(const std::string& path, const char* query) {
    std::string uri = "file:";
    // "file://" would start an authority: one leading slash means the same path.
    std::size_t start = 0;
    while (start + 1 < path.size() && path[start] == '/' && path[start + 1] == '/') ++start;
    for (char c : std::string_view(path).substr(start)) {
        // An unescaped '?' or '#' would end the path early, and a '%' would be decoded. With the
        // query immutable=1, /data/a#1.db becomes file:/data/a%231.db?immutable=1.
        if (c == '?' || c == '#' || c == '%') {
            static constexpr char kHex[] = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[(static_cast<unsigned char>(c) >> 4) & 0xf];
            uri += kHex[static_cast<unsigned char>(c) & 0xf];
        } else {
            uri += c;
        }
    }
    return uri + "?" + query;
}

// A reader of a WAL file needs its -wal and -shm files: when neither exists
// and the folder may not be written, SQLite cannot make them, and the only
// way to read is to take the file as it stands.
bool NeedsImmutableRead(const std::string& path) {
    // An immutable open ignores the -wal file, and with it commits not yet copied into the
    // database, so it is ruled out while that file exists.
    if (Util::platform::PathExists(path + "-wal")) return false;
    return !Util::platform::FolderIsWritable(Util::platform::FolderOf(path));
}

}  // namespace

std::unique_ptr<EngineConnection> OpenSqliteEngine(const char* path, OpenMode mode,
                                                   std::int32_t* sqlcode, std::string* message) {
    const std::string shown = DisplayLocation(path);
    const bool create = mode == OpenMode::kCreate;
    const bool read_only = mode == OpenMode::kReadOnly;
    const bool exists = Util::platform::PathExists(path);
    // SQLITE_OPEN_CREATE alone would quietly open an existing file.
    if (create && exists) {
        *sqlcode = DBCL_SQLCODE_DB_NOT_STARTED;
        *message = "database file already exists: " + shown;
        return nullptr;
    }
    if (!create && !exists) {
        *sqlcode = DBCL_SQLCODE_DB_NOT_FOUND;
        *message = "database file not found: " + shown;
        return nullptr;
    }
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use it at the
    // same time.
    int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    std::string name = path;
    if (read_only && NeedsImmutableRead(path)) {
        name = FileUri(path, "immutable=1");
        flags |= SQLITE_OPEN_URI;
    }
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        *sqlcode = DBCL_SQLCODE_DB_NOT_STARTED;
        *message = "cannot open " + shown + ": " +
                   (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // A failed open usually still hands back a handle. It holds the error text, so it is
        // closed only after the message is built.
        sqlite3_close_v2(db);
        return nullptr;
    }
    // From here the connection object owns `db`, and a failed Setup closes it on return.
    auto conn = std::make_unique<SqliteConnection>(db, read_only);
    if (std::int32_t code = conn->Setup(shown); code != 0) {
        *sqlcode = code;
        *message = conn->LastMessage();
        return nullptr;
    }
    *sqlcode = 0;
    return conn;
}

std::unique_ptr<EngineConnection> OpenEngine(const char* location, OpenMode mode,
                                             std::int32_t* sqlcode, std::string* message) {
    // Checked first, as the calls below read the location as a string.
    if (location == nullptr || *location == 0) {
        *sqlcode = DBCL_SQLCODE_DB_NOT_FOUND;
        *message = "no database location given";
        return nullptr;
    }
    if (IsServerLocation(location)) return OpenPostgresEngine(location, mode, sqlcode, message);
    return OpenSqliteEngine(location, mode, sqlcode, message);
}

}  // namespace dbcl
