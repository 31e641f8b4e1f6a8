// Tests of DMPrefAttributeBatch, the bulk read and write of every stored
// preference, on real company files. Rows are seeded and checked through a
// second SQLite connection (RawDb); the SQL client's trace shows the texts,
// descriptors and fetch sizes that reached it; SQLCODEs that SQLite cannot be
// made to produce at the right moment are forced through the client's own
// fault hook.
#include "../../src/dmprefattributebatch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "DMTavlin/dbpreferences.h"
#include "SQLClient/sqlclient.h"
#include "Util/status.h"
#include "support/fixtures.h"

namespace {

using Records = DMPrefAttributeBatch::Records;
using dmtest::ClientTrace;
using dmtest::CompanyFile;
using dmtest::RawDb;
using dmtest::TracedCall;

// The trace must carry this name on the traced prepares, declares, array executes and drops. The
// read and the write share it, so it does not tell the two apart; the cursor names and texts do.
constexpr char kModule[] = "DMSQLPrefAttributeBatch";
// The statement texts here are compared character for character with what the client received, so
// even a changed space in the batch's SQL fails the tests. This count uses the same inner join as
// the read below, which is why its answer can size the vector before a single row is fetched.
constexpr char kCountText[] =
    "SELECT COUNT (*) FROM cf_pref_attribute_value INNER JOIN cf_pref_attribute ON "
    "cf_pref_attribute.preference_id = cf_pref_attribute_value.preference_id;";
constexpr char kReadText[] =
    "SELECT cf_pref_attribute.preference_id, cf_pref_attribute.preference_name, "
    "cf_pref_attribute_value.preference_value FROM cf_pref_attribute INNER JOIN "
    "cf_pref_attribute_value ON cf_pref_attribute.preference_id = "
    "cf_pref_attribute_value.preference_id;";
// Besides being compared with the trace, this text selects the call on which a warning is
// injected.
constexpr char kEmptyText[] = "DELETE FROM ZelmoAdminGroup.temp_pref_attribute";
// The five host variables come in the same order as the five input descriptors that the write test
// checks, so a reordering here has to be matched there.
constexpr char kInsertText[] =
    "INSERT INTO ZelmoAdminGroup.temp_pref_attribute (preference_id, preference_name, "
    "preference_value, attr_abm_id, value_abm_id) VALUES (:preference_id, :preference_name, "
    ":preference_value, :attr_abm_id, :value_abm_id)";
// The merge matches on the id, not the name, which lets a record with a known id rename its
// definition. The insert branch leaves preference_id out of its column list, so an id that matches
// nothing, such as -1 or 424242, is not stored and the new row gets one from the database.
constexpr char kDefinitionBlock[] =
    "BEGIN"
    "\n\r MERGE INTO cf_pref_attribute "
    "\n\r USING (SELECT UPPER(preference_name) AS prefName, preference_id AS prefID, attr_abm_id "
    "AS attrAbmId"
    "\n\r FROM ZelmoAdminGroup.temp_pref_attribute) AS temp"
    "\n\r ON cf_pref_attribute.preference_id = temp.prefID"
    "\n\r WHEN MATCHED THEN UPDATE"
    "\n\r SET cf_pref_attribute.preference_name = temp.prefName"
    "\n\r WHEN NOT MATCHED THEN INSERT (preference_name, abm_id, company_id)"
    "\n\r VALUES (temp.prefName, temp.attrAbmId, 0);"
    "\n\r END; ";
// Rows are found through the upper-cased name because a definition created a moment earlier has an
// id the temporary row does not know. The definition merge therefore has to run first. The match
// uses preference_id alone and ignores user_name, so one record overwrites the values of all users
// of that preference.
constexpr char kValueBlock[] =
    "BEGIN"
    "\n\r MERGE INTO cf_pref_attribute_value "
    "\n\r USING (SELECT cf_pref_attribute.preference_id AS prefID, "
    "temp_pref_attribute.preference_value AS prefValue, temp_pref_attribute.value_abm_id AS "
    "valueAbmId"
    "\n\r FROM ZelmoAdminGroup.temp_pref_attribute"
    "\n\r INNER JOIN cf_pref_attribute ON UPPER(cf_pref_attribute.preference_name) = "
    "UPPER(temp_pref_attribute.preference_name)) AS temp"
    "\n\r ON cf_pref_attribute_value.preference_id = temp.prefID"
    "\n\r WHEN MATCHED THEN UPDATE"
    "\n\r SET cf_pref_attribute_value.preference_value = temp.prefValue"
    "\n\r WHEN NOT MATCHED THEN INSERT (preference_id, preference_value, abm_id, company_id)"
    "\n\r VALUES (temp.prefID, temp.prefValue, temp.valueAbmId, 0);"
    "\n\r END; ";

// Builds a literal for the seeding statements. An absent text becomes the bare word NULL, while an
// empty one becomes ''. Quotes are doubled, so O'Neil turns into 'O''Neil'.
std::string Sql(const std::optional<std::string>& text) {
    if (!text) return "NULL";
    std::string quoted = "'";
    for (char c : *text) {
        quoted += c;
        if (c == '\'') quoted += '\'';
    }
    return quoted + "'";
}

// The two abm ids are left as the constructor made them, because the write is expected to fill
// them in.
boost::shared_ptr<DBPreferenceTag> Record(std::int32_t id, const std::string& name,
                                          const std::string& value) {
    boost::shared_ptr<DBPreferenceTag> pref(new DBPreferenceTag());
    pref->preference_id = id;
    // A text that is too long is cut to one byte less than the field, and the last byte keeps what
    // the constructor put there. Both copies depend on that byte being zero.
    std::strncpy(pref->preference_name, name.c_str(), sizeof(pref->preference_name) - 1);
    std::strncpy(pref->preference_value, value.c_str(), sizeof(pref->preference_value) - 1);
    return pref;
}

// The state of a record that no row was fetched into. Reads that fail part-way leave such records
// in the vector, and the tests count them with this check.
bool IsInitial(const DBPreferenceTag& pref) {
    return pref.preference_id == -1 && pref.preference_name[0] == 0 &&
           pref.preference_value[0] == 0 && pref.attr_abm_id[0] == 0 && pref.value_abm_id[0] == 0;
}

using Triple = std::tuple<std::int32_t, std::string, std::string>;

// Neither the count nor the read has an ORDER BY, so results are compared without regard to order.
// A multiset still notices a row that arrives twice, which a set would hide. Records before the
// given index are skipped, so that appended ones can be checked alone.
std::multiset<Triple> Triples(const Records& prefs, std::size_t from = 0) {
    std::multiset<Triple> out;
    for (std::size_t i = from; i < prefs.size(); ++i) {
        out.emplace(prefs[i]->preference_id, prefs[i]->preference_name, prefs[i]->preference_value);
    }
    return out;
}

// An absent attribute gives nullopt, so comparing the result with a number fails as an ordinary
// expectation instead of dereferencing null.
std::optional<std::int32_t> IntAttribute(const Util::Status& status, const char* name) {
    const Util::Status::Attribute* a = status.FindAttribute(name);
    if (a == nullptr) return std::nullopt;
    return a->number;
}

// Code, message and attributes, for failure messages.
std::string Describe(const Util::Status& status) {
    // The null check is needed because adding a null char pointer to a std::string is undefined.
    std::string out = std::to_string(status.GetStatusCode()) + " " +
                      (status.GetMessage() != nullptr ? status.GetMessage() : "");
    for (const Util::Status::Attribute& a : status.GetAttributes()) {
        out += " " + a.name + "=" +
               (a.kind == Util::Status::AttributeKind::kText ? a.text : std::to_string(a.number));
    }
    return out;
}

// What the batch entry points do around the class: a read that supplies its
// own transactions, and a write inside one transaction supplied for the whole
// call, committed (or rolled back after a fatal error) when the frame ends.
Util::Status Read(Records& prefs) {
    DMPrefAttributeBatch batch;
    return batch.AttributeBatchRead(prefs);
}

Util::Status Write(Records& prefs) {
    // The frame is declared before the batch and so is destroyed after it. The status is built
    // before either goes, so it tells how the write went and not how the commit went. Once this
    // function returns the transaction has ended, and the second connection can look at the
    // result.
    DBMgr::DMTransactionHelper frame(nullptr, nullptr);
    DMPrefAttributeBatch batch;
    return batch.AttributeBatchWrite(prefs, frame.GetTransaction());
}

// One integer answer on the library's own connection, which alone sees the
// rows of its temporary table.
std::int32_t ConnectionScalar(const char* statement) {
    SQLCA* ca = DBMgr::DBManager::GetActiveFileMgr()->GetSQLCA();
    // This value stays in place if the statement delivers nothing, and no COUNT can return it.
    std::int32_t value = -1;
    // An SQLDA ends in an array of variables, so the buffer is sized for one of them and aligned
    // by hand. The zero fill also leaves the indicator pointer null.
    alignas(SQLDA) unsigned char storage[SQLDASIZE(1)] = {};
    auto* out = reinterpret_cast<SQLDA*>(storage);
    // The identifier field is exactly eight characters, padded with blanks and without a
    // terminator, hence memcpy and not a string copy.
    std::memcpy(out->sqldaid, "SQLDA   ", 8);
    out->sqldabc = static_cast<std::int32_t>(SQLDASIZE(1));
    out->sqln = out->sqld = 1;
    out->sqlvar[0].sqltype = DT_INT;
    out->sqlvar[0].sqllen = 4;
    out->sqlvar[0].sqldata = &value;
    // The client takes a pointer to writable text, so the constant is copied first.
    std::string text = statement;
    dbpp_prepare_exec_drop(ca, text.data(), nullptr, out);
    // A fatal assertion cannot be used here, because it returns without a value and this function
    // has to return one. After a failure the caller still gets a number, usually -1.
    EXPECT_EQ(ca->sqlcode, 0) << statement;
    return value;
}

std::int32_t TempRows() {
    return ConnectionScalar("SELECT COUNT (*) FROM ZelmoAdminGroup.temp_pref_attribute");
}

class BulkTest : public ::testing::Test {
protected:
    // The abm id is derived from the id, as D1 for 1, so a test can tell a seeded row that was
    // updated from one the write created with an issued id.
    void AddDefinition(std::int32_t id, const std::string& name) {
        db_.Exec(
            "INSERT INTO cf_pref_attribute (preference_id, abm_id, preference_name, "
            "company_id) VALUES (" +
            std::to_string(id) + ", 'D" + std::to_string(id) + "', " + Sql(name) + ", 0)");
    }
    // No user means the company-wide row, which has a NULL user_name. No value means a stored
    // NULL, which is different in the table from an empty text.
    void AddValue(std::int32_t id, const std::optional<std::string>& user,
                  const std::optional<std::string>& value) {
        db_.Exec(
            "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, "
            "preference_value, company_id) VALUES (" +
            std::to_string(id) + ", 'V" + std::to_string(id) + "', " + Sql(user) + ", " +
            Sql(value) + ", 0)");
    }
    // n definitions P1..Pn, each with one company-wide value, in one transaction.
    void AddPreferences(int n) {
        // All the inserts go out as one script inside BEGIN and COMMIT, since the largest caller
        // seeds 6001 preferences and a commit for each statement would be slow.
        std::string sql = "BEGIN;";
        for (int i = 1; i <= n; ++i) {
            const std::string id = std::to_string(i);
            sql +=
                "INSERT INTO cf_pref_attribute (preference_id, abm_id, preference_name, "
                "company_id) VALUES (" +
                id + ", 'D" + id + "', 'P" + id + "', 0);";
            sql +=
                "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, "
                "preference_value, company_id) VALUES (" +
                id + ", 'V" + id + "', NULL, 'v" + id + "', 0);";
        }
        db_.Exec(sql + "COMMIT;");
    }
    // SQLite sorts NULL before any text, so the company-wide row comes first and the users follow
    // by name. The expected lists in the write tests are written in that order.
    std::vector<dmtest::Row> Values(std::int32_t id) {
        return db_.Query(
            "SELECT user_name, preference_value FROM cf_pref_attribute_value WHERE "
            "preference_id = " +
            std::to_string(id) + " ORDER BY user_name");
    }
    std::int64_t Count(const std::string& from) {
        return db_.Scalar("SELECT COUNT(*) FROM " + from);
    }
    std::vector<TracedCall> Calls(const std::string& entry) const { return trace_.Entries(entry); }

