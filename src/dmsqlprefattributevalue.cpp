// DMPrefAttributeValue::IDBPrefAttributeValue, database layer: the embedded
// SQL statements on cf_pref_attribute_value. Load, update and delete each
// have a company statement (user_name is null) and a user statement, chosen
// on the record's user name when the operation starts; the single-row
// statements run through the shared pattern (sqlstatement.h), and the list
// read runs its own cursor through the same pieces. The public layer
// (dmprefattributevalue.cpp) has already checked the transaction. A list's
// rows go in wide executes of the single insert (AddValueRows), which a
// server takes in a few round trips instead of one per element.
#include "dmsqlprefattributevalue.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "DBCore/dbcore.h"
#include "DMTavlin/dmprefattributevalue.h"
#include "sqlstatement.h"

namespace DMPrefAttributeValue {

namespace {

constexpr char kModule[] = "src/dmsqlprefattributevalue";

// Host variables, by index into HostVariables::vars.
enum Var : std::uint8_t { kPreferenceId, kAbmId, kUserName, kPreferenceValue, kCompanyId };

// --- DBLoad -------------------------------------------------------------------
// The output preference_id and user_name share the inputs' host variables
// and indicators, so a row that is not found gives them back their own values.
constexpr dmsql::Binding kLoadCompanyIn[] = {{kPreferenceId, DT_INT + 1}};
constexpr dmsql::Binding kLoadUserIn[] = {{kPreferenceId, DT_INT + 1}, {kUserName, DT_STRING + 1}};
constexpr dmsql::Binding kLoadOut[] = {
    {kPreferenceId, DT_INT + 1},       {kAbmId, DT_STRING + 1},  {kUserName, DT_STRING + 1},
    {kPreferenceValue, DT_STRING + 1}, {kCompanyId, DT_INT + 1},
};
constexpr dmsql::SqlcodeRule kLoadRules[] = {
    {dmsql::kSqlNotFound, dmsql::kNoRows},
    {dmsql::kSqlTooManyRows, dmsql::kTooManyRows},
};
constexpr dmsql::SqlcodeTable kLoadStatuses{kLoadRules, dmsql::kNotLoaded};
constexpr dmsql::Statement kLoadCompany{
    "SELECT\n preference_id,\n abm_id,\n user_name,\n preference_value,\n company_id\n FROM\n "
    "cf_pref_attribute_value\n WHERE\n preference_id = :h_preference_id and user_name is null",
    dmsql::Use::kLoad,
    /*verifyVersion=*/true,
    kLoadCompanyIn,
    kLoadOut,
    &kLoadStatuses,
    dmsql::kNoIdentity,
};
constexpr dmsql::Statement kLoadUser{
    "SELECT\n preference_id,\n abm_id,\n user_name,\n preference_value,\n company_id\n FROM\n "
    "cf_pref_attribute_value\n WHERE\n preference_id = :h_preference_id and user_name = "
    ":h_user_name and user_name is not null",
    dmsql::Use::kLoad,
    /*verifyVersion=*/false,
    kLoadUserIn,
    kLoadOut,
    &kLoadStatuses,
    dmsql::kNoIdentity,
};

// --- DBAdd --------------------------------------------------------------------
constexpr dmsql::Binding kAddIn[] = {
    {kPreferenceId, DT_INT + 1},       {kAbmId, DT_STRING + 1}, {kUserName, DT_STRING + 1},
    {kPreferenceValue, DT_STRING + 1}, {kCompanyId, DT_INT},
};
constexpr dmsql::SqlcodeRule kAddRules[] = {
    {dmsql::kSqlNotFound, dmsql::kNoRecord},
    {dmsql::kSqlNoForeignKey, dmsql::kNoForeignKey},
};
constexpr dmsql::SqlcodeTable kAddStatuses{kAddRules, dmsql::kNotAdded};
constexpr dmsql::Statement kAdd{
    "INSERT\n INTO cf_pref_attribute_value\n (\n preference_id,\n abm_id,\n user_name,\n "
    "preference_value,\n company_id\n )\n VALUES\n (\n :h_preference_id,\n :h_abm_id,\n "
    ":h_user_name,\n :h_preference_value,\n :h_company_id\n )",
    dmsql::Use::kWrite,
    /*verifyVersion=*/false,
    kAddIn,
    {},
    &kAddStatuses,
    kPreferenceId,
};

// --- DBUpdate -----------------------------------------------------------------
// Each name once, though the texts repeat :h_preference_id and :h_user_name.
constexpr dmsql::Binding kUpdateIn[] = {
    {kPreferenceId, DT_INT + 1},
    {kUserName, DT_STRING + 1},
    {kPreferenceValue, DT_STRING + 1},
    {kCompanyId, DT_INT},
};
constexpr dmsql::SqlcodeRule kUpdateRules[] = {
    {dmsql::kSqlNotFound, dmsql::kNoRows},
    {dmsql::kSqlNoForeignKey, dmsql::kNoForeignKey},
};
constexpr dmsql::SqlcodeTable kUpdateStatuses{kUpdateRules, dmsql::kNotUpdated};
constexpr dmsql::Statement kUpdateCompany{
    "UPDATE\n cf_pref_attribute_value SET\n preference_id = :h_preference_id,\n user_name = "
    ":h_user_name,\n preference_value = :h_preference_value,\n company_id = :h_company_id\n WHERE "
    "preference_id = :h_preference_id and user_name is null",
    dmsql::Use::kWrite,
    /*verifyVersion=*/false,
    kUpdateIn,
    {},
    &kUpdateStatuses,
    dmsql::kNoIdentity,
};
constexpr dmsql::Statement kUpdateUser{
    "UPDATE\n cf_pref_attribute_value SET\n preference_id = :h_preference_id,\n user_name = "
    ":h_user_name,\n preference_value = :h_preference_value,\n company_id = :h_company_id\n WHERE "
    "preference_id = :h_preference_id and user_name = :h_user_name and user_name is not null",
    dmsql::Use::kWrite,
    /*verifyVersion=*/false,
    kUpdateIn,
    {},
    &kUpdateStatuses,
    dmsql::kNoIdentity,
};

// --- DBDelete and DBDeleteAll ---------------------------------------------------
constexpr dmsql::Binding kDeleteCompanyIn[] = {{kPreferenceId, DT_INT + 1}};
constexpr dmsql::Binding kDeleteUserIn[] = {{kPreferenceId, DT_INT + 1},
                                            {kUserName, DT_STRING + 1}};
constexpr dmsql::Binding kDeleteAllIn[] = {{kUserName, DT_STRING + 1}};
constexpr dmsql::SqlcodeRule kDeleteRules[] = {
    {dmsql::kSqlNotFound, dmsql::kNoRecord},
    {dmsql::kSqlNoForeignKey, dmsql::kNoForeignKey},
};
constexpr dmsql::SqlcodeTable kDeleteStatuses{kDeleteRules, dmsql::kNotDeleted};
constexpr dmsql::Statement kDeleteCompany{
    "DELETE FROM\n cf_pref_attribute_value\n WHERE preference_id = :h_preference_id and "
    "user_name is null",
    dmsql::Use::kWrite,
    /*verifyVersion=*/false,
    kDeleteCompanyIn,
    {},
    &kDeleteStatuses,
    dmsql::kNoIdentity,
};
constexpr dmsql::Statement kDeleteUser{
    "DELETE FROM\n cf_pref_attribute_value\n WHERE preference_id = :h_preference_id and "
    "user_name = :h_user_name and user_name is not null",
    dmsql::Use::kWrite,
    /*verifyVersion=*/false,
    kDeleteUserIn,
    {},
    &kDeleteStatuses,
    dmsql::kNoIdentity,
};
// An empty user name is sent as NULL, which matches no row: company-wide
// values are never purged.
constexpr dmsql::Statement kDeleteAll{
    "DELETE FROM\n cf_pref_attribute_value\n WHERE user_name = :h_user_name and user_name is "
    "not null",
    dmsql::Use::kWrite,
    /*verifyVersion=*/false,
    kDeleteAllIn,
    {},
    &kDeleteStatuses,
    dmsql::kNoIdentity,
};

// --- DBBatchLoad ------------------------------------------------------------------
// Only the input descriptor and the text come from these tables; the cursor
// steps are DBBatchLoad's own.
// The module name this class's prepared statements carry in the client.
constexpr char kStatementModule[] = "DMSQLPrefAttributeValue";
constexpr char kCursor[] = "C1";
constexpr unsigned int kOpenFlags = 0x4003;
// Rows per array fetch; one column, so one descriptor entry per row.
constexpr unsigned int kFetchRows = 100;
constexpr std::size_t kValueLimit = 31999;

constexpr dmsql::Binding kBatchLoadCompanyIn[] = {{kPreferenceId, DT_INT}};
constexpr dmsql::Binding kBatchLoadUserIn[] = {{kPreferenceId, DT_INT}, {kUserName, DT_STRING}};
constexpr dmsql::SqlcodeRule kBatchLoadRules[] = {
    {dmsql::kSqlNotFound, dmsql::kNoRows},
};
constexpr dmsql::SqlcodeTable kBatchLoadStatuses{kBatchLoadRules, dmsql::kNotLoaded};
constexpr dmsql::Statement kBatchLoadCompany{
    " \t\tSELECT \t\t\tpreference_value \t\tFROM \t\t\tcf_pref_attribute_value \t\tWHERE "
    "\t\t\tpreference_id = :h_preference_id and user_name is null",
    dmsql::Use::kLoad,
    /*verifyVersion=*/false,
    kBatchLoadCompanyIn,
    {},
    &kBatchLoadStatuses,
    dmsql::kNoIdentity,
};
constexpr dmsql::Statement kBatchLoadUser{
    " \t\tSELECT \t\t\tpreference_value \t\tFROM \t\t\tcf_pref_attribute_value \t\tWHERE "
    "\t\t\tpreference_id = :h_preference_id and user_name = :h_user_name and user_name is not "
    "null",
    dmsql::Use::kLoad,
    /*verifyVersion=*/false,
    kBatchLoadUserIn,
    {},
    &kBatchLoadStatuses,
    dmsql::kNoIdentity,
};

constexpr std::size_t kVarCount = 5;
static_assert(dmsql::ValidStatement(kLoadCompany, kVarCount) &&
              dmsql::ValidStatement(kLoadUser, kVarCount) &&
              dmsql::ValidStatement(kAdd, kVarCount) &&
              dmsql::ValidStatement(kUpdateCompany, kVarCount) &&
              dmsql::ValidStatement(kUpdateUser, kVarCount) &&
              dmsql::ValidStatement(kDeleteCompany, kVarCount) &&
              dmsql::ValidStatement(kDeleteUser, kVarCount) &&
              dmsql::ValidStatement(kDeleteAll, kVarCount) &&
              dmsql::ValidStatement(kBatchLoadCompany, kVarCount) &&
              dmsql::ValidStatement(kBatchLoadUser, kVarCount));

}  // namespace

// The host variables of one statement, cleared, each tied to its field.
struct IDBPrefAttributeValue::HostVariables {
    explicit HostVariables(IDBPrefAttributeValue& r)
        : vars{
              dmsql::HostVar(&h_preference_id, &r.preference_id),
              dmsql::HostVar(h_abm_id, r.abm_id),
              dmsql::HostVar(h_user_name, r.user_name),
              dmsql::HostVar(h_preference_value, r.preference_value),
              dmsql::HostVar(&h_company_id, &r.company_id),
          } {}
    HostVariables(const HostVariables&) = delete;
    HostVariables& operator=(const HostVariables&) = delete;

