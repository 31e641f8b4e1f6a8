// DMPrefAttribute::IDBPrefAttribute, database layer: the three embedded SQL
// statements on cf_pref_attribute and the host variables they bind. Each
// operation declares its host variables on its own stack and runs its
// statement through the shared pattern (sqlstatement.h); the public layer
// (dmprefattribute.cpp) has already checked the transaction.
#include "DMTavlin/dmprefattribute.h"
#include "sqlstatement.h"

namespace DMPrefAttribute {

namespace {

constexpr char kModule[] = "src/dmsqlprefattribute";

// Host variables, by index into HostVariables::vars.
enum Var : std::uint8_t { kPreferenceId, kAbmId, kPreferenceName, kDescription, kCompanyId };

// --- DBLoad -------------------------------------------------------------------
constexpr dmsql::Binding kLoadIn[] = {{kPreferenceName, DT_STRING}};
// Entries follow the order of the SELECT list. preference_name is also the input, so one host
// variable carries the search key in and the stored name out; the +1 on a type lets that column be
// NULL.
constexpr dmsql::Binding kLoadOut[] = {
    {kPreferenceId, DT_INT + 1},   {kAbmId, DT_STRING + 1},  {kPreferenceName, DT_STRING + 1},
    {kDescription, DT_STRING + 1}, {kCompanyId, DT_INT + 1},
};
// A missing row becomes kNoRows here, whereas the add and update tables turn the same SQLCODE into
// kNoRecord.
constexpr dmsql::SqlcodeRule kLoadRules[] = {
    {dmsql::kSqlNotFound, dmsql::kNoRows},
};
constexpr dmsql::SqlcodeTable kLoadStatuses{kLoadRules, dmsql::kNotLoaded};
// The search is by name alone: preference_id is purely a result, and whatever id the record held
// plays no part in finding the row.
constexpr dmsql::Statement kLoad{
    "SELECT\n preference_id,\n abm_id,\n preference_name,\n description,\n company_id\n FROM\n "
    "cf_pref_attribute\n WHERE\n preference_name = :h_preference_name",
    dmsql::Use::kLoad,
    /*verifyVersion=*/true,
    kLoadIn,
    kLoadOut,
    &kLoadStatuses,
    dmsql::kNoIdentity,
};

// --- DBAdd --------------------------------------------------------------------
constexpr dmsql::Binding kAddIn[] = {
    {kPreferenceId, DT_INT + 1},   {kAbmId, DT_STRING + 1}, {kPreferenceName, DT_STRING + 1},
    {kDescription, DT_STRING + 1}, {kCompanyId, DT_INT},
};
constexpr dmsql::SqlcodeRule kAddRules[] = {
    {dmsql::kSqlNotFound, dmsql::kNoRecord},
    {dmsql::kSqlNoForeignKey, dmsql::kNoForeignKey},
};
constexpr dmsql::SqlcodeTable kAddStatuses{kAddRules, dmsql::kNotAdded};
// Only company_id is bound without the NULL flag, so it goes out as a plain number, 0 included.
// The other four can be sent as NULL, as an empty description is. This is the one statement here
// that names an identity variable, kPreferenceId.
constexpr dmsql::Statement kAdd{
    "INSERT\n INTO cf_pref_attribute\n (\n preference_id,\n abm_id,\n preference_name,\n "
    "description,\n company_id\n )\n VALUES\n (\n :h_preference_id,\n :h_abm_id,\n "
    ":h_preference_name,\n :h_description,\n :h_company_id\n )",
    dmsql::Use::kWrite,
    /*verifyVersion=*/false,
    kAddIn,
    {},
    &kAddStatuses,
    kPreferenceId,
};

// --- DBUpdate -----------------------------------------------------------------
// :h_preference_id appears twice in the text and has one entry.
constexpr dmsql::Binding kUpdateIn[] = {
    {kPreferenceId, DT_INT + 1},
    {kPreferenceName, DT_STRING + 1},
    {kDescription, DT_STRING + 1},
    {kCompanyId, DT_INT},
};
constexpr dmsql::SqlcodeRule kUpdateRules[] = {
    {dmsql::kSqlNotFound, dmsql::kNoRecord},
    {dmsql::kSqlNoForeignKey, dmsql::kNoForeignKey},
};
constexpr dmsql::SqlcodeTable kUpdateStatuses{kUpdateRules, dmsql::kNotUpdated};
// abm_id is not in the SET list, so a change to it in the record is not stored. preference_id is
// set from the same variable that finds the row, so an update cannot renumber a definition.
constexpr dmsql::Statement kUpdate{
    "UPDATE\n cf_pref_attribute SET\n preference_id = :h_preference_id,\n preference_name = "
    ":h_preference_name,\n description = :h_description,\n company_id = :h_company_id\n WHERE "
    "preference_id = :h_preference_id",
    dmsql::Use::kWrite,
    /*verifyVersion=*/false,
    kUpdateIn,
    {},
    &kUpdateStatuses,
    dmsql::kNoIdentity,
};

// Must match both the enumerators of Var and the entries of HostVariables::vars; a new column
// needs all three changed together.
constexpr std::size_t kVarCount = 5;
static_assert(dmsql::ValidStatement(kLoad, kVarCount) && dmsql::ValidStatement(kAdd, kVarCount) &&
              dmsql::ValidStatement(kUpdate, kVarCount));

}  // namespace

// The host variables of one statement, cleared, each tied to its field.
struct IDBPrefAttribute::HostVariables {
    // The order of the entries must be that of Var, because the bindings pick variables by index:
    // swapping two texts would still compile but send each to the other's column.
    explicit HostVariables(IDBPrefAttribute& r)
        : vars{
              dmsql::HostVar(&h_preference_id, &r.preference_id),
              dmsql::HostVar(h_abm_id, r.abm_id),
              dmsql::HostVar(h_preference_name, r.preference_name),
              dmsql::HostVar(h_description, r.description),
              dmsql::HostVar(&h_company_id, &r.company_id),
          } {}
    // vars points into this object's own buffers, so a copy would go on using those of the
    // original.
    HostVariables(const HostVariables&) = delete;
    HostVariables& operator=(const HostVariables&) = delete;

    std::int32_t h_preference_id;
    // Room for 16 bytes and the terminating zero.
    char h_abm_id[17];
    char h_preference_name[2048];
    char h_description[2048];
    std::int32_t h_company_id;
    dmsql::HostVar vars[kVarCount];
};

Util::Status IDBPrefAttribute::DBLoad(DBMgr::DMTransaction* transaction) {
    HostVariables host(*this);
    return dmsql::Execute(DMSQL_SITE(kModule, "DMPrefAttribute::IDBPrefAttribute::DBLoad"),
                          __LINE__, transaction, kLoad, host.vars);
}

Util::Status IDBPrefAttribute::DBAdd(DBMgr::DMTransaction* transaction) {
    HostVariables host(*this);
    return dmsql::Execute(DMSQL_SITE(kModule, "DMPrefAttribute::IDBPrefAttribute::DBAdd"), __LINE__,
                          transaction, kAdd, host.vars);
}

// Name, description and company_id are all rewritten from the record. With only the id and name
// filled in, the stored description would become NULL, so load the record before changing one
// field.
Util::Status IDBPrefAttribute::DBUpdate(DBMgr::DMTransaction* transaction) {
    HostVariables host(*this);
    return dmsql::Execute(DMSQL_SITE(kModule, "DMPrefAttribute::IDBPrefAttribute::DBUpdate"),
                          __LINE__, transaction, kUpdate, host.vars);
}

}  // namespace DMPrefAttribute