    // The order of these three members matters: the second connection opens the path of the file,
    // so the file must exist first, and it is destroyed last. The trace starts after both.
    CompanyFile file_;
    RawDb db_{file_.path()};
    ClientTrace trace_;
};

// --- Bulk read ----------------------------------------------------------------

using BulkReadTest = BulkTest;

TEST_F(BulkReadTest, NoRowsRunsOnlyTheCountAndLeavesTheVectorAlone) {
    AddDefinition(1, "DEFINED.ONLY");  // joins nothing
    Records prefs{Record(77, "KEPT", "as is")};

    Util::Status status = Read(prefs);

    // A count of zero ends the read early but successfully: one prepare, one cursor, no array
    // fetch. The record that was already in the vector must come through unchanged, since a read
    // appends and does not clear.
    EXPECT_TRUE(status.Succeeded());
    EXPECT_EQ(status.GetStatusCode(), 0);
    ASSERT_EQ(prefs.size(), 1u);
    EXPECT_EQ(Triples(prefs), (std::multiset<Triple>{{77, "KEPT", "as is"}}));
    std::vector<TracedCall> prepares = Calls("dbpp_prepare_describe_16");
    ASSERT_EQ(prepares.size(), 1u);
    EXPECT_EQ(prepares[0].text, kCountText);
    std::vector<TracedCall> declares = Calls("dbpp_declare");
    ASSERT_EQ(declares.size(), 1u);
    EXPECT_EQ(declares[0].cursor, "CountCursor");
    EXPECT_TRUE(Calls("dbpp_fetch_array").empty());
}

TEST_F(BulkReadTest, ClientSeesTheStatementsCursorsAndDescriptors) {
    AddPreferences(2);
    Records prefs;

    {
        Util::Status read = Read(prefs);
        ASSERT_TRUE(read.Succeeded()) << Describe(read);
    }

    struct Expected {
        const char* entry;
        const char* text;
        const char* cursor;
    };
    // The count statement goes through its whole life, down to the drop, before the read statement
    // is prepared. A null text or cursor means that the field is not compared for that call.
    const Expected expected[] = {
        {"dbpp_prepare_describe_16", kCountText, nullptr},
        {"dbpp_declare", nullptr, "CountCursor"},
        {"dbpp_open", nullptr, "CountCursor"},
        {"dbpp_fetch", nullptr, "CountCursor"},
        {"dbpp_close", nullptr, "CountCursor"},
        {"dbpp_dropstmt", nullptr, nullptr},
        {"dbpp_prepare_describe_16", kReadText, nullptr},
        {"dbpp_declare", nullptr, "LoadLineSnCursor"},
        {"dbpp_open", nullptr, "LoadLineSnCursor"},
        {"dbpp_fetch_array", nullptr, "LoadLineSnCursor"},
        {"dbpp_close", nullptr, "LoadLineSnCursor"},
        {"dbpp_dropstmt", nullptr, nullptr},
    };
    std::vector<TracedCall> calls;
    for (const TracedCall& c : trace_.calls()) {
        // Keeps the entries whose name begins with dbpp_; rfind with position 0 tests for a
        // prefix. Other client calls would shift the fixed positions used below.
        if (c.entry.rfind("dbpp_", 0) == 0) calls.push_back(c);
    }
    // This has to be fatal, because the loop and the fixed indexes 3 and 9 would otherwise run
    // past the end of a shorter list.
    ASSERT_EQ(calls.size(), std::size(expected));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].entry, expected[i].entry);
        if (expected[i].text != nullptr) {
            EXPECT_EQ(calls[i].text, expected[i].text);
        }
        if (expected[i].cursor != nullptr) {
            EXPECT_EQ(calls[i].cursor, expected[i].cursor);
        }
        if (calls[i].entry == "dbpp_prepare_describe_16" || calls[i].entry == "dbpp_declare" ||
            calls[i].entry == "dbpp_dropstmt") {
            EXPECT_EQ(calls[i].module, kModule);
        }
    }
    const TracedCall& countFetch = calls[3];
    ASSERT_EQ(countFetch.out_count, 1);
    EXPECT_EQ(countFetch.out[0].sqltype, DT_INT);
    EXPECT_EQ(countFetch.out[0].sqllen, 4);
    // Call 9 is the array fetch. Its descriptor is laid out row by row with three columns each, so
    // two rows need six variables and column k of row r sits at 3 * r + k. Row 1's name, for
    // example, is variable 4.
    const TracedCall& fetch = calls[9];
    EXPECT_EQ(fetch.rows, 2u);
    ASSERT_EQ(fetch.out_count, 6);
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(fetch.out[3 * r].sqltype, DT_INT);
        EXPECT_EQ(fetch.out[3 * r].sqllen, 4);
        EXPECT_EQ(fetch.out[3 * r + 1].sqltype, DT_STRING);
        // Both text lengths count the terminator, which is why at most 47 characters of a name and
        // 255 of a value arrive.
        EXPECT_EQ(fetch.out[3 * r + 1].sqllen, 48);
        EXPECT_EQ(fetch.out[3 * r + 2].sqltype, DT_STRING);
        EXPECT_EQ(fetch.out[3 * r + 2].sqllen, 256);
    }
}

