// The embedded SQL of DMPrefAttributeBatch: the counted cursor read of every
// stored preference row and the write through the temporary table.
//
// The read counts the join first so that it can size everything in advance:
// one record per row, one descriptor and one indicator array for at most
// kMaxFetchRows rows, bound straight onto the records' own fields so that the
// client copies each row exactly once. The write fills the connection's
// ZelmoAdminGroup.temp_pref_attribute with one execution of a single prepared
// insert per record and then lets two MERGE blocks, sent through execute
// immediate, update both preference tables in two set-oriented statements
// whatever the number of records.
//
// Every client call that leaves a negative SQLCODE goes to the host's error
// handler first (dmsql::HandleError); the SQLCODE is then read again from the
// SQLCA, since the handler may have acted on the connection.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "SQLClient/sqlclient.h"
#include "Util/diagnostics.h"
#include "Util/tstring.h"
#include "dmprefattributebatch.h"
#include "readtransaction.h"
#include "sqlstatement.h"

namespace {

constexpr char kSourceModule[] = "src/dmsqlprefattributebatch";
// The module name every prepared statement of this class carries in the client.
constexpr char kStatementModule[] = "DMSQLPrefAttributeBatch";
constexpr char kCountCursor[] = "CountCursor";
constexpr char kLoadCursor[] = "LoadLineSnCursor";

constexpr char kCountStatement[] =
    "SELECT COUNT (*) FROM cf_pref_attribute_value INNER JOIN cf_pref_attribute ON "
    "cf_pref_attribute.preference_id = cf_pref_attribute_value.preference_id;";
constexpr char kReadStatement[] =
    "SELECT cf_pref_attribute.preference_id, cf_pref_attribute.preference_name, "
    "cf_pref_attribute_value.preference_value FROM cf_pref_attribute INNER JOIN "
    "cf_pref_attribute_value ON cf_pref_attribute.preference_id = "
    "cf_pref_attribute_value.preference_id;";
constexpr char kEmptyTempStatement[] = "DELETE FROM ZelmoAdminGroup.temp_pref_attribute";
constexpr char kTempInsertStatement[] =
    "INSERT INTO ZelmoAdminGroup.temp_pref_attribute (preference_id, preference_name, "
    "preference_value, attr_abm_id, value_abm_id) VALUES (:preference_id, :preference_name, "
    ":preference_value, :attr_abm_id, :value_abm_id)";

constexpr char kBlockStart[] = "BEGIN";
// Definitions: rename those matched by id, create the others by name.
constexpr const char* kDefinitionMerge[] = {
    "\n\r MERGE INTO cf_pref_attribute ",
    // One element split over two lines: the parentheses tell the compiler so.
    ("\n\r USING (SELECT UPPER(preference_name) AS prefName, preference_id AS prefID, "
     "attr_abm_id AS attrAbmId"),
    "\n\r FROM ZelmoAdminGroup.temp_pref_attribute) AS temp",
    "\n\r ON cf_pref_attribute.preference_id = temp.prefID",
    "\n\r WHEN MATCHED THEN UPDATE",
    "\n\r SET cf_pref_attribute.preference_name = temp.prefName",
    "\n\r WHEN NOT MATCHED THEN INSERT (preference_name, abm_id, company_id)",
    "\n\r VALUES (temp.prefName, temp.attrAbmId, 0);",
    "\n\r END; ",
};
// Values: reach every value row of the definition named alike, or create a
// company-wide one.
constexpr const char* kValueMerge[] = {
    "\n\r MERGE INTO cf_pref_attribute_value ",
    ("\n\r USING (SELECT cf_pref_attribute.preference_id AS prefID, "
     "temp_pref_attribute.preference_value AS prefValue, temp_pref_attribute.value_abm_id AS "
     "valueAbmId"),
    "\n\r FROM ZelmoAdminGroup.temp_pref_attribute",
    ("\n\r INNER JOIN cf_pref_attribute ON UPPER(cf_pref_attribute.preference_name) = "
     "UPPER(temp_pref_attribute.preference_name)) AS temp"),
    "\n\r ON cf_pref_attribute_value.preference_id = temp.prefID",
    "\n\r WHEN MATCHED THEN UPDATE",
    "\n\r SET cf_pref_attribute_value.preference_value = temp.prefValue",
    "\n\r WHEN NOT MATCHED THEN INSERT (preference_id, preference_value, abm_id, company_id)",
    "\n\r VALUES (temp.prefID, temp.prefValue, temp.valueAbmId, 0);",
    "\n\r END; ",
};

// Qualified name and full signature of an operation, for its reporting scope
// and for the source context of each of its statements.
struct Operation {
    const char* name;
    const char* signature;
};

constexpr Operation kCount = {
    "DMPrefAttributeBatch::DBAttributeBatchCount",
    "Util::Status DMPrefAttributeBatch::DBAttributeBatchCount(std::int32_t* count) const"};
constexpr Operation kRead = {"DMPrefAttributeBatch::DBAttributeBatchRead",
                             "Util::Status DMPrefAttributeBatch::DBAttributeBatchRead("
                             "std::vector<boost::shared_ptr<DBPreferenceTag>>& prefs) const"};
constexpr Operation kTempWrite = {
    "DMPrefAttributeBatch::DBAttributeBatchTempWrite",
    "Util::Status DMPrefAttributeBatch::DBAttributeBatchTempWrite("
    "std::vector<boost::shared_ptr<DBPreferenceTag>>& prefs, std::int32_t count, "
    "DBMgr::DMTransaction* transaction)"};
constexpr Operation kWrite = {
    "DMPrefAttributeBatch::DBAttributeBatchWrite",
    "Util::Status DMPrefAttributeBatch::DBAttributeBatchWrite("
    "std::vector<boost::shared_ptr<DBPreferenceTag>>& prefs, std::int32_t count, "
    "DBMgr::DMTransaction* transaction)"};

Util::SourceContext Where(const Operation& op, std::int32_t line) {
    return Util::SourceContext(kSourceModule, line, op.name, op.signature);
}

// The client takes statement texts as writable buffers.
template <std::size_t N>
std::unique_ptr<char[]> WritableCopy(const char (&text)[N]) {
    std::unique_ptr<char[]> copy(new char[N]);
    std::memcpy(copy.get(), text, N);
    return copy;
}

// A failure that names the SQLCODE behind it, which the transaction also keeps.
Util::Status StatementFailure(std::int32_t code, const char* message, int sqlcode,
                              DBMgr::DMTransaction* transaction) {
    transaction->SetLastSQLCode(sqlcode);
    Util::Status status(code, message);
    status.SetAttribute("DMExtendedError", static_cast<long>(sqlcode));
    return status;
}

void BindVar(SQLVAR& var, std::int16_t type, std::int16_t length, void* data,
             std::int16_t* indicator) {
    var.sqltype = type;
    var.sqllen = length;
    var.sqldata = data;
    var.sqlind = indicator;
}

// A step the contract hands only to the error handler (a close, a drop)
// may still doom the transaction: then the call's success is no success.
Util::Status UnlessDoomed(const Util::Status& status, DBMgr::DMTransaction* transaction) {
    if (status.Succeeded() && transaction != nullptr && !transaction->IsValid()) {
        return dmsql::MakeStatus(dmsql::kUnknownTransaction);
    }
    return status;
}

// A record as the read creates it: no definition id yet, every text empty.
boost::shared_ptr<DBPreferenceTag> NewRecord() {
    boost::shared_ptr<DBPreferenceTag> pref(new DBPreferenceTag());
    pref->preference_id = -1;
    return pref;
}

}  // namespace