    std::int32_t h_preference_id;
    char h_abm_id[17];
    char h_user_name[128];
    char h_preference_value[32000];
    std::int32_t h_company_id;
    dmsql::HostVar vars[kVarCount];
};

Util::Status IDBPrefAttributeValue::DBLoad(DBMgr::DMTransaction* transaction) {
    HostVariables host(*this);
    return dmsql::Execute(
        DMSQL_SITE(kModule, "DMPrefAttributeValue::IDBPrefAttributeValue::DBLoad"), __LINE__,
        transaction, user_name[0] == 0 ? kLoadCompany : kLoadUser, host.vars);
}

Util::Status IDBPrefAttributeValue::DBAdd(DBMgr::DMTransaction* transaction) {
    HostVariables host(*this);
    return dmsql::Execute(DMSQL_SITE(kModule, "DMPrefAttributeValue::IDBPrefAttributeValue::DBAdd"),
                          __LINE__, transaction, kAdd, host.vars);
}

Util::Status IDBPrefAttributeValue::DBUpdate(DBMgr::DMTransaction* transaction) {
    HostVariables host(*this);
    return dmsql::Execute(
        DMSQL_SITE(kModule, "DMPrefAttributeValue::IDBPrefAttributeValue::DBUpdate"), __LINE__,
        transaction, user_name[0] == 0 ? kUpdateCompany : kUpdateUser, host.vars);
}

Util::Status IDBPrefAttributeValue::DBDelete(DBMgr::DMTransaction* transaction) {
    HostVariables host(*this);
    return dmsql::Execute(
        DMSQL_SITE(kModule, "DMPrefAttributeValue::IDBPrefAttributeValue::DBDelete"), __LINE__,
        transaction, user_name[0] == 0 ? kDeleteCompany : kDeleteUser, host.vars);
}

Util::Status IDBPrefAttributeValue::DBDeleteAll(DBMgr::DMTransaction* transaction) {
    HostVariables host(*this);
    return dmsql::Execute(
        DMSQL_SITE(kModule, "DMPrefAttributeValue::IDBPrefAttributeValue::DBDeleteAll"), __LINE__,
        transaction, kDeleteAll, host.vars);
}

// The cursor's steps (prepare, open, describe, fetch each row, close, drop)
// in the order they run, each failure handed to the handler at its own line,
// which the reports name (hence the length).
Util::Status IDBPrefAttributeValue::DBBatchLoad(std::vector<Util::TString<>>& values,
                                                DBMgr::DMTransaction* transaction) {
    const dmsql::Site site =
        DMSQL_SITE(kModule, "DMPrefAttributeValue::IDBPrefAttributeValue::DBBatchLoad");
    Util::LocalOps ops(site.At(__LINE__));
    Util::Status status = Util::Status::GetSucceeded();
    SQLCA* ca = dmsql::AcquireSqlca(transaction);
    if (ca == nullptr) {
        status = Util::Status::GetNullPtrArg();
        return ops.ReportStatus(status, __LINE__);
    }

    HostVariables host(*this);
    const dmsql::Statement& statement = user_name[0] == 0 ? kBatchLoadCompany : kBatchLoadUser;
    dmsql::FillInputs(statement, host.vars);

    SQLDA* fetch = alloc_sqlda(kFetchRows);
    if (fetch == nullptr) {
        status = dmsql::MakeStatus(dmsql::kNoFetchDescriptor);
        status.SetAttribute("DMExtendedError", static_cast<long>(ca->sqlcode));
        return ops.ReportStatus(status, __LINE__);
    }

    std::string text(statement.text);
    std::int16_t statementNumber = 0;
    dbpp_prepare_describe_16(ca, nullptr, kStatementModule, &statementNumber, text.data(), nullptr,
                             nullptr, 3, 0, 2);
    dmsql::HandleError(ca, transaction, site.At(__LINE__));

    dmsql::LocalSqlda in(statement.in, host.vars, dmsql::LocalSqlda::Direction::kInput);
    dbpp_open(ca, kCursor, nullptr, kStatementModule, &statementNumber, in.get(), 0, 0, kOpenFlags);
    if (ca->sqlcode < 0) {
        dmsql::HandleError(ca, transaction, site.At(__LINE__));
        dbpp_dropstmt(ca, nullptr, kStatementModule, &statementNumber);
        const int sqlcode = dmsql::HandleError(ca, transaction, site.At(__LINE__));
        transaction->SetLastSQLCode(sqlcode);
        status = dmsql::MakeStatus(dmsql::kCursorOpenFailed);
        status.SetAttribute("DMExtendedError", static_cast<long>(sqlcode));
        // Nothing was filled yet: the descriptor and its indicators only.
        free_sqlda(fetch);
        return ops.ReportStatus(status, __LINE__);
    }

    dbpp_describe(ca, nullptr, kStatementModule, &statementNumber, fetch, 1);
    dmsql::HandleError(ca, transaction, site.At(__LINE__));
    // One column: every row of a fetch is one entry shaped like the first.
    fetch->sqld = static_cast<std::int16_t>(kFetchRows);
    SQLVAR* entries = &fetch->sqlvar[0];
    for (unsigned int i = 1; i < kFetchRows; ++i) {
        entries[i].sqltype = entries[0].sqltype;
        entries[i].sqllen = entries[0].sqllen;
    }
    const bool filled = fill_sqlda(fetch) != nullptr;

    int fetchError = 0;
    while (filled) {
        dbpp_fetch_array(ca, kCursor, 2, 1, fetch, 0, 0, kFetchRows);
        const int fetchCode = dmsql::HandleError(ca, transaction, site.At(__LINE__));
        // 100 ends the rows; any other code, a warning too (101: a value was
        // cut), means the list cannot be trusted to be whole.
        if (fetchCode != 0 && fetchCode != dmsql::kSqlNotFound) fetchError = fetchCode;
        if (fetchCode != 0) break;
        const std::int32_t rows = ca->sqlerrd[2];
        if (rows == 0) break;
        if (rows < 0) continue;
        // The client never reports more rows than it was asked for; the
        // bound keeps a faulty count from reading past the descriptor.
        const std::int32_t taken = rows < static_cast<std::int32_t>(kFetchRows)
                                       ? rows
                                       : static_cast<std::int32_t>(kFetchRows);
        // Each value goes from its data area straight into its string: a
        // copy through a value buffer first would double the bytes moved.
        for (std::int32_t r = 0; r < taken; ++r) {
            const std::string_view text = DMUtil::StrTextOfSqlVar(entries[r], kValueLimit);
            values.push_back(text.empty() ? Util::TString<>()
                                          : Util::TString<>(text.data(), text.size()));
        }
    }

    dbpp_close(ca, kCursor);
    dmsql::HandleError(ca, transaction, site.At(__LINE__));
    dbpp_dropstmt(ca, nullptr, kStatementModule, &statementNumber);
    const int sqlcode = dmsql::HandleError(ca, transaction, site.At(__LINE__));
    if (filled) {
        free_filled_sqlda(fetch);
    } else {
        free_sqlda(fetch);
    }

    transaction->SetLastSQLCode(sqlcode);
    if (!filled) {
        // No data areas for the rows: nothing could be fetched.
        status = dmsql::MakeStatus(dmsql::kNoFetchDescriptor);
        status.SetAttribute("DMExtendedError", static_cast<long>(sqlcode));
    } else if (sqlcode == 0 && fetchError != 0) {
        // The drop passed but the list is incomplete: a failed fetch must
        // not reach the caller as a complete list.
        status = dmsql::MapSqlcode(*statement.statuses, fetchError);
    } else {
        status = dmsql::MapSqlcode(*statement.statuses, sqlcode);
    }
    return ops.ReportStatus(status, __LINE__);
}

namespace {

// Rows per wide execute: a descriptor of five entries a row stays small.
constexpr std::size_t kRowsPerExecute = 1000;

// Binds one entry as the single insert's input descriptor does (kAddIn):
// a nullable entry sends zero or empty text as NULL.
void BindRowVar(SQLVAR& var, Var which, std::size_t length, const void* data,
                std::int16_t* indicator, bool empty) {
    var.sqltype = kAddIn[which].sqltype;
    var.sqllen = static_cast<std::int16_t>(length);
    var.sqldata = const_cast<void*>(data);
    const bool nullable = (var.sqltype & 1) != 0;
    var.sqlind = nullable ? indicator : nullptr;
    *indicator = nullable && empty ? -1 : 0;
}

// One wide execute of rows [first, first + count) through `da` (room for
// kRowsPerExecute rows); answers the rows it inserted.
std::int32_t ExecuteRows(SQLCA* ca, std::int16_t* number, SQLDA* da,
                         std::vector<std::int16_t>& indicators, const ValueRows& rows,
                         std::size_t first, std::size_t count) {
    static_assert(std::size(kAddIn) == kVarCount);
    const std::size_t userLength = std::strlen(rows.userName) + 1;
    for (std::size_t r = 0; r < count; ++r) {
        const Util::TString<>& value = rows.values[first + r];
        const char* abmId = rows.abmIds[first + r].data();
        SQLVAR* v = &da->sqlvar[r * kVarCount];
        std::int16_t* ind = &indicators[r * kVarCount];
        BindRowVar(v[kPreferenceId], kPreferenceId, 0, &rows.preferenceId, &ind[kPreferenceId],
                   rows.preferenceId == 0);
        BindRowVar(v[kAbmId], kAbmId, 17, abmId, &ind[kAbmId], abmId[0] == 0);
        BindRowVar(v[kUserName], kUserName, userLength, rows.userName, &ind[kUserName],
                   rows.userName[0] == 0);
        BindRowVar(v[kPreferenceValue], kPreferenceValue, value.length() + 1, value.c_str(),
                   &ind[kPreferenceValue], value.length() == 0);
        BindRowVar(v[kCompanyId], kCompanyId, 0, &rows.companyId, &ind[kCompanyId], false);
    }
    da->sqld = static_cast<std::int16_t>(count * kVarCount);
    dbpp_execute_array(ca, nullptr, kStatementModule, number, da, nullptr,
                       static_cast<unsigned int>(count));
    return ca->sqlerrd[2];
}

}  // namespace

Util::Status AddValueRows(DBMgr::DMTransaction* transaction, const ValueRows& rows,
                          std::size_t* added, std::int32_t* identity) {
    const dmsql::Site site = DMSQL_SITE(kModule, "DMPrefAttributeValue::AddValueRows");
    Util::LocalOps ops(site.At(__LINE__));
    *added = 0;
    if (rows.values.empty()) return ops.ReportStatus(Util::Status::GetSucceeded(), __LINE__);
    SQLCA* ca = dmsql::AcquireSqlca(transaction);
    if (ca == nullptr) {
        Util::Status status = Util::Status::GetNullPtrArg();
        return ops.ReportStatus(status, __LINE__);
    }
    const std::size_t perExecute = std::min(kRowsPerExecute, rows.values.size());
    std::unique_ptr<SQLDA, void (*)(SQLDA*)> da(
        alloc_sqlda_noind(static_cast<unsigned int>(perExecute * kVarCount)), &free_sqlda_noind);
    if (!da) {
        Util::Status status = Util::Status::GetFailed();
        return ops.ReportStatus(status, __LINE__);
    }
    std::vector<std::int16_t> indicators(perExecute * kVarCount);
    std::string text(kAdd.text);
    std::int16_t number = 0;
    dbpp_prepare_describe_16(ca, nullptr, kStatementModule, &number, text.data(), nullptr, nullptr,
                             3, 0, 2);
    int sqlcode = dmsql::HandleError(ca, transaction, site.At(__LINE__));
    for (std::size_t first = 0; sqlcode == 0 && first < rows.values.size();) {
        const std::size_t count = std::min(perExecute, rows.values.size() - first);
        const std::int32_t done =
            ExecuteRows(ca, &number, da.get(), indicators, rows, first, count);
        sqlcode = dmsql::HandleError(ca, transaction, site.At(__LINE__));
        *added += static_cast<std::size_t>(std::max<std::int32_t>(done, 0));
        first += count;
    }
    if (number != 0) {
        // The rows are in, but a failure to drop the statement is the call's
        // failure all the same: no error vanishes.
        dbpp_dropstmt(ca, nullptr, kStatementModule, &number);
        const int dropped = dmsql::HandleError(ca, transaction, site.At(__LINE__));
        if (sqlcode == 0 && dropped < 0) sqlcode = dropped;
    }
    transaction->SetLastSQLCode(sqlcode);
    Util::Status status = dmsql::MapSqlcode(*kAdd.statuses, sqlcode);
    if (sqlcode == 0 && !rows.values.empty()) {
        const int identityCode = dmsql::ReadIdentity(ca, transaction, site.At(__LINE__), identity);
        if (identityCode != 0) {
            status = dmsql::MakeStatus(dmsql::kNotAdded);
            status.SetAttribute("DMExtendedError", static_cast<long>(identityCode));
        }
    }
    return ops.ReportStatus(status, __LINE__);
}

}  // namespace DMPrefAttributeValue