TEST_F(BulkReadTest, InnerJoinGivesOneRecordPerValueRowAfterThoseAlreadyThere) {
    AddDefinition(1, "SHARED");
    AddValue(1, std::nullopt, "company");
    AddValue(1, "alice", "hers");
    AddValue(1, "bob", std::nullopt);  // NULL arrives empty
    AddDefinition(2, "NO.VALUES");
    AddValue(99, std::nullopt, "no definition");
    Records prefs{Record(5, "EARLIER", "stays")};

    Util::Status status = Read(prefs);

    ASSERT_TRUE(status.Succeeded()) << Describe(status);
    // One record from before plus three joined rows. Definition 2 has no value and value 99 has no
    // definition, so the inner join drops both.
    ASSERT_EQ(prefs.size(), 4u);
    EXPECT_EQ(Triples(prefs, 0).count({5, "EARLIER", "stays"}), 1u);
    EXPECT_EQ(prefs[0]->preference_id, 5);
    // The user name is not part of the read, so the three records differ only in their value.
    // Bob's NULL arrives as an empty text and cannot be told from one.
    EXPECT_EQ(Triples(prefs, 1),
              (std::multiset<Triple>{
                  {1, "SHARED", "company"}, {1, "SHARED", "hers"}, {1, "SHARED", ""}}));
    for (std::size_t i = 1; i < prefs.size(); ++i) {
        // The read statement does not select the abm ids, so they keep their initial empty state
        // even in filled records.
        EXPECT_EQ(prefs[i]->attr_abm_id[0], 0);
        EXPECT_EQ(prefs[i]->value_abm_id[0], 0);
    }
}

TEST_F(BulkReadTest, LongTextsArriveCutToTheirFieldsWithSuccess) {
    const std::string name(60, 'N');
    const std::string value(300, 'v');
    AddDefinition(1, name);
    AddValue(1, std::nullopt, value);
    Records prefs;

    Util::Status status = Read(prefs);

    // Truncation is not reported at all: a name of 60 characters comes back as 47 and a value of
    // 300 as 255, with a successful status. A caller who writes such a record back would store the
    // shortened texts.
    EXPECT_TRUE(status.Succeeded()) << Describe(status);
    ASSERT_EQ(prefs.size(), 1u);
    EXPECT_EQ(prefs[0]->preference_id, 1);
    EXPECT_EQ(std::string(prefs[0]->preference_name), name.substr(0, 47));
    EXPECT_EQ(std::string(prefs[0]->preference_value), value.substr(0, 255));
}

// A read that fails part-way leaves the records it appended; those that no
// fetch reached keep their initial state.
struct ReadFault {
    const char* label;
    const char* entry;
    const char* match;  // statement text or cursor name; null: any
    // Counted from 1 among the calls that match. The case "read drop" needs 2, because the first
    // drop belongs to the count statement.
    int nth;
    std::int32_t sqlcode;
    std::int32_t rows;  // sqlerrd[2] the fault leaves; -1 untouched
    // Nonzero lets the real call run before the fault's code is reported. In "rows short" all
    // three records are filled although the fault claims two rows, while "read fetch" uses 0 and
    // fills none.
    int runFirst;
    std::int32_t status;    // kGeneric: the generic failure
    const char* attribute;  // expected attribute, or null for none
    std::int32_t attributeValue;
    // Tells whether the SQLCODE must remain on the connection's transaction afterwards. Failures
    // to declare, close or drop reach the error handler but do not leave their code there.
    bool setsLastSqlCode;
    std::size_t filled;     // records holding a row (of 3 appended), or kNone appended
    const char* handledBy;  // operation whose scope reported the SQLCODE, or null
};
// A marker and not a status. It is exchanged for the code of Status::GetFailed() when the
// comparison is made.
constexpr std::int32_t kGeneric = 1;
// Means that the vector stayed empty. That differs from 0, which means that three records were
// appended and none was filled.
constexpr std::size_t kNone = 99;
constexpr char kCountOp[] = "DMPrefAttributeBatch::DBAttributeBatchCount";
constexpr char kReadOp[] = "DMPrefAttributeBatch::DBAttributeBatchRead";

