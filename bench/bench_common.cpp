// The shared workload of the benchmark programs; see bench_common.h.
#include "bench_common.h"

#include <sys/wait.h>
#include <unistd.h>

#include <boost/smart_ptr/detail/sp_counted_impl.hpp>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace bench {

// Zero-padding to six digits makes names sort as text in the order of their numbers, up to 999999:
// PrefName("BULK", 42) is BENCH.BULK.000042. Definitions finds a family again by the part before
// the number, so the two formats must change together. A name over 63 characters would be cut.
std::string PrefName(const char* family, int i) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "BENCH.%s.%06d", family, i);
    return buffer;
}

// ValueText(3, 1) is "value 3 of round 1, for the benchmark". The Filler stores round 0, so a
// write that is to change the stored rows must use another round, as MemoryWrite does with 1. Even
// two 11-character ints make only 57 characters, so nothing is cut.
std::string ValueText(int i, int round) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "value %d of round %d, for the benchmark", i, round);
    return buffer;
}

TempDir::TempDir() {
    // A TMPDIR that is set but empty counts as unset; otherwise the folder would be made directly
    // under the root.
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/dmtavlin-bench-XXXXXX";
    // mkdtemp writes the chosen letters over the X's, so it needs a writable, NUL-terminated copy;
    // `pattern` stays as it was for the error message.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // With an error code remove_all reports a failed removal there instead of throwing, which a
    // destructor must not do; the folder then stays behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database. The caller owns
// the connection and must close it.
sqlite3* OpenRaw(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite can hand out a connection even when opening fails, and it holds the message; so
        // the text is copied first and the connection closed after. Only when no connection could
        // be allocated is `db` null.
        std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close_v2(db);
        throw std::runtime_error("cannot open " + path + ": " + message);
    }
    // A statement that meets another connection's lock waits up to 5000 ms before it answers
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    // SQLite keeps this setting per connection, not in the file, so it has to be made at each
    // open.
    sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
    return db;
}

namespace {

// The schema objects of a company file that are the library's: SQLite's own
// and the SQL client's are left out.
constexpr const char* kOurs =
    "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name NOT LIKE 'dbcl\\_%' ESCAPE '\\'";

// Closes a connection of OpenRaw when its scope ends, thrown out of or not.
struct RawCloser {
    sqlite3* db;
    ~RawCloser() { sqlite3_close_v2(db); }
};

// Every row of `sql` as text, columns separated by '|', one line per row.
std::string Rows(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    // When prepare fails SQLite leaves `stmt` null, so the throw has no statement to finalize.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db);
        throw std::runtime_error(sql + ": " + message);
    }
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            // A NULL shows as the word, so it differs from an empty text: the row (7, NULL)
            // becomes "7|NULL|" and a line end. The bar after the last column is relied on:
            // SchemaFingerprint ends a name at the first bar, CompanySchemaOf strips the last one.
            out += text != nullptr ? text : "NULL";
            out += '|';
        }
        out += '\n';
    }
    sqlite3_finalize(stmt);
    return out;
}

}  // namespace

