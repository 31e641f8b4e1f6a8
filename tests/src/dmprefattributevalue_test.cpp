// Tests of DMPrefAttributeValue::IDBPrefAttributeValue, the value record, on
// real company files: the company and user statements as the client receives
// them, which rows each of them reaches, the list operations (cursor read in
// array fetches, list insert, purge of a user), every SQLCODE turned into a
// status, and the transaction checks that run before any statement.
#include "DMTavlin/dmprefattributevalue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "records_support.h"
#include "support/virtual_slot.h"

namespace {

using DMPrefAttributeValue::IDBPrefAttributeValue;
using records_test::ExpectShape;
using records_test::ExtendedError;
using records_test::RecordsTest;
using records_test::ScriptedTransaction;
using records_test::StatementCalls;
using records_test::Var;

// These texts are compared whole with what the client received, so each line feed, blank and
// letter case counts. The company form tests user_name with "is null" and so has one host
// variable.
constexpr char kLoadCompanyText[] =
    "SELECT\n preference_id,\n abm_id,\n user_name,\n preference_value,\n company_id\n FROM\n "
    "cf_pref_attribute_value\n WHERE\n preference_id = :h_preference_id and user_name is null";
// The user form binds two host variables, the id and then the name, which is the order of the
// input list in the "Load, user" case.
constexpr char kLoadUserText[] =
    "SELECT\n preference_id,\n abm_id,\n user_name,\n preference_value,\n company_id\n FROM\n "
    "cf_pref_attribute_value\n WHERE\n preference_id = :h_preference_id and user_name = "
    ":h_user_name and user_name is not null";
// The host variables stand in the order of the column list, and the expected inputs of Add follow
// the same order: id, abm_id, user name, value, company id.
constexpr char kAddText[] =
    "INSERT\n INTO cf_pref_attribute_value\n (\n preference_id,\n abm_id,\n user_name,\n "
    "preference_value,\n company_id\n )\n VALUES\n (\n :h_preference_id,\n :h_abm_id,\n "
    ":h_user_name,\n :h_preference_value,\n :h_company_id\n )";
// h_preference_id appears twice here, yet the test expects four inputs, so a repeated host
// variable is bound once. abm_id is not in the SET list: an update leaves the row's abm_id as it
// was.
constexpr char kUpdateCompanyText[] =
    "UPDATE\n cf_pref_attribute_value SET\n preference_id = :h_preference_id,\n user_name = "
    ":h_user_name,\n preference_value = :h_preference_value,\n company_id = :h_company_id\n WHERE "
    "preference_id = :h_preference_id and user_name is null";
// Both h_preference_id and h_user_name occur in the SET list and again in the WHERE clause, and
// the expected input list still has four entries. Setting the name to the value it is searched by
// leaves the row under its user.
constexpr char kUpdateUserText[] =
    "UPDATE\n cf_pref_attribute_value SET\n preference_id = :h_preference_id,\n user_name = "
    ":h_user_name,\n preference_value = :h_preference_value,\n company_id = :h_company_id\n WHERE "
    "preference_id = :h_preference_id and user_name = :h_user_name and user_name is not null";
constexpr char kDeleteCompanyText[] =
    "DELETE FROM\n cf_pref_attribute_value\n WHERE preference_id = :h_preference_id and "
    "user_name is null";
constexpr char kDeleteUserText[] =
    "DELETE FROM\n cf_pref_attribute_value\n WHERE preference_id = :h_preference_id and "
    "user_name = :h_user_name and user_name is not null";
// There is no preference_id in this condition, which is what lets one call remove a user's values
// under all preferences. The name is the only input.
constexpr char kDeleteAllText[] =
    "DELETE FROM\n cf_pref_attribute_value\n WHERE user_name = :h_user_name and user_name is not "
    "null";
// The cursor texts are laid out with blanks and tabs instead of line feeds, and they select
// preference_value alone, so BatchLoad has no user name, company id or abm_id to bring back.
constexpr char kBatchCompanyText[] =
    " \t\tSELECT \t\t\tpreference_value \t\tFROM \t\t\tcf_pref_attribute_value \t\tWHERE "
    "\t\t\tpreference_id = :h_preference_id and user_name is null";
constexpr char kBatchUserText[] =
    " \t\tSELECT \t\t\tpreference_value \t\tFROM \t\t\tcf_pref_attribute_value \t\tWHERE "
    "\t\t\tpreference_id = :h_preference_id and user_name = :h_user_name and user_name is not "
    "null";

// The third member of an entry is its null flag. This list describes a row with no NULL in it; the
// company load writes out its own list because its third column, user_name, comes back NULL.
const std::vector<Var> kLoadOut = {
    {497, 4, false}, {461, 17, false}, {461, 128, false}, {461, 32000, false}, {497, 4, false}};

// The buffer is as wide as the value field, 31999 characters and the terminator. The check is an
// EXPECT because a fatal ASSERT can only be used in a function that returns void, and this helper
// returns the text.
std::string Value(const IDBPrefAttributeValue& r) {
    std::vector<char> out(32000);
    EXPECT_GE(r.GetPreferenceValue(out.data()), 0);
    return out.data();
}
std::string User(const IDBPrefAttributeValue& r) {
    char out[128];
    EXPECT_GE(r.GetUserNameA(out), 0);
    return out;
}
// An abm_id is 16 characters, so 17 bytes hold it with its terminator.
std::string AbmId(const IDBPrefAttributeValue& r) {
    char out[17];
    EXPECT_GE(r.GetAbmId(out), 0);
    return out;
}

// Copying into std::string lets whole lists be compared with one EXPECT_EQ, which then prints both
// lists when they differ.
std::vector<std::string> Texts(const std::vector<Util::TString<>>& values) {
    std::vector<std::string> out;
    for (const Util::TString<>& v : values) out.emplace_back(v.c_str());
    return out;
}

// --- The object itself ----------------------------------------------------------

TEST(IDBPrefAttributeValueObject, ConstructsEmptyAndClearResetsEveryField) {
    IDBPrefAttributeValue r;
    EXPECT_EQ(r.GetPreferenceId(), 0);
    EXPECT_EQ(r.GetCompanyId(), 0);
    EXPECT_EQ(AbmId(r), "");
    EXPECT_EQ(User(r), "");
    EXPECT_EQ(Value(r), "");

    // Each of these four fields gets something other than its initial value first; otherwise the
    // checks after Clear would pass even if Clear did nothing.
    r.SetPreferenceId(7);
    r.SetCompanyId(3);
    ASSERT_GE(r.SetUserName("u"), 0);
    ASSERT_GE(r.SetPreferenceValue("v"), 0);
    r.Clear();
    EXPECT_EQ(r.GetPreferenceId(), 0);
    EXPECT_EQ(r.GetCompanyId(), 0);
    EXPECT_EQ(User(r), "");
    EXPECT_EQ(Value(r), "");
}

TEST(IDBPrefAttributeValueObject, TextSettersTakeExactlyTheFieldWidth) {
    // Pointers to the setter and getter let one loop apply the same limits to both fields. width
    // counts the terminator, so the longest text a field takes is width - 1 characters.
    struct Case {
        const char* name;
        std::size_t width;
        std::int32_t (IDBPrefAttributeValue::*set)(const char*);
        std::int32_t (IDBPrefAttributeValue::*get)(char*) const;
    };
    const Case cases[] = {
        {"user_name", 128, &IDBPrefAttributeValue::SetUserName,
         &IDBPrefAttributeValue::GetUserNameA},
        {"preference_value", 32000, &IDBPrefAttributeValue::SetPreferenceValue,
         &IDBPrefAttributeValue::GetPreferenceValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IDBPrefAttributeValue r;
        // The setter answers the stored length: 127 for user_name and 31999 for preference_value.
        EXPECT_EQ((r.*c.set)(std::string(c.width - 1, 'a').c_str()),
                  static_cast<std::int32_t>(c.width - 1));
        // The six characters of "before" are put in so that the refused set below can be shown to
        // leave the old content alone, neither emptied nor partly overwritten.
        ASSERT_EQ((r.*c.set)("before"), 6);
        // A text of exactly width characters leaves no byte for the terminator. It is refused with
        // a negative answer, not cut to fit.
        EXPECT_LT((r.*c.set)(std::string(c.width, 'b').c_str()), 0);
        std::vector<char> out(c.width);
        EXPECT_EQ((r.*c.get)(out.data()), 6);
        EXPECT_STREQ(out.data(), "before");
    }
}

#if defined(__GXX_ABI_VERSION)
// A virtual call is compiled as a jump through a slot number, so a virtual function added before
// or between these would move them for callers that were not rebuilt. The numbers follow the
// layout in which a virtual destructor takes two slots, hence the guard around the test.
TEST(IDBPrefAttributeValueObject, VirtualOperationsKeepTheirSlotOrder) {
    auto slot = [](auto member) { return dmtest::VirtualSlot(member); };
    // Slots 0 and 1 hold the two destructor entries of this ABI.
    EXPECT_EQ(slot(&IDBPrefAttributeValue::Load), 2);
    EXPECT_EQ(slot(&IDBPrefAttributeValue::BatchLoad), 3);
    EXPECT_EQ(slot(&IDBPrefAttributeValue::Update), 4);
    EXPECT_EQ(slot(&IDBPrefAttributeValue::Add), 5);
}
#endif

// Each test gets a fixture object of its own with one definition, "PREF". The values need it: an
// insert under an id without a definition is refused by the foreign key.
class IDBPrefAttributeValueTest : public RecordsTest {
protected:
    IDBPrefAttributeValueTest() : id_(AddDefinition("PREF")) {}

    // A record for the pair (id_, user); "" is the company value.
    IDBPrefAttributeValue Pair(const char* user) {
        IDBPrefAttributeValue r;
        r.SetPreferenceId(id_);
        EXPECT_GE(r.SetUserName(user), 0);
        return r;
    }
    // Reads the table with plain SQL, past the record under test. Here nullptr means the company
    // row and "" means the row whose name is an empty string, while Pair("") means the company
    // value.
    std::string StoredValue(const char* user) {
        const std::string who =
            user == nullptr ? "user_name IS NULL" : "user_name = '" + std::string(user) + "'";
        return One("SELECT preference_value FROM cf_pref_attribute_value WHERE preference_id = " +
                   std::to_string(id_) + " AND " + who);
    }
    // Counts the whole table, not just the rows of id_, so a statement that strays to another user
    // or preference shows up here too.
    std::int64_t Rows() { return raw_.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value"); }

    const std::int32_t id_;
};

// --- Statements as sent ------------------------------------------------------------

TEST_F(IDBPrefAttributeValueTest, StatementsReachTheClientExactly) {
    // Both rows must be there before the loop, or the two loads would answer no rows and fail the
    // check for success.
    AddValue(id_, nullptr, "c");
    AddValue(id_, "alice", "a");
    struct Case {
        const char* name;
        const char* user;
        Util::Status (*run)(IDBPrefAttributeValue&);
        bool verified;  // db_verify_version_17 right before the statement
        const char* text;
        std::vector<Var> in;
        std::vector<Var> out;
    };
    // The order of the cases matters, since they share one table. Both loads come first: "Add,
    // company value, empty" stores a second company row for id_, after which a company load would
    // answer too many rows. "Delete, user" removes alice's row, so BatchDelete then finds nothing
    // and answers 6042, which counts as success.
    const Case cases[] = {
        // The output indicators show what the row held: the company row's
        // user_name is NULL.
        {"Load, company",
         "",
         [](IDBPrefAttributeValue& r) { return r.Load(nullptr); },
         true,
         kLoadCompanyText,
         {{497, 0, false}},
         {{497, 4, false},
          {461, 17, false},
          {461, 128, true},
          {461, 32000, false},
          {497, 4, false}}},
        {"Load, user",
         "alice",
         [](IDBPrefAttributeValue& r) { return r.Load(nullptr); },
         false,
         kLoadUserText,
         {{497, 0, false}, {461, 128, false}},
         kLoadOut},
        {"Add, company value, empty",
         "",
         [](IDBPrefAttributeValue& r) { return r.Add(nullptr); },
         false,
         kAddText,
         {{497, 0, false}, {461, 17, false}, {461, 128, true}, {461, 32000, true}, {496, 0, false}},
         {}},
        {"Update, company",
         "",
         [](IDBPrefAttributeValue& r) {
             // An empty value is sent as NULL, as the Add case shows. Setting "v" here makes the
             // value's null flag false in the expected input.
             r.SetPreferenceValue("v");
             return r.Update(nullptr);
         },
         false,
         kUpdateCompanyText,
         {{497, 0, false}, {461, 128, true}, {461, 32000, false}, {496, 0, false}},
         {}},
        {"Update, user",
         "alice",
         [](IDBPrefAttributeValue& r) {
             r.SetPreferenceValue("v");
             return r.Update(nullptr);
         },
         false,
         kUpdateUserText,
         {{497, 0, false}, {461, 128, false}, {461, 32000, false}, {496, 0, false}},
         {}},
        {"Delete, company",
         "",
         [](IDBPrefAttributeValue& r) { return r.Delete(nullptr); },
         false,
         kDeleteCompanyText,
         {{497, 0, false}},
         {}},
        {"Delete, user",
         "alice",
         [](IDBPrefAttributeValue& r) { return r.Delete(nullptr); },
         false,
         kDeleteUserText,
         {{497, 0, false}, {461, 128, false}},
         {}},
        {"BatchDelete",
         "alice",
         [](IDBPrefAttributeValue& r) { return r.BatchDelete(nullptr); },
         false,
         kDeleteAllText,
         {{461, 128, false}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IDBPrefAttributeValue r = Pair(c.user);
        // The trace begins after the record is built and lives for one case, so it holds only the
        // calls made by this operation.
        dmtest::ClientTrace trace;
        Util::Status s = c.run(r);
        EXPECT_TRUE(s.Succeeded()) << s.GetStatusCode() << " " << s.GetMessage();
        const auto& all = trace.calls();
        // The search needs both the entry and the exact text, because an operation may send other
        // statements through the same entry. Add does so when it issues the record id before its
        // insert.
        auto at = std::find_if(all.begin(), all.end(), [&](const dmtest::TracedCall& t) {
            return t.entry == "dbpp_prepare_exec_drop" && t.text == c.text;
        });
        ASSERT_NE(at, all.end()) << "statement not sent";
        ExpectShape(at->in_count, at->in, c.in, "input");
        ExpectShape(at->out_count, at->out, c.out, "output");
        // The test for begin comes first because the line looks at the call before the found one.
        // Only the call directly before the statement counts; a version check further back leaves
        // verified false.
        const bool verified = at != all.begin() && (at - 1)->entry == "db_verify_version_17";
        EXPECT_EQ(verified, c.verified);
    }
}

TEST_F(IDBPrefAttributeValueTest, BatchLoadRunsItsCursorStepsInOrder) {
    AddValue(id_, nullptr, "c");
    AddValue(id_, "alice", "a");
    struct Case {
        const char* user;
        const char* text;
        std::vector<Var> in;
    };
    const Case cases[] = {
        {"", kBatchCompanyText, {{496, 0, false}}},
        {"alice", kBatchUserText, {{496, 0, false}, {460, 128, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        IDBPrefAttributeValue r = Pair(c.user);
        std::vector<Util::TString<>> values;
        dmtest::ClientTrace trace;
        ASSERT_EQ(r.BatchLoad(values, nullptr).GetStatusCode(), 0);
        EXPECT_EQ(values.size(), 1u);

        // The trace also records calls that are not cursor steps, such as db_verify_version_17.
        // Keeping the entries that begin with "dbpp_" leaves the order of the cursor's own calls.
        std::vector<std::string> order;
        for (const dmtest::TracedCall& t : trace.calls()) {
            if (t.entry.rfind("dbpp_", 0) == 0) order.push_back(t.entry);
        }
        // One row matches, yet two fetches are expected: the first brings the row and the second
        // finds the cursor exhausted. A fetch that is not full does not end the loop.
        const std::vector<std::string> expected = {
            "dbpp_prepare_describe_16", "dbpp_open",  "dbpp_describe", "dbpp_fetch_array",
            "dbpp_fetch_array",         "dbpp_close", "dbpp_dropstmt"};
        EXPECT_EQ(order, expected);

        const dmtest::TracedCall prepare = trace.Entries("dbpp_prepare_describe_16").at(0);
        EXPECT_EQ(prepare.text, c.text);
        EXPECT_EQ(prepare.module, "DMSQLPrefAttributeValue");
        const dmtest::TracedCall open = trace.Entries("dbpp_open").at(0);
        EXPECT_EQ(open.cursor, "C1");
        EXPECT_EQ(open.module, "DMSQLPrefAttributeValue");
        ExpectShape(open.in_count, open.in, c.in, "open input");
        // Each fetch asks for 100 rows even though one matches; the number is the size of the
        // array, not of the result.
        for (const dmtest::TracedCall& f : trace.Entries("dbpp_fetch_array")) {
            EXPECT_EQ(f.cursor, "C1");
            EXPECT_EQ(f.rows, 100u);
        }
        EXPECT_EQ(trace.Entries("dbpp_close").at(0).cursor, "C1");
        EXPECT_EQ(trace.Entries("dbpp_dropstmt").at(0).module, "DMSQLPrefAttributeValue");
    }
}

// --- Which rows each statement reaches ------------------------------------------------

// The company value is the row whose user_name is NULL; a user's value is
// the row under that name. A row under an empty name belongs to neither.
TEST_F(IDBPrefAttributeValueTest, CompanyAndUserStatementsNeverMeet) {
    // The four rows share one preference_id and differ only in user_name, so nothing but the name
    // condition can keep the statements apart.
    AddValue(id_, nullptr, "company");
    AddValue(id_, "alice", "mine");
    AddValue(id_, "bob", "his");
    AddValue(id_, "", "nobody");

    IDBPrefAttributeValue company = Pair("");
    ASSERT_EQ(company.Load(nullptr).GetStatusCode(), 0);
    EXPECT_EQ(Value(company), "company");
    EXPECT_EQ(User(company), "") << "the NULL user name is not copied";
    IDBPrefAttributeValue alice = Pair("alice");
    ASSERT_EQ(alice.Load(nullptr).GetStatusCode(), 0);
    EXPECT_EQ(Value(alice), "mine");
    EXPECT_EQ(User(alice), "alice");

    // Both records are updated before any row is read back. A company update that also reached
    // alice, or the reverse, would then show in one of the four values below.
    ASSERT_GE(company.SetPreferenceValue("company 2"), 0);
    ASSERT_EQ(company.Update(nullptr).GetStatusCode(), 0);
    ASSERT_GE(alice.SetPreferenceValue("mine 2"), 0);
    ASSERT_EQ(alice.Update(nullptr).GetStatusCode(), 0);
    EXPECT_EQ(StoredValue(nullptr), "company 2");
    EXPECT_EQ(StoredValue("alice"), "mine 2");
    EXPECT_EQ(StoredValue("bob"), "his");
    EXPECT_EQ(StoredValue(""), "nobody");

    ASSERT_EQ(alice.Delete(nullptr).GetStatusCode(), 0);
    EXPECT_EQ(raw_.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value WHERE user_name='alice'"),
              0);
    ASSERT_EQ(company.Delete(nullptr).GetStatusCode(), 0);
    EXPECT_EQ(raw_.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value WHERE user_name IS NULL"),
              0);
    // Of the four rows, the company delete and alice's delete took one each, which leaves two.
    EXPECT_EQ(Rows(), 2) << "bob's row and the empty-name row stay";
    // The row under the empty name is still in the table, but a record with an empty user name
    // looks for NULL, so it finds no row.
    EXPECT_EQ(Pair("").Load(nullptr).GetStatusCode(), -6018);
}

TEST_F(IDBPrefAttributeValueTest, MissingValueLoadsAndUpdatesAsNoRowsAndDeletesAsNoRecord) {
    IDBPrefAttributeValue r = Pair("alice");
    // The company id and the value are filled with something the table never held, so that the
    // checks after Load can tell cleared fields from fields that were left alone.
    r.SetCompanyId(5);
    ASSERT_GE(r.SetPreferenceValue("stale"), 0);
    Util::Status load = r.Load(nullptr);
    EXPECT_EQ(load.GetStatusCode(), -6018);
    EXPECT_EQ(ExtendedError(load), 100);
    // The pair comes back as it went in; the untouched outputs clear the rest.
    EXPECT_EQ(r.GetPreferenceId(), id_);
    EXPECT_EQ(User(r), "alice");
    EXPECT_EQ(Value(r), "");
    EXPECT_EQ(AbmId(r), "");
    EXPECT_EQ(r.GetCompanyId(), 0);

    // The failed Load emptied the value, so it is set again for Update.
    ASSERT_GE(r.SetPreferenceValue("v"), 0);
    Util::Status update = r.Update(nullptr);
    EXPECT_EQ(update.GetStatusCode(), -6018);
    EXPECT_EQ(ExtendedError(update), 100);
    // The same SQLCODE 100 leads to two answers: -6018 for Load and Update, and the positive 6042
    // for Delete.
    Util::Status erase = r.Delete(nullptr);
    EXPECT_EQ(erase.GetStatusCode(), 6042);
    EXPECT_EQ(ExtendedError(erase), 100);
    EXPECT_EQ(Rows(), 0);
}

TEST_F(IDBPrefAttributeValueTest, ZeroIdIsSentAsNullOnWritesAndAsValueOnLoad) {
    AddValue(id_, nullptr, "company");
    IDBPrefAttributeValue r;  // preference_id 0, company level
    ASSERT_GE(r.SetPreferenceValue("v"), 0);
    // The order of the three calls below fixes the indexes used later: calls[0] is Update,
    // calls[1] is Delete and calls[2] is Load.
    dmtest::ClientTrace trace;
    EXPECT_EQ(r.Update(nullptr).GetStatusCode(), -6018);
    EXPECT_EQ(r.Delete(nullptr).GetStatusCode(), 6042);
    EXPECT_EQ(r.Load(nullptr).GetStatusCode(), -6018);
    std::vector<dmtest::TracedCall> calls = trace.Entries("dbpp_prepare_exec_drop");
    ASSERT_EQ(calls.size(), 3u);
    // Comparing a column with NULL matches no row in SQL, so an Update or Delete with id 0 cannot
    // touch a row, not even the company row stored above. Load sends 0 as a plain number and finds
    // no row under it.
    EXPECT_TRUE(calls[0].in.at(0).is_null);
    EXPECT_TRUE(calls[1].in.at(0).is_null);
    EXPECT_FALSE(calls[2].in.at(0).is_null);
    EXPECT_EQ(StoredValue(nullptr), "company");
}

TEST_F(IDBPrefAttributeValueTest, LoadFindsTheUserNameWhateverItsTrailingBlanks) {
    AddValue(id_, "alice", "mine");
    // The name goes in with a trailing blank and is found as "alice". Afterwards the record holds
    // the name without the blank.
    IDBPrefAttributeValue r = Pair("alice ");
    EXPECT_EQ(r.Load(nullptr).GetStatusCode(), 0);
    EXPECT_EQ(User(r), "alice");
    EXPECT_EQ(Value(r), "mine");
    // Update drops the trailing blanks of the value before it is written, while the blank inside
    // "trimmed value" stays. BatchAdd treats its list elements differently and stores their
    // trailing blanks.
    ASSERT_GE(r.SetPreferenceValue("trimmed value   "), 0);
    ASSERT_EQ(r.Update(nullptr).GetStatusCode(), 0);
    EXPECT_EQ(User(r), "alice");
    EXPECT_EQ(StoredValue("alice"), "trimmed value");
}

// --- Add -----------------------------------------------------------------------------

TEST_F(IDBPrefAttributeValueTest, AddOfEmptyUserAndValueStoresNullsAndTakesTheIdentity) {
    // An empty user name and an empty value are both sent as NULL. For the name this is what makes
    // the new row a company value that a later company Load can find.
    IDBPrefAttributeValue r = Pair("");
    r.SetCompanyId(2);
    Util::Status s = r.Add(nullptr);
    ASSERT_EQ(s.GetStatusCode(), 0) << s.GetMessage();
    EXPECT_EQ(One("SELECT COUNT(*) FROM cf_pref_attribute_value WHERE user_name IS NULL AND "
                  "preference_value IS NULL AND company_id = 2"),
              "1");
    // Add issues the abm_id itself and leaves it in the record, so the caller knows the key of the
    // row without reading it back.
    EXPECT_EQ(One("SELECT abm_id FROM cf_pref_attribute_value"), AbmId(r));
    EXPECT_EQ(AbmId(r).size(), 16u);
    // The value table has no identity column: the identity read answers 0,
    // and the record keeps what it answered.
    EXPECT_EQ(r.GetPreferenceId(), 0);

    // A new record is needed to read the row back, since r now holds preference_id 0 and would no
    // longer find it.
    IDBPrefAttributeValue back = Pair("");
    ASSERT_EQ(back.Load(nullptr).GetStatusCode(), 0);
    EXPECT_EQ(Value(back), "");
    EXPECT_EQ(AbmId(back), AbmId(r));
    // A NULL is never copied: whatever the field held stays.
    ASSERT_GE(back.SetPreferenceValue("stale"), 0);
    // A row was found here, so its NULL value leaves "stale" in the field. This differs from a
    // Load that finds no row, which empties the value. A caller that reuses a record must clear it
    // first if it has to tell a NULL from the old text.
    ASSERT_EQ(back.Load(nullptr).GetStatusCode(), 0);
    EXPECT_EQ(Value(back), "stale");
}

TEST_F(IDBPrefAttributeValueTest, AddUnderMissingDefinitionAnswersNoForeignKey) {
    IDBPrefAttributeValue r;
    // No definition has this id, so the database refuses the insert with SQLCODE -194.
    r.SetPreferenceId(id_ + 1000);
    ASSERT_GE(r.SetPreferenceValue("orphan"), 0);
    Util::Status s = r.Add(nullptr);
    EXPECT_EQ(s.GetStatusCode(), -6037);
    EXPECT_STREQ(s.GetMessage(), "No primary key value for foreign key .");
    EXPECT_EQ(ExtendedError(s), -194);
    // The id stays as the caller set it. The identity read, which puts 0 into the record after a
    // successful Add, has not taken place.
    EXPECT_EQ(r.GetPreferenceId(), id_ + 1000);
    EXPECT_EQ(Rows(), 0);
}

TEST_F(IDBPrefAttributeValueTest, LoadOfTwoRowsForOnePairAnswersTooManyRows) {
    // The table accepts two rows for the same preference and user, so nothing but the load itself
    // reports the double.
    AddValue(id_, "alice", "one");
    AddValue(id_, "alice", "two");
    IDBPrefAttributeValue r = Pair("alice");
    Util::Status s = r.Load(nullptr);
    EXPECT_EQ(s.GetStatusCode(), -6218);
    EXPECT_STREQ(s.GetMessage(), "Too many rows returned.");
    EXPECT_EQ(ExtendedError(s), -185);
}

// --- SQLCODE to status ---------------------------------------------------------------

enum class Op { kLoad, kAdd, kUpdate, kDelete, kBatchDelete };

const char* OpName(Op op) {
    switch (op) {
        case Op::kLoad:
            return "Load";
        case Op::kAdd:
            return "Add";
        case Op::kUpdate:
            return "Update";
        case Op::kDelete:
            return "Delete";
        case Op::kBatchDelete:
            return "BatchDelete";
    }
    return "?";
}

// Returns a piece of the statement's text that tells the fault injection which statement to hit.
// For Add it must pass over the statements that issue the record id. The Delete piece also occurs
// in the Update texts, which does not matter because each injection is followed by a single
// operation.
const char* Fragment(Op op) {
    switch (op) {
        case Op::kLoad:
            return "FROM\n cf_pref_attribute_value\n WHERE\n preference_id";
        case Op::kAdd:
            return "INTO cf_pref_attribute_value";
        case Op::kUpdate:
            return "UPDATE\n cf_pref_attribute_value SET";
        case Op::kDelete:
            return "WHERE preference_id = :h_preference_id";
        case Op::kBatchDelete:
            return "WHERE user_name = :h_user_name";
    }
    return nullptr;
}

// Builds a new record for each call, so nothing carries over from one case to the next. The name
// "alice" makes Load, Update and Delete use their user statements, and BatchDelete needs it as its
// only condition.
Util::Status RunOp(Op op, std::int32_t id, DBMgr::DMTransaction* t) {
    IDBPrefAttributeValue r;
    r.SetPreferenceId(id);
    r.SetUserName("alice");
    r.SetPreferenceValue("v");
    switch (op) {
        case Op::kLoad:
            return r.Load(t);
        case Op::kAdd:
            return r.Add(t);
        case Op::kUpdate:
            return r.Update(t);
        case Op::kDelete:
            return r.Delete(t);
        case Op::kBatchDelete:
            return r.BatchDelete(t);
    }
    return Util::Status::GetFailed();
}

constexpr char kNotLoaded[] = "A record could not be loaded from a transaction table.";
constexpr char kNotAdded[] = "A record could not be added to a transaction table.";
constexpr char kNotUpdated[] = "A record could not be updated to the transaction table.";
constexpr char kNotDeleted[] = "A record could not be deleted from the transaction table.";
constexpr char kNoForeignKey[] = "No primary key value for foreign key .";
constexpr char kNoRows[] = "No Rows were returned from the query.";
constexpr char kNoRecord[] = "There is no record with this record ID";

// sqlcode is what the injected statement leaves and code is the status expected from it. A null
// message means that the text is not compared, which is the case for success.
struct SqlcodeCase {
    Op op;
    int sqlcode;
    std::int32_t code;
    const char* message;
};

// Six SQLCODEs for each of five operations. Only Load has an answer of its own for -185, and -194
// has one everywhere but in Load. SQLCODE 100 gives -6018 for Load and Update and 6042 for the
// rest. The codes 101 and -131 stand for others and fall to the operation's general failure, so a
// positive warning counts as a failure too.
constexpr SqlcodeCase kSqlcodeCases[] = {
    {Op::kLoad, 0, 0, nullptr},
    {Op::kLoad, 100, -6018, kNoRows},
    {Op::kLoad, -185, -6218, "Too many rows returned."},
    {Op::kLoad, -194, -6033, kNotLoaded},
    {Op::kLoad, 101, -6033, kNotLoaded},
    {Op::kLoad, -131, -6033, kNotLoaded},
    {Op::kAdd, 0, 0, nullptr},
    {Op::kAdd, 100, 6042, kNoRecord},
    {Op::kAdd, -185, -6032, kNotAdded},
    {Op::kAdd, -194, -6037, kNoForeignKey},
    {Op::kAdd, 101, -6032, kNotAdded},
    {Op::kAdd, -131, -6032, kNotAdded},
    {Op::kUpdate, 0, 0, nullptr},
    {Op::kUpdate, 100, -6018, kNoRows},
    {Op::kUpdate, -185, -6034, kNotUpdated},
    {Op::kUpdate, -194, -6037, kNoForeignKey},
    {Op::kUpdate, 101, -6034, kNotUpdated},
    {Op::kUpdate, -131, -6034, kNotUpdated},
    {Op::kDelete, 0, 0, nullptr},
    {Op::kDelete, 100, 6042, kNoRecord},
    {Op::kDelete, -185, -6035, kNotDeleted},
    {Op::kDelete, -194, -6037, kNoForeignKey},
    {Op::kDelete, 101, -6035, kNotDeleted},
    {Op::kDelete, -131, -6035, kNotDeleted},
    {Op::kBatchDelete, 0, 0, nullptr},
    {Op::kBatchDelete, 100, 6042, kNoRecord},
    {Op::kBatchDelete, -185, -6035, kNotDeleted},
    {Op::kBatchDelete, -194, -6037, kNoForeignKey},
    {Op::kBatchDelete, 101, -6035, kNotDeleted},
    {Op::kBatchDelete, -131, -6035, kNotDeleted},
};

TEST_F(IDBPrefAttributeValueTest, EverySqlcodeMapsByItsOperationsTable) {
    for (const SqlcodeCase& c : kSqlcodeCases) {
        SCOPED_TRACE(std::string(OpName(c.op)) + " sqlcode " + std::to_string(c.sqlcode));
        dmtest::ClientTrace trace;
        dmtest::ErrorHandlerAnswer handler(DBMgr::kContinue);
        // The fault is set for the first statement whose text contains the fragment. No value is
        // stored before the loop, so when Load answers 0 this comes from the injection and not
        // from a row.
        TEST_dbcl_inject_fault("dbpp_prepare_exec_drop", Fragment(c.op), 1, c.sqlcode, -1, 1, 0);
        ScriptedTransaction t(records_test::ActiveSqlca(), true);
        Util::Status s = RunOp(c.op, id_, &t);
        EXPECT_EQ(s.GetStatusCode(), c.code);
        if (c.message != nullptr) {
            EXPECT_STREQ(s.GetMessage(), c.message);
        }
        // The extended error carries the raw SQLCODE whenever it is not 0, warnings such as 101
        // included. After success there is no extended error at all, not one that holds 0.
        if (c.sqlcode == 0) {
            EXPECT_FALSE(ExtendedError(s));
        } else {
            EXPECT_EQ(ExtendedError(s), c.sqlcode);
        }
        // The record id issued before an insert reports its own statements
        // to the transaction first; the statement's SQLCODE comes last.
        ASSERT_FALSE(t.lastSqlCodes.empty());
        EXPECT_EQ(t.lastSqlCodes.back(), c.sqlcode);
        // Without a record id to issue, the operation runs one statement and reports exactly once.
        if (c.op != Op::kAdd) {
            EXPECT_EQ(t.lastSqlCodes.size(), 1u);
        }
        // Only a negative SQLCODE reaches the error handler. 100 and 101 change the status without
        // a call to it.
        EXPECT_EQ(handler.calls(), c.sqlcode < 0 ? 1 : 0);
        EXPECT_EQ(t.fatalCalls, 0);
    }
}

TEST_F(IDBPrefAttributeValueTest, FatalAnswerOfTheHandlerCallsOnFatalError) {
    for (Op op : {Op::kLoad, Op::kAdd, Op::kUpdate, Op::kDelete, Op::kBatchDelete}) {
        SCOPED_TRACE(OpName(op));
        dmtest::ClientTrace trace;
        dmtest::DiagnosticCapture diagnostics;
        dmtest::ErrorHandlerAnswer handler(DBMgr::kFatal);
        // -131 has no status of its own in any of the five operations, so this tests the general
        // error path, and the handler's answer is what makes it fatal.
        TEST_dbcl_inject_fault("dbpp_prepare_exec_drop", Fragment(op), 1, -131, -1, 1, 0);
        ScriptedTransaction t(records_test::ActiveSqlca(), true);
        EXPECT_TRUE(RunOp(op, id_, &t).Failed());
        EXPECT_EQ(t.fatalCalls, 1);
        // The capture keeps diagnostics of several kinds. One failed statement must leave exactly
        // one of the database kind, with the text that the client gave.
        std::vector<Util::Diagnostic> errors =
            diagnostics.OfKind(Util::Diagnostic::Kind::kDatabaseError);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].file, "src/dmsqlprefattributevalue");
        EXPECT_EQ(errors[0].text, "injected fault");
    }
}

TEST_F(IDBPrefAttributeValueTest, EachOperationReportsUnderItsOwnNames) {
    struct Case {
        const char* outer;
        const char* inner;
        Util::Status (*run)(IDBPrefAttributeValue&);
    };
    // The cases run in this order on one table and so end differently: Load and Update find no row
    // and answer -6018, Add stores one, Delete removes it, BatchDelete then answers 6042 and
    // BatchLoad 0. The names must be reported in all these outcomes.
    const Case cases[] = {
        {"Load", "DBLoad", [](IDBPrefAttributeValue& r) { return r.Load(nullptr); }},
        {"Update", "DBUpdate", [](IDBPrefAttributeValue& r) { return r.Update(nullptr); }},
        {"Add", "DBAdd", [](IDBPrefAttributeValue& r) { return r.Add(nullptr); }},
        {"Delete", "DBDelete", [](IDBPrefAttributeValue& r) { return r.Delete(nullptr); }},
        {"BatchDelete", "DBDeleteAll",
         [](IDBPrefAttributeValue& r) { return r.BatchDelete(nullptr); }},
        {"BatchLoad", "DBBatchLoad",
         [](IDBPrefAttributeValue& r) {
             std::vector<Util::TString<>> values;
             return r.BatchLoad(values, nullptr);
         }},
    };
    const std::string prefix = "DMPrefAttributeValue::IDBPrefAttributeValue::";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outer);
        IDBPrefAttributeValue r = Pair("alice");
        dmtest::DiagnosticCapture diagnostics;
        const Util::Status s = c.run(r);
        std::vector<Util::Diagnostic> reports = diagnostics.OfKind(Util::Diagnostic::Kind::kReport);
        ASSERT_GE(reports.size(), 2u);
        // The inner function returns first and reports first, so the last two reports are inner
        // and then outer. They are taken from the end because an operation may leave further
        // reports before them.
        const Util::Diagnostic& inner = reports[reports.size() - 2];
        const Util::Diagnostic& outer = reports.back();
        EXPECT_EQ(inner.file, "src/dmsqlprefattributevalue");
        EXPECT_EQ(inner.function, prefix + c.inner);
        // The opening parenthesis ends the name, so that "DBDelete(" is not found in a signature
        // of DBDeleteAll.
        EXPECT_NE(inner.signature.find(prefix + c.inner + "("), std::string::npos)
            << inner.signature;
        EXPECT_EQ(outer.file, "src/dmprefattributevalue");
        EXPECT_EQ(outer.function, prefix + c.outer);
        EXPECT_NE(outer.signature.find("Util::Status " + prefix + c.outer + "("), std::string::npos)
            << outer.signature;
        // The status passes through both levels unchanged: each reports the code that the caller
        // receives.
        EXPECT_EQ(outer.code, s.GetStatusCode());
        EXPECT_EQ(inner.code, s.GetStatusCode());
    }
}

// --- Transaction checks ------------------------------------------------------------

using Action = Util::Status (*)(IDBPrefAttributeValue&, std::vector<Util::TString<>>&,
                                DBMgr::DMTransaction*);
// One signature serves all seven operations. Only BatchLoad and BatchAdd use the list; the other
// entries leave that parameter unnamed.
struct NamedAction {
    const char* name;
    Action run;
};
const NamedAction kEveryOperation[] = {
    {"Load", [](IDBPrefAttributeValue& r, std::vector<Util::TString<>>&,
                DBMgr::DMTransaction* t) { return r.Load(t); }},
    {"BatchLoad", [](IDBPrefAttributeValue& r, std::vector<Util::TString<>>& v,
                     DBMgr::DMTransaction* t) { return r.BatchLoad(v, t); }},
    {"Update", [](IDBPrefAttributeValue& r, std::vector<Util::TString<>>&,
                  DBMgr::DMTransaction* t) { return r.Update(t); }},
    {"Add", [](IDBPrefAttributeValue& r, std::vector<Util::TString<>>&,
               DBMgr::DMTransaction* t) { return r.Add(t); }},
    {"Delete", [](IDBPrefAttributeValue& r, std::vector<Util::TString<>>&,
                  DBMgr::DMTransaction* t) { return r.Delete(t); }},
    {"BatchAdd", [](IDBPrefAttributeValue& r, std::vector<Util::TString<>>& v,
                    DBMgr::DMTransaction* t) { return r.BatchAdd(v, t); }},
    {"BatchDelete", [](IDBPrefAttributeValue& r, std::vector<Util::TString<>>&,
                       DBMgr::DMTransaction* t) { return r.BatchDelete(t); }},
};

TEST_F(IDBPrefAttributeValueTest, InvalidTransactionAnswers6030AndRunsNothing) {
    AddValue(id_, "alice", "mine");
    for (const NamedAction& a : kEveryOperation) {
        SCOPED_TRACE(a.name);
        // The trailing blanks act as a marker. An operation that trimmed its fields before it
        // checked the transaction would change them.
        IDBPrefAttributeValue r = Pair("alice  ");
        ASSERT_GE(r.SetPreferenceValue("value  "), 0);
        // The second element is one character too long for the value field, so BatchAdd would
        // answer -6015 if it looked at the list before the transaction.
        std::vector<Util::TString<>> values = {"kept", std::string(32000, 'x').c_str()};
        dmtest::ClientTrace trace;
        ScriptedTransaction t(records_test::ActiveSqlca(), false);
        Util::Status s = a.run(r, values, &t);
        EXPECT_EQ(s.GetStatusCode(), -6030) << "before anything else, the -6015 check included";
        EXPECT_STREQ(s.GetMessage(), "Unknown DB transaction failure");
        EXPECT_FALSE(ExtendedError(s));
        EXPECT_TRUE(trace.calls().empty());
        // The validity check comes before the transaction is asked for its SQLCA.
        EXPECT_EQ(t.sqlcaCalls, 0);
        EXPECT_EQ(User(r), "alice  ") << "no field is trimmed";
        EXPECT_EQ(Value(r), "value  ");
        // For BatchLoad this shows that nothing was appended, and for the others that the list was
        // not touched.
        EXPECT_EQ(values.size(), 2u);
    }
    EXPECT_EQ(StoredValue("alice"), "mine");
}

TEST_F(IDBPrefAttributeValueTest, TransactionWithoutSqlcaAnswersNullArgument) {
    for (const NamedAction& a : kEveryOperation) {
        SCOPED_TRACE(a.name);
        IDBPrefAttributeValue r = Pair("alice");
        std::vector<Util::TString<>> values = {"one"};
        dmtest::ClientTrace trace;
        // This transaction is valid but has no SQLCA to give, so it passes the check for -6030 and
        // stops at the next one.
        ScriptedTransaction t(nullptr, true);
        Util::Status s = a.run(r, values, &t);
        EXPECT_EQ(s.GetStatusCode(), Util::Status::GetNullPtrArg().GetStatusCode());
        EXPECT_FALSE(ExtendedError(s));
        EXPECT_TRUE(StatementCalls(trace).empty());
        // No statement ran, so there is no SQLCODE to hand to the transaction.
        EXPECT_TRUE(t.lastSqlCodes.empty());
        EXPECT_EQ(values.size(), 1u);
    }
    EXPECT_EQ(Rows(), 0);
}

// --- BatchLoad -----------------------------------------------------------------------

TEST_F(IDBPrefAttributeValueTest, BatchLoadReads250ValuesInFetchesOf100And100And50) {
    // One recursive insert creates the 250 rows. That number needs two full fetches of 100 and a
    // third of 50.
    raw_.Exec(
        "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, "
        "preference_value, company_id) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
        "i + 1 FROM n WHERE i < 250) SELECT " +
        std::to_string(id_) + ", 'raw', 'alice', 'value ' || i, 0 FROM n");
    // These two rows share the preference_id and would show up in the list if the cursor did not
    // keep to one user.
    AddValue(id_, "bob", "of bob");
    AddValue(id_, nullptr, "of the company");
    // The list already holds an element before the call, since BatchLoad must append and not
    // replace: 1 + 250 gives the 251 checked below. The rows are read back in the order the
    // database gives them, because the cursor's statement has no ORDER BY either.
    std::vector<std::string> expected = {"already there"};
    for (const dmtest::Row& row :
         raw_.Query("SELECT preference_value FROM cf_pref_attribute_value WHERE preference_id = " +
                    std::to_string(id_) + " AND user_name = 'alice'")) {
        expected.push_back(*row[0]);
    }
    ASSERT_EQ(expected.size(), 251u);

    IDBPrefAttributeValue r = Pair("alice");
    std::vector<Util::TString<>> values = {"already there"};
    dmtest::ClientTrace trace;
    ScriptedTransaction t(records_test::ActiveSqlca(), true);
    Util::Status s = r.BatchLoad(values, &t);
    ASSERT_EQ(s.GetStatusCode(), 0) << s.GetMessage();
    EXPECT_EQ(Texts(values), expected);

    std::vector<std::int32_t> fetched;
    std::vector<std::int32_t> codes;
    for (const dmtest::TracedCall& f : trace.Entries("dbpp_fetch_array")) {
        fetched.push_back(f.rows_done);
        codes.push_back(f.sqlcode);
    }
    // This check is fatal because the next line takes the first three elements and would run past
    // the end of a shorter list.
    ASSERT_GE(fetched.size(), 3u);
    EXPECT_EQ(std::vector<std::int32_t>(fetched.begin(), fetched.begin() + 3),
              (std::vector<std::int32_t>{100, 100, 50}));
    EXPECT_EQ(codes.back(), 100) << "the loop ends when the cursor is exhausted";
    // The third fetch brings 50 rows and does not end the loop; it takes a fourth to meet SQLCODE
    // 100.
    EXPECT_EQ(fetched.size(), 4u);
    // The transaction hears of the whole operation once, with the SQLCODE left at its end. The 100
    // of the last fetch is not reported.
    EXPECT_EQ(t.lastSqlCodes, std::vector<int>{0});
}

TEST_F(IDBPrefAttributeValueTest, BatchLoadAppendsNullAndEmptyValuesAsTheSharedEmptyString) {
    // A NULL and an empty value are stored as different rows, but in the list both become an empty
    // string, so a caller cannot tell them apart.
    AddValue(id_, nullptr, nullptr);
    AddValue(id_, nullptr, "");
    AddValue(id_, nullptr, "text");
    IDBPrefAttributeValue r = Pair("");
    std::vector<Util::TString<>> values;
    ASSERT_EQ(r.BatchLoad(values, nullptr).GetStatusCode(), 0);
    std::vector<std::string> texts = Texts(values);
    // The statement gives no order, so the texts are sorted before they are compared.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"", "", "text"}));
    for (const Util::TString<>& v : values) {
        if (v.empty()) {
            // The empty strings must carry the shared-empty flag, while "text" must have a header
            // with count 1 and length 4.
            EXPECT_NE(v.TEST_Header()->flags & Util::tstring_detail::kFlagSharedEmpty, 0);
        } else {
            EXPECT_EQ(v.TEST_Header()->count, 1);
            EXPECT_EQ(v.length(), 4u);
        }
    }
}

TEST_F(IDBPrefAttributeValueTest, BatchLoadWithoutValuesKeepsTheVectorAndSucceeds) {
    AddValue(id_, "bob", "his");
    IDBPrefAttributeValue r = Pair("alice");
    std::vector<Util::TString<>> values = {"mine"};
    Util::Status s = r.BatchLoad(values, nullptr);
    // No rows is success here, while Load answers -6018 for the same pair. The SQLCODE 100 of the
    // fetch only ends the loop, and the drop that follows leaves 0.
    EXPECT_EQ(s.GetStatusCode(), 0);
    EXPECT_EQ(Texts(values), std::vector<std::string>{"mine"});
}

TEST_F(IDBPrefAttributeValueTest, BatchLoadTakesLongValuesWhole) {
    // 31999 characters and the terminator fill the 32000-byte field exactly.
    const std::string longest(31999, 'w');
    AddValue(id_, "alice", longest.c_str());
    IDBPrefAttributeValue r = Pair("alice");
    std::vector<Util::TString<>> values;
    ASSERT_EQ(r.BatchLoad(values, nullptr).GetStatusCode(), 0);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].c_str(), longest);
}

// The status follows the SQLCODE that the drop leaves; a failed open drops
// the statement and answers -6031 with the drop's SQLCODE.
TEST_F(IDBPrefAttributeValueTest, BatchLoadStatusFollowsItsCursorSteps) {
    // nth picks which call of the entry fails. In extended, nullopt means no extended error, which
    // is not the same as an extended error of 0. lastSqlCodes lists what the transaction was told,
    // in order.
    struct Case {
        const char* name;
        const char* entry;  // where the fault is injected
        int nth;
        int sqlcode;
        std::int32_t rows;  // left in sqlerrd[2]; -1 leaves it
        int runFirst;
        std::int32_t code;
        std::optional<std::int32_t> extended;
        std::vector<int> lastSqlCodes;
        int handlerCalls;
        std::size_t values;  // of the three stored
    };
    // The values are already in the list when the drop runs, so a drop that fails changes the
    // status but keeps all three. A failed close reaches the handler once and leaves the status at
    // 0. In the two fetch cases the status carries the fetch's SQLCODE while the transaction is
    // told the drop's 0, and nothing is appended.
    const Case cases[] = {
        {"drop 0", "dbpp_dropstmt", 1, 0, -1, 1, 0, std::nullopt, {0}, 0, 3},
        {"drop 100", "dbpp_dropstmt", 1, 100, -1, 1, -6018, 100, {100}, 0, 3},
        {"drop -185", "dbpp_dropstmt", 1, -185, -1, 1, -6033, -185, {-185}, 1, 3},
        {"drop -194", "dbpp_dropstmt", 1, -194, -1, 1, -6033, -194, {-194}, 1, 3},
        {"drop 101", "dbpp_dropstmt", 1, 101, -1, 1, -6033, 101, {101}, 0, 3},
        {"drop -131", "dbpp_dropstmt", 1, -131, -1, 1, -6033, -131, {-131}, 1, 3},
        {"open fails", "dbpp_open", 1, -131, -1, 0, -6031, 0, {0}, 1, 0},
        {"close fails", "dbpp_close", 1, -131, -1, 1, 0, std::nullopt, {0}, 1, 3},
        // A warning on a fetch means a value was cut: the list is not whole.
        {"fetch warns", "dbpp_fetch_array", 1, 101, -1, 1, -6033, 101, {0}, 0, 0},
        // Not left to the drop: a failed fetch must not pass for a complete list.
        {"fetch fails", "dbpp_fetch_array", 1, -131, -1, 0, -6033, -131, {0}, 1, 0},
    };
    AddValue(id_, "alice", "a");
    AddValue(id_, "alice", "b");
    AddValue(id_, "alice", "c");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dmtest::ClientTrace trace;
        dmtest::ErrorHandlerAnswer handler(DBMgr::kContinue);
        TEST_dbcl_inject_fault(c.entry, nullptr, c.nth, c.sqlcode, c.rows, 1, c.runFirst);
        ScriptedTransaction t(records_test::ActiveSqlca(), true);
        IDBPrefAttributeValue r = Pair("alice");
        std::vector<Util::TString<>> values;
        Util::Status s = r.BatchLoad(values, &t);
        EXPECT_EQ(s.GetStatusCode(), c.code) << s.GetMessage();
        EXPECT_EQ(ExtendedError(s), c.extended);
        EXPECT_EQ(t.lastSqlCodes, c.lastSqlCodes);
        EXPECT_EQ(handler.calls(), c.handlerCalls);
        EXPECT_EQ(values.size(), c.values);
        // After a failed open there is nothing to fetch, but the statement was prepared and still
        // has to be dropped, exactly once.
        if (std::string(c.entry) == "dbpp_open") {
            EXPECT_TRUE(trace.Entries("dbpp_fetch_array").empty());
            EXPECT_EQ(trace.Entries("dbpp_dropstmt").size(), 1u);
        }
    }
}

TEST_F(IDBPrefAttributeValueTest, BatchLoadOpenFailureReportsTheDropsSqlcode) {
    AddValue(id_, "alice", "a");
    dmtest::ClientTrace trace;
    dmtest::ErrorHandlerAnswer handler(DBMgr::kFatal);
    // Two faults with different SQLCODEs show which one wins: -131 from the open and -150 from the
    // drop.
    TEST_dbcl_inject_fault("dbpp_open", nullptr, 1, -131, -1, 1, 0);
    TEST_dbcl_inject_fault("dbpp_dropstmt", nullptr, 1, -150, -1, 1, 0);
    ScriptedTransaction t(records_test::ActiveSqlca(), true);
    IDBPrefAttributeValue r = Pair("alice");
    std::vector<Util::TString<>> values;
    Util::Status s = r.BatchLoad(values, &t);
    EXPECT_EQ(s.GetStatusCode(), -6031);
    EXPECT_STREQ(s.GetMessage(), "Failed to open database cursor");
    // The status code names the failed open, but the SQLCODE beside it is the drop's -150, because
    // the drop ran later. The -131 can be seen only by the error handler.
    EXPECT_EQ(ExtendedError(s), -150);
    EXPECT_EQ(t.lastSqlCodes, std::vector<int>{-150});
    EXPECT_EQ(handler.sqlcodes(), (std::vector<int>{-131, -150}));
    // Both failures pass through the handler, and since it answers fatal each time, the
    // transaction is called twice.
    EXPECT_EQ(t.fatalCalls, 2);
}

// --- BatchAdd ------------------------------------------------------------------------

TEST_F(IDBPrefAttributeValueTest, BatchAddInsertsEveryValueUnderTheCallersId) {
    IDBPrefAttributeValue r = Pair("alice  ");
    r.SetCompanyId(4);
    // The list covers three cases: a plain text, an empty one that is stored as NULL, and one
    // whose trailing blanks must survive. The blanks of the user name, by contrast, are trimmed.
    const std::vector<Util::TString<>> values = {"first", "", "third  "};
    Util::Status s = r.BatchAdd(values, nullptr);
    ASSERT_EQ(s.GetStatusCode(), 0) << s.GetMessage();
    std::vector<dmtest::Row> rows = raw_.Query(
        "SELECT preference_id, user_name, preference_value, company_id, abm_id FROM "
        "cf_pref_attribute_value ORDER BY rowid");
    ASSERT_EQ(rows.size(), 3u);
    const char* stored[] = {"first", nullptr, "third  "};  // copied in after the trim
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // Each row carries the caller's id although a successful insert ends with 0 in the record.
        // Rows after the first would go in under the wrong id if it were not kept for them.
        EXPECT_EQ(rows[i][0], std::to_string(id_));
        EXPECT_EQ(rows[i][1], "alice");
        EXPECT_EQ(rows[i][2], stored[i] ? std::optional<std::string>(stored[i]) : std::nullopt);
        EXPECT_EQ(rows[i][3], "4");
        ASSERT_TRUE(rows[i][4].has_value());
        EXPECT_EQ(rows[i][4]->size(), 16u);
    }
    // Each row gets an abm_id of its own, and the record ends with that of the last row.
    EXPECT_NE(rows[0][4], rows[1][4]);
    EXPECT_NE(rows[1][4], rows[2][4]);
    // The last identity read (0 for this table) and the last value stay.
    EXPECT_EQ(r.GetPreferenceId(), 0);
    EXPECT_EQ(Value(r), "third  ");
    EXPECT_EQ(AbmId(r), *rows[2][4]);
}

