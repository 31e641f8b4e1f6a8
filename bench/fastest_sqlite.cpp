// The fastest SQLite floor of every benchmarked path; see fastest_sqlite.h.
#include "fastest_sqlite.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bench {

// Runs the benchmarked reads and writes as prepared statements on one SQLite connection. An Id
// picks an SQL text and the slot of its prepared statement, which Get fills on first use; a method
// then binds its parameters and steps the statement, through Run when it needs no rows. Names are
// upper-cased before they are bound, and empty values travel as NULL. Writes of several statements
// sit inside a FastTransaction, so a throw from Fail undoes them as a whole. The bulk write loads
// its records into a temp table made by the constructor, then changes the real tables with four
// set statements.
enum FastestSqlite::Id : int {
    kBegin,
    kCommit,
    kRollback,
    kReadCompany,
    kReadUser,
    kUpdateCompany,
    kUpdateCompanyAlone,
    kDefinitionId,
    kReserve,
    kInsertDefinition,
    kInsertValue,
    kReadList,
    kDeleteList,
    kPurge,
    kBulkRead,
    kTempDelete,
    kTempInsert,
    kSetRenameChanged,
    kSetInsertDefinitions,
    kSetUpdateValues,
    kSetInsertValues,
    kStatementCount
};

namespace {

// Indexed by Id, so the texts must stand in exactly the enum's order. CROSS JOIN makes SQLite keep
// the written table order: the definition is found by name first, then its values.
constexpr const char* kStatements[] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT a.preference_id, v.preference_value FROM cf_pref_attribute AS a CROSS "
    "JOIN cf_pref_attribute_value AS v ON v.preference_id = a.preference_id WHERE "
    "a.preference_name = "
    "?1 AND v.user_name IS NULL",
    "SELECT a.preference_id, v.preference_value FROM cf_pref_attribute AS a CROSS "
    "JOIN cf_pref_attribute_value AS v ON v.preference_id = a.preference_id WHERE "
    "a.preference_name = "
    "?1 AND v.user_name = ?2",
    "UPDATE cf_pref_attribute_value SET preference_value = ?2 WHERE preference_id = (SELECT "
    "preference_id FROM cf_pref_attribute WHERE preference_name = ?1) AND user_name IS NULL",
    // The same in its own statement transaction; it changes nothing when the
    // name holds no value or a list (which the library refuses to write).
    "UPDATE cf_pref_attribute_value SET preference_value = ?2 WHERE preference_id = (SELECT "
    "preference_id FROM cf_pref_attribute WHERE preference_name = ?1) AND user_name IS NULL AND "
    "(SELECT COUNT(*) FROM cf_pref_attribute_value AS o WHERE o.preference_id = "
    "cf_pref_attribute_value.preference_id AND o.user_name IS NULL) = 1",
    "SELECT preference_id FROM cf_pref_attribute WHERE preference_name = ?1",
    "UPDATE dm_abm_sequence SET next_value = next_value + ?1 WHERE sequence_name = 'abm_id' "
    "RETURNING next_value",
    "INSERT INTO cf_pref_attribute (abm_id, preference_name, company_id) VALUES (?1, ?2, 0)",
    "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, preference_value, company_id) "
    "VALUES (?1, ?2, ?3, 0)",
    // One loop over the value rows: both subqueries are constants, run once.
    "SELECT preference_value FROM cf_pref_attribute_value WHERE preference_id = (SELECT "
    "preference_id FROM cf_pref_attribute WHERE preference_name = ?1 AND (SELECT COUNT(*) FROM "
    "cf_pref_attribute WHERE preference_name = ?1) = 1) AND user_name IS NULL",
    "DELETE FROM cf_pref_attribute_value WHERE preference_id = ?1 AND user_name IS NULL",
    "DELETE FROM cf_pref_attribute_value WHERE user_name = ?1",
    "SELECT a.preference_id, a.preference_name, v.preference_value FROM cf_pref_attribute AS a "
    "JOIN cf_pref_attribute_value AS v ON a.preference_id = v.preference_id",
    // The bulk write, set-based: on a table with triggers (the change
    // history's) every UPDATE statement runs in two passes and every row's
    // trigger in a frame of its own, which made row by row slower than this
    // even for records that carry their ids.
    "DELETE FROM temp.temp_pref_attribute",
    "INSERT INTO temp.temp_pref_attribute (preference_id, preference_name, preference_value, "
    "attr_abm_id, value_abm_id) VALUES (?1, ?2, ?3, ?4, ?5)",
    "UPDATE cf_pref_attribute SET preference_name = t.preference_name FROM "
    "temp.temp_pref_attribute AS t WHERE cf_pref_attribute.preference_id = t.preference_id AND "
    "cf_pref_attribute.preference_name IS NOT t.preference_name",
    "INSERT INTO cf_pref_attribute (preference_name, abm_id, company_id) SELECT t.preference_name, "
    "t.attr_abm_id, 0 FROM temp.temp_pref_attribute AS t WHERE NOT EXISTS (SELECT 1 FROM "
    "cf_pref_attribute AS a WHERE a.preference_id = t.preference_id) ORDER BY t.rowid",
    "UPDATE cf_pref_attribute_value SET preference_value = s.value FROM (SELECT a.preference_id "
    "AS id, t.preference_value AS value FROM temp.temp_pref_attribute AS t JOIN cf_pref_attribute "
    "AS a ON UPPER(a.preference_name) = t.preference_name) AS s WHERE "
    "cf_pref_attribute_value.preference_id = s.id AND cf_pref_attribute_value.preference_value "
    "IS NOT s.value",
    "INSERT INTO cf_pref_attribute_value (preference_id, preference_value, abm_id, company_id) "
    "SELECT a.preference_id, t.preference_value, t.value_abm_id, 0 FROM temp.temp_pref_attribute "
    "AS t JOIN cf_pref_attribute AS a ON UPPER(a.preference_name) = t.preference_name WHERE NOT "
    "EXISTS (SELECT 1 FROM cf_pref_attribute_value AS v WHERE v.preference_id = a.preference_id) "
    "ORDER BY t.rowid",
};
// Checks the number of texts, not their order. Adding a statement means changing the enum, the
// array and this number together.
static_assert(sizeof(kStatements) / sizeof(kStatements[0]) == 21);