std::string SchemaFingerprint(const std::string& path) {
    sqlite3* db = OpenRaw(path);
    const RawCloser closer{db};
    std::string out = "journal " + Rows(db, "PRAGMA journal_mode");
    const std::string tables =
        Rows(db, std::string("SELECT name, sql LIKE '%AUTOINCREMENT%' FROM sqlite_master WHERE "
                             "type = 'table' AND ") +
                     kOurs + " ORDER BY name");
    out += "tables\n" + tables;
    std::size_t start = 0;
    while (start < tables.size()) {
        // A line looks like "t|0|", so the name runs from `start` to the first bar. This holds as
        // long as no table name contains a bar or a line end.
        const std::size_t bar = tables.find('|', start);
        const std::string name = tables.substr(start, bar - start);
        // The types are put in upper case so that "integer" and "INTEGER" compare equal;
        // table_xinfo also lists hidden and generated columns, which table_info leaves out.
        out += name + " columns\n" +
               Rows(db,
                    "SELECT name, upper(type), \"notnull\", dflt_value, pk FROM "
                    "pragma_table_xinfo('" +
                        name + "')") +
               Rows(db, "SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('" + name +
                            "')");
        // Rows ends each line with a line end, so the search succeeds for every row; after the
        // last one `start` equals the size and the loop stops.
        start = tables.find('\n', start) + 1;
    }
    // The third column is 1 for a unique index and 0 for another. The indexes SQLite makes for
    // constraints are named sqlite_autoindex_..., so kOurs leaves them out.
    const std::string indexes = Rows(
        db, std::string("SELECT name, tbl_name, sql LIKE 'CREATE UNIQUE%' FROM sqlite_master WHERE "
                        "type = 'index' AND ") +
                kOurs + " ORDER BY name");
    out += "indexes\n" + indexes;
    start = 0;
    while (start < indexes.size()) {
        const std::size_t bar = indexes.find('|', start);
        const std::string name = indexes.substr(start, bar - start);
        // Key columns by name; an expression (cid -2) by its text without blanks.
        out += name + " keys\n" +
               Rows(db, "SELECT seqno, cid, name, desc, coll FROM pragma_index_xinfo('" + name +
                            "') WHERE key") +
               Rows(db,
                    "SELECT replace(upper(substr(sql, instr(sql, '('))), ' ', '') FROM "
                    "sqlite_master WHERE name = '" +
                        name + "' AND sql LIKE '%(%(%'");
        start = indexes.find('\n', start) + 1;
    }
    return out;
}

namespace {
std::string g_companySchema;
}  // namespace

void SetCompanySchema(std::string sql) {
    g_companySchema = std::move(sql);
}

const std::string& CompanySchema() {
    // Empty stands for "not set", and it is a logic_error because only a wrong order of calls in
    // the program leads here.
    if (g_companySchema.empty()) throw std::logic_error("the company schema was not read");
    return g_companySchema;
}

// Works in two passes: first the CREATE statements, then the rows as INSERTs, so that every table
// exists before a row goes in. Rowid order in sqlite_master puts a table ahead of the indexes
// built on it. Entries with a NULL sql are automatic indexes, which SQLite makes again from the
// constraints.
std::string CompanySchemaOf(const std::string& path) {
    sqlite3* db = OpenRaw(path);
    const RawCloser closer{db};
    std::string sql;
    std::vector<std::string> tables;
    sqlite3_stmt* stmt = nullptr;
    const std::string list = std::string(
                                 "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT "
                                 "NULL AND ") +
                             kOurs + " ORDER BY rowid";
    if (sqlite3_prepare_v2(db, list.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("reading the schema: ") + sqlite3_errmsg(db));
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // Only tables are kept for the second pass; the other objects have no rows of their own to
        // copy.
        if (type == "table")
            tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
        sql += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
        sql += ";\n";
    }
    sqlite3_finalize(stmt);
    for (const std::string& table : tables) {
        // Each row as an INSERT of its quoted values.
        std::string values;
        if (sqlite3_prepare_v2(db, ("SELECT name FROM pragma_table_info('" + table + "')").c_str(),
                               -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("reading the schema: ") + sqlite3_errmsg(db));
        }
        // Joins the columns into one SQL expression: a table with columns a and b gives quote("a")
        // || ', ' || quote("b"). SQLite's quote() turns each value into a literal, with quotes
        // inside a text doubled and NULL written as NULL.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            if (!values.empty()) values += " || ', ' || ";
            values += std::string("quote(\"") +
                      reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) + "\")";
        }
        sqlite3_finalize(stmt);
        // SQLite itself writes the statements: the row (1, 'x') of table t comes back as INSERT
        // INTO "t" VALUES (1, 'x');
        std::string rows = Rows(db, "SELECT 'INSERT INTO \"" + table + "\" VALUES (' || " + values +
                                        " || ');' FROM \"" + table + "\"");
        // Erasing the bar leaves `at` on the line end that followed it, so the next search goes on
        // from there.
        for (std::size_t at = 0; (at = rows.find("|\n", at)) != std::string::npos;) {
            rows.erase(at, 1);  // Rows' column separator
        }
        sql += rows;
    }
    return sql;
}

