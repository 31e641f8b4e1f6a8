// The open-time migration of a company file to the current schema version.
//
// Version 2 compares preference_name and user_name with trailing blanks
// insignificant (the definition's add trims them, so a load must find what an
// add stored). A file written before may hold names that collide under that
// rule, or definitions that no read can reach; they are merged by the name
// rule (DBMgr/companystore.h, the same one a restore applies) and every value
// row removed on the way is reported, so that no value is lost silently. Rows
// the rebuilt tables could never take (a value of no definition, a text wider
// than its column) are first set aside whole into side tables, each reported.
// The rule works on untyped work copies of both tables, which take any row and
// compare exactly; both tables are then rebuilt from them with the version-2
// columns, keeping every preference_id and the next id that would have been
// issued, and the version is recorded in dm_company_file. The new tables are
// built under names of their own and take the old ones' names in a last,
// short step, so that readers on a server go on reading the old tables until
// then (a drop locks them out until the commit). Version 3 adds the change
// history (history.cpp); version 4 changes how its triggers learn the
// writer on SQLite.
//
// Everything runs through the SQL client in the server's dialect, inside one
// transaction: the file is migrated whole or not at all.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "DBMgr/companystore.h"
#include "DBMgr/dbmgr.h"
#include "dbmgr_internal.h"
#include "sqlrows.h"

namespace DBMgr::internal {

namespace {

using rows::Param;
using store::NamePlan;

constexpr char kCursor[] = "DBMgrMigrationCursor";

const Util::Status kMigrationFailed(kFileOpenFailed, "The company file could not be opened.");

Util::Status Failure(SQLCA* ca) {
    return StatementFailure(kMigrationFailed.GetStatusCode(), kMigrationFailed.GetMessage(), ca);
}

// Runs one statement (the schema's names put in); false when it failed.
bool Exec(SQLCA* ca, std::string_view statement, const std::vector<Param>& params = {}) {
    return !rows::Execute(ca, Sql(statement), params);
}

// The NULL-safe condition on the user name of one spelling.
std::string UserCondition(const std::optional<std::string>& user, const char* variable) {
    return user ? std::string("user_name = ") + variable : std::string("user_name IS NULL");
}

// Work copies of both tables, the value rows numbered in the order the
// database answers them (a list's order). Their columns have no type, so
// they take every row as stored, a text of any length included, and compare
// names exactly, as the earlier schema did.
constexpr char kWorkDefinitions[] = "dm_migrate_attribute";
constexpr char kWorkValues[] = "dm_migrate_value";

const char* const kCopyToWork[] = {
    "CREATE TABLE dm_migrate_attribute (preference_id INTEGER, abm_id, preference_name, "
    "description, company_id INTEGER)",
    "INSERT INTO dm_migrate_attribute (preference_id, abm_id, preference_name, description, "
    "company_id) SELECT preference_id, abm_id, preference_name, description, company_id FROM {def}",
    "CREATE TABLE dm_migrate_value (row_no BIGINT, preference_id INTEGER, abm_id, user_name, "
    "preference_value, company_id INTEGER)",
    "INSERT INTO dm_migrate_value (row_no, preference_id, abm_id, user_name, preference_value, "
    "company_id) SELECT ROW_NUMBER() OVER (), preference_id, abm_id, user_name, preference_value, "
    "company_id FROM {val}",
};

// The rows of the work copies, a text too wide for its column cut to it and
// named in `wide*`; `rowNumbers` parallel to the values.
struct WorkRows {
    std::vector<store::Definition> definitions;
    std::vector<store::ValueRow> values;
    std::vector<std::int64_t> rowNumbers;
    std::vector<store::WideText> wideDefinitions;
    std::vector<store::WideText> wideValues;
};

void NoteCuts(const std::vector<rows::Cell>& row, const std::vector<rows::Column>& columns,
              const char* const names[], std::size_t index, std::vector<store::WideText>* wide) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (row[c].cutFrom != 0)
            wide->push_back({index, names[c], row[c].cutFrom, columns[c].width});
    }
}