Util::Status DMPrefAttributeBatch::DBAttributeBatchCount(std::int32_t* count) const {
    *count = 0;
    Util::Status status = Util::Status::GetSucceeded();
    Util::LocalOps ops(Where(kCount, __LINE__));
    std::int16_t statementNumber = 0;
    SQLDA* sqlda = nullptr;

    const ReadTransaction helper;
    DBMgr::DMTransaction* transaction = helper.GetTransaction();
    if (transaction == nullptr || !transaction->IsValid() || transaction->GetSQLCA() == nullptr) {
        status = Util::Status::GetFailed();
        return ops.ReportStatus(status, __LINE__);
    }
    SQLCA* ca = transaction->GetSQLCA();

    sqlda = alloc_sqlda_noind(1);
    if (sqlda == nullptr) {
        status = Util::Status::GetFailed();
        return ops.ReportStatus(status, __LINE__);
    }
    sqlda->sqld = sqlda->sqln;

    std::unique_ptr<char[]> text = WritableCopy(kCountStatement);
    dbpp_prepare_describe_16(ca, nullptr, kStatementModule, &statementNumber, text.get(), nullptr,
                             nullptr, 3, 0, 2);
    int sqlcode = dmsql::HandleError(ca, transaction, Where(kCount, __LINE__));
    if (sqlcode < 0) {
        // Nothing was prepared, so there is nothing to drop.
        status = StatementFailure(-6062, "Embedded SQL Prepare failed.", sqlcode, transaction);
    } else {
        dbpp_declare(ca, kCountCursor, nullptr, kStatementModule, &statementNumber, 0x4002);
        dmsql::HandleError(ca, transaction, Where(kCount, __LINE__));

        dbpp_open(ca, kCountCursor, nullptr, nullptr, nullptr, nullptr, 0, 0, 1);
        sqlcode = dmsql::HandleError(ca, transaction, Where(kCount, __LINE__));
        if (sqlcode < 0) {
            status =
                StatementFailure(-6031, "Failed to open database cursor", sqlcode, transaction);
        } else {
            BindVar(sqlda->sqlvar[0], DT_INT, 4, count, nullptr);
            dbpp_fetch(ca, kCountCursor, 2, 1, sqlda, 0, 0);
            sqlcode = dmsql::HandleError(ca, transaction, Where(kCount, __LINE__));
            if (sqlcode < 0) {
                status = Util::Status::GetFailed();
                transaction->SetLastSQLCode(sqlcode);
                status.SetAttribute("DMExtendedError", static_cast<long>(sqlcode));
            }
            dbpp_close(ca, kCountCursor);
            dmsql::HandleError(ca, transaction, Where(kCount, __LINE__));
        }

        dbpp_dropstmt(ca, nullptr, kStatementModule, &statementNumber);
        dmsql::HandleError(ca, transaction, Where(kCount, __LINE__));
    }

    free_sqlda_noind(sqlda);
    status = UnlessDoomed(status, transaction);
    return ops.ReportStatus(status, __LINE__);
}