// In the history query a row whose transaction_id is 0 counts as a transaction of its own, known
// by its change_id; DENSE_RANK then numbers the transactions 1, 2, 3 without gaps, whatever the
// ids were.
std::string DumpTables(Filler& f) {
    // The library draws record ids from reserved blocks and may leave some
    // unissued, so ids show as their rank among every id of both tables:
    // the same rows must carry ids in the same order, none twice, and the
    // sequence must have moved past every id.
    static constexpr char kRanks[] =
        "WITH ids AS (SELECT abm_id FROM cf_pref_attribute UNION SELECT abm_id FROM "
        "cf_pref_attribute_value), ranks AS (SELECT abm_id, ROW_NUMBER() OVER (ORDER BY abm_id) "
        "AS r FROM ids) ";
    // Ids ending in 10, 12 and 17 show as ranks 1, 2 and 3. The UNION folds equal ids into one, so
    // an id used twice shows the same rank on two rows. Ordering abm_id as text works because the
    // ids are padded to one width.
    return Rows(f.db(),
                std::string(kRanks) +
                    "SELECT t.preference_id, ranks.r, t.preference_name, t.description, "
                    "t.company_id FROM cf_pref_attribute AS t LEFT JOIN ranks ON ranks.abm_id = "
                    "t.abm_id ORDER BY t.preference_id") +
           Rows(f.db(), std::string(kRanks) +
                            "SELECT t.preference_id, ranks.r, t.user_name, t.preference_value, "
                            "t.company_id FROM cf_pref_attribute_value AS t LEFT JOIN ranks ON "
                            "ranks.abm_id = t.abm_id ORDER BY t.preference_id, t.user_name, "
                            "t.abm_id") +
           // The history's rows by transaction, in rank order (the ids
           // depend on how many rows went before), a transaction's rows in
           // the order of their content (sides may change rows in another
           // order); the times are the clock's.
           Rows(f.db(),
                "SELECT DENSE_RANK() OVER (ORDER BY CASE WHEN transaction_id = 0 THEN change_id "
                "ELSE transaction_id END) AS t, user_name, preference_name, level_user, action, "
                "old_value, new_value FROM dm_pref_history ORDER BY t, preference_name, "
                "level_user, action, old_value, new_value") +
           Rows(f.db(),
                "SELECT sequence_name, next_value > (SELECT MAX(id) FROM (SELECT "
                "MAX(CAST(abm_id AS INTEGER)) AS id FROM cf_pref_attribute UNION ALL SELECT "
                "MAX(CAST(abm_id AS INTEGER)) FROM cf_pref_attribute_value)) FROM dm_abm_sequence");
}

// --- Filler ---------------------------------------------------------------------