Util::Status ReadWorkRows(SQLCA* ca, WorkRows* out) {
    using rows::Column;
    const auto text = [](std::size_t width) { return Column{Column::Kind::kText, width, true}; };
    const std::vector<Column> definition = {{Column::Kind::kInt32},
                                            text(schema::kAbmIdBytes),
                                            text(schema::kNameBytes),
                                            text(schema::kNameBytes),
                                            {Column::Kind::kInt32}};
    static const char* const kDefinitionNames[] = {"preference_id", "abm_id", "preference_name",
                                                   "description", "company_id"};
    rows::Result r = rows::ForEachRow(
        ca, kCursor,
        "SELECT preference_id, abm_id, preference_name, description, company_id FROM "
        "dm_migrate_attribute",
        definition, [&](const std::vector<rows::Cell>& row) {
            NoteCuts(row, definition, kDefinitionNames, out->definitions.size(),
                     &out->wideDefinitions);
            out->definitions.push_back({static_cast<std::int32_t>(row[0].number),
                                        rows::TextOf(row[1]), rows::TextOf(row[2]),
                                        rows::TextOf(row[3]),
                                        static_cast<std::int32_t>(row[4].number)});
        });
    if (r) return Failure(ca);
    const std::vector<Column> value = {{Column::Kind::kInt64},    {Column::Kind::kInt32},
                                       text(schema::kAbmIdBytes), text(schema::kUserNameBytes),
                                       text(schema::kValueBytes), {Column::Kind::kInt32}};
    static const char* const kValueNames[] = {"row_no",    "preference_id",    "abm_id",
                                              "user_name", "preference_value", "company_id"};
    r = rows::ForEachRow(
        ca, kCursor,
        "SELECT row_no, preference_id, abm_id, user_name, preference_value, "
        "company_id FROM dm_migrate_value ORDER BY row_no",
        value, [&](const std::vector<rows::Cell>& row) {
            NoteCuts(row, value, kValueNames, out->values.size(), &out->wideValues);
            out->rowNumbers.push_back(row[0].number);
            out->values.push_back({static_cast<std::int32_t>(row[1].number), rows::TextOf(row[2]),
                                   rows::TextOf(row[3]), rows::TextOf(row[4]),
                                   static_cast<std::int32_t>(row[5].number)});
        });
    return r ? Failure(ca) : Util::Status::GetSucceeded();
}

// Moves one row (or the rows of one definition) from a work copy into its
// side table, with its reason.
bool MoveAside(SQLCA* ca, const char* side, const std::string& columns, const char* work,
               const char* key, const Param& id, const std::string& reason) {
    const std::string where = std::string(" WHERE ") + key + " = :p0";
    return Exec(ca,
                std::string("INSERT INTO ") + side + " (" + columns + ") SELECT " + columns +
                    " FROM " + work + where,
                {id}) &&
           Exec(ca, std::string("UPDATE ") + side + " SET reason = :p0 WHERE reason IS NULL",
                {Param::Text(reason)}) &&
           Exec(ca, std::string("DELETE FROM ") + work + where, {id});
}