// The cursor's steps (prepare, declare, open, fetch each row, close, drop)
// in the order they run, each failure handed to the handler at its own line,
// which the reports name (hence the length).
Util::Status DMPrefAttributeBatch::DBAttributeBatchRead(Records& prefs) const {
    Util::Status status = Util::Status::GetSucceeded();
    Util::LocalOps ops(Where(kRead, __LINE__));
    std::int16_t statementNumber = 0;
    std::int32_t count = 0;

    // The count holds its own transaction, ended before the read takes one.
    status = DBAttributeBatchCount(&count);
    if (count <= 0) return status;

    const std::size_t first = prefs.size();
    prefs.reserve(first + static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) prefs.push_back(NewRecord());

    const std::int32_t fetchSize = std::min(count, kMaxFetchRows);
    const unsigned int variables = 3 * static_cast<unsigned int>(fetchSize);

    const ReadTransaction helper;
    DBMgr::DMTransaction* transaction = helper.GetTransaction();
    if (transaction == nullptr || !transaction->IsValid() || transaction->GetSQLCA() == nullptr) {
        status = Util::Status::GetFailed();
        return ops.ReportStatus(status, __LINE__);
    }
    SQLCA* ca = transaction->GetSQLCA();

    SQLDA* sqlda = alloc_sqlda_noind(variables);
    if (sqlda == nullptr) {
        status = Util::Status::GetFailed();
        return ops.ReportStatus(status, __LINE__);
    }
    std::unique_ptr<std::int16_t[]> indicators(new std::int16_t[variables]());
    sqlda->sqld = sqlda->sqln;

    std::unique_ptr<char[]> text = WritableCopy(kReadStatement);
    dbpp_prepare_describe_16(ca, nullptr, kStatementModule, &statementNumber, text.get(), nullptr,
                             nullptr, 3, 0, 2);
    int sqlcode = dmsql::HandleError(ca, transaction, Where(kRead, __LINE__));
    if (sqlcode < 0) {
        status = StatementFailure(-6062, "Embedded SQL Prepare failed.", sqlcode, transaction);
    } else {
        dbpp_declare(ca, kLoadCursor, nullptr, kStatementModule, &statementNumber, 0x4002);
        dmsql::HandleError(ca, transaction, Where(kRead, __LINE__));

        dbpp_open(ca, kLoadCursor, nullptr, nullptr, nullptr, nullptr, 0, 0, 1);
        sqlcode = dmsql::HandleError(ca, transaction, Where(kRead, __LINE__));
        if (sqlcode < 0) {
            status =
                StatementFailure(-6031, "Failed to open database cursor", sqlcode, transaction);
        } else {
            std::int32_t remaining = count;
            std::int32_t fetched = 0;
            std::size_t next = first;
            bool fetchFailed = false;
            while (remaining > 0) {
                const std::int32_t rows = std::min(remaining, kMaxFetchRows);
                for (std::int32_t r = 0; r < rows; ++r) {
                    DBPreferenceTag& pref = *prefs[next + static_cast<std::size_t>(r)];
                    const int k = 3 * r;
                    BindVar(sqlda->sqlvar[k], DT_INT, 4, &pref.preference_id, &indicators[k]);
                    BindVar(sqlda->sqlvar[k + 1], DT_STRING, sizeof(pref.preference_name),
                            pref.preference_name, &indicators[k + 1]);
                    BindVar(sqlda->sqlvar[k + 2], DT_STRING, sizeof(pref.preference_value),
                            pref.preference_value, &indicators[k + 2]);
                }
                next += static_cast<std::size_t>(rows);

                dbpp_fetch_array(ca, kLoadCursor, 2, 1, sqlda, 0, 0,
                                 static_cast<unsigned int>(rows));
                sqlcode = dmsql::HandleError(ca, transaction, Where(kRead, __LINE__));
                if (sqlcode < 0) {
                    status = StatementFailure(-6022, "Failed to copy SQL data to host array",
                                              sqlcode, transaction);
                    fetchFailed = true;
                    break;
                }
                if (sqlcode == 100) break;
                // A warning (a text cut to its field) still delivered its rows.
                remaining -= rows;
                fetched += ca->sqlerrd[2];
            }
            if (!fetchFailed && fetched < count) {
                // The rows changed since the count; the caller sees how many came.
                status = Util::Status(-6226, "Database cursor returned too few rows");
                status.SetAttribute("DmDinRowCount", static_cast<int>(fetched));
            }

            dbpp_close(ca, kLoadCursor);
            dmsql::HandleError(ca, transaction, Where(kRead, __LINE__));
        }

        dbpp_dropstmt(ca, nullptr, kStatementModule, &statementNumber);
        dmsql::HandleError(ca, transaction, Where(kRead, __LINE__));
    }

    free_sqlda_noind(sqlda);
    indicators.reset();
    status = UnlessDoomed(status, transaction);
    return ops.ReportStatus(status, __LINE__);
}