// The rows follow the order of the calls. A failed prepare, open or fetch of the count leaves the
// vector empty. The same failures in the read leave three initial records, because the vector
// grows as soon as the count is known. A failed declare, close or drop does not spoil the result,
// and neither does a fetch warning that brings all its rows. Too few rows fail the read without a
// database error.
constexpr ReadFault kReadFaults[] = {
    {"count prepare", "dbpp_prepare_describe_16", "SELECT COUNT", 1, -131, -1, 0, -6062,
     "DMExtendedError", -131, true, kNone, kCountOp},
    {"count open", "dbpp_open", "CountCursor", 1, -180, -1, 0, -6031, "DMExtendedError", -180, true,
     kNone, kCountOp},
    {"count fetch", "dbpp_fetch", "CountCursor", 1, -308, -1, 0, kGeneric, "DMExtendedError", -308,
     true, kNone, kCountOp},
    {"count close", "dbpp_close", "CountCursor", 1, -180, -1, 1, 0, nullptr, 0, false, 3, kCountOp},
    {"count drop", "dbpp_dropstmt", nullptr, 1, -131, -1, 1, 0, nullptr, 0, false, 3, kCountOp},
    {"read prepare", "dbpp_prepare_describe_16", "SELECT cf_pref_attribute.preference_id", 1, -131,
     -1, 0, -6062, "DMExtendedError", -131, true, 0, kReadOp},
    {"read declare", "dbpp_declare", "LoadLineSnCursor", 1, -131, -1, 1, 0, nullptr, 0, false, 3,
     kReadOp},
    {"read open", "dbpp_open", "LoadLineSnCursor", 1, -180, -1, 0, -6031, "DMExtendedError", -180,
     true, 0, kReadOp},
    {"read fetch", "dbpp_fetch_array", "LoadLineSnCursor", 1, -306, 0, 0, -6022, "DMExtendedError",
     -306, true, 0, kReadOp},
    {"cursor empty", "dbpp_fetch_array", "LoadLineSnCursor", 1, 100, 0, 0, -6226, "DmDinRowCount",
     0, false, 0, nullptr},
    {"rows short", "dbpp_fetch_array", "LoadLineSnCursor", 1, 0, 2, 1, -6226, "DmDinRowCount", 2,
     false, 3, nullptr},
    {"fetch warning", "dbpp_fetch_array", "LoadLineSnCursor", 1, 200, 3, 1, 0, nullptr, 0, false, 3,
     nullptr},
    {"read close", "dbpp_close", "LoadLineSnCursor", 1, -180, -1, 1, 0, nullptr, 0, false, 3,
     kReadOp},
    {"read drop", "dbpp_dropstmt", nullptr, 2, -131, -1, 1, 0, nullptr, 0, false, 3, kReadOp},
};

TEST_F(BulkReadTest, FailuresMapToTheirStatuses) {
    AddPreferences(3);
    DBMgr::DMTransaction* connection =
        DBMgr::DBManager::GetActiveFileMgr()->GetConnectionTransaction();
    for (const ReadFault& c : kReadFaults) {
        SCOPED_TRACE(c.label);
        // The handler and the capture are made anew for each case, so their counts start at zero.
        // The answer kContinue keeps an injected error from being treated as fatal on the
        // connection that later cases share.
        dmtest::ErrorHandlerAnswer handler(DBMgr::kContinue);
        dmtest::DiagnosticCapture diagnostics;
        // A fault left over from the previous case must not fire in this one.
        TEST_dbcl_clear_faults();
        TEST_dbcl_inject_fault(c.entry, c.match, c.nth, c.sqlcode, c.rows, 1, c.runFirst);
        Records prefs;

        Util::Status status = Read(prefs);

        const std::int32_t expected =
            c.status == kGeneric ? Util::Status::GetFailed().GetStatusCode() : c.status;
        EXPECT_EQ(status.GetStatusCode(), expected);
        // Goes through all three names so that an unexpected attribute fails as well as a missing
        // one. No case expects DMExtendedErrorString, so a failed read must not attach it.
        for (const char* name : {"DMExtendedError", "DmDinRowCount", "DMExtendedErrorString"}) {
            if (c.attribute != nullptr && std::strcmp(name, c.attribute) == 0) {
                EXPECT_EQ(IntAttribute(status, name), c.attributeValue) << name;
            } else {
                EXPECT_EQ(status.FindAttribute(name), nullptr) << name;
            }
        }
        if (c.setsLastSqlCode) {
            EXPECT_EQ(connection->GetLastSQLCode(), c.sqlcode);
        } else if (c.sqlcode < 0) {
            // The case "read declare" uses -131 just after "read prepare" left the same code on
            // the connection. The inequality therefore also requires that the older code has been
            // replaced by then.
            EXPECT_NE(connection->GetLastSQLCode(), c.sqlcode);
        }
        if (c.filled == kNone) {
            EXPECT_TRUE(prefs.empty());
        } else {
            ASSERT_EQ(prefs.size(), 3u);
            std::size_t filled = 0;
            for (const auto& p : prefs) {
                if (IsInitial(*p)) continue;
                ++filled;
                // The seeded name and value are both derived from the id, so a record mixed
                // together from two rows would be noticed.
                EXPECT_EQ(std::string("P").append(std::to_string(p->preference_id)),
                          p->preference_name);
                EXPECT_EQ(std::string("v").append(std::to_string(p->preference_id)),
                          p->preference_value);
            }
            EXPECT_EQ(filled, c.filled);
        }
        // Only negative SQLCODEs are errors. They must reach the handler exactly once and produce
        // one diagnostic that names the operation. The codes 0, 100 and 200 must not call the
        // handler.
        if (c.sqlcode < 0) {
            EXPECT_EQ(handler.sqlcodes(), std::vector<int>{c.sqlcode});
            std::vector<Util::Diagnostic> errors =
                diagnostics.OfKind(Util::Diagnostic::Kind::kDatabaseError);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].file, "src/dmsqlprefattributebatch");
            EXPECT_EQ(errors[0].function, c.handledBy);
            EXPECT_EQ(errors[0].text, "injected fault");
        } else {
            EXPECT_EQ(handler.calls(), 0);
        }
    }
}

// Rows counted and fetched in blocks of at most 6000, through one descriptor
// sized for the first block and reused.
struct FetchShape {
    int rows;
    std::vector<unsigned int> fetches;
    // Three variables for each row of the first block: 7 rows give 21 and 6000 give 18000.
    int variables;
};

class BulkFetchTest : public BulkTest, public ::testing::WithParamInterface<FetchShape> {};

TEST_P(BulkFetchTest, FetchesInBlocksOfAtMost6000) {
    const FetchShape& shape = GetParam();
    AddPreferences(shape.rows);
    Records prefs;

    Util::Status status = Read(prefs);

    ASSERT_TRUE(status.Succeeded()) << Describe(status);
    std::vector<TracedCall> fetches = Calls("dbpp_fetch_array");
    ASSERT_EQ(fetches.size(), shape.fetches.size());
    for (std::size_t i = 0; i < fetches.size(); ++i) {
        // The number of rows is passed with each fetch, while the descriptor keeps its first size.
        // With 6001 rows the second fetch asks for 1 row but still presents 18000 variables.
        EXPECT_EQ(fetches[i].rows, shape.fetches[i]);
        EXPECT_EQ(fetches[i].out_count, shape.variables);
    }
    ASSERT_EQ(prefs.size(), static_cast<std::size_t>(shape.rows));
    std::set<std::int32_t> ids;
    for (const auto& p : prefs) {
        ids.insert(p->preference_id);
        EXPECT_EQ(std::string("P").append(std::to_string(p->preference_id)), p->preference_name);
        EXPECT_EQ(std::string("v").append(std::to_string(p->preference_id)), p->preference_value);
    }
    // As many distinct ids as records, the smallest 1 and the largest the number of rows, means
    // that each seeded id arrived exactly once. A second block written over the first, or fetched
    // twice, would break this.
    EXPECT_EQ(ids.size(), prefs.size());
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), shape.rows);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BulkFetchTest,
                         ::testing::Values(FetchShape{7, {7}, 21}, FetchShape{6000, {6000}, 18000},
                                           FetchShape{6001, {6000, 1}, 18000}),
                         [](const ::testing::TestParamInfo<FetchShape>& info) {
                             // Names of parameterized tests may contain only letters, digits and
                             // underscores, so the number of rows is joined directly to a word.
                             return std::to_string(info.param.rows) + "Rows";
                         });