Util::Status SetAside(SQLCA* ca, const store::MigrationPlan& plan, const WorkRows& rows) {
    if (plan.definitions.empty() && plan.values.empty()) return Util::Status::GetSucceeded();
    const std::string kTables[] = {
        std::string("CREATE TABLE ") + store::kSetAsideDefinitions +
            " (preference_id INTEGER, abm_id, preference_name, description, company_id INTEGER, "
            "reason VARCHAR(255))",
        std::string("CREATE TABLE ") + store::kSetAsideValues +
            " (preference_id INTEGER, abm_id, user_name, preference_value, company_id INTEGER, "
            "reason VARCHAR(255))",
    };
    for (const std::string& statement : kTables) {
        if (!Exec(ca, statement)) return Failure(ca);
    }
    for (const store::MigrationPlan::Aside& a : plan.values) {
        if (!MoveAside(ca, store::kSetAsideValues,
                       "preference_id, abm_id, user_name, preference_value, company_id",
                       kWorkValues, "row_no", Param::Int64(rows.rowNumbers[a.row]), a.reason))
            return Failure(ca);
    }
    for (const store::MigrationPlan::Aside& a : plan.definitions) {
        if (!MoveAside(ca, store::kSetAsideDefinitions,
                       "preference_id, abm_id, preference_name, description, company_id",
                       kWorkDefinitions, "preference_id", Param::Int32(rows.definitions[a.row].id),
                       a.reason))
            return Failure(ca);
    }
    return Util::Status::GetSucceeded();
}

// The name rule, on the work copies: they still compare exactly.
Util::Status ApplyPlan(SQLCA* ca, const NamePlan& plan) {
    for (const NamePlan::Rows& r : plan.removed) {
        std::vector<Param> params{Param::Int32(r.preference)};
        if (r.user) params.push_back(Param::Text(r.user));
        if (!Exec(ca,
                  "DELETE FROM dm_migrate_value WHERE preference_id = :p0 AND " +
                      UserCondition(r.user, ":p1"),
                  params))
            return Failure(ca);
    }
    for (const NamePlan::Move& m : plan.moved) {
        std::vector<Param> params{Param::Int32(m.to), Param::Text(m.user),
                                  Param::Int32(m.from.preference)};
        if (m.from.user) params.push_back(Param::Text(m.from.user));
        if (!Exec(ca,
                  "UPDATE dm_migrate_value SET preference_id = :p0, user_name = :p1 WHERE "
                  "preference_id = :p2 AND " +
                      UserCondition(m.from.user, ":p3"),
                  params))
            return Failure(ca);
    }
    for (std::int32_t id : plan.removedDefinitions) {
        if (!Exec(ca, "DELETE FROM dm_migrate_attribute WHERE preference_id = :p0",
                  {Param::Int32(id)}))
            return Failure(ca);
    }
    for (const NamePlan::Rename& r : plan.renamed) {
        if (!Exec(ca,
                  "UPDATE dm_migrate_attribute SET preference_name = :p0 WHERE preference_id = :p1",
                  {Param::Text(r.name), Param::Int32(r.id)}))
            return Failure(ca);
    }
    return Util::Status::GetSucceeded();
}

// The next preference_id the file would issue: a probe row takes it and goes.
bool NextDefinitionId(SQLCA* ca, std::int64_t* next) {
    if (!Exec(ca, "INSERT INTO {def} (company_id) VALUES (0)")) return false;
    std::vector<rows::Cell> row;
    bool found = false;
    if (rows::ReadSingleRow(ca, "SELECT @@identity ", {{rows::Column::Kind::kInt64}}, &row,
                            &found) ||
        !found || row[0].null)
        return false;
    *next = row[0].number;
    return Exec(ca, "DELETE FROM {def} WHERE preference_id = :p0", {Param::Int64(*next)});
}

// `statement` with the table `from` named `to` (whole words only).
std::string Renamed(std::string statement, std::string_view from, std::string_view to) {
    const auto word = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    for (std::size_t at = statement.find(from); at != std::string::npos;
         at = statement.find(from, at)) {
        const std::size_t end = at + from.size();
        if ((at > 0 && word(statement[at - 1])) ||
            (end < statement.size() && word(statement[end]))) {
            at = end;
            continue;
        }
        statement.replace(at, from.size(), to);
        at += to.size();
    }
    return statement;
}

constexpr char kNewDefinitions[] = "dm_new_attribute";
constexpr char kNewValues[] = "dm_new_value";

