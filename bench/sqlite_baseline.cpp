// The SQLite floor of every benchmarked path; see sqlite_baseline.h.
#include "sqlite_baseline.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bench {

// Runs each preference operation as SQL text held in a table that the enumerators index. A public
// call opens a CallTransaction, looks the upper-cased name up through LoadDefinition, binds and
// steps further statements fetched with Get, and ends with Commit; a throw on the way leaves the
// transaction to its destructor. Statements are shared by all calls on one connection, so a call
// resets what it stepped before it goes on. New rows take their record ids from ReserveIds, which
// relies on the caller's transaction to keep the sequence and the rows in step.
enum Baseline::Id : int {
    kBegin,
    kCommit,
    kRollback,
    kDefinitionByName,
    kValueCompany,
    kValueUser,
    kInsertDefinition,
    kInsertValue,
    kUpdateValueCompany,
    kUpdateValueUser,
    kReserve,
    kNextValue,
    kListCompany,
    kListUser,
    kDeleteCompany,
    kDeleteUser,
    kPurge,
    kCount,
    kRead,
    kTempDelete,
    kTempInsert,
    kMergeDefinitionsUpdate,
    kMergeDefinitionsInsert,
    kMergeValuesUpdate,
    kMergeValuesInsert,
    kStatementCount
};

namespace {

// Indexed by Baseline::Id.
constexpr const char* kStatements[] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT preference_id, abm_id, preference_name, description, company_id FROM "
    "cf_pref_attribute WHERE preference_name = ?1",
    "SELECT preference_id, abm_id, user_name, preference_value, company_id FROM "
    "cf_pref_attribute_value WHERE preference_id = ?1 and user_name is null",
    "SELECT preference_id, abm_id, user_name, preference_value, company_id FROM "
    "cf_pref_attribute_value WHERE preference_id = ?1 and user_name = ?2 and user_name is not null",
    "INSERT INTO cf_pref_attribute (preference_id, abm_id, preference_name, description, "
    "company_id) VALUES (?1, ?2, ?3, ?4, ?5)",
    "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, preference_value, "
    "company_id) VALUES (?1, ?2, ?3, ?4, ?5)",
    "UPDATE cf_pref_attribute_value SET preference_id = ?1, user_name = ?2, preference_value = ?3, "
    "company_id = ?4 WHERE preference_id = ?1 and user_name is null",
    "UPDATE cf_pref_attribute_value SET preference_id = ?1, user_name = ?2, preference_value = ?3, "
    "company_id = ?4 WHERE preference_id = ?1 and user_name = ?2 and user_name is not null",
    "UPDATE dm_abm_sequence SET next_value = next_value + ?1 WHERE sequence_name = 'abm_id'",
    "SELECT next_value FROM dm_abm_sequence WHERE sequence_name = 'abm_id'",
    "SELECT preference_value FROM cf_pref_attribute_value WHERE preference_id = ?1 and user_name "
    "is null",
    "SELECT preference_value FROM cf_pref_attribute_value WHERE preference_id = ?1 and user_name "
    "= ?2 and user_name is not null",
    "DELETE FROM cf_pref_attribute_value WHERE preference_id = ?1 and user_name is null",
    "DELETE FROM cf_pref_attribute_value WHERE preference_id = ?1 and user_name = ?2 and "
    "user_name is not null",
    "DELETE FROM cf_pref_attribute_value WHERE user_name = ?1 and user_name is not null",
    "SELECT COUNT (*) FROM cf_pref_attribute_value INNER JOIN cf_pref_attribute ON "
    "cf_pref_attribute.preference_id = cf_pref_attribute_value.preference_id",
    "SELECT cf_pref_attribute.preference_id, cf_pref_attribute.preference_name, "
    "cf_pref_attribute_value.preference_value FROM cf_pref_attribute INNER JOIN "
    "cf_pref_attribute_value ON cf_pref_attribute.preference_id = "
    "cf_pref_attribute_value.preference_id",
    "DELETE FROM temp.temp_pref_attribute",
    "INSERT INTO temp.temp_pref_attribute (preference_id, preference_name, preference_value, "
    "attr_abm_id, value_abm_id) VALUES (?1, ?2, ?3, ?4, ?5)",
    // The definitions' MERGE: rename what the ids match, insert the rest.
    "UPDATE cf_pref_attribute SET preference_name = UPPER(t.preference_name) FROM "
    "temp.temp_pref_attribute AS t WHERE cf_pref_attribute.preference_id = t.preference_id",
    "INSERT INTO cf_pref_attribute (preference_name, abm_id, company_id) SELECT "
    "UPPER(t.preference_name), t.attr_abm_id, 0 FROM temp.temp_pref_attribute AS t WHERE NOT "
    "EXISTS (SELECT 1 FROM cf_pref_attribute AS a WHERE a.preference_id = t.preference_id) ORDER "
    "BY t.rowid",
    // The values' MERGE: every value row of a name the records hold takes
    // the record's value; a name without value rows gets a company-wide one.
    "UPDATE cf_pref_attribute_value SET preference_value = s.prefValue FROM (SELECT "
    "a.preference_id AS prefID, t.preference_value AS prefValue FROM temp.temp_pref_attribute AS "
    "t INNER JOIN cf_pref_attribute AS a ON UPPER(a.preference_name) = UPPER(t.preference_name)) "
    "AS s WHERE cf_pref_attribute_value.preference_id = s.prefID",
    "INSERT INTO cf_pref_attribute_value (preference_id, preference_value, abm_id, company_id) "
    "SELECT a.preference_id, t.preference_value, t.value_abm_id, 0 FROM "
    "temp.temp_pref_attribute AS t INNER JOIN cf_pref_attribute AS a ON UPPER(a.preference_name) "
    "= UPPER(t.preference_name) WHERE NOT EXISTS (SELECT 1 FROM cf_pref_attribute_value AS v "
    "WHERE v.preference_id = a.preference_id) ORDER BY t.rowid",
};
// Checks the number of texts, not their order. A new statement needs an enumerator before
// kStatementCount, its text at the same position in the table, and this number raised; a text in
// the wrong place would still compile and run under another statement's Id.
static_assert(sizeof(kStatements) / sizeof(kStatements[0]) == 25);