TEST_F(BulkReadTest, CursorEndingBeforeTheCountLeavesTheRestInitial) {
    AddPreferences(6001);
    // The second block finds the cursor at its end, as when rows were
    // deleted between the count and the read.
    TEST_dbcl_inject_fault("dbpp_fetch_array", "LoadLineSnCursor", 2, 100, 0, 1, 0);
    Records prefs;

    Util::Status status = Read(prefs);

    // Reaching the end of the cursor early is not a database error, so there is no
    // DMExtendedError, only the number of rows that did arrive.
    EXPECT_EQ(status.GetStatusCode(), -6226);
    EXPECT_STREQ(status.GetMessage(), "Database cursor returned too few rows");
    EXPECT_EQ(IntAttribute(status, "DmDinRowCount"), 6000);
    EXPECT_EQ(status.FindAttribute("DMExtendedError"), nullptr);
    // The vector was sized from the count, so it keeps 6001 records although 6000 rows came. Only
    // the last one is still in its initial state.
    ASSERT_EQ(prefs.size(), 6001u);
    for (std::size_t i = 0; i < 6000; ++i) ASSERT_FALSE(IsInitial(*prefs[i])) << i;
    EXPECT_TRUE(IsInitial(*prefs[6000]));
}

// --- Bulk write ---------------------------------------------------------------

using BulkWriteTest = BulkTest;

TEST_F(BulkWriteTest, ClientSeesTheStatementsAndDescriptors) {
    Records prefs{Record(-1, "first", "one"), Record(-1, "second", "")};

    {
        Util::Status written = Write(prefs);
        ASSERT_TRUE(written.Succeeded()) << Describe(written);
    }

    std::vector<TracedCall> calls;
    for (const TracedCall& c : trace_.calls()) {
        // Calls that reserve ids mention this sequence table. They are left out because their
        // number depends on how ids are handed out and not on the statements of the batch.
        const bool ids = c.text && c.text->find("dm_abm_sequence") != std::string::npos;
        if (!ids && c.entry.rfind("dbpp_", 0) == 0) calls.push_back(c);
    }
    // The insert is prepared once, executed once for each record and dropped before the two merges
    // start. With two records that makes seven calls.
    const char* entries[] = {"dbpp_prepare_exec_drop", "dbpp_prepare_describe_16",
                             "dbpp_execute_array",     "dbpp_execute_array",
                             "dbpp_dropstmt",          "dbpp_execute_imm",
                             "dbpp_execute_imm"};
    ASSERT_EQ(calls.size(), std::size(entries));
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].entry, entries[i]) << i;
    EXPECT_EQ(calls[0].text, kEmptyText);
    // For a statement without host variables the trace is expected to show -1 on both sides, and
    // not 0.
    EXPECT_EQ(calls[0].in_count, -1);
    EXPECT_EQ(calls[0].out_count, -1);
    EXPECT_EQ(calls[1].text, kInsertText);
    EXPECT_EQ(calls[1].module, kModule);
    for (int row = 0; row < 2; ++row) {
        const TracedCall& insert = calls[2 + row];
        SCOPED_TRACE(row);
        EXPECT_EQ(insert.module, kModule);
        EXPECT_EQ(insert.rows, 1u);
        ASSERT_EQ(insert.in_count, 5);
        // Types and lengths are the same for both records. Only the null flag of the value
        // changes: the second record's empty text is sent as NULL.
        const dmtest::TracedVar expected[] = {{DT_INT, 4, false},
                                              {DT_STRING, 48, false},
                                              {DT_STRING, 256, row == 1},
                                              {DT_STRING, 17, false},
                                              {DT_STRING, 17, false}};
        for (int v = 0; v < 5; ++v) {
            EXPECT_EQ(insert.in[v].sqltype, expected[v].sqltype) << v;
            EXPECT_EQ(insert.in[v].sqllen, expected[v].sqllen) << v;
            EXPECT_EQ(insert.in[v].is_null, expected[v].is_null) << v;
        }
    }
    EXPECT_EQ(calls[4].module, kModule);
    EXPECT_EQ(calls[5].text, kDefinitionBlock);
    EXPECT_EQ(calls[6].text, kValueBlock);
}

TEST_F(BulkWriteTest, IdsOfTheWholeVectorComeFromOneBracket) {
    Records prefs;
    for (int i = 0; i < 300; ++i)
        prefs.push_back(Record(-1, std::string("P").append(std::to_string(i)), "v"));

    {
        Util::Status written = Write(prefs);
        ASSERT_TRUE(written.Succeeded()) << Describe(written);
    }

    std::set<std::string> ids;
    for (const auto& p : prefs) {
        ids.insert(p->attr_abm_id);
        ids.insert(p->value_abm_id);
    }
    // Two ids for each of 300 records. The set merges duplicates, so a size of 600 proves that
    // none was issued twice, and the next line rules out an empty one.
    EXPECT_EQ(ids.size(), 600u);
    EXPECT_EQ(ids.count(""), 0u);
    // One reservation per id would be 600; a bracket takes them in blocks.
    std::size_t reservations = 0;
    // Reservations are recognised by the start of their UPDATE text. The limits allow one to eight
    // of them, so the exact block size can change without breaking the test.
    for (const TracedCall& c : Calls("dbpp_prepare_exec_drop")) {
        if (c.text && c.text->rfind("UPDATE dm_abm_sequence", 0) == 0) ++reservations;
    }
    EXPECT_GE(reservations, 1u);
    EXPECT_LE(reservations, 8u);
    // Each created row carries an id issued to its record.
    EXPECT_EQ(db_.Scalar("SELECT COUNT(DISTINCT abm_id) FROM cf_pref_attribute"), 300);
    EXPECT_EQ(db_.Scalar("SELECT COUNT(DISTINCT abm_id) FROM cf_pref_attribute_value"), 300);
}

TEST_F(BulkWriteTest, RenamesTheDefinitionMatchedById) {
    AddDefinition(1, "OLD.NAME");
    AddValue(1, std::nullopt, "before");
    Records prefs{Record(1, "new.Name", "after")};

    Util::Status status = Write(prefs);

    ASSERT_TRUE(status.Succeeded()) << Describe(status);
    // The new name is stored in upper case. The abm id is still the seeded D1, because the matched
    // branch of the merge sets nothing but the name.
    EXPECT_EQ(db_.Query("SELECT preference_id, preference_name, abm_id FROM cf_pref_attribute"),
              (std::vector<dmtest::Row>{{"1", "NEW.NAME", "D1"}}));
    // The value row is found although the record carries a name that did not exist before the
    // write: the definition merge had already stored it when the value merge looked it up.
    EXPECT_EQ(Values(1), (std::vector<dmtest::Row>{{std::nullopt, "after"}}));
    EXPECT_EQ(Count("cf_pref_attribute_value"), 1);
}