namespace {

// A prepared statement that finalizes itself.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        // A destructor does not run for an object whose constructor throws, but nothing leaks
        // here: a failed prepare leaves `stmt_` null.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // The binders return the statement so that calls can be chained into Run. Indexes start at 1,
    // as in ?1.
    Statement& Int(int index, std::int64_t value) {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    Statement& Text(int index, const std::string& value) {
        // SQLITE_TRANSIENT makes SQLite copy the text at once. Callers bind temporaries such as
        // AbmId(id++) and sometimes call Run in a later statement, when the temporary is gone.
        sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Null(int index) {
        sqlite3_bind_null(stmt_, index);
        return *this;
    }
    // Runs to the end and makes the statement ready for its next bindings.
    void Run() {
        int rc;
        while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
        // SQLite refuses new bindings on a statement that has been stepped and not reset. Clearing
        // them as well turns a parameter that is not bound next time into NULL instead of the
        // previous row's value.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    // For callers that read rows themselves; unlike after Run, they must reset the statement
    // before they bind again.
    sqlite3_stmt* get() { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// AbmId(42) is "0000000000000042"; the fixed width keeps text order and number order the same.
std::string AbmId(std::int64_t id) {
    char buffer[24];  // ids have 16 digits; the rest keeps the compiler's range check quiet
    std::snprintf(buffer, sizeof(buffer), "%016" PRId64, id);
    return buffer;
}

// The NULL preference_id lets SQLite assign the id, which Singles and List then read with
// sqlite3_last_insert_rowid.
constexpr const char kInsertDefinition[] =
    "INSERT INTO cf_pref_attribute (preference_id, abm_id, preference_name, description, "
    "company_id) VALUES (NULL, ?1, ?2, NULL, 0)";
// ?1 is the definition's preference_id, ?2 the record id, ?3 the user, NULL for a company-wide
// value, and ?4 the text.
constexpr const char kInsertValue[] =
    "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, preference_value, "
    "company_id) VALUES (?1, ?2, ?3, ?4, 0)";

}  // namespace

// Always throws, so callers need no return after it. It must be called before another SQLite call
// on the connection replaces the message.
void Filler::Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + sqlite3_errmsg(db_));
}

void Filler::Exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
}

std::int64_t Filler::Scalar(const std::string& sql) {
    Statement s(db_, sql.c_str());
    // No row at all is a failure, while a NULL in the row reads as 0.
    if (sqlite3_step(s.get()) != SQLITE_ROW) Fail(sql);
    return sqlite3_column_int64(s.get(), 0);
}

// Moves the sequence on first and answers the first id of the block: with next_value at 100 and a
// count of 30 it stores 130 and answers 100, so the caller may use 100 to 129. Call it inside a
// transaction, or another connection could move the sequence between the update and the read.
std::int64_t Filler::ReserveIds(std::int64_t count) {
    Exec("UPDATE dm_abm_sequence SET next_value = next_value + " + std::to_string(count) +
         " WHERE sequence_name = 'abm_id'");
    return Scalar("SELECT next_value FROM dm_abm_sequence WHERE sequence_name = 'abm_id'") - count;
}

void Filler::Singles(const char* family, int count, bool users) {
    // IMMEDIATE takes the write lock at the start, so a wait for another writer happens here and
    // not halfway through the rows.
    Exec("BEGIN IMMEDIATE");
    // A name uses one id for its definition and one for the company-wide value, plus two for the
    // users' values: 1000 names with users reserve 4000 ids. Each id++ below draws on that block,
    // so a new kind of row must raise this number.
    const int perName = users ? 4 : 2;
    std::int64_t id = ReserveIds(static_cast<std::int64_t>(count) * perName);
    Statement definition(db_, kInsertDefinition);
    Statement value(db_, kInsertValue);
    for (int i = 0; i < count; ++i) {
        definition.Text(1, AbmId(id++)).Text(2, PrefName(family, i)).Run();
        // Must be read before the value rows go in, since each insert replaces the last rowid.
        const std::int64_t pref = sqlite3_last_insert_rowid(db_);
        value.Int(1, pref).Text(2, AbmId(id++)).Null(3).Text(4, ValueText(i, 0)).Run();
        if (users) {
            value.Int(1, pref).Text(2, AbmId(id++)).Text(3, kStoredUser).Text(4, ValueText(i, 0));
            value.Run();
            value.Int(1, pref).Text(2, AbmId(id++)).Text(3, kOtherStoredUser);
            value.Text(4, ValueText(i, 0)).Run();
        }
    }
    Exec("COMMIT");
}

void Filler::List(const std::string& name, int count) {
    Exec("BEGIN IMMEDIATE");
    // One id more than the values, for the definition.
    std::int64_t id = ReserveIds(count + 1);
    Statement definition(db_, kInsertDefinition);
    definition.Text(1, AbmId(id++)).Text(2, name).Run();
    const std::int64_t pref = sqlite3_last_insert_rowid(db_);
    Statement value(db_, kInsertValue);
    for (int i = 0; i < count; ++i) {
        value.Int(1, pref).Text(2, AbmId(id++)).Null(3).Text(4, ValueText(i, 0)).Run();
    }
    Exec("COMMIT");
}

void Filler::Bulk(const char* family, int count) {
    Singles(family, count, false);
}

void Filler::UserValues(const char* family, int count, const char* storedUser) {
    Exec("BEGIN IMMEDIATE");
    std::int64_t id = ReserveIds(count);
    Statement find(db_, "SELECT preference_id FROM cf_pref_attribute WHERE preference_name = ?1");
    Statement value(db_, kInsertValue);
    for (int i = 0; i < count; ++i) {
        find.Text(1, PrefName(family, i));
        if (sqlite3_step(find.get()) != SQLITE_ROW) Fail("no definition " + PrefName(family, i));
        // Read before the reset, which ends the current row; the reset in turn must come before
        // the next name is bound.
        const std::int64_t pref = sqlite3_column_int64(find.get(), 0);
        sqlite3_reset(find.get());
        value.Int(1, pref).Text(2, AbmId(id++)).Text(3, storedUser).Text(4, ValueText(i, 0));
        value.Run();
    }
    Exec("COMMIT");
}

std::vector<std::pair<std::int32_t, std::string>> Filler::Definitions(const char* family) {
    std::vector<std::pair<std::int32_t, std::string>> out;
    Statement s(db_,
                "SELECT preference_id, preference_name FROM cf_pref_attribute WHERE "
                "preference_name LIKE ?1 ORDER BY preference_id");
    // The dot before the percent sign ends the family name, so "BULK" does not also match names of
    // a family "BULKX".
    s.Text(1, std::string("BENCH.") + family + ".%");
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        out.emplace_back(sqlite3_column_int(s.get(), 0),
                         reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1)));
    }
    // The loop also ends on an error, and without this test a list cut short would look complete.
    if (rc != SQLITE_DONE) Fail("definitions of " + std::string(family));
    return out;
}