Util::Status DMPrefAttributeBatch::DBAttributeBatchTempWrite(Records& prefs, std::int32_t count,
                                                             DBMgr::DMTransaction* transaction) {
    Util::Status status = Util::Status::GetSucceeded();
    Util::LocalOps ops(Where(kTempWrite, __LINE__));
    std::int16_t statementNumber = 0;
    std::unique_ptr<char[]> text = WritableCopy(kTempInsertStatement);

    DBMgr::DMTransactionHelper helper(nullptr, transaction);
    DBMgr::DMTransaction* t = helper.GetTransaction();
    if (helper.m_pTransaction == nullptr || !t->IsValid() || t->GetSQLCA() == nullptr) {
        status = Util::Status::GetFailed();
        return ops.ReportStatus(status, __LINE__);
    }
    SQLCA* ca = t->GetSQLCA();

    SQLDA* sqlda = alloc_sqlda_noind(5);
    if (sqlda == nullptr) {
        status = Util::Status::GetFailed();
        return ops.ReportStatus(status, __LINE__);
    }
    std::unique_ptr<std::int16_t> valueIndicator(new std::int16_t(0));
    sqlda->sqld = 5;

    dbpp_prepare_describe_16(ca, nullptr, kStatementModule, &statementNumber, text.get(), nullptr,
                             nullptr, 3, 0, 2);
    int sqlcode = dmsql::HandleError(ca, t, Where(kTempWrite, __LINE__));
    if (sqlcode < 0) {
        status = StatementFailure(-6062, "Embedded SQL Prepare failed.", sqlcode, t);
    } else {
        const std::int32_t rows =
            std::min<std::int32_t>(count, static_cast<std::int32_t>(prefs.size()));
        for (std::int32_t i = 0; i < rows; ++i) {
            DBPreferenceTag& pref = *prefs[static_cast<std::size_t>(i)];
            *valueIndicator = pref.preference_value[0] != 0 ? 0 : -1;
            BindVar(sqlda->sqlvar[0], DT_INT, 4, &pref.preference_id, nullptr);
            BindVar(sqlda->sqlvar[1], DT_STRING, sizeof(pref.preference_name), pref.preference_name,
                    nullptr);
            BindVar(sqlda->sqlvar[2], DT_STRING, sizeof(pref.preference_value),
                    pref.preference_value, valueIndicator.get());
            BindVar(sqlda->sqlvar[3], DT_STRING, sizeof(pref.attr_abm_id), pref.attr_abm_id,
                    nullptr);
            BindVar(sqlda->sqlvar[4], DT_STRING, sizeof(pref.value_abm_id), pref.value_abm_id,
                    nullptr);

            dbpp_execute_array(ca, nullptr, kStatementModule, &statementNumber, sqlda, nullptr, 1);
            sqlcode = dmsql::HandleError(ca, t, Where(kTempWrite, __LINE__));
            if (sqlcode < 0) {
                // Rows inserted so far stay; the caller runs no merge.
                status = StatementFailure(
                    -6032, "A record could not be added to a transaction table.", sqlcode, t);
                break;
            }
        }

        dbpp_dropstmt(ca, nullptr, kStatementModule, &statementNumber);
        dmsql::HandleError(ca, t, Where(kTempWrite, __LINE__));
    }

    free_sqlda_noind(sqlda);
    valueIndicator.reset();
    status = UnlessDoomed(status, t);
    return ops.ReportStatus(status, __LINE__);
}