// Changes ASCII letters only, as SQLite's built-in UPPER does, so names made here agree with the
// UPPER(...) comparisons of the bulk statements. For 'b' the sum is 98 - 97 + 65 = 66, 'B'; bytes
// above 127 pass through unchanged.
std::string Upper(const char* text, std::size_t size) {
    std::string upper(text, size);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// An empty value is stored as NULL, as the library stores it.
void BindValue(sqlite3_stmt* stmt, int index, const char* text, std::size_t size) {
    if (size == 0) {
        sqlite3_bind_null(stmt, index);
    } else {
        BindText(stmt, index, text, size);
    }
}

// The reading half of BindValue: a NULL column comes back as an empty string.
void AssignColumn(sqlite3_stmt* stmt, int column, std::string* out) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (text == nullptr) {
        out->clear();
    } else {
        // The length is asked for after sqlite3_column_text, which may convert the value, so it
        // counts the bytes of the text being copied.
        out->assign(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    }
}

}  // namespace

// BEGIN IMMEDIATE ... COMMIT around one write; rolled back when it throws.
class FastTransaction {
public:
    // When BEGIN fails, Run throws out of the constructor; the destructor then never runs, so no
    // ROLLBACK is sent for a transaction that did not start.
    explicit FastTransaction(FastestSqlite* base) : base_(base) {
        base_->Run(base_->Get(FastestSqlite::kBegin));
    }
    ~FastTransaction() {
        if (open_) {
            sqlite3_stmt* rollback = base_->Get(FastestSqlite::kRollback);
            // Stepped directly because Run throws on failure, and this code may already be running
            // during the unwinding of another exception. The result of the rollback is ignored.
            sqlite3_step(rollback);
            sqlite3_reset(rollback);
        }
    }
    FastTransaction(const FastTransaction&) = delete;
    FastTransaction& operator=(const FastTransaction&) = delete;
    void Commit() {
        base_->Run(base_->Get(FastestSqlite::kCommit));
        // Reached only when COMMIT succeeded. If Run throws, open_ stays true and the destructor
        // rolls back.
        open_ = false;
    }

private:
    FastestSqlite* base_;
    bool open_ = true;
};