TEST_F(BulkWriteTest, CreatesMissingDefinitionsAndCompanyValuesByName) {
    AddDefinition(1, "EXISTING");
    // Neither -1 nor 424242 is the id of a definition, so both records take the insert branch, and
    // the existing definition must stay as it is.
    Records prefs{Record(-1, "fresh.pref", "x"), Record(424242, "Other", "")};

    Util::Status status = Write(prefs);

    ASSERT_TRUE(status.Succeeded()) << Describe(status);
    std::set<std::string> ids;
    for (const auto& p : prefs) {
        EXPECT_NE(p->attr_abm_id[0], 0);
        EXPECT_NE(p->value_abm_id[0], 0);
        ids.insert(p->attr_abm_id);
        ids.insert(p->value_abm_id);
    }
    EXPECT_EQ(ids.size(), 4u);
    for (const auto& p : prefs) {
        // The records keep the ids they were given, so the id is enough to tell which name to look
        // for.
        const std::string name = p->preference_id == -1 ? "FRESH.PREF" : "OTHER";
        SCOPED_TRACE(name);
        std::vector<dmtest::Row> definition = db_.Query(
            "SELECT preference_id, abm_id, description, company_id FROM "
            "cf_pref_attribute WHERE preference_name = '" +
            name + "'");
        ASSERT_EQ(definition.size(), 1u);
        // The stored ids come from the database. An unmatched id from the caller must not turn up
        // in the table.
        EXPECT_NE(definition[0][0], "-1");
        EXPECT_NE(definition[0][0], "424242");
        EXPECT_EQ(definition[0][1], std::string(p->attr_abm_id));
        EXPECT_EQ(definition[0][2], std::nullopt);
        EXPECT_EQ(definition[0][3], "0");
        std::vector<dmtest::Row> value = db_.Query(
            "SELECT user_name, preference_value, abm_id, company_id FROM cf_pref_attribute_value "
            "WHERE preference_id = " +
            *definition[0][0]);
        ASSERT_EQ(value.size(), 1u);
        EXPECT_EQ(value[0][0], std::nullopt);
        // The value "x" is stored as given, and the empty one as NULL.
        EXPECT_EQ(value[0][1],
                  p->preference_value[0] != 0 ? std::optional<std::string>("x") : std::nullopt);
        EXPECT_EQ(value[0][2], std::string(p->value_abm_id));
        EXPECT_EQ(value[0][3], "0");
    }
    // One seeded definition and two new ones.
    EXPECT_EQ(Count("cf_pref_attribute"), 3);
    // The caller's records are read, not changed, apart from their ids.
    EXPECT_EQ(prefs[0]->preference_id, -1);
    EXPECT_STREQ(prefs[0]->preference_name, "fresh.pref");
}

TEST_F(BulkWriteTest, LowerCaseNameReachesTheUpperCaseDefinition) {
    AddDefinition(5, "COLOR");
    AddValue(5, std::nullopt, "red");
    AddValue(5, "bob", "green");
    Records prefs{Record(5, "color", "blue")};

    {
        Util::Status written = Write(prefs);
        ASSERT_TRUE(written.Succeeded()) << Describe(written);
    }

    // The name is compared in upper case on both sides, so "color" does not create a second
    // definition beside COLOR.
    EXPECT_EQ(Count("cf_pref_attribute"), 1);
    EXPECT_EQ(Values(5), (std::vector<dmtest::Row>{{std::nullopt, "blue"}, {"bob", "blue"}}));
}

TEST_F(BulkWriteTest, OverwritesEveryValueRowOfAPreference) {
    AddDefinition(3, "USERS.ONLY");
    AddValue(3, "alice", "a");
    AddValue(3, "bob", "b");
    AddDefinition(4, "MIXED");
    AddValue(4, std::nullopt, "c");
    AddValue(4, "alice", "d");
    AddDefinition(6, "UNTOUCHED");
    AddValue(6, "alice", "e");
    Records prefs{Record(3, "USERS.ONLY", "z"), Record(4, "MIXED", "y")};

    {
        Util::Status written = Write(prefs);
        ASSERT_TRUE(written.Succeeded()) << Describe(written);
    }

    // No company-wide row appears where there was none.
    EXPECT_EQ(Values(3), (std::vector<dmtest::Row>{{"alice", "z"}, {"bob", "z"}}));
    EXPECT_EQ(Values(4), (std::vector<dmtest::Row>{{std::nullopt, "y"}, {"alice", "y"}}));
    EXPECT_EQ(Values(6), (std::vector<dmtest::Row>{{"alice", "e"}}));
}

TEST_F(BulkWriteTest, EmptyValueIsWrittenAsNull) {
    AddDefinition(2, "CLEARED");
    AddValue(2, std::nullopt, "old");
    AddValue(2, "alice", "older");
    Records prefs{Record(2, "CLEARED", "")};

    {
        Util::Status written = Write(prefs);
        ASSERT_TRUE(written.Succeeded()) << Describe(written);
    }

    // Looks into the temporary table as well as the target. Its rows outlive the committed write
    // and stay until the next write empties them, so they can still be read here.
    EXPECT_EQ(ConnectionScalar("SELECT COUNT (*) FROM ZelmoAdminGroup.temp_pref_attribute WHERE "
                               "preference_value IS NULL"),
              1);
    EXPECT_EQ(Values(2),
              (std::vector<dmtest::Row>{{std::nullopt, std::nullopt}, {"alice", std::nullopt}}));
}

TEST_F(BulkWriteTest, EmptyVectorEmptiesTheTableAndRunsBothMerges) {
    Records earlier{Record(-1, "A", "1"), Record(-1, "B", "2")};
    {
        Util::Status written = Write(earlier);
        ASSERT_TRUE(written.Succeeded()) << Describe(written);
    }
    // Confirms that the first write left two rows behind; otherwise the later check for zero would
    // prove nothing.
    ASSERT_EQ(TempRows(), 2);
    const std::int64_t nextId =
        db_.Scalar("SELECT next_value FROM dm_abm_sequence WHERE sequence_name = 'abm_id'");
    // From here on the trace holds only the second write, so the call counts below are not mixed
    // with those of the first.
    trace_.Clear();
    Records prefs;

    Util::Status status = Write(prefs);

    EXPECT_TRUE(status.Succeeded()) << Describe(status);
    EXPECT_EQ(Calls("dbpp_execute_array").size(), 0u);
    // The insert is prepared and dropped even with no record to send, and both merges run over an
    // empty table.
    EXPECT_EQ(Calls("dbpp_prepare_describe_16").size(), 1u);
    EXPECT_EQ(Calls("dbpp_dropstmt").size(), 1u);
    EXPECT_EQ(Calls("dbpp_execute_imm").size(), 2u);
    // With no records no ids are needed, so the sequence must not move.
    EXPECT_EQ(db_.Scalar("SELECT next_value FROM dm_abm_sequence WHERE sequence_name = 'abm_id'"),
              nextId);
    EXPECT_EQ(TempRows(), 0);
    // The two preferences from the first write are still there, once each. Merges without source
    // rows neither change nor repeat them.
    EXPECT_EQ(Count("cf_pref_attribute"), 2);
    EXPECT_EQ(Count("cf_pref_attribute_value"), 2);
}