// The global temporary table: rows private to the connection.
constexpr const char kTempTable[] =
    "CREATE TEMP TABLE temp_pref_attribute (preference_id INTEGER, preference_name VARCHAR(47), "
    "preference_value VARCHAR(255), attr_abm_id VARCHAR(16), value_abm_id VARCHAR(16))";

// These settings belong to a connection and are not all stored in the file, so they run on every
// open, not just when the file is created.
constexpr const char kSettings[] =
    "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY;";

// Changes the letters a to z only and copies every other byte, whatever the locale: "Tab_1"
// becomes "TAB_1". SQLite's built-in UPPER, which the bulk merges use, has the same ASCII range,
// so names written either way compare equal.
std::string Upper(const std::string& name) {
    std::string upper = name;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

}  // namespace

// One BEGIN IMMEDIATE ... COMMIT; rolled back when the call throws.
class CallTransaction {
public:
    // When BEGIN fails, Run throws out of the constructor, the destructor does not run and no
    // rollback is tried on a transaction that never opened.
    explicit CallTransaction(Baseline* base) : base_(base) {
        base_->Run(base_->Get(Baseline::kBegin));
    }
    // Steps the rollback directly and ignores its result, because Run would throw on failure and
    // this destructor normally runs while another exception is unwinding. SQLite may already have
    // rolled back by itself after a serious error, and ROLLBACK then merely reports that no
    // transaction is active.
    ~CallTransaction() {
        if (open_) {
            sqlite3_stmt* rollback = base_->Get(Baseline::kRollback);
            sqlite3_step(rollback);
            sqlite3_reset(rollback);
        }
    }
    void Commit() {
        base_->Run(base_->Get(Baseline::kCommit));
        // Reached only when COMMIT succeeded. If it throws, open_ stays true and the destructor
        // rolls back.
        open_ = false;
    }

private:
    Baseline* base_;
    bool open_ = true;
};