FastestSqlite::FastestSqlite(const std::string& path) {
    // Without SQLITE_OPEN_CREATE the file must already exist. NOMUTEX leaves out the connection's
    // own locking, so one thread at a time may use this object.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        // SQLite can hand back a connection even when opening fails. The message is copied before
        // the close frees it, and the close is done here because the destructor does not run for a
        // constructor that throws.
        std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        throw std::runtime_error("cannot open " + path + ": " + message);
    }
    sqlite3_busy_timeout(db_, 5000);
    if (sqlite3_exec(db_,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
                     "PRAGMA temp_store=MEMORY;",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db_);
        sqlite3_close_v2(db_);
        throw std::runtime_error("cannot set up " + path + ": " + message);
    }
    // The connection's work table, as the library's SQL client makes it.
    if (sqlite3_exec(db_,
                     "CREATE TEMP TABLE temp_pref_attribute (preference_id INTEGER, "
                     "preference_name VARCHAR(47), preference_value VARCHAR(255), attr_abm_id "
                     "VARCHAR(16), value_abm_id VARCHAR(16))",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db_);
        sqlite3_close_v2(db_);
        throw std::runtime_error("cannot set up " + path + ": " + message);
    }
    // One empty slot per Id.
    statements_.assign(kStatementCount, nullptr);
    answers_ = std::make_unique<HistoryAnswers>(db_, kStoredUser);
}

FastestSqlite::~FastestSqlite() {
    // Finalized before the close, since open statements would keep the connection alive. Slots
    // never used are null, which sqlite3_finalize accepts.
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
}

// Always throws, and callers rely on not getting control back. The text is the connection's latest
// error, so call it before any other SQLite call can replace that.
void FastestSqlite::Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + sqlite3_errmsg(db_));
}

sqlite3_stmt* FastestSqlite::Get(Id id) {
    // A reference to the slot, so the prepare below fills the cache itself. A failed prepare
    // leaves it null, and the next Get tries again.
    sqlite3_stmt*& stmt = statements_[id];
    if (stmt == nullptr && sqlite3_prepare_v3(db_, kStatements[id], -1, SQLITE_PREPARE_PERSISTENT,
                                              &stmt, nullptr) != SQLITE_OK) {
        Fail(kStatements[id]);
    }
    return stmt;
}

// Steps to the end and drops any rows. The reset comes before the error check so that the
// statement can be used again after a throw; it keeps the bindings, so callers bind every
// parameter anew for each run.
void FastestSqlite::Run(sqlite3_stmt* stmt) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) Fail(sqlite3_sql(stmt));
}

// Answers the first id of a block of `count`. With next_value at 100 and a count of 3, the update
// returns 103 and the answer is 100, so the caller owns 100 to 102.
long long FastestSqlite::ReserveIds(long long count) {
    sqlite3_stmt* reserve = Get(kReserve);
    sqlite3_bind_int64(reserve, 1, count);
    if (sqlite3_step(reserve) != SQLITE_ROW) {
        sqlite3_reset(reserve);
        Fail("the record id sequence is missing");
    }
    const long long next = sqlite3_column_int64(reserve, 0);
    // The value was read first because this call finishes and resets the statement.
    Run(reserve);
    return next - count;
}

// Answers false, with *id untouched, when the name has no definition. The second step must find
// the end: another row means two definitions, which throws.
bool FastestSqlite::DefinitionId(const std::string& upper, long long* id) {
    sqlite3_stmt* stmt = Get(kDefinitionId);
    BindText(stmt, 1, upper);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) *id = sqlite3_column_int64(stmt, 0);
    const int more = rc == SQLITE_ROW ? sqlite3_step(stmt) : rc;
    sqlite3_reset(stmt);
    if (more != SQLITE_DONE) Fail(rc == SQLITE_ROW ? "more than one definition" : "definition");
    return rc == SQLITE_ROW;
}

long long FastestSqlite::InsertDefinition(const std::string& upper, long long abmId) {
    char abm[17];
    FormatAbmId(abm, abmId);
    sqlite3_stmt* insert = Get(kInsertDefinition);
    BindText(insert, 1, abm, 16);
    BindText(insert, 2, upper);
    Run(insert);
    // Rows inserted by triggers do not disturb this value once the trigger has ended, so it is
    // still the definition's own rowid.
    return sqlite3_last_insert_rowid(db_);
}