// --- Records --------------------------------------------------------------------

namespace {

boost::shared_ptr<DBPreferenceTag> NewTag(std::int32_t id, const std::string& name,
                                          const std::string& value) {
    // The pointer is built from a plain `new`, not by make_shared, which gives it the separate
    // control block that RecordOwnBytes counts. The snprintf calls cut a text that is too long for
    // its field and still end it with a NUL.
    boost::shared_ptr<DBPreferenceTag> tag(new DBPreferenceTag());
    std::snprintf(tag->preference_name, sizeof(tag->preference_name), "%s", name.c_str());
    std::snprintf(tag->preference_value, sizeof(tag->preference_value), "%s", value.c_str());
    tag->preference_id = id;
    return tag;
}

}  // namespace

TagVector MakeTags(const std::vector<std::pair<std::int32_t, std::string>>& names, int round) {
    TagVector tags;
    tags.reserve(names.size());
    // The value text follows the position in `names`, not the id: the third pair gets "value 2 of
    // round ...".
    for (std::size_t i = 0; i < names.size(); ++i) {
        tags.push_back(
            NewTag(names[i].first, names[i].second, ValueText(static_cast<int>(i), round)));
    }
    return tags;
}

TagVector MakeNewTags(const char* family, int count, int round) {
    TagVector tags;
    tags.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        tags.push_back(NewTag(-1, PrefName(family, i), ValueText(i, round)));
    return tags;
}

std::size_t RecordOwnBytes() {
    // Counts the two sizes only; the allocator's overhead and the pointer's slot in the vector are
    // not in it.
    return sizeof(DBPreferenceTag) + sizeof(boost::detail::sp_counted_impl_p<DBPreferenceTag>);
}

// --- Memory probe ----------------------------------------------------------------

namespace {

// A field of /proc/self/status in kB, or -1.
long StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        // Asking for the colon right after the name keeps a field from matching a longer one that
        // begins the same. A line reads like "VmRSS:   1234 kB": strtol skips the blanks and stops
        // before the unit.
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
        }
    }
    return -1;
}