// Opens the connection and prepares its state in a fixed order: lock timeout, settings, tables,
// temporary table, empty statement slots. A throw in here means ~Baseline does not run, so the
// failure paths of the open and of exec close the handle themselves.
Baseline::Baseline(const std::string& path, bool create) {
    // SQLITE_OPEN_NOMUTEX leaves out SQLite's lock on the connection, so one Baseline must not be
    // used by two threads at the same time.
    const int flags =
        SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // SQLite normally hands back a handle even when the open fails, and the message is read
        // from it. The handle is null only when memory for it could not be had, and closing null
        // does nothing.
        std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        throw std::runtime_error("cannot open " + path + ": " + message);
    }
    // Waits up to 5000 ms for a lock held by another connection before a statement reports
    // SQLITE_BUSY. It is set first so that the switch to WAL below waits too.
    sqlite3_busy_timeout(db_, 5000);
    auto exec = [this](const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            // Copied before the close, since the text belongs to the connection.
            std::string message = sqlite3_errmsg(db_);
            sqlite3_close_v2(db_);
            throw std::runtime_error(std::string(sql) + ": " + message);
        }
    };
    // The journal mode and foreign_keys cannot be changed inside a transaction, so both run before
    // the BEGIN below.
    exec("PRAGMA journal_mode=WAL");
    exec(kSettings);
    if (create) {
        // One transaction around the whole schema: a CREATE that fails leaves no half-made set of
        // tables behind.
        exec("BEGIN IMMEDIATE");
        exec(CompanySchema().c_str());
        exec("COMMIT");
    }
    // Must follow kSettings, because changing temp_store drops the temporary tables that exist. It
    // must also come before the first Get of a statement that names the table, or preparing that
    // statement would fail.
    exec(kTempTable);
    statements_.assign(kStatementCount, nullptr);
    answers_ = std::make_unique<HistoryAnswers>(db_, kStoredUser);
}

// Statements go before the connection, since sqlite3_close_v2 puts the real close off while any
// are left. Slots that were never used are null, which sqlite3_finalize accepts. The members,
// answers_ among them, are destroyed after this body.
Baseline::~Baseline() {
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
}

// Builds the message before the exception unwinds, so it holds the error of the failed step and
// not that of the rollback that follows.
void Baseline::Fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db_));
}

// Prepares a statement on first use and keeps it in its slot. The reference lets the prepare fill
// the slot directly; after a failure the slot is null again, so a later call retries.
sqlite3_stmt* Baseline::Get(Id id) {
    sqlite3_stmt*& stmt = statements_[id];
    if (stmt == nullptr && sqlite3_prepare_v3(db_, kStatements[id], -1, SQLITE_PREPARE_PERSISTENT,
                                              &stmt, nullptr) != SQLITE_OK) {
        Fail(kStatements[id]);
    }
    return stmt;
}

void Baseline::Run(sqlite3_stmt* stmt) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    // The reset comes before the check so that a failed statement is not left active when the
    // caller's transaction is rolled back. It keeps the error message for Fail.
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) Fail(sqlite3_sql(stmt));
}

// Prepares a statement of its own outside the slots. Parameters such as ?1 may stay unbound, as
// the query is only explained and not run.
std::vector<std::string> Baseline::Plan(const char* sql) {
    std::vector<std::string> lines;
    sqlite3_stmt* stmt = nullptr;
    const std::string explain = std::string("EXPLAIN QUERY PLAN ") + sql;
    if (sqlite3_prepare_v2(db_, explain.c_str(), -1, &stmt, nullptr) != SQLITE_OK) Fail(sql);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        // Column 3 of EXPLAIN QUERY PLAN is the readable detail; the ones before it only number
        // and nest the rows.
        lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
    }
    sqlite3_finalize(stmt);
    return lines;
}

// Adds first and reads afterwards, then steps back by `count`. With next_value at 100 and a count
// of 3 the row becomes 103 and the answer is 100, so the caller owns 100, 101 and 102. Call it
// inside a CallTransaction: the write lock keeps another connection from moving the sequence
// between the two statements, and a rollback gives the ids back.
long long Baseline::ReserveIds(long long count) {
    sqlite3_stmt* reserve = Get(kReserve);
    sqlite3_bind_int64(reserve, 1, count);
    Run(reserve);
    // The UPDATE succeeds even when it matches no row, so the row count is what shows that the
    // 'abm_id' row exists.
    if (sqlite3_changes(db_) != 1) Fail("the record id sequence is missing");
    sqlite3_stmt* next = Get(kNextValue);
    if (sqlite3_step(next) != SQLITE_ROW) {
        sqlite3_reset(next);
        Fail("the record id sequence is missing");
    }
    const long long value = sqlite3_column_int64(next, 0);
    sqlite3_reset(next);
    return value - count;
}

