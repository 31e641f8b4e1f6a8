// The open-time migration of a company file to the current schema version.
//
// Version 2 compares preference_name and user_name with trailing blanks
// insignificant (the definition's add trims them, so a load must find what an
// add stored). A file written before may hold names that collide under that
// rule, or definitions that no read can reach; they are merged by the name
// rule (DBMgr/companystore.h, the same one a restore applies) and every value
// row removed on the way is reported, so that no value is lost silently. Then both tables are
// rebuilt with the version-2 columns, keeping every preference_id and the next id that would have
// been issued, and the version is recorded in dm_company_file.
//
// Everything runs through the SQL client in the server's dialect, inside one
// transaction: the file is migrated whole or not at all.
#include <string>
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

Util::Status ApplyPlan(SQLCA* ca, const NamePlan& plan) {
    // The comparisons here are still the old, exact ones.
    for (const NamePlan::Rows& r : plan.removed) {
        std::vector<Param> params{Param::Int32(r.preference)};
        if (r.user) params.push_back(Param::Text(r.user));
        if (!Exec(ca,
                  "DELETE FROM {val} WHERE preference_id = :p0 AND " + UserCondition(r.user, ":p1"),
                  params))
            return Failure(ca);
    }
    for (const NamePlan::Move& m : plan.moved) {
        std::vector<Param> params{Param::Int32(m.to), Param::Text(m.user),
                                  Param::Int32(m.from.preference)};
        if (m.from.user) params.push_back(Param::Text(m.from.user));
        if (!Exec(ca,
                  "UPDATE {val} SET preference_id = :p0, user_name = :p1 WHERE preference_id = "
                  ":p2 AND " +
                      UserCondition(m.from.user, ":p3"),
                  params))
            return Failure(ca);
    }
    for (std::int32_t id : plan.removedDefinitions) {
        if (!Exec(ca, "DELETE FROM {def} WHERE preference_id = :p0", {Param::Int32(id)}))
            return Failure(ca);
    }
    for (const NamePlan::Rename& r : plan.renamed) {
        if (!Exec(ca, "UPDATE {def} SET preference_name = :p0 WHERE preference_id = :p1",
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

std::string Varchar(std::size_t bytes) {
    return "VARCHAR(" + std::to_string(bytes) + ")";
}

// Both tables again, from the current schema, with every row and id kept.
Util::Status Rebuild(SQLCA* ca) {
    std::int64_t next = 0;
    if (!NextDefinitionId(ca, &next)) return Failure(ca);
    const std::string kSteps[] = {
        "CREATE TABLE dm_migrate_attribute (preference_id INTEGER, abm_id " +
            Varchar(schema::kAbmIdBytes) + ", preference_name " + Varchar(schema::kNameBytes) +
            ", description " + Varchar(schema::kNameBytes) + ", company_id INTEGER)",
        "INSERT INTO dm_migrate_attribute (preference_id, abm_id, preference_name, description, "
        "company_id) SELECT preference_id, abm_id, preference_name, description, company_id FROM "
        "{def}",
        "CREATE TABLE dm_migrate_value (preference_id INTEGER, abm_id " +
            Varchar(schema::kAbmIdBytes) + ", user_name " + Varchar(schema::kUserNameBytes) +
            ", preference_value " + Varchar(schema::kValueBytes) + ", company_id INTEGER)",
        "INSERT INTO dm_migrate_value (preference_id, abm_id, user_name, preference_value, "
        "company_id) SELECT preference_id, abm_id, user_name, preference_value, company_id FROM "
        "{val}",
        "DROP TABLE {val}",
        "DROP TABLE {def}",
    };
    for (const std::string& step : kSteps) {
        if (!Exec(ca, step)) return Failure(ca);
    }
    for (const char* statement : schema::PreferenceTableStatements()) {
        if (!Exec(ca, statement)) return Failure(ca);
    }
    const char* const kRefill[] = {
        "INSERT INTO {def} (preference_id, abm_id, preference_name, description, company_id) "
        "SELECT preference_id, abm_id, preference_name, description, company_id FROM "
        "dm_migrate_attribute",
        "INSERT INTO {val} (preference_id, abm_id, user_name, preference_value, company_id) "
        "SELECT preference_id, abm_id, user_name, preference_value, company_id FROM "
        "dm_migrate_value",
        "DROP TABLE dm_migrate_value",
        "DROP TABLE dm_migrate_attribute",
    };
    for (const char* step : kRefill) {
        if (!Exec(ca, step)) return Failure(ca);
    }
    // An explicit id moves the next one past it: the probe's id is never
    // issued again, nor any id below it.
    if (!Exec(ca, "INSERT INTO {def} (preference_id, company_id) VALUES (:p0, 0)",
              {Param::Int64(next)}) ||
        !Exec(ca, "DELETE FROM {def} WHERE preference_id = :p0", {Param::Int64(next)}))
        return Failure(ca);
    return Util::Status::GetSucceeded();
}

Util::Status Migrate(SQLCA* ca, std::vector<std::string>* report) {
    store::Snapshot rows;
    if (Util::Status read = ReadAllRows(ca, kCursor, &rows); read.Failed()) {
        // Worded as the open's failure; the store's sentence goes with it.
        Util::Status failed = kMigrationFailed;
        for (const auto& a : read.GetAttributes()) {
            if (a.kind == Util::Status::AttributeKind::kText)
                failed.SetAttribute(a.name.c_str(), a.text.c_str());
            else
                failed.SetAttribute(a.name.c_str(), static_cast<long>(a.number));
        }
        return failed;
    }
    NamePlan plan = store::MakeNamePlan(rows.definitions, rows.values);
    if (Util::Status applied = ApplyPlan(ca, plan); applied.Failed()) return applied;
    if (Util::Status rebuilt = Rebuild(ca); rebuilt.Failed()) return rebuilt;
    if (!Exec(ca, "INSERT INTO {file} (property, property_value) VALUES ('schema', :p0)",
              {Param::Text(std::string(schema::kSchemaVersion))}))
        return Failure(ca);
    *report = std::move(plan.report);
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
    if (version == "1" || version == schema::kSchemaVersion) return Util::Status::GetSucceeded();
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
    if (migrated.Succeeded() && version != schema::kSchemaVersion) migrated = Migrate(ca, &report);
    if (migrated.Succeeded() && dbcl_commit(ca) != 0) migrated = Failure(ca);
    if (migrated.Failed()) {
        if (dbcl_in_transaction(ca) != 0) dbcl_rollback(ca);
        return migrated;
    }
    EmitReport(report);
    return Util::Status::GetSucceeded();
}

}  // namespace DBMgr::internal