// Resets the peak resident size to the current one. False when the kernel
// refuses (then the peak since start is all there is).
bool ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // The stream buffers the digit, so only after the flush does its state tell whether the kernel
    // took it.
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

int RunMemoryProbe(const char* side, const char* kind, int rows,
                   const std::function<void(const std::string&)>& fill,
                   const std::function<BulkReader(const std::string&)>& open) {
    try {
        TempDir dir;
        const std::string path = dir.File("memory.db");
        // Output still in stdio's buffers would be copied by fork and written by both processes.
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child < 0) throw std::runtime_error("fork failed");
        if (child == 0) {
            int code = 0;
            try {
                fill(path);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "memory probe fill: %s\n", e.what());
                code = 1;
            }
            std::fflush(nullptr);
            // _exit runs no destructors, so the child's copy of `dir` does not remove the folder
            // the parent is about to use. It does not flush stdio either, hence the line before
            // it.
            _exit(code);
        }
        int wstatus = 0;
        // A child killed by a signal has not exited in this sense and counts as failed, just like
        // one with a nonzero code.
        if (waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus) ||
            WEXITSTATUS(wstatus) != 0) {
            throw std::runtime_error("the fill process failed");
        }

        // The order from here on is what makes the figure: open first, so its memory belongs to
        // the starting level, then reset the peak, take both levels, make the one call and read
        // the peak again.
        BulkReader read = open(path);
        const bool reset = ResetPeak();
        const long before = StatusKb("VmRSS");
        const long peakBefore = StatusKb("VmHWM");
        const std::size_t got = read();
        const long peak = StatusKb("VmHWM");
        // A call that handled fewer or more records would give a ratio for the wrong amount of
        // work, so nothing is printed then.
        if (got != static_cast<std::size_t>(rows)) {
            throw std::runtime_error(std::string("the bulk ") + kind + " handled " +
                                     std::to_string(got) + " records, not " + std::to_string(rows));
        }
        // Without a reset the peak may predate the read; the growth is then
        // measured from the older peak, which can only understate it.
        const long base = reset ? before : peakBefore;
        // The kernel's figures are in kB: a growth of 2048 kB is 2097152 bytes, and against
        // 1048576 bytes of records the ratio would be 2.000.
        const double grownBytes = static_cast<double>(peak - base) * 1024.0;
        const double ownBytes = static_cast<double>(RecordOwnBytes()) * rows;
        std::printf(
            "{\"side\": \"%s\", \"kind\": \"%s\", \"rows\": %d, \"rss_before_kb\": %ld, "
            "\"peak_kb\": %ld, "
            "\"peak_reset\": %s, \"grown_bytes\": %.0f, \"record_own_bytes\": %zu, "
            "\"records_own_bytes\": %.0f, \"ratio\": %.3f}\n",
            side, kind, rows, before, peak, reset ? "true" : "false", grownBytes, RecordOwnBytes(),
            ownBytes, grownBytes / ownBytes);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "memory probe (%s, bulk %s): %s\n", side, kind, e.what());
        return 1;
    }
}

BulkReader MemoryWrite(const std::string& path, std::function<void(TagVector&)> write) {
    sqlite3* raw = OpenRaw(path);
    std::vector<std::pair<std::int32_t, std::string>> names;
    try {
        names = Filler(raw).Definitions("BULK");
    } catch (...) {
        sqlite3_close_v2(raw);
        throw;
    }
    // Closed before the reader is returned, so this connection is not open on the file while the
    // write is measured.
    sqlite3_close_v2(raw);
    // The records live in a shared_ptr because std::function needs a copyable callable: copies of
    // the reader share one set, which lives as long as the last of them.
    auto prefs = std::make_shared<TagVector>(MakeTags(names, 1));
    return [prefs, write = std::move(write)] {
        write(*prefs);
        return prefs->size();
    };
}

}  // namespace bench