// Expects a name already passed through Upper, because the SQL compares it as it stands. `*id` is
// written only when a row is found.
bool Baseline::LoadDefinition(const std::string& upperName, long long* id) {
    sqlite3_stmt* stmt = Get(kDefinitionByName);
    BindText(stmt, 1, upperName);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) *id = sqlite3_column_int64(stmt, 0);
    // A second step proves that the name is unique. No row gives DONE at once, one row gives ROW
    // then DONE, and two rows give ROW twice, which fails below together with real errors.
    const int more = rc == SQLITE_ROW ? sqlite3_step(stmt) : rc;
    sqlite3_reset(stmt);
    // A reset keeps the bindings, and this statement lives on in its slot, so they are cleared by
    // hand.
    sqlite3_clear_bindings(stmt);
    if (more != SQLITE_DONE) Fail(rc == SQLITE_ROW ? "more than one definition" : "definition");
    return rc == SQLITE_ROW;
}

bool Baseline::GetValue(const std::string& name, const char* user, std::string* value) {
    CallTransaction call(this);
    const std::string upper = Upper(name);
    long long id = 0;
    bool found = LoadDefinition(upper, &id);
    if (found) {
        // The company-wide statement tests for null and has no ?2, so the user is bound only for
        // the other one.
        sqlite3_stmt* stmt = Get(user == nullptr ? kValueCompany : kValueUser);
        sqlite3_bind_int64(stmt, 1, id);
        if (user != nullptr) BindText(stmt, 2, user, std::strlen(user));
        const int rc = sqlite3_step(stmt);
        found = rc == SQLITE_ROW;
        if (found) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
            if (text == nullptr) {
                value->clear();
            } else {
                // The text is fetched before its byte count, the order SQLite asks for, and copied
                // before the next step, which invalidates the pointer.
                value->assign(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 3)));
            }
        }
        const int more = found ? sqlite3_step(stmt) : rc;
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (more != SQLITE_DONE) Fail(found ? "more than one value" : "value");
    }
    call.Commit();
    return found;
}

// Updates the single value row or inserts one, creating the definition first if needed. With the
// sequence at 7, a new name takes 7 for its definition and 8 for its value; a new value under a
// known name takes one id, and an update takes none and leaves the row's abm_id alone.
void Baseline::SetValue(const std::string& name, const std::string& value, const char* user) {
    CallTransaction call(this);
    const std::string upper = Upper(name);
    long long id = 0;
    char abm[17];
    if (!LoadDefinition(upper, &id)) {
        FormatAbmId(abm, ReserveIds(1));
        sqlite3_stmt* insert = Get(kInsertDefinition);
        sqlite3_bind_null(insert, 1);
        BindText(insert, 2, abm, std::strlen(abm));
        BindText(insert, 3, upper);
        sqlite3_bind_null(insert, 4);
        sqlite3_bind_int(insert, 5, 0);
        Run(insert);
        sqlite3_clear_bindings(insert);
        // The id was bound as null above, so the number comes from SQLite. It has to be read
        // before the next insert on this connection replaces it.
        id = sqlite3_last_insert_rowid(db_);
    }
    const std::size_t userLength = user != nullptr ? std::strlen(user) : 0;
    sqlite3_stmt* load = Get(user == nullptr ? kValueCompany : kValueUser);
    sqlite3_bind_int64(load, 1, id);
    if (user != nullptr) BindText(load, 2, user, userLength);
    const int rc = sqlite3_step(load);
    // The row's contents are not needed, only whether there is none, one or more. More than one
    // row fails here, before the UPDATE could overwrite them all.
    const int more = rc == SQLITE_ROW ? sqlite3_step(load) : rc;
    sqlite3_reset(load);
    sqlite3_clear_bindings(load);
    if (more != SQLITE_DONE) Fail(rc == SQLITE_ROW ? "more than one value" : "value");
    // An empty string is stored as NULL, and GetValue turns NULL back into an empty string.
    auto bindValue = [&](sqlite3_stmt* stmt, int index) {
        if (value.empty()) {
            sqlite3_bind_null(stmt, index);
        } else {
            BindText(stmt, index, value);
        }
    };
    if (rc == SQLITE_ROW) {
        sqlite3_stmt* update = Get(user == nullptr ? kUpdateValueCompany : kUpdateValueUser);
        sqlite3_bind_int64(update, 1, id);
        if (user != nullptr) {
            BindText(update, 2, user, userLength);
        } else {
            // Here ?2 only sets the column; the company-wide UPDATE finds its row by "is null".
            sqlite3_bind_null(update, 2);
        }
        bindValue(update, 3);
        sqlite3_bind_int(update, 4, 0);
        Run(update);
        sqlite3_clear_bindings(update);
    } else {
        FormatAbmId(abm, ReserveIds(1));
        sqlite3_stmt* insert = Get(kInsertValue);
        sqlite3_bind_int64(insert, 1, id);
        BindText(insert, 2, abm, std::strlen(abm));
        if (user != nullptr) {
            BindText(insert, 3, user, userLength);
        } else {
            sqlite3_bind_null(insert, 3);
        }
        bindValue(insert, 4);
        sqlite3_bind_int(insert, 5, 0);
        Run(insert);
        sqlite3_clear_bindings(insert);
    }
    call.Commit();
}

