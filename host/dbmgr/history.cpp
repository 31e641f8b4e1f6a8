// The change history's schema: its table and the triggers that fill it from
// every write of the preference tables, written in each engine's own dialect
// (triggers are the one part of the schema that the server dialect cannot
// state), the step that adds them to a file of version 2 and the one that
// gives a file of version 3 the triggers of version 4.
//
// A trigger learns the writer only through what every connection can call
// or read (SQLite: a built-in function that our connections answer,
// DBCL_SQLITE_WRITER; PostgreSQL: a setting): a trigger that called a
// function of our own could not run on anyone else's connection, and the
// file could then no longer be written by another program. A writer that
// names nobody is recorded with the user "".
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "DBMgr/companyschema.h"
#include "SQLClient/sqlclient.h"
#include "dbmgr_internal.h"

namespace DBMgr {

namespace schema {

namespace {

// SQLite. The writer, the transaction and its time come from the writing
// connection (DBCL_SQLITE_WRITER and the rest: NULL on a connection not of
// our client's). The transaction id is the change id of the transaction's
// first history row; that row itself, and every row another program writes,
// holds 0, "a transaction of its own" (kOwnTransaction), so that no trigger
// looks the next id up. Another program's rows take SQLite's time, one
// instant per statement. Every page a write dirties is written to the WAL
// again at its commit, so the history is one table without an index or
// AUTOINCREMENT (whose sequence row is a page of its own): a change adds the
// page its history row goes to. Change ids rise; only once every row was
// pruned may they start again. Pruning by time reads the whole table.
// One trigger of the recording on SQLite: AFTER `event`, when `when` holds
// and the history is on, one row from the expressions given. Each trigger
// writes its row itself: a shared trigger on a view would run one program
// more for every row.
std::string SqliteTrigger(const char* action, const char* event, const char* when, const char* row,
                          const char* name, const char* level, const char* old, const char* now) {
    return std::string("CREATE TRIGGER dm_pref_history_") + action + " AFTER " + event + " WHEN " +
           (*when != 0 ? std::string("(") + when + ") AND " : std::string()) +
           "NOT EXISTS (SELECT 1 FROM dm_company_file WHERE property = 'history' AND "
           "property_value = 'off') BEGIN INSERT INTO dm_pref_history (transaction_id, "
           "changed_at, user_name, preference_name, level_user, action, old_value, new_value) "
           "VALUES (COALESCE(" DBCL_SQLITE_TRANSACTION ", 0), COALESCE(" DBCL_SQLITE_CHANGE_TIME
           ", strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), COALESCE(" DBCL_SQLITE_WRITER ", ''), " +
           (*name != 0 ? std::string(name)
                       : std::string("(SELECT preference_name FROM cf_pref_attribute WHERE "
                                     "preference_id = ") +
                             row + ".preference_id)") +
           ", " + level + ", '" + action + "', " + old + ", " + now + "); END";
}

// The history's triggers, each under its name, as MakeSqlite states them.
constexpr const char* kSqliteTriggers[] = {"insert", "update", "delete", "rename"};

std::vector<std::string> SqliteTriggers() {
    return {
        SqliteTrigger("insert", "INSERT ON cf_pref_attribute_value", "", "NEW", "", "NEW.user_name",
                      "NULL", "NEW.preference_value"),
        // A rewrite that leaves the row as it was is no change. The user
        // name compares byte for byte, not by its column's collation.
        SqliteTrigger("update", "UPDATE ON cf_pref_attribute_value",
                      "OLD.preference_value IS NOT NEW.preference_value OR CAST(OLD.user_name AS "
                      "BLOB) IS NOT CAST(NEW.user_name AS BLOB) OR OLD.preference_id IS NOT "
                      "NEW.preference_id",
                      "NEW", "", "NEW.user_name", "OLD.preference_value", "NEW.preference_value"),
        SqliteTrigger("delete", "DELETE ON cf_pref_attribute_value", "", "OLD", "", "OLD.user_name",
                      "OLD.preference_value", "NULL"),
        SqliteTrigger("rename", "UPDATE OF preference_name ON cf_pref_attribute",
                      "CAST(OLD.preference_name AS BLOB) IS NOT CAST(NEW.preference_name AS BLOB)",
                      "NEW", "NEW.preference_name", "NULL", "OLD.preference_name",
                      "NEW.preference_name"),
    };
}

std::vector<std::string> MakeSqlite() {
    std::vector<std::string> statements = {
        "CREATE TABLE dm_pref_history (change_id INTEGER PRIMARY KEY, transaction_id INTEGER NOT "
        "NULL, changed_at TEXT NOT NULL, user_name TEXT NOT NULL, preference_name TEXT, "
        "level_user TEXT, action TEXT NOT NULL, old_value TEXT, new_value TEXT)"};
    for (std::string& t : SqliteTriggers()) statements.push_back(std::move(t));
    return statements;
}

// Version 3 read the writer from a table the client filled in each
// transaction: its triggers and that table give way to version 4's.
std::vector<std::string> MakeSqliteUpgrade() {
    std::vector<std::string> statements;
    for (const char* t : kSqliteTriggers)
        statements.push_back(std::string("DROP TRIGGER IF EXISTS dm_pref_history_") + t);
    statements.push_back("DROP TABLE IF EXISTS dbcl_writer");
    for (std::string& t : SqliteTriggers()) statements.push_back(std::move(t));
    return statements;
}

std::span<const char* const> Pointers(const std::vector<std::string>& texts,
                                      std::vector<const char*>* pointers) {
    for (const std::string& t : texts) pointers->push_back(t.c_str());
    return *pointers;
}

std::span<const char* const> Sqlite() {
    static const std::vector<std::string> texts = MakeSqlite();
    static std::vector<const char*> pointers;
    static const std::span<const char* const> all = Pointers(texts, &pointers);
    return all;
}

std::span<const char* const> SqliteUpgrade() {
    static const std::vector<std::string> texts = MakeSqliteUpgrade();
    static std::vector<const char*> pointers;
    static const std::span<const char* const> all = Pointers(texts, &pointers);
    return all;
}

// PostgreSQL. The transaction id is the first history row's change id, kept
// in a setting local to the transaction (a savepoint's rollback takes it
// back with the rows it named). format() keeps a blank-padded text's
// trailing blanks, which a cast to text would drop.
constexpr const char* kPostgres[] = {
    "CREATE TABLE dm_pref_history (change_id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
    "transaction_id BIGINT NOT NULL, changed_at TEXT NOT NULL, user_name TEXT NOT NULL, "
    "preference_name TEXT, level_user TEXT, action TEXT NOT NULL, old_value TEXT, new_value TEXT)",
    "CREATE OR REPLACE FUNCTION dm_pref_history_record(p_name TEXT, p_level TEXT, p_action TEXT, "
    "p_old TEXT, p_new TEXT) RETURNS void LANGUAGE plpgsql AS $$ DECLARE id BIGINT; txn BIGINT; "
    "BEGIN "
    "IF EXISTS (SELECT 1 FROM dm_company_file WHERE property = 'history' AND property_value = "
    "'off') THEN RETURN; END IF; "
    "id := nextval(pg_get_serial_sequence('dm_pref_history', 'change_id')); "
    "txn := COALESCE(NULLIF(current_setting('dm.history_transaction', true), '')::BIGINT, id); "
    "INSERT INTO dm_pref_history (change_id, transaction_id, changed_at, user_name, "
    "preference_name, level_user, action, old_value, new_value) VALUES (id, txn, "
    "to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
    "COALESCE(current_setting('dbcl.writer', true), ''), p_name, p_level, p_action, p_old, "
    "p_new); "
    "IF txn = id THEN PERFORM set_config('dm.history_transaction', id::TEXT, true); END IF; "
    "END $$",
    "CREATE OR REPLACE FUNCTION dm_pref_history_value() RETURNS trigger LANGUAGE plpgsql AS $$ "
    "DECLARE r RECORD; v_name TEXT; BEGIN "
    "IF TG_OP = 'DELETE' THEN r := OLD; ELSE r := NEW; END IF; "
    "IF TG_OP = 'UPDATE' THEN "
    "IF OLD.preference_value IS NOT DISTINCT FROM NEW.preference_value AND "
    "format('%s', OLD.user_name) IS NOT DISTINCT FROM format('%s', NEW.user_name) AND "
    "(OLD.user_name IS NULL) = (NEW.user_name IS NULL) AND OLD.preference_id = NEW.preference_id "
    "THEN RETURN NULL; END IF; END IF; "
    "SELECT format('%s', preference_name) INTO v_name FROM cf_pref_attribute WHERE preference_id = "
    "r.preference_id; "
    "PERFORM dm_pref_history_record(v_name, CASE WHEN r.user_name IS NULL THEN NULL ELSE "
    "format('%s', r.user_name) END, lower(TG_OP), CASE WHEN TG_OP = 'INSERT' THEN NULL ELSE "
    "OLD.preference_value END, CASE WHEN TG_OP = 'DELETE' THEN NULL ELSE NEW.preference_value "
    "END); "
    "RETURN NULL; END $$",
    "CREATE OR REPLACE FUNCTION dm_pref_history_rename() RETURNS trigger LANGUAGE plpgsql AS $$ "
    "BEGIN "
    "IF format('%s', OLD.preference_name) IS DISTINCT FROM format('%s', NEW.preference_name) OR "
    "(OLD.preference_name IS NULL) <> (NEW.preference_name IS NULL) THEN "
    "PERFORM dm_pref_history_record(format('%s', NEW.preference_name), NULL, 'rename', "
    "format('%s', OLD.preference_name), format('%s', NEW.preference_name)); END IF; "
    "RETURN NULL; END $$",
    "CREATE TRIGGER dm_pref_history_value AFTER INSERT OR UPDATE OR DELETE ON "
    "cf_pref_attribute_value FOR EACH ROW EXECUTE FUNCTION dm_pref_history_value()",
    "CREATE TRIGGER dm_pref_history_rename AFTER UPDATE OF preference_name ON cf_pref_attribute "
    "FOR EACH ROW EXECUTE FUNCTION dm_pref_history_rename()",
    // Also in a session that replays changes (session_replication_role).
    "ALTER TABLE cf_pref_attribute_value ENABLE ALWAYS TRIGGER dm_pref_history_value",
    "ALTER TABLE cf_pref_attribute ENABLE ALWAYS TRIGGER dm_pref_history_rename",
};

// SQLite's rowids follow explicit ids by themselves.
constexpr const char* kPostgresRestored[] = {
    // Never backwards: a rollback of the sequence would hand out ids again.
    "SELECT setval(pg_get_serial_sequence('dm_pref_history', 'change_id'), m) FROM (SELECT "
    "MAX(change_id) AS m FROM dm_pref_history) t WHERE m >= "
    "nextval(pg_get_serial_sequence('dm_pref_history', 'change_id'))",
};

bool Is(const char* engine, const char* name) {
    return engine != nullptr && std::strcmp(engine, name) == 0;
}

}  // namespace

std::span<const char* const> HistoryRestoredStatements(const char* engine) {
    if (Is(engine, "postgresql")) return kPostgresRestored;
    return {};
}

const char* HistoryChangeOnlyTriggers(const char* engine) {
    // Each compares the row's old and new values and records nothing when
    // they are the same (the rename trigger: when the name stays).
    static const std::string names = [] {
        std::string all;
        for (const char* t : kSqliteTriggers)
            all += (all.empty() ? "" : ",") + std::string("dm_pref_history_") + t;
        return all;
    }();
    if (Is(engine, "postgresql")) return "dm_pref_history_value,dm_pref_history_rename";
    return Is(engine, "sqlite") ? names.c_str() : "";
}

std::span<const char* const> HistoryUpgradeStatements(const char* engine) {
    if (Is(engine, "sqlite")) return SqliteUpgrade();
    return {};
}

std::span<const char* const> HistoryStatements(const char* engine) {
    if (Is(engine, "sqlite")) return Sqlite();
    if (Is(engine, "postgresql")) return kPostgres;
    return {};
}

}  // namespace schema

namespace internal {

Util::Status AddHistory(SQLCA* ca, std::int32_t code, const char* message, bool upgrade) {
    const char* engine = dbcl_engine_name(ca);
    if (upgrade) {
        for (const char* statement : schema::HistoryUpgradeStatements(engine)) {
            if (dbcl_execute_native(ca, statement) != 0) return StatementFailure(code, message, ca);
        }
        return Util::Status::GetSucceeded();
    }
    const auto statements = schema::HistoryStatements(engine);
    if (statements.empty()) {
        Util::Status failed(code, message);
        failed.SetAttribute("DMExtendedErrorString", "This engine cannot keep the change history.");
        return failed;
    }
    for (const char* statement : statements) {
        if (dbcl_execute_native(ca, statement) != 0) return StatementFailure(code, message, ca);
    }
    return Util::Status::GetSucceeded();
}

}  // namespace internal
}  // namespace DBMgr