// Both tables of the current schema, filled from the work copies (every id
// kept, the values in their order), made under names of their own so that
// readers go on reading the old tables meanwhile; `next` is the next
// preference_id the file would have issued. Answers the statements that
// make the indexes, which Swap runs.
Util::Status BuildNewTables(SQLCA* ca, std::int64_t next, std::vector<std::string>* indexes) {
    for (const char* statement : schema::PreferenceTableStatements()) {
        const std::string text(statement);
        if (!text.starts_with("CREATE TABLE ")) {
            indexes->push_back(text);
            continue;
        }
        const std::string renamed = Renamed(Renamed(text, schema::kValueTable, kNewValues),
                                            schema::kDefinitionTable, kNewDefinitions);
        if (!Exec(ca, renamed)) return Failure(ca);
    }
    const char* const kFill[] = {
        "INSERT INTO dm_new_attribute (preference_id, abm_id, preference_name, description, "
        "company_id) SELECT preference_id, abm_id, preference_name, description, company_id FROM "
        "dm_migrate_attribute",
        "INSERT INTO dm_new_value (preference_id, abm_id, user_name, preference_value, company_id) "
        "SELECT preference_id, abm_id, user_name, preference_value, company_id FROM "
        "dm_migrate_value ORDER BY row_no",
        "DROP TABLE dm_migrate_value",
        "DROP TABLE dm_migrate_attribute",
    };
    for (const char* step : kFill) {
        if (!Exec(ca, step)) return Failure(ca);
    }
    // An explicit id moves the next one past it: the probe's id is never
    // issued again, nor any id below it.
    if (!Exec(ca, "INSERT INTO dm_new_attribute (preference_id, company_id) VALUES (:p0, 0)",
              {Param::Int64(next)}) ||
        !Exec(ca, "DELETE FROM dm_new_attribute WHERE preference_id = :p0", {Param::Int64(next)}))
        return Failure(ca);
    return Util::Status::GetSucceeded();
}

// The old tables go and the new ones take their names. On a server this is
// the only step that locks readers out (until the commit), so it does no
// more than it must: the indexes cannot be made before, their names are the
// old tables' until these go.
Util::Status Swap(SQLCA* ca, const std::vector<std::string>& indexes) {
    const std::string kSteps[] = {
        "DROP TABLE {val}",
        "DROP TABLE {def}",
        std::string("ALTER TABLE ") + kNewDefinitions + " RENAME TO {def}",
        std::string("ALTER TABLE ") + kNewValues + " RENAME TO {val}",
    };
    for (const std::string& step : kSteps) {
        if (!Exec(ca, step)) return Failure(ca);
    }
    for (const std::string& statement : indexes) {
        if (!Exec(ca, statement)) return Failure(ca);
    }
    return Util::Status::GetSucceeded();
}

Util::Status Migrate(SQLCA* ca, std::vector<std::string>* report) {
    std::int64_t next = 0;
    if (!NextDefinitionId(ca, &next)) return Failure(ca);
    for (const char* step : kCopyToWork) {
        if (!Exec(ca, step)) return Failure(ca);
    }
    WorkRows rows;
    if (Util::Status read = ReadWorkRows(ca, &rows); read.Failed()) return read;
    store::MigrationPlan plan = store::MakeMigrationPlan(rows.definitions, rows.values,
                                                         rows.wideDefinitions, rows.wideValues);
    if (Util::Status aside = SetAside(ca, plan, rows); aside.Failed()) return aside;
    if (Util::Status applied = ApplyPlan(ca, plan.names); applied.Failed()) return applied;
    std::vector<std::string> indexes;
    if (Util::Status built = BuildNewTables(ca, next, &indexes); built.Failed()) return built;
    if (!Exec(ca, "INSERT INTO {file} (property, property_value) VALUES ('schema', :p0)",
              {Param::Text(std::string(schema::kSchemaVersion))}))
        return Failure(ca);
    if (Util::Status swapped = Swap(ca, indexes); swapped.Failed()) return swapped;
    *report = std::move(plan.names.report);
    return Util::Status::GetSucceeded();
}