namespace {

// After emptying the table or a merge: a negative SQLCODE has already been
// through the error handler; anything but 0 and 100, warnings included, fails
// the write with the client's message.
bool ExecutedCleanly(SQLCA* ca, int sqlcode, Util::Status* status) {
    if (sqlcode == 0 || sqlcode == 100) return true;
    char message[dmsql::kErrorTextSize];
    message[0] = 0;
    sqlerror_message(ca, message, dmsql::kErrorTextSize);
    *status = Util::Status(-6131, "Error in executing SQL statement");
    status->SetAttribute("DMExtendedError", static_cast<long>(sqlcode));
    status->SetAttribute("DMExtendedErrorString", message);
    return false;
}

template <std::size_t N>
void BuildBlock(Util::TString<>& text, const char* const (&pieces)[N]) {
    text = kBlockStart;
    for (const char* piece : pieces) text += piece;
}

}  // namespace

Util::Status DMPrefAttributeBatch::DBAttributeBatchWrite(Records& prefs, std::int32_t count,
                                                         DBMgr::DMTransaction* transaction) {
    Util::Status status = Util::Status::GetSucceeded();
    Util::LocalOps ops(Where(kWrite, __LINE__));
    Util::TString<> merge;

    DBMgr::DMTransactionHelper helper(nullptr, transaction);
    DBMgr::DMTransaction* t = helper.GetTransaction();
    if (helper.m_pTransaction == nullptr || !t->IsValid()) {
        status = Util::Status(-6046, "There is no active file manager.");
        return ops.ReportStatus(status, __LINE__);
    }
    if (t->GetSQLCA() == nullptr) {
        status = Util::Status(-6087,
                              "You tried to use a transaction and the handle was invalid or null.");
        return ops.ReportStatus(status, __LINE__);
    }
    SQLCA* ca = t->GetSQLCA();

    db_verify_version_17(ca);

    // Rows another write left in the connection's table must not be merged again.
    std::unique_ptr<char[]> emptyText = WritableCopy(kEmptyTempStatement);
    dbpp_prepare_exec_drop(ca, emptyText.get(), nullptr, nullptr);
    int sqlcode = dmsql::HandleError(ca, t, Where(kWrite, __LINE__));
    if (!ExecutedCleanly(ca, sqlcode, &status)) return ops.ReportStatus(status, __LINE__);

    status = DBAttributeBatchTempWrite(prefs, count, transaction);
    if (!status.Succeeded()) return ops.ReportStatus(status, __LINE__);

    BuildBlock(merge, kDefinitionMerge);
    dbpp_execute_imm(ca, merge.MakeWritable(), 1);
    sqlcode = dmsql::HandleError(ca, t, Where(kWrite, __LINE__));
    if (!ExecutedCleanly(ca, sqlcode, &status)) return ops.ReportStatus(status, __LINE__);

    // The value merge finds definitions by name, so it must see those the
    // first block has just created.
    BuildBlock(merge, kValueMerge);
    dbpp_execute_imm(ca, merge.MakeWritable(), 1);
    sqlcode = dmsql::HandleError(ca, t, Where(kWrite, __LINE__));
    ExecutedCleanly(ca, sqlcode, &status);

    status = UnlessDoomed(status, t);
    return ops.ReportStatus(status, __LINE__);
}