// A null `user` reads the company-wide value. Without a row the answer is false and *value keeps
// its old content; when a second row makes the call throw, *value already holds the first.
bool FastestSqlite::GetValue(const std::string& name, const char* user, std::string* value) {
    const std::string upper = Upper(name.data(), name.size());
    sqlite3_stmt* stmt = Get(user == nullptr ? kReadCompany : kReadUser);
    BindText(stmt, 1, upper);
    if (user != nullptr) BindText(stmt, 2, user, std::strlen(user));
    const int rc = sqlite3_step(stmt);
    // Copied now, because the next step invalidates the column's text.
    if (rc == SQLITE_ROW) AssignColumn(stmt, 1, value);
    // A second row is a second definition or a list: no single value.
    const int more = rc == SQLITE_ROW ? sqlite3_step(stmt) : rc;
    sqlite3_reset(stmt);
    if (more != SQLITE_DONE) Fail(rc == SQLITE_ROW ? "more than one value" : "value");
    return rc == SQLITE_ROW;
}

void FastestSqlite::SetValue(const std::string& name, const std::string& value) {
    const std::string upper = Upper(name.data(), name.size());
    // A write over one stored value: one statement, no transaction of ours.
    sqlite3_stmt* alone = Get(kUpdateCompanyAlone);
    BindText(alone, 1, upper);
    BindValue(alone, 2, value.data(), value.size());
    Run(alone);
    // sqlite3_changes leaves out rows changed by triggers, so 1 means exactly the one value row.
    // With 0, nothing was written and the transaction below finds out why.
    if (sqlite3_changes(db_) == 1) return;
    FastTransaction call(this);
    sqlite3_stmt* update = Get(kUpdateCompany);
    BindText(update, 1, upper);
    BindValue(update, 2, value.data(), value.size());
    Run(update);
    const int changed = sqlite3_changes(db_);
    // The name holds a list. The throw makes `call` roll back the rows just updated.
    if (changed > 1) Fail("more than one value");
    if (changed == 0) {
        long long id = 0;
        long long abm = 0;
        if (DefinitionId(upper, &id)) {
            abm = ReserveIds(1);
        } else {
            abm = ReserveIds(2);
            // With the sequence at 50, the definition takes 50 and abm++ leaves 51 for the value.
            // A name that already has a definition needs only the value's id.
            id = InsertDefinition(upper, abm++);
        }
        char abmText[17];
        FormatAbmId(abmText, abm);
        sqlite3_stmt* insert = Get(kInsertValue);
        sqlite3_bind_int64(insert, 1, id);
        BindText(insert, 2, abmText, 16);
        BindValue(insert, 3, value.data(), value.size());
        Run(insert);
    }
    call.Commit();
}

bool FastestSqlite::GetList(const std::string& name, std::vector<std::string>* values) {
    const std::string upper = Upper(name.data(), name.size());
    values->clear();
    sqlite3_stmt* stmt = Get(kReadList);
    BindText(stmt, 1, upper);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (text == nullptr) {
            // A stored NULL still counts as an element, so the list keeps one entry per row.
            values->emplace_back();
        } else {
            values->emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        }
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) Fail("list");
    if (!values->empty()) return true;
    // No rows: an empty list, no name, or two definitions of it (which fails).
    long long id = 0;
    // Tells the cases apart: true for a defined name with no company-wide values, false for an
    // unknown name.
    return DefinitionId(upper, &id);
}

void FastestSqlite::SetList(const std::string& name, const std::vector<std::string>& values) {
    const std::string upper = Upper(name.data(), name.size());
    // The write lock is taken before the definition is looked up, so no other connection can add
    // the name between the lookup and the insert.
    FastTransaction call(this);
    long long id = 0;
    const bool defined = DefinitionId(upper, &id);
    // One id per value, plus one for a new definition. Three values under a new name with the
    // sequence at 200 reserve four: 200 for the definition, 201 to 203 for the values.
    long long abm = ReserveIds(static_cast<long long>(values.size()) + (defined ? 0 : 1));
    if (!defined) id = InsertDefinition(upper, abm++);
    sqlite3_stmt* erase = Get(kDeleteList);
    sqlite3_bind_int64(erase, 1, id);
    // Removes company-wide rows only; users' values of the name stay. With an empty `values` the
    // definition remains, and GetList then reads an empty list.
    Run(erase);
    sqlite3_stmt* insert = Get(kInsertValue);
    char abmText[17];
    for (const std::string& value : values) {
        FormatAbmId(abmText, abm++);
        sqlite3_bind_int64(insert, 1, id);
        BindText(insert, 2, abmText, 16);
        BindValue(insert, 3, value.data(), value.size());
        Run(insert);
    }
    call.Commit();
}