// From version 2 on, each version adds to the one before; the version is
// recorded once, when every step is done.
Util::Status MigrateFrom(SQLCA* ca, const std::string& version, std::vector<std::string>* report) {
    if (version == "1") {
        if (Util::Status named = Migrate(ca, report); named.Failed()) return named;
    }
    if (Util::Status history = AddHistory(ca, kMigrationFailed.GetStatusCode(),
                                          kMigrationFailed.GetMessage(), version == "3");
        history.Failed())
        return history;
    if (!Exec(ca, "DELETE FROM {file} WHERE property = 'schema'") ||
        !Exec(ca, "INSERT INTO {file} (property, property_value) VALUES ('schema', :p0)",
              {Param::Text(std::string(schema::kSchemaVersion))}))
        return Failure(ca);
    return Util::Status::GetSucceeded();
}

void EmitReport(const std::vector<std::string>& report) {
    for (const std::string& line : report) {
        Util::Diagnostic record;
        record.kind = Util::Diagnostic::Kind::kMessage;
        record.file = __FILE__;
        record.line = __LINE__;
        record.function = kMigrationFunction;
        record.code = 0;
        record.level = Util::Ops::kLevelWarning;
        record.eventType = Util::Ops::kEventDatabase;
        record.text = line;
        Util::EmitDiagnostic(record);
    }
}

// Fails for a version this program cannot migrate.
Util::Status CheckMigratable(const std::string& version) {
    if (version == "1" || version == "2" || version == "3" || version == schema::kSchemaVersion)
        return Util::Status::GetSucceeded();
    Util::Status newer = kMigrationFailed;
    newer.SetAttribute("DMExtendedErrorString", ("The company file has schema version " + version +
                                                 ", newer than this program knows.")
                                                    .c_str());
    return WithOpenFailure(newer, OpenFailure::kNewerSchema);
}

}  // namespace

Util::Status SchemaVersion(SQLCA* ca, std::string* version) {
    std::vector<rows::Cell> row;
    bool found = false;
    const rows::Result r =
        rows::ReadSingleRow(ca, Sql("SELECT property_value FROM {file} WHERE property = 'schema'"),
                            {{rows::Column::Kind::kText, 255}}, &row, &found);
    if (r) {
        Util::Status failed = kMigrationFailed;
        failed.SetAttribute("DMExtendedError", static_cast<long>(r->sqlcode));
        failed.SetAttribute("DMExtendedErrorString", r->message.c_str());
        return failed;
    }
    *version = found ? rows::TextOf(row[0]).value_or("1") : std::string("1");
    return Util::Status::GetSucceeded();
}

Util::Status MigrateCompanyFile(SQLCA* ca) {
    std::string version;
    if (Util::Status read = SchemaVersion(ca, &version); read.Failed()) return read;
    if (Util::Status known = CheckMigratable(version); known.Failed()) return known;
    if (version == schema::kSchemaVersion) return Util::Status::GetSucceeded();
    if (dbcl_begin(ca) != 0) return Failure(ca);
    // The begin waited for the write lock: a writer that held it may have
    // migrated the file meanwhile, so the version counts as read here only.
    Util::Status migrated = SchemaVersion(ca, &version);
    if (migrated.Succeeded()) migrated = CheckMigratable(version);
    std::vector<std::string> report;
    if (migrated.Succeeded() && version != schema::kSchemaVersion)
        migrated = MigrateFrom(ca, version, &report);
    if (migrated.Succeeded() && dbcl_commit(ca) != 0) migrated = Failure(ca);
    if (migrated.Failed()) {
        if (dbcl_in_transaction(ca) != 0) dbcl_rollback(ca);
        return migrated;
    }
    EmitReport(report);
    return Util::Status::GetSucceeded();
}

}  // namespace DBMgr::internal