TEST_F(BulkWriteTest, FailedThirdInsertStopsBeforeTheMerges) {
    AddDefinition(1, "KEEP");
    AddValue(1, std::nullopt, "kept");
    Records prefs;
    for (int i = 0; i < 5; ++i)
        prefs.push_back(Record(i == 0 ? 1 : -1, std::string("N").append(std::to_string(i)), "v"));
    // The third of five inserts reports the error without being run, so exactly two rows reach the
    // temporary table.
    TEST_dbcl_inject_fault("dbpp_execute_array", nullptr, 3, -193, 0, 1, 0);
    dmtest::ErrorHandlerAnswer handler(DBMgr::kContinue);

    Util::Status status = Write(prefs);

    EXPECT_EQ(status.GetStatusCode(), -6032);
    EXPECT_STREQ(status.GetMessage(), "A record could not be added to a transaction table.");
    EXPECT_EQ(IntAttribute(status, "DMExtendedError"), -193);
    EXPECT_EQ(DBMgr::DBManager::GetActiveFileMgr()->GetConnectionTransaction()->GetLastSQLCode(),
              -193);
    EXPECT_EQ(handler.sqlcodes(), std::vector<int>{-193});
    // The records after the failed one are not tried, but the prepared insert is still dropped.
    EXPECT_EQ(Calls("dbpp_execute_array").size(), 3u);
    EXPECT_EQ(Calls("dbpp_dropstmt").size(), 1u);
    EXPECT_TRUE(Calls("dbpp_execute_imm").empty());
    // The two inserts that worked are not undone here. They do no harm to a later write, which
    // empties the table before it adds its own rows.
    EXPECT_EQ(TempRows(), 2);
    EXPECT_EQ(db_.Query("SELECT preference_id, preference_name FROM cf_pref_attribute"),
              (std::vector<dmtest::Row>{{"1", "KEEP"}}));
    EXPECT_EQ(Values(1), (std::vector<dmtest::Row>{{std::nullopt, "kept"}}));
    std::set<std::string> ids;
    for (const auto& p : prefs) {
        ids.insert(p->attr_abm_id);
        ids.insert(p->value_abm_id);
    }
    // All five records received both ids, including the two whose insert was never tried, so ids
    // are handed out before the first insert runs.
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_EQ(ids.count(""), 0u);
}

TEST_F(BulkWriteTest, WarningWhileEmptyingTheTableStopsEverything) {
    Records prefs{Record(-1, "NEVER", "written")};
    // A positive SQLCODE is a warning. Here it still ends the write, unlike the array fetch of the
    // read, where the same 200 passes as success.
    TEST_dbcl_inject_fault("dbpp_prepare_exec_drop", kEmptyText, 1, 200, 0, 1, 0);
    dmtest::ErrorHandlerAnswer handler(DBMgr::kContinue);

    Util::Status status = Write(prefs);

    EXPECT_EQ(status.GetStatusCode(), -6131);
    EXPECT_STREQ(status.GetMessage(), "Error in executing SQL statement");
    EXPECT_EQ(IntAttribute(status, "DMExtendedError"), 200);
    const Util::Status::Attribute* text = status.FindAttribute("DMExtendedErrorString");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "injected fault");
    // The status carries the code and text of the warning even though the handler was not asked.
    EXPECT_EQ(handler.calls(), 0);  // a warning is not an error
    EXPECT_TRUE(Calls("dbpp_prepare_describe_16").empty());
    EXPECT_TRUE(Calls("dbpp_execute_array").empty());
    EXPECT_TRUE(Calls("dbpp_execute_imm").empty());
    EXPECT_EQ(Count("cf_pref_attribute"), 0);
}

// A failed merge ends the write; whether the first merge's work survives is
// the transaction owner's decision, which the error handler's answer steers.
class BulkMergeFailureTest : public BulkTest,
                             public ::testing::WithParamInterface<DBMgr::ErrorHandlerCodes> {};

TEST_P(BulkMergeFailureTest, ValueMergeFailureAfterTheDefinitionMerge) {
    AddDefinition(1, "BEFORE");
    AddValue(1, std::nullopt, "old");
    Records prefs{Record(1, "AFTER", "new")};
    // The match text includes _value, which keeps the fault away from the definition merge that
    // runs first. The value merge itself is not executed.
    TEST_dbcl_inject_fault("dbpp_execute_imm", "MERGE INTO cf_pref_attribute_value", 1, -210, 0, 1,
                           0);
    dmtest::ErrorHandlerAnswer handler(GetParam());

    Util::Status status = Write(prefs);

    EXPECT_EQ(status.GetStatusCode(), -6131);
    EXPECT_EQ(IntAttribute(status, "DMExtendedError"), -210);
    ASSERT_NE(status.FindAttribute("DMExtendedErrorString"), nullptr);
    EXPECT_EQ(status.FindAttribute("DMExtendedErrorString")->text, "injected fault");
    EXPECT_EQ(handler.sqlcodes(), std::vector<int>{-210});
    // With kFatal the frame rolls back and the old name returns. With kContinue it commits what
    // had been done, so the definition is renamed while its value stays old. The write itself does
    // not undo the first merge.
    const bool fatal = GetParam() == DBMgr::kFatal;
    EXPECT_EQ(db_.Query("SELECT preference_name FROM cf_pref_attribute"),
              (std::vector<dmtest::Row>{{fatal ? "BEFORE" : "AFTER"}}));
    EXPECT_EQ(Values(1), (std::vector<dmtest::Row>{{std::nullopt, "old"}}));
}

INSTANTIATE_TEST_SUITE_P(HandlerAnswers, BulkMergeFailureTest,
                         ::testing::Values(DBMgr::kContinue, DBMgr::kFatal));

// --- Transactions that cannot be used -----------------------------------------

// Valid, but without a connection: a host whose file manager lost its
// communication area.
class NoConnectionTransaction : public DBMgr::DMTransaction {
public:
    Util::Status Enter() override {
        // Entering and leaving only count, so the transaction is active while the two are out of
        // balance.
        ++depth_;
        return Util::Status::GetSucceeded();
    }
    Util::Status Leave() override {
        --depth_;
        return Util::Status::GetSucceeded();
    }
    int GetDepth() const override { return depth_; }
    DBMgr::IDBFileMgr* GetFileMgr() const override { return nullptr; }
    bool IsActive() const override { return depth_ > 0; }
    Util::Status GetLastEndStatus() const override { return Util::Status::GetSucceeded(); }
    // Together with IsValid returning true, this passes a check of validity and fails only when
    // the communication area is needed. That is how the tests reach the separate status for a
    // missing connection.
    SQLCA* GetSQLCA() override { return nullptr; }
    int GetLastSQLCode() const override { return last_; }
    bool IsValid() const override { return true; }
    void OnFatalError() override {}
    void SetLastSQLCode(int sqlcode) override { last_ = sqlcode; }
    bool HadFatalError() const override { return false; }

private:
    int depth_ = 0;
    int last_ = 0;
};

enum class Op { kRead, kCount, kWrite, kDBWrite, kDBTempWrite };
enum class Txn {
    kNoFile,        // no company file open, none given
    kDoomed,        // the connection's transaction after a fatal error
    kNoConnection,  // valid, no SQLCA
};
struct TransactionCase {
    const char* label;
    Op op;
    Txn txn;
    std::int32_t status;  // kGeneric: the generic failure
};
// The same unusable transaction gives a different status at each level: -6030 from the outer
// write, -6046 from the database write and the generic failure from the temporary write. The read
// and the count take no transaction argument, so they meet the doomed one as the connection's own.
constexpr TransactionCase kTransactionCases[] = {
    {"read, no file", Op::kRead, Txn::kNoFile, kGeneric},
    {"read, doomed", Op::kRead, Txn::kDoomed, kGeneric},
    {"count, doomed", Op::kCount, Txn::kDoomed, kGeneric},
    {"write, no file", Op::kWrite, Txn::kNoFile, -6030},
    {"write, doomed", Op::kWrite, Txn::kDoomed, -6030},
    {"db write, no file", Op::kDBWrite, Txn::kNoFile, -6046},
    {"db write, doomed", Op::kDBWrite, Txn::kDoomed, -6046},
    {"db write, no connection", Op::kDBWrite, Txn::kNoConnection, -6087},
    {"temp write, no file", Op::kDBTempWrite, Txn::kNoFile, kGeneric},
    {"temp write, doomed", Op::kDBTempWrite, Txn::kDoomed, kGeneric},
    {"temp write, no connection", Op::kDBTempWrite, Txn::kNoConnection, kGeneric},
};