// Takes as many rows as there are, where GetValue insists on one. A definition without value rows
// answers true with an empty list.
bool Baseline::GetList(const std::string& name, const char* user,
                       std::vector<std::string>* values) {
    CallTransaction call(this);
    values->clear();
    long long id = 0;
    const bool found = LoadDefinition(Upper(name), &id);
    if (found) {
        sqlite3_stmt* stmt = Get(user == nullptr ? kListCompany : kListUser);
        sqlite3_bind_int64(stmt, 1, id);
        if (user != nullptr) BindText(stmt, 2, user, std::strlen(user));
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            if (text == nullptr) {
                values->emplace_back();
            } else {
                values->emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
            }
        }
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (rc != SQLITE_DONE) Fail("list");
    }
    call.Commit();
    return found;
}

// Deletes the old rows and inserts the new ones, so an empty `values` clears the list but keeps
// the definition. A list of two or more leaves several rows for one name and user, on which
// GetValue and SetValue then throw.
void Baseline::SetList(const std::string& name, const char* user,
                       const std::vector<std::string>& values) {
    CallTransaction call(this);
    const std::string upper = Upper(name);
    long long id = 0;
    char abm[17];
    if (!LoadDefinition(upper, &id)) {
        FormatAbmId(abm, ReserveIds(1));
        sqlite3_stmt* insert = Get(kInsertDefinition);
        sqlite3_bind_null(insert, 1);
        BindText(insert, 2, abm, std::strlen(abm));
        BindText(insert, 3, upper);
        sqlite3_bind_null(insert, 4);
        sqlite3_bind_int(insert, 5, 0);
        Run(insert);
        sqlite3_clear_bindings(insert);
        id = sqlite3_last_insert_rowid(db_);
    }
    const std::size_t userLength = user != nullptr ? std::strlen(user) : 0;
    sqlite3_stmt* erase = Get(user == nullptr ? kDeleteCompany : kDeleteUser);
    sqlite3_bind_int64(erase, 1, id);
    if (user != nullptr) BindText(erase, 2, user, userLength);
    Run(erase);
    sqlite3_clear_bindings(erase);
    // One record id per row, reserved as the row is added: the list write
    // issues them one at a time.
    sqlite3_stmt* insert = Get(kInsertValue);
    for (const std::string& value : values) {
        FormatAbmId(abm, ReserveIds(1));
        sqlite3_bind_int64(insert, 1, id);
        BindText(insert, 2, abm, std::strlen(abm));
        if (user != nullptr) {
            BindText(insert, 3, user, userLength);
        } else {
            sqlite3_bind_null(insert, 3);
        }
        if (value.empty()) {
            sqlite3_bind_null(insert, 4);
        } else {
            BindText(insert, 4, value);
        }
        sqlite3_bind_int(insert, 5, 0);
        Run(insert);
        sqlite3_clear_bindings(insert);
    }
    call.Commit();
}