TEST_F(IDBPrefAttributeValueTest, BatchAddOfEmptyListRunsNothing) {
    IDBPrefAttributeValue r = Pair("alice");
    dmtest::ClientTrace trace;
    EXPECT_EQ(r.BatchAdd({}, nullptr).GetStatusCode(), 0);
    EXPECT_TRUE(StatementCalls(trace).empty());
    // With no insert there is no identity read either, so the id is not replaced by 0 as it is
    // after a list with elements.
    EXPECT_EQ(r.GetPreferenceId(), id_);
}

TEST_F(IDBPrefAttributeValueTest, BatchAddStopsAtTheFirstFailedInsert) {
    // The database refuses the second row (a trigger of the test's own); the
    // host lets the transaction commit what ran, to show where it stopped.
    if (dmtest::OnPostgres()) {
        // PostgreSQL needs a trigger function and a trigger that calls it; the other branch can
        // put the refusal into the trigger itself. Both refuse only the value "two" and let the
        // other rows in.
        raw_.Exec(
            "CREATE FUNCTION refuse_two() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
            "NEW.preference_value = 'two' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; "
            "END $$; CREATE TRIGGER refuse_two BEFORE INSERT ON cf_pref_attribute_value FOR EACH "
            "ROW EXECUTE FUNCTION refuse_two()");
    } else {
        raw_.Exec(
            "CREATE TRIGGER refuse_two BEFORE INSERT ON cf_pref_attribute_value WHEN "
            "NEW.preference_value = 'two' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    dmtest::ErrorHandlerAnswer handler(DBMgr::kContinue);
    IDBPrefAttributeValue r = Pair("alice");
    // Past one wide execute of rows, so that the failure falls in a later one.
    std::vector<Util::TString<>> values;
    // The refused value is element 1501, after 1500 good ones, and "three" follows it as element
    // 1502. The table must therefore end with exactly 1500 rows, all of them "one".
    for (int i = 0; i < 1500; ++i) values.push_back("one");
    values.push_back("two");
    values.push_back("three");
    Util::Status s = r.BatchAdd(values, nullptr);
    EXPECT_EQ(s.GetStatusCode(), -6032);
    // Only the sign is checked, as the test runs on more than one database.
    EXPECT_LT(ExtendedError(s), 0);
    EXPECT_EQ(handler.calls(), 1);
    EXPECT_EQ(One("SELECT COUNT(*) FROM cf_pref_attribute_value"), "1500");
    EXPECT_EQ(One("SELECT COUNT(*) FROM cf_pref_attribute_value WHERE preference_value <> 'one'"),
              "0")
        << "the rows after the failed one are never tried";
    EXPECT_EQ(r.GetPreferenceId(), id_) << "the caller's id stays after a failure";
    // The record shows where the list stopped: it holds the value that was refused, not the last
    // element.
    EXPECT_EQ(Value(r), "two");
}

// Mend: an element that cannot fit the 32000-byte value field with its
// terminator refuses the whole list before anything is written.
TEST_F(IDBPrefAttributeValueTest, BatchAddRefusesAnElementLongerThanTheValueField) {
    IDBPrefAttributeValue r = Pair("alice  ");
    ASSERT_GE(r.SetPreferenceValue("untouched  "), 0);
    // 32000 characters and a terminator need 32001 bytes, one more than the field has.
    const std::string tooLong(32000, 'x');
    dmtest::ClientTrace trace;
    // The element that fits comes first on purpose. If lengths were checked one by one during the
    // inserts, "fits" would already be stored when the second is refused.
    Util::Status s = r.BatchAdd({"fits", tooLong.c_str()}, nullptr);
    EXPECT_EQ(s.GetStatusCode(), -6015);
    EXPECT_STREQ(s.GetMessage(), "The length of source string is longer than the required length.");
    EXPECT_FALSE(ExtendedError(s));
    EXPECT_TRUE(StatementCalls(trace).empty());
    EXPECT_EQ(Rows(), 0);
    // The blanks are still there, so the lengths are checked before any field is trimmed or
    // overwritten, and the caller can use the record again as it was.
    EXPECT_EQ(Value(r), "untouched  ");
    EXPECT_EQ(User(r), "alice  ");

    // The longest text that fits goes through with the same record, whose user name is now trimmed
    // to "alice".
    const std::string longest(31999, 'y');
    ASSERT_EQ(r.BatchAdd({longest.c_str()}, nullptr).GetStatusCode(), 0);
    EXPECT_EQ(StoredValue("alice"), longest);
}

// --- BatchDelete ---------------------------------------------------------------------

TEST_F(IDBPrefAttributeValueTest, BatchDeletePurgesOneUserUnderEveryPreference) {
    // A second definition is needed because alice's third value is stored under another
    // preference, and the foreign key asks for one.
    const std::int32_t other = AddDefinition("OTHER");
    AddValue(id_, "alice", "a1");
    AddValue(id_, "alice", "a2");
    AddValue(other, "alice", "a3");
    AddValue(id_, "bob", "b");
    AddValue(id_, nullptr, "company");
    IDBPrefAttributeValue r;  // preference_id plays no part
    ASSERT_GE(r.SetUserName("alice"), 0);
    ASSERT_EQ(r.BatchDelete(nullptr).GetStatusCode(), 0);
    EXPECT_EQ(raw_.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value WHERE user_name='alice'"),
              0);
    // Five rows went in and alice's three are gone; bob's row and the company row remain.
    EXPECT_EQ(Rows(), 2);

    // A record with an empty user name cannot be used to purge the company values, even with a
    // preference_id set. The name is bound as NULL, and the condition asks for a name that is not
    // null.
    IDBPrefAttributeValue company;
    company.SetPreferenceId(id_);
    Util::Status s = company.BatchDelete(nullptr);
    EXPECT_EQ(s.GetStatusCode(), 6042) << "an empty user name is NULL and matches nothing";
    EXPECT_EQ(Rows(), 2);
}

}  // namespace