TEST(BulkTransactionTest, UnusableTransactionsFailBeforeAnyStatement) {
    for (const TransactionCase& c : kTransactionCases) {
        SCOPED_TRACE(c.label);
        // Declared before the helper, so that the file is still open when the helper ends its
        // transaction at the end of the loop body.
        std::optional<CompanyFile> file;
        if (c.txn != Txn::kNoFile) file.emplace();
        std::optional<DBMgr::DMTransactionHelper> doomed;
        NoConnectionTransaction noConnection;
        DBMgr::DMTransaction* transaction = nullptr;
        if (c.txn == Txn::kDoomed) {
            doomed.emplace(nullptr, nullptr);
            // The helper stays alive through the call, so the doomed transaction is still the
            // current one when the batch looks for it.
            doomed->GetTransaction()->OnFatalError();
            transaction = doomed->GetTransaction();
        } else if (c.txn == Txn::kNoConnection) {
            transaction = &noConnection;
        }
        // Starts only after the set-up, so an empty trace means that the call under test sent
        // nothing.
        ClientTrace trace;
        Records prefs{Record(-1, "UNWRITTEN", "v")};
        DMPrefAttributeBatch batch;
        // Starts at a value no count here would give. A failed count must still set it to 0 and
        // not leave it alone.
        std::int32_t count = 123;

        Util::Status status = Util::Status::GetSucceeded();
        switch (c.op) {
            case Op::kRead:
                status = batch.AttributeBatchRead(prefs);
                break;
            case Op::kCount:
                status = batch.DBAttributeBatchCount(&count);
                break;
            case Op::kWrite:
                status = batch.AttributeBatchWrite(prefs, transaction);
                break;
            case Op::kDBWrite:
                status = batch.DBAttributeBatchWrite(prefs, 1, transaction);
                break;
            case Op::kDBTempWrite:
                status = batch.DBAttributeBatchTempWrite(prefs, 1, transaction);
                break;
        }

        const std::int32_t expected =
            c.status == kGeneric ? Util::Status::GetFailed().GetStatusCode() : c.status;
        EXPECT_EQ(status.GetStatusCode(), expected);
        EXPECT_TRUE(status.GetAttributes().empty());
        EXPECT_TRUE(trace.calls().empty());
        ASSERT_EQ(prefs.size(), 1u);
        // No ids were issued, so the transaction is checked before the records are touched.
        EXPECT_EQ(prefs[0]->attr_abm_id[0], 0);
        EXPECT_EQ(prefs[0]->value_abm_id[0], 0);
        if (c.op == Op::kCount) {
            EXPECT_EQ(count, 0);
        }
    }
}

// --- Both halves ----------------------------------------------------------------

// Through the library's own entry points, as a caller uses the bulk path.
TEST_F(BulkTest, WriteOfEditedReadGivesBackWhatWasWritten) {
    // One value row per preference: records of one preference would
    // otherwise compete for the same rows.
    for (int i = 1; i <= 40; ++i) {
        AddDefinition(i, "PREF." + std::to_string(i));
        // Every third preference belongs to a user and every fifth holds NULL, so number 15 is
        // both. The read shows neither fact, yet the write must find the same rows again without
        // adding any.
        AddValue(
            i, i % 3 == 0 ? std::optional<std::string>("user" + std::to_string(i)) : std::nullopt,
            i % 5 == 0 ? std::nullopt : std::optional<std::string>("value " + std::to_string(i)));
    }
    Records prefs;
    ASSERT_TRUE(DBPreferences::BatchLoadCompanyDBPreference(prefs).Succeeded());
    ASSERT_EQ(prefs.size(), 40u);
    for (const auto& p : prefs) {
        // Multiples of 7 are emptied and the others take a new text; number 3 becomes "edited 33".
        // Number 35 goes from NULL to empty, which is stored as NULL again.
        const std::string edited =
            p->preference_id % 7 == 0 ? "" : "edited " + std::to_string(p->preference_id * 11);
        std::snprintf(p->preference_value, sizeof(p->preference_value), "%s", edited.c_str());
    }
    // Copies the texts before the write, so the later comparison does not depend on what the write
    // does to the records.
    const std::multiset<Triple> written = Triples(prefs);

    ASSERT_TRUE(DBPreferences::BatchUpdateCompanyDBPreference(prefs).Succeeded());
    Records again;
    ASSERT_TRUE(DBPreferences::BatchLoadCompanyDBPreference(again).Succeeded());

    // The names were seeded in upper case, so the merge leaves them unchanged. Emptied values go
    // through NULL and come back as empty texts, which makes an exact comparison possible.
    EXPECT_EQ(Triples(again), written);
    EXPECT_EQ(Count("cf_pref_attribute"), 40);
    EXPECT_EQ(Count("cf_pref_attribute_value"), 40);
    if (!dmtest::OnPostgres()) {
        EXPECT_EQ(db_.Query("PRAGMA integrity_check"), (std::vector<dmtest::Row>{{"ok"}}));
    }
}

TEST_F(BulkTest, PublicLayerReportsFailureAndSuccessAtDistinctLines) {
    dmtest::DiagnosticCapture diagnostics;
    auto reports = [&](const char* function) {
        std::vector<Util::Diagnostic> out;
        for (const Util::Diagnostic& d : diagnostics.OfKind(Util::Diagnostic::Kind::kReport)) {
            if (d.function == function) out.push_back(d);
        }
        // Everything captured so far is dropped, also reports of other functions, so the next call
        // of this helper sees only what happened after this one.
        diagnostics.Clear();
        return out;
    };
    struct Run {
        const char* function;
        const char* failingEntry;
        // The two helpers above have the same signature, so one loop can run either.
        Util::Status (*run)(Records&);
    };
    const Run runs[] = {
        {"DMPrefAttributeBatch::AttributeBatchRead", "dbpp_prepare_describe_16", &Read},
        {"DMPrefAttributeBatch::AttributeBatchWrite", "dbpp_execute_imm", &Write},
    };
    AddPreferences(1);
    for (const Run& r : runs) {
        SCOPED_TRACE(r.function);
        Records prefs{Record(-1, "X", "y")};
        ASSERT_TRUE(r.run(prefs).Succeeded());
        std::vector<Util::Diagnostic> success = reports(r.function);
        // With no match text the fault hits the first call of that entry: the prepare of the count
        // for the read, and the definition merge for the write.
        TEST_dbcl_inject_fault(r.failingEntry, nullptr, 1, -131, 0, 1, 0);
        ASSERT_FALSE(r.run(prefs).Succeeded());
        std::vector<Util::Diagnostic> failure = reports(r.function);
        ASSERT_EQ(success.size(), 1u);
        ASSERT_EQ(failure.size(), 1u);
        EXPECT_EQ(success[0].file, "src/dmprefattributebatch");
        EXPECT_EQ(failure[0].file, "src/dmprefattributebatch");
        // Success and failure must each be reported once, from different places in the source, so
        // a diagnostic alone shows which way the call ended.
        EXPECT_NE(success[0].line, failure[0].line);
        EXPECT_NE(success[0].signature.find(r.function), std::string::npos);
    }
}

}  // namespace