// A single statement is its own transaction, so none is opened here. Company-wide rows have a NULL
// user_name, which never equals the bound user, and definitions are not touched.
void FastestSqlite::Purge(const char* storedUser) {
    sqlite3_stmt* purge = Get(kPurge);
    BindText(purge, 1, storedUser, std::strlen(storedUser));
    Run(purge);
}

// Appends to `prefs` without clearing it, one record per value row, users' rows included. Records
// read before a failure stay in the vector.
void FastestSqlite::BulkRead(TagVector& prefs) {
    sqlite3_stmt* read = Get(kBulkRead);
    int rc;
    while ((rc = sqlite3_step(read)) == SQLITE_ROW) {
        boost::shared_ptr<DBPreferenceTag> tag(new DBPreferenceTag());
        tag->preference_id = sqlite3_column_int(read, 0);
        CopyField(read, 1, tag->preference_name, sizeof(tag->preference_name));
        CopyField(read, 2, tag->preference_value, sizeof(tag->preference_value));
        // The query does not select these ids, so they are set to empty strings.
        tag->attr_abm_id[0] = 0;
        tag->value_abm_id[0] = 0;
        prefs.push_back(std::move(tag));
    }
    sqlite3_reset(read);
    if (rc != SQLITE_DONE) Fail("bulk read");
}

void FastestSqlite::BulkWrite(TagVector& prefs) {
    FastTransaction call(this);
    // Two ids per record: with the sequence at 10, three records get 10 and 11, 12 and 13, 14 and
    // 15. Only rows that are inserted store theirs, so updates leave gaps in the numbering.
    long long abm = prefs.empty() ? 0 : ReserveIds(2 * static_cast<long long>(prefs.size()));
    for (const boost::shared_ptr<DBPreferenceTag>& tag : prefs) {
        // Written into the caller's records, where they remain even if the transaction is rolled
        // back.
        FormatAbmId(tag->attr_abm_id, abm++);
        FormatAbmId(tag->value_abm_id, abm++);
    }
    // The upper-cased names, as the library stores them.
    std::vector<std::string> names;
    names.reserve(prefs.size());
    for (const boost::shared_ptr<DBPreferenceTag>& tag : prefs) {
        names.push_back(Upper(tag->preference_name, std::strlen(tag->preference_name)));
    }
    BulkWriteSets(prefs, names);
    call.Commit();
}

// `names` runs parallel to `prefs`: names[i] is the upper-cased name of prefs[i].
void FastestSqlite::BulkWriteSets(const TagVector& prefs, const std::vector<std::string>& names) {
    // The temp table lives as long as the connection and may still hold the previous call's
    // records.
    Run(Get(kTempDelete));
    sqlite3_stmt* insert = Get(kTempInsert);
    for (std::size_t i = 0; i < prefs.size(); ++i) {
        const DBPreferenceTag& tag = *prefs[i];
        // An id that no definition has marks a new one. It is not stored: the new definition gets
        // an id from SQLite, and its value is matched by name.
        sqlite3_bind_int(insert, 1, tag.preference_id);
        BindText(insert, 2, names[i]);
        BindValue(insert, 3, tag.preference_value, std::strlen(tag.preference_value));
        BindText(insert, 4, tag.attr_abm_id, 16);
        BindText(insert, 5, tag.value_abm_id, 16);
        Run(insert);
    }
    // Definitions come first, because both value statements find their rows by joining on the
    // definition's name. A new name not yet inserted, or a renamed one still under its old name,
    // would find no match.
    Run(Get(kSetRenameChanged));
    Run(Get(kSetInsertDefinitions));
    // IS NOT also compares NULLs, so a change to or from an empty value is seen while equal values
    // are skipped.
    Run(Get(kSetUpdateValues));
    // Adds a value only for definitions that have no value row at all, so those just updated are
    // passed over. Sorting by t.rowid inserts in the order of the records.
    Run(Get(kSetInsertValues));
}

}  // namespace bench