long Baseline::Purge(const char* storedUser) {
    CallTransaction call(this);
    sqlite3_stmt* purge = Get(kPurge);
    BindText(purge, 1, storedUser, std::strlen(storedUser));
    Run(purge);
    sqlite3_clear_bindings(purge);
    // Counts the rows that the DELETE itself removed; changes made by triggers are not included.
    const long removed = static_cast<long>(sqlite3_changes(db_));
    call.Commit();
    return removed;
}

// Counts first and then reads up to that many rows. The transaction's write lock keeps other
// connections from changing the tables between the two queries. Records already in `prefs` stay,
// and those added before a failure are not taken out again.
void Baseline::BulkRead(TagVector& prefs) {
    CallTransaction call(this);
    sqlite3_stmt* count = Get(kCount);
    if (sqlite3_step(count) != SQLITE_ROW) {
        sqlite3_reset(count);
        Fail("count");
    }
    const long long rows = sqlite3_column_int64(count, 0);
    sqlite3_reset(count);
    if (rows > 0) {
        prefs.reserve(prefs.size() + static_cast<std::size_t>(rows));
        sqlite3_stmt* read = Get(kRead);
        long long taken = 0;
        int rc = SQLITE_DONE;
        // Rows beyond the count are not read, as in the library.
        while (taken < rows && (rc = sqlite3_step(read)) == SQLITE_ROW) {
            boost::shared_ptr<DBPreferenceTag> tag(new DBPreferenceTag());
            tag->preference_id = sqlite3_column_int(read, 0);
            CopyField(read, 1, tag->preference_name, sizeof(tag->preference_name));
            CopyField(read, 2, tag->preference_value, sizeof(tag->preference_value));
            tag->attr_abm_id[0] = 0;
            tag->value_abm_id[0] = 0;
            prefs.push_back(std::move(tag));
            ++taken;
        }
        sqlite3_reset(read);
        // When the count is reached the loop ends without another step, so rc is still SQLITE_ROW,
        // which is the normal way out. Running out of rows early gives SQLITE_DONE and is caught
        // by the next check.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail("bulk read");
        if (taken < rows) Fail("the cursor returned too few rows");
    }
    call.Commit();
}

// Stages the records in the temporary table and then merges them with four set statements. The new
// ids are written into the caller's records, and a rollback does not undo that. An empty `prefs`
// reserves nothing and merges an empty table.
void Baseline::BulkWrite(TagVector& prefs) {
    CallTransaction call(this);
    // Two ids per record, all reserved in one step.
    long long id = prefs.empty() ? 0 : ReserveIds(2 * static_cast<long long>(prefs.size()));
    for (const boost::shared_ptr<DBPreferenceTag>& tag : prefs) {
        // Ids are handed out in pairs: from 500, the first record gets 500 and 501, the second 502
        // and 503.
        FormatAbmId(tag->attr_abm_id, id++);
        FormatAbmId(tag->value_abm_id, id++);
    }
    // The table lives as long as the connection, so rows of the previous bulk write are still in
    // it and would be merged again.
    Run(Get(kTempDelete));
    sqlite3_stmt* insert = Get(kTempInsert);
    for (const boost::shared_ptr<DBPreferenceTag>& tag : prefs) {
        sqlite3_bind_int(insert, 1, tag->preference_id);
        BindText(insert, 2, tag->preference_name, std::strlen(tag->preference_name));
        if (tag->preference_value[0] == 0) {
            sqlite3_bind_null(insert, 3);
        } else {
            BindText(insert, 3, tag->preference_value, std::strlen(tag->preference_value));
        }
        BindText(insert, 4, tag->attr_abm_id, std::strlen(tag->attr_abm_id));
        BindText(insert, 5, tag->value_abm_id, std::strlen(tag->value_abm_id));
        Run(insert);
    }
    // Once after the loop is enough, as each round binds all five parameters anew.
    sqlite3_clear_bindings(insert);
    // Definitions come before values, because the value statements find their definition by name
    // and must see those just renamed or inserted. In each pair the update handles what exists and
    // the insert adds what its NOT EXISTS test finds absent.
    Run(Get(kMergeDefinitionsUpdate));
    Run(Get(kMergeDefinitionsInsert));
    Run(Get(kMergeValuesUpdate));
    Run(Get(kMergeValuesInsert));
    call.Commit();
}

}  // namespace bench
