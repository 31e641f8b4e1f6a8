// Tests of DMPrefAttribute::IDBPrefAttribute, the definition record, on real
// company files: the statements as the client receives them, what each
// operation stores and loads, the SQLCODE of every statement turned into a
// status, and the transaction checks that run before any statement.
#include "DMTavlin/dmprefattribute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "../../src/sqlstatement.h"
#include "records_support.h"
#include "support/virtual_slot.h"

namespace {

using DMPrefAttribute::IDBPrefAttribute;
using records_test::ExpectShape;
using records_test::ExtendedError;
using records_test::RecordsTest;
using records_test::ScriptedTransaction;
using records_test::StatementCalls;
using records_test::Var;

// Compared with the client's text by equality, so line breaks and blanks count: a change to how
// the library lays out the statement has to be repeated here. The five columns stand in the order
// of the five output entries that the Load case expects.
constexpr char kLoadText[] =
    "SELECT\n preference_id,\n abm_id,\n preference_name,\n description,\n company_id\n FROM\n "
    "cf_pref_attribute\n WHERE\n preference_name = :h_preference_name";
// The order of the five values is also the order of the input entries in the Add case:
// preference_id, abm_id, preference_name, description, company_id.
constexpr char kAddText[] =
    "INSERT\n INTO cf_pref_attribute\n (\n preference_id,\n abm_id,\n preference_name,\n "
    "description,\n company_id\n )\n VALUES\n (\n :h_preference_id,\n :h_abm_id,\n "
    ":h_preference_name,\n :h_description,\n :h_company_id\n )";
// The name :h_preference_id stands twice in this text, in SET and in WHERE, yet the Update case
// expects four input entries: the repeated name shares one. The abm_id column is not set, which is
// why an update leaves the record id of the row alone.
constexpr char kUpdateText[] =
    "UPDATE\n cf_pref_attribute SET\n preference_id = :h_preference_id,\n preference_name = "
    ":h_preference_name,\n description = :h_description,\n company_id = :h_company_id\n WHERE "
    "preference_id = :h_preference_id";
// The trailing blank belongs to the text and takes part in the comparison.
constexpr char kIdentityText[] = "SELECT @@identity ";

// The buffer has the full width of the field, 2047 characters and the terminator, so the longest
// name the setter takes also fits here. A negative answer from the getter is recorded as a failure
// of the calling test.
std::string Name(const IDBPrefAttribute& r) {
    char out[2048];
    EXPECT_GE(r.GetPreferenceName(out), 0);
    return out;
}
std::string Description(const IDBPrefAttribute& r) {
    char out[2048];
    EXPECT_GE(r.GetDescription(out), 0);
    return out;
}
// Seventeen bytes hold the sixteen characters of an issued record id and the terminator. A record
// that has none yet gives an empty string.
std::string AbmId(const IDBPrefAttribute& r) {
    char out[17];
    EXPECT_GE(r.GetAbmId(out), 0);
    return out;
}

// --- The object itself ----------------------------------------------------------

TEST(IDBPrefAttributeObject, ConstructsEmptyAndClearResetsEveryField) {
    IDBPrefAttribute r;
    EXPECT_EQ(r.GetPreferenceId(), 0);
    EXPECT_EQ(r.GetCompanyId(), 0);
    EXPECT_EQ(AbmId(r), "");
    EXPECT_EQ(Name(r), "");
    EXPECT_EQ(Description(r), "");

    // Each of these values differs from the empty state, so the checks after Clear cannot pass on
    // a field that it skipped.
    r.SetPreferenceId(7);
    r.SetCompanyId(3);
    ASSERT_GE(r.SetPreferenceName("N"), 0);
    ASSERT_GE(r.SetDescription("D"), 0);
    r.Clear();
    EXPECT_EQ(r.GetPreferenceId(), 0);
    EXPECT_EQ(r.GetCompanyId(), 0);
    EXPECT_EQ(Name(r), "");
    EXPECT_EQ(Description(r), "");
}

// Each text accessor passes its field's full width to CopyData: a text that
// fills the field with its terminator is taken, one byte more is refused and
// leaves the field as it was.
TEST(IDBPrefAttributeObject, TextSettersTakeExactlyTheFieldWidth) {
    // Setter and getter are held as member pointers so that one loop can put both text fields
    // through the same steps; the name serves the failure trace.
    struct Case {
        const char* name;
        std::int32_t (IDBPrefAttribute::*set)(const char*);
        std::int32_t (IDBPrefAttribute::*get)(char*) const;
    };
    const Case cases[] = {
        {"preference_name", &IDBPrefAttribute::SetPreferenceName,
         &IDBPrefAttribute::GetPreferenceName},
        {"description", &IDBPrefAttribute::SetDescription, &IDBPrefAttribute::GetDescription},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IDBPrefAttribute r;
        // 2047 characters plus the terminator fill the 2048 bytes exactly, and the setter answers
        // the number of characters it took.
        const std::string fits(2047, 'a');
        EXPECT_EQ((r.*c.set)(fits.c_str()), 2047);
        // A known six-character text goes in first, so that the refused call below has something
        // it could damage.
        ASSERT_EQ((r.*c.set)("before"), 6);
        // 2048 characters would need 2049 bytes with the terminator. The answer is negative, and
        // the text is refused whole instead of being cut to fit.
        EXPECT_LT((r.*c.set)(std::string(2048, 'b').c_str()), 0);
        char out[2048];
        EXPECT_EQ((r.*c.get)(out), 6);
        EXPECT_STREQ(out, "before");
    }
}

#if defined(__GXX_ABI_VERSION)
// Callers built against the exported header call the operations through the
// virtual table: the destructor, then Load, Update and Add.
TEST(IDBPrefAttributeObject, VirtualOperationsKeepTheirSlotOrder) {
    // Swapping two virtual declarations in the header would still compile here, but a caller built
    // earlier would then run Update where it meant Add. The slot numbers below are therefore
    // fixed, and a new virtual has to come after Add.
    auto slot = [](auto member) { return dmtest::VirtualSlot(member); };
    // Slots 0 and 1 hold the two destructor entries of this ABI.
    EXPECT_EQ(slot(&IDBPrefAttribute::Load), 2);
    EXPECT_EQ(slot(&IDBPrefAttribute::Update), 3);
    EXPECT_EQ(slot(&IDBPrefAttribute::Add), 4);
}
#endif

// --- The descriptors every statement builds ------------------------------------------
// What the client's trace does not show: the header of a descriptor built in
// local storage, and where its entries point.

TEST(LocalDescriptor, CarriesTheClientsHeaderAndOneEntryPerBinding) {
    std::int32_t id = 0, idField = 0, company = 0, companyField = 0;
    char name[2048], nameField[2048];
    // Each HostVar pairs the variable the client reads or writes with the record field it stands
    // for. The descriptor has to point at the first of the two, never at the field, as the sqldata
    // checks below show.
    dmsql::HostVar vars[] = {dmsql::HostVar(&id, &idField), dmsql::HostVar(name, nameField),
                             dmsql::HostVar(&company, &companyField)};
    // The descriptor must hold the address of the indicator, not a copy of its value, so setting
    // -1 here has no influence on the entries checked below.
    vars[0].indicator = -1;
    // A binding is the index of a host variable and its type. Adding one to the type asks for an
    // indicator: DT_INT + 1 gives 497 and DT_STRING + 1 gives 461, while plain DT_INT stays 496
    // and gets none.
    const dmsql::Binding bindings[] = {{0, DT_INT + 1}, {1, DT_STRING + 1}, {2, DT_INT}};
    // The direction changes the length given for integers, 0 on input and 4 on output. Strings
    // keep 2048 both ways.
    const struct {
        dmsql::LocalSqlda::Direction direction;
        std::int16_t intLength;
    } cases[] = {{dmsql::LocalSqlda::Direction::kInput, 0},
                 {dmsql::LocalSqlda::Direction::kOutput, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.intLength);
        dmsql::LocalSqlda local(bindings, vars, c.direction);
        const SQLDA* d = local.get();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::memcmp(d->sqldaid, "SQLDA   ", 8), 0);
        // Sixteen bytes of header and 56 for each entry, so 184 for the three bindings.
        EXPECT_EQ(d->sqldabc, 16 + 56 * 3);
        EXPECT_EQ(d->sqln, 3);
        EXPECT_EQ(d->sqld, 3);
        const SQLVAR* e = &d->sqlvar[0];
        EXPECT_EQ(e[0].sqltype, 497);
        EXPECT_EQ(e[0].sqllen, c.intLength);
        EXPECT_EQ(e[0].sqldata, &id);
        EXPECT_EQ(e[0].sqlind, &vars[0].indicator);
        EXPECT_EQ(e[1].sqltype, 461);
        EXPECT_EQ(e[1].sqllen, 2048);
        EXPECT_EQ(e[1].sqldata, name);
        EXPECT_EQ(e[1].sqlind, &vars[1].indicator);
        EXPECT_EQ(e[2].sqltype, 496);
        EXPECT_EQ(e[2].sqllen, c.intLength);
        // Type 496 is even and so announces no indicator; the pointer has to be null although the
        // HostVar has an indicator member.
        EXPECT_EQ(e[2].sqlind, nullptr);
        EXPECT_EQ(e[2].sqlname.length, 0) << "every entry starts zeroed";
    }
    // Host variables and their indicators start cleared.
    EXPECT_EQ(id, 0);
    EXPECT_EQ(name[0], 0);
    EXPECT_EQ(vars[1].indicator, 0);
    dmsql::LocalSqlda none({}, vars, dmsql::LocalSqlda::Direction::kInput);
    EXPECT_EQ(none.get(), nullptr) << "a statement without inputs passes no descriptor";
}

// --- Statements as sent ------------------------------------------------------------

class IDBPrefAttributeTest : public RecordsTest {
protected:
    // Loads through a null transaction, which needs the open company file of the fixture. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // failed load the record is therefore still returned and the test goes on.
    IDBPrefAttribute Loaded(const char* name) {
        IDBPrefAttribute r;
        EXPECT_GE(r.SetPreferenceName(name), 0);
        Util::Status s = r.Load(nullptr);
        EXPECT_EQ(s.GetStatusCode(), 0) << s.GetMessage();
        return r;
    }
};

TEST_F(IDBPrefAttributeTest, StatementsReachTheClientExactly) {
    // The row has to exist before the cases run: Load finds it by name and Update by this id. It
    // is inserted before a trace is started, so its own statement is not among the traced calls.
    const std::int32_t id = AddDefinition("SHAPE");
    struct Case {
        const char* name;
        // A plain function pointer takes lambdas without captures only, so the id of the prepared
        // row is handed over as an argument.
        void (*run)(std::int32_t id);
        bool verified;  // db_verify_version_17 right before the statement
        const char* text;
        // The expected entries as type, length and whether the value is null, in the order of the
        // host variables in the statement.
        std::vector<Var> in;
        std::vector<Var> out;
    };
    const Case cases[] = {
        {"Load",
         [](std::int32_t) {
             IDBPrefAttribute r;
             r.SetPreferenceName("SHAPE");
             EXPECT_EQ(r.Load(nullptr).GetStatusCode(), 0);
         },
         true,
         kLoadText,
         {{460, 2048, false}},
         // The row's description is NULL, as its output indicator shows.
         {{497, 4, false},
          {461, 17, false},
          {461, 2048, false},
          {461, 2048, true},
          {497, 4, false}}},
        {"Add, new record without description",
         [](std::int32_t) {
             // The id stays 0 and the description empty, so both are expected as nulls. The abm_id
             // was not set here either, yet it is expected with a value, because Add issues the
             // record id before it sends the insert. The company id has type 496, without an
             // indicator, and cannot be sent as null.
             IDBPrefAttribute r;
             r.SetPreferenceName("NEW");
             r.SetCompanyId(5);
             EXPECT_EQ(r.Add(nullptr).GetStatusCode(), 0);
         },
         false,
         kAddText,
         {{497, 0, true}, {461, 17, false}, {461, 2048, false}, {461, 2048, true}, {496, 0, false}},
         {}},
        {"Update",
         [](std::int32_t id) {
             // With a real id and a non-empty description none of the four inputs is null; compare
             // the update without an id further down, where the first one is.
             IDBPrefAttribute r;
             r.SetPreferenceId(id);
             r.SetPreferenceName("SHAPE");
             r.SetDescription("d");
             EXPECT_EQ(r.Update(nullptr).GetStatusCode(), 0);
         },
         false,
         kUpdateText,
         {{497, 0, false}, {461, 2048, false}, {461, 2048, false}, {496, 0, false}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new trace for each case, so a statement sent by an earlier case cannot satisfy the
        // search.
        dmtest::ClientTrace trace;
        c.run(id);
        std::vector<dmtest::TracedCall> calls = trace.Entries("dbpp_prepare_exec_drop");
        // The statement is searched by its text because an operation may send others: Add also
        // issues a record id before the insert and reads the identity after it.
        auto it = std::find_if(calls.begin(), calls.end(),
                               [&](const dmtest::TracedCall& t) { return t.text == c.text; });
        // Has to stop the test, since the lines below dereference the iterator.
        ASSERT_NE(it, calls.end()) << "statement not sent";
        ExpectShape(it->in_count, it->in, c.in, "input");
        ExpectShape(it->out_count, it->out, c.out, "output");

        // Where the statement sits among all calls, and what precedes it.
        const auto& all = trace.calls();
        // The same statement is looked up again in the unfiltered list, because the filtered one
        // has lost the neighbouring calls. It is certain to be found here, as the search above
        // succeeded on the same entry and text.
        auto at = std::find_if(all.begin(), all.end(), [&](const dmtest::TracedCall& t) {
            return t.entry == "dbpp_prepare_exec_drop" && t.text == c.text;
        });
        // The test against begin comes first so that the step back never leaves the list. Load
        // alone is expected to be preceded by the version check.
        const bool verified = at != all.begin() && (at - 1)->entry == "db_verify_version_17";
        EXPECT_EQ(verified, c.verified);
    }
}

// --- Add ---------------------------------------------------------------------------

TEST_F(IDBPrefAttributeTest, AddWithEmptyDescriptionStoresNullAndTakesTheIdentity) {
    // With a row already in the table, the id taken back has to be that of the second insert and
    // not just of the one row present.
    AddDefinition("FIRST");
    dmtest::ClientTrace trace;
    IDBPrefAttribute r;
    ASSERT_GE(r.SetPreferenceName("SECOND"), 0);
    r.SetCompanyId(9);
    Util::Status s = r.Add(nullptr);
    ASSERT_EQ(s.GetStatusCode(), 0) << s.GetMessage();
    EXPECT_FALSE(ExtendedError(s));

    // The stored values are read with separate queries, not with Load, so that an error shared by
    // Add and Load cannot hide itself.
    const std::int64_t stored =
        raw_.Scalar("SELECT preference_id FROM cf_pref_attribute WHERE preference_name='SECOND'");
    EXPECT_EQ(r.GetPreferenceId(), stored);
    EXPECT_NE(stored, 0);
    // A null column comes back from One as the text NULL, which tells it from a stored empty
    // string.
    EXPECT_EQ(One("SELECT description FROM cf_pref_attribute WHERE preference_name='SECOND'"),
              "NULL");
    EXPECT_EQ(One("SELECT company_id FROM cf_pref_attribute WHERE preference_name='SECOND'"), "9");
    // Add issued the sixteen-character id itself; the record and the row must hold the same one.
    EXPECT_EQ(AbmId(r).size(), 16u);
    EXPECT_EQ(One("SELECT abm_id FROM cf_pref_attribute WHERE preference_name='SECOND'"), AbmId(r));

    // The identity is read right after the insert, with one integer output.
    std::vector<dmtest::TracedCall> calls = trace.Entries("dbpp_prepare_exec_drop");
    // Keeps size() - 2 below from wrapping around when fewer than two statements were sent.
    ASSERT_GE(calls.size(), 2u);
    // @@identity belongs to the connection and holds the value of its latest insert, so another
    // insert between these two statements could hand the record a foreign id.
    EXPECT_EQ(calls[calls.size() - 2].text, kAddText);
    EXPECT_EQ(calls.back().text, kIdentityText);
    ExpectShape(calls.back().in_count, calls.back().in, {}, "identity input");
    ExpectShape(calls.back().out_count, calls.back().out, {{496, 4, false}}, "identity output");
}

TEST_F(IDBPrefAttributeTest, AddTrimsTrailingBlanksOfItsTexts) {
    IDBPrefAttribute r;
    ASSERT_GE(r.SetPreferenceName("PADDED   "), 0);
    ASSERT_GE(r.SetDescription("text  "), 0);
    ASSERT_EQ(r.Add(nullptr).GetStatusCode(), 0);
    // The trimming works on the record's own field, so the caller sees the shortened name after
    // Add as well.
    EXPECT_EQ(Name(r), "PADDED");
    // The bar marks the end of the stored text: blanks left over would show up as "text  |".
    EXPECT_EQ(One("SELECT description || '|' FROM cf_pref_attribute WHERE preference_name = "
                  "'PADDED'"),
              "text|");
}

TEST_F(IDBPrefAttributeTest, AddRunsTheInsertEvenWhenNoRecordIdIsIssued) {
    // A host that lets the transaction go on after the failed id (the
    // default handler would doom it).
    dmtest::ErrorHandlerAnswer handler(DBMgr::kContinue);
    dmtest::ClientTrace trace;
    // The fault strikes statements that mention dm_abm_sequence, the step that issues the record
    // id, and leaves the insert itself alone.
    TEST_dbcl_inject_fault(nullptr, "dm_abm_sequence", 0, -131, -1, 0, 0);
    IDBPrefAttribute r;
    ASSERT_GE(r.SetPreferenceName("NOID"), 0);
    Util::Status s = r.Add(nullptr);
    // The failed id does not enter the status: Add answers 0, and the only trace in the row is the
    // null abm_id checked next.
    EXPECT_EQ(s.GetStatusCode(), 0) << s.GetMessage();
    EXPECT_EQ(One("SELECT abm_id FROM cf_pref_attribute WHERE preference_name = 'NOID'"), "NULL");
}

// --- Load --------------------------------------------------------------------------

TEST_F(IDBPrefAttributeTest, LoadCopiesEveryColumnOfTheRow) {
    // Every column named here gets a value that is not null, so each output of the load is seen to
    // arrive. The id is left to the database and read back below.
    raw_.Exec(
        "INSERT INTO cf_pref_attribute (abm_id, preference_name, description, company_id) "
        "VALUES ('0000000000000042', 'FULL', 'about it', 4)");
    const std::int64_t id =
        raw_.Scalar("SELECT preference_id FROM cf_pref_attribute WHERE preference_name='FULL'");
    IDBPrefAttribute r = Loaded("FULL");
    EXPECT_EQ(r.GetPreferenceId(), id);
    EXPECT_EQ(AbmId(r), "0000000000000042");
    EXPECT_EQ(Name(r), "FULL");
    EXPECT_EQ(Description(r), "about it");
    EXPECT_EQ(r.GetCompanyId(), 4);
}

TEST_F(IDBPrefAttributeTest, LoadOfMissingNameAnswersNoRowsAndClearsTheOutputs) {
    IDBPrefAttribute r;
    // The id, company and description are given values first, so that the checks below can tell
    // fields that were cleared from fields that were never touched.
    r.SetPreferenceId(12);
    r.SetCompanyId(3);
    ASSERT_GE(r.SetPreferenceName("ABSENT"), 0);
    ASSERT_GE(r.SetDescription("stale"), 0);
    Util::Status s = r.Load(nullptr);
    EXPECT_EQ(s.GetStatusCode(), -6018);
    EXPECT_STREQ(s.GetMessage(), "No Rows were returned from the query.");
    // 100 is the SQLCODE for no row found; the status keeps it as its extended error beside its
    // own code.
    EXPECT_EQ(ExtendedError(s), 100);
    // Untouched outputs carry the cleared host variables back; the name was
    // the input and comes back as it was.
    EXPECT_EQ(r.GetPreferenceId(), 0);
    EXPECT_EQ(r.GetCompanyId(), 0);
    EXPECT_EQ(AbmId(r), "");
    EXPECT_EQ(Description(r), "");
    EXPECT_EQ(Name(r), "ABSENT");
}

TEST_F(IDBPrefAttributeTest, LoadLeavesTheDescriptionWhenTheRowHoldsNull) {
    AddDefinition("BARE");  // description NULL
    IDBPrefAttribute r;
    ASSERT_GE(r.SetPreferenceName("BARE"), 0);
    // A null column leaves the field as it was, unlike a missing row, which empties it. A caller
    // that reuses one record for several loads therefore still sees the former row's description
    // unless it calls Clear first.
    ASSERT_GE(r.SetDescription("kept"), 0);
    ASSERT_EQ(r.Load(nullptr).GetStatusCode(), 0);
    EXPECT_EQ(Description(r), "kept");
    // The id shows that the row really was loaded and the kept description does not come from a
    // load that did nothing.
    EXPECT_NE(r.GetPreferenceId(), 0);
}

// The add trims trailing blanks, so the load must find the name with or
// without them (the column compares so); other differences still count.
TEST_F(IDBPrefAttributeTest, LoadFindsTheNameWhateverItsTrailingBlanks) {
    AddDefinition("EXACT");
    IDBPrefAttribute r;
    ASSERT_GE(r.SetPreferenceName("EXACT   "), 0);
    EXPECT_EQ(r.Load(nullptr).GetStatusCode(), 0);
    // After the load the name stands without the blanks it was searched with.
    EXPECT_EQ(Name(r), "EXACT");
    IDBPrefAttribute other;
    // A leading blank is part of the name, so this search finds no row.
    ASSERT_GE(other.SetPreferenceName(" EXACT"), 0);
    EXPECT_EQ(other.Load(nullptr).GetStatusCode(), -6018);
}

// --- Update ------------------------------------------------------------------------

TEST_F(IDBPrefAttributeTest, UpdateRewritesTheRowButNotItsRecordId) {
    const std::int32_t id = AddDefinition("OLD");
    // A second row shows that the WHERE clause holds the update to one row.
    const std::int32_t other = AddDefinition("OTHER");
    IDBPrefAttribute r = Loaded("OLD");
    ASSERT_GE(r.SetPreferenceName("RENAMED  "), 0);
    ASSERT_GE(r.SetDescription("now described"), 0);
    r.SetCompanyId(6);
    Util::Status s = r.Update(nullptr);
    ASSERT_EQ(s.GetStatusCode(), 0) << s.GetMessage();
    // The row is followed by its id because the update changes the name it was loaded by.
    const std::string where = " FROM cf_pref_attribute WHERE preference_id = " + std::to_string(id);
    EXPECT_EQ(One("SELECT preference_name" + where), "RENAMED");
    EXPECT_EQ(One("SELECT description" + where), "now described");
    EXPECT_EQ(One("SELECT company_id" + where), "6");
    // The value AddDefinition stored is still there, as the update statement does not name this
    // column.
    EXPECT_EQ(One("SELECT abm_id" + where), "raw");
    EXPECT_EQ(One("SELECT preference_name FROM cf_pref_attribute WHERE preference_id = " +
                  std::to_string(other)),
              "OTHER");
}

TEST_F(IDBPrefAttributeTest, UpdateWithoutIdMatchesNothingAndAnswersNoRecord) {
    AddDefinition("UNTOUCHED");
    dmtest::ClientTrace trace;
    IDBPrefAttribute r;
    // The name matches an existing row on purpose: Update must go by the id alone. An id of 0 is
    // sent as NULL, and a comparison with NULL is never true in SQL, so no row qualifies.
    ASSERT_GE(r.SetPreferenceName("UNTOUCHED"), 0);
    ASSERT_GE(r.SetDescription("x"), 0);
    Util::Status s = r.Update(nullptr);
    EXPECT_EQ(s.GetStatusCode(), 6042);  // positive: a notice
    EXPECT_STREQ(s.GetMessage(), "There is no record with this record ID");
    EXPECT_EQ(ExtendedError(s), 100);
    EXPECT_EQ(One("SELECT description FROM cf_pref_attribute"), "NULL");
    std::vector<dmtest::TracedCall> calls = trace.Entries("dbpp_prepare_exec_drop");
    // Update sends the one statement and does not look for the row beforehand; the missing row is
    // known from its SQLCODE.
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_FALSE(calls[0].in.empty());
    EXPECT_TRUE(calls[0].in[0].is_null) << "preference_id 0 is sent as NULL";
}

// --- SQLCODE to status ---------------------------------------------------------------

enum class Op { kAdd, kLoad, kUpdate };

// Runs one operation on a newly built record and hands back its status. The null check of the
// transaction is left to the operation, so a test can pass whatever transaction it wants examined.
Util::Status RunOp(Op op, DBMgr::DMTransaction* t) {
    IDBPrefAttribute r;
    r.SetPreferenceId(1);
    r.SetPreferenceName("ANY");
    switch (op) {
        case Op::kAdd:
            // A new record has no id yet; 0 goes out as null in the insert.
            r.SetPreferenceId(0);
            return r.Add(t);
        case Op::kLoad:
            return r.Load(t);
        case Op::kUpdate:
            return r.Update(t);
    }
    // Reached only by a value outside the enumeration; each case above returns.
    return Util::Status::GetFailed();
}

// Gives the piece of text by which a fault finds the operation's own statement. The table name
// alone occurs in all three, so the words around it are included. The pieces have to follow the
// statement texts at the top: one that no longer matches would leave the fault unused and the real
// SQLCODE in its place.
const char* Fragment(Op op) {
    switch (op) {
        case Op::kAdd:
            return "INTO cf_pref_attribute\n";
        case Op::kLoad:
            return "cf_pref_attribute\n WHERE\n preference_name";
        case Op::kUpdate:
            return "UPDATE\n cf_pref_attribute SET";
    }
    return nullptr;
}

struct SqlcodeCase {
    Op op;
    int sqlcode;
    std::int32_t code;
    // Null where the message is not compared, as in the rows for success.
    const char* message;
};

// Three codes have a meaning of their own. 0 is success. 100 is the notice 6042 for Add and Update
// but the error -6018 for Load. -194 is the foreign key error -6037 for Add and Update, while Load
// gives it no special treatment. The rest, the positive 101 included, falls to the operation's
// general failure: -6032 for Add, -6033 for Load, -6034 for Update.
constexpr SqlcodeCase kSqlcodeCases[] = {
    {Op::kAdd, 0, 0, nullptr},
    {Op::kAdd, 100, 6042, "There is no record with this record ID"},
    {Op::kAdd, -185, -6032, "A record could not be added to a transaction table."},
    {Op::kAdd, -194, -6037, "No primary key value for foreign key ."},
    {Op::kAdd, 101, -6032, "A record could not be added to a transaction table."},
    {Op::kAdd, -131, -6032, "A record could not be added to a transaction table."},
    {Op::kLoad, 0, 0, nullptr},
    {Op::kLoad, 100, -6018, "No Rows were returned from the query."},
    {Op::kLoad, -185, -6033, "A record could not be loaded from a transaction table."},
    {Op::kLoad, -194, -6033, "A record could not be loaded from a transaction table."},
    {Op::kLoad, 101, -6033, "A record could not be loaded from a transaction table."},
    {Op::kLoad, -131, -6033, "A record could not be loaded from a transaction table."},
    {Op::kUpdate, 0, 0, nullptr},
    {Op::kUpdate, 100, 6042, "There is no record with this record ID"},
    {Op::kUpdate, -185, -6034, "A record could not be updated to the transaction table."},
    {Op::kUpdate, -194, -6037, "No primary key value for foreign key ."},
    {Op::kUpdate, 101, -6034, "A record could not be updated to the transaction table."},
    {Op::kUpdate, -131, -6034, "A record could not be updated to the transaction table."},
};

// Every SQLCODE the client can answer, as each operation maps it; the
// transaction learns the SQLCODE and only negative ones reach the handler.
TEST_F(IDBPrefAttributeTest, EverySqlcodeMapsByItsOperationsTable) {
    for (const SqlcodeCase& c : kSqlcodeCases) {
        SCOPED_TRACE("op " + std::to_string(static_cast<int>(c.op)) + " sqlcode " +
                     std::to_string(c.sqlcode));
        dmtest::ClientTrace trace;
        // Created anew in each round, so that calls() counts this operation only. Answering
        // kContinue keeps the negative codes from dooming the transaction.
        dmtest::ErrorHandlerAnswer handler(DBMgr::kContinue);
        TEST_dbcl_inject_fault("dbpp_prepare_exec_drop", Fragment(c.op), 1, c.sqlcode, -1, 1, 0);
        ScriptedTransaction t(records_test::ActiveSqlca(), true);
        Util::Status s = RunOp(c.op, &t);
        EXPECT_EQ(s.GetStatusCode(), c.code);
        if (c.message != nullptr) {
            EXPECT_STREQ(s.GetMessage(), c.message);
        }
        if (c.sqlcode == 0) {
            EXPECT_FALSE(ExtendedError(s));
        } else {
            EXPECT_EQ(ExtendedError(s), c.sqlcode);
        }
        // The record id issued before an insert reports its own statements
        // to the transaction first; the statement's SQLCODE comes last.
        ASSERT_FALSE(t.lastSqlCodes.empty());
        EXPECT_EQ(t.lastSqlCodes.back(), c.sqlcode);
        if (c.op != Op::kAdd) {
            // Load and Update report once, for their single statement. Add is left out because the
            // issue of the record id reports as well.
            EXPECT_EQ(t.lastSqlCodes.size(), 1u);
        }
        // For example, -185 calls the handler once, while 100 and 101 do not call it although 101
        // ends in a failure status too.
        EXPECT_EQ(handler.calls(), c.sqlcode < 0 ? 1 : 0);
        EXPECT_EQ(t.fatalCalls, 0);
    }
}

TEST_F(IDBPrefAttributeTest, IdentityReadFailureAnswersNotAdded) {
    struct Case {
        int sqlcode;
        int handlerCalls;
    };
    // Here 100 is a failure like the others, whereas the same code from the insert itself gives
    // the notice 6042. The handler is again called for the negative code only.
    const Case cases[] = {{-131, 1}, {100, 0}, {101, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sqlcode);
        dmtest::ErrorHandlerAnswer handler(DBMgr::kContinue);
        // The text strikes the identity read and not the insert, which has run by then.
        TEST_dbcl_inject_fault("dbpp_prepare_exec_drop", "@@identity", 1, c.sqlcode, -1, 1, 0);
        ScriptedTransaction t(records_test::ActiveSqlca(), true);
        IDBPrefAttribute r;
        // The code becomes part of the name, giving IDENTITY-131, IDENTITY100 and IDENTITY101, so
        // each round inserts a name of its own.
        ASSERT_GE(r.SetPreferenceName(("IDENTITY" + std::to_string(c.sqlcode)).c_str()), 0);
        Util::Status s = r.Add(&t);
        TEST_dbcl_clear_faults();
        // The insert had already passed when the identity read failed, so -6032 from Add does not
        // prove that no row was inserted.
        EXPECT_EQ(s.GetStatusCode(), -6032);
        EXPECT_EQ(ExtendedError(s), c.sqlcode);
        EXPECT_EQ(r.GetPreferenceId(), 0) << "the identity is taken only from a read that passed";
        EXPECT_EQ(handler.calls(), c.handlerCalls);
        // The insert's SQLCODE is the last the transaction hears of.
        ASSERT_FALSE(t.lastSqlCodes.empty());
        EXPECT_EQ(t.lastSqlCodes.back(), 0);
    }
}

// A handler that answers "fatal" dooms the transaction; the status still
// follows the operation's table, and the handler hears where it happened.
TEST_F(IDBPrefAttributeTest, FatalAnswerOfTheHandlerCallsOnFatalError) {
    const struct {
        Op op;
        const char* function;
    } cases[] = {{Op::kAdd, "DMPrefAttribute::IDBPrefAttribute::DBAdd"},
                 {Op::kLoad, "DMPrefAttribute::IDBPrefAttribute::DBLoad"},
                 {Op::kUpdate, "DMPrefAttribute::IDBPrefAttribute::DBUpdate"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        dmtest::ClientTrace trace;
        dmtest::DiagnosticCapture diagnostics;
        dmtest::ErrorHandlerAnswer handler(DBMgr::kFatal);
        // -131 is used because the handler hears of negative codes only.
        TEST_dbcl_inject_fault("dbpp_prepare_exec_drop", Fragment(c.op), 1, -131, -1, 1, 0);
        ScriptedTransaction t(records_test::ActiveSqlca(), true);
        Util::Status s = RunOp(c.op, &t);
        EXPECT_TRUE(s.Failed());
        EXPECT_EQ(t.fatalCalls, 1);
        std::vector<Util::Diagnostic> errors =
            diagnostics.OfKind(Util::Diagnostic::Kind::kDatabaseError);
        ASSERT_EQ(errors.size(), 1u);
        // The report names the inner layer, DBAdd, DBLoad or DBUpdate, and not the public method
        // the test called.
        EXPECT_EQ(errors[0].file, "src/dmsqlprefattribute");
        EXPECT_EQ(errors[0].function, c.function);
        EXPECT_NE(errors[0].signature.find(c.function), std::string::npos) << errors[0].signature;
        EXPECT_EQ(errors[0].code, -131);
        EXPECT_EQ(errors[0].text, "injected fault");
    }
}

TEST_F(IDBPrefAttributeTest, BothLayersReportUnderTheirOwnNames) {
    dmtest::DiagnosticCapture diagnostics;
    IDBPrefAttribute r;
    ASSERT_GE(r.SetPreferenceName("NOBODY"), 0);
    ASSERT_EQ(r.Load(nullptr).GetStatusCode(), -6018);
    // The inner layer reports first and the public method after it, both with the same code, so
    // one failed load leaves two entries in a fixed order.
    std::vector<Util::Diagnostic> reports = diagnostics.OfKind(Util::Diagnostic::Kind::kReport);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].file, "src/dmsqlprefattribute");
    EXPECT_EQ(reports[0].function, "DMPrefAttribute::IDBPrefAttribute::DBLoad");
    EXPECT_NE(reports[0].signature.find("DMPrefAttribute::IDBPrefAttribute::DBLoad(DBMgr::"
                                        "DMTransaction*)"),
              std::string::npos)
        << reports[0].signature;
    EXPECT_EQ(reports[1].file, "src/dmprefattribute");
    EXPECT_EQ(reports[1].function, "DMPrefAttribute::IDBPrefAttribute::Load");
    EXPECT_NE(reports[1].signature.find("Util::Status DMPrefAttribute::IDBPrefAttribute::Load("
                                        "DBMgr::DMTransaction*)"),
              std::string::npos)
        << reports[1].signature;
    EXPECT_EQ(reports[0].code, -6018);
    EXPECT_EQ(reports[1].code, -6018);
}

// --- Transaction checks ------------------------------------------------------------

TEST_F(IDBPrefAttributeTest, InvalidTransactionAnswers6030AndTouchesNothing) {
    for (Op op : {Op::kAdd, Op::kLoad, Op::kUpdate}) {
        SCOPED_TRACE(static_cast<int>(op));
        dmtest::ClientTrace trace;
        ScriptedTransaction t(records_test::ActiveSqlca(), false);
        IDBPrefAttribute r;
        // The id suits the operation, so the refusal can only come from the transaction, which is
        // scripted as invalid.
        r.SetPreferenceId(op == Op::kAdd ? 0 : 1);
        ASSERT_GE(r.SetPreferenceName("PADDED  "), 0);
        Util::Status s = op == Op::kAdd ? r.Add(&t) : op == Op::kLoad ? r.Load(&t) : r.Update(&t);
        EXPECT_EQ(s.GetStatusCode(), -6030);
        EXPECT_STREQ(s.GetMessage(), "Unknown DB transaction failure");
        EXPECT_FALSE(ExtendedError(s));
        // Stricter than looking for statements: no client call at all may have been made, the
        // version check included.
        EXPECT_TRUE(trace.calls().empty());
        EXPECT_EQ(t.sqlcaCalls, 0);
        EXPECT_TRUE(t.lastSqlCodes.empty());
        // The trailing blanks are still there, so the check runs before the trimming and before
        // the record id is issued. A refused record can be handed in again unchanged.
        EXPECT_EQ(Name(r), "PADDED  ") << "no field is trimmed";
        EXPECT_EQ(AbmId(r), "") << "no record id is issued";
    }
}

TEST_F(IDBPrefAttributeTest, TransactionWithoutSqlcaAnswersNullArgument) {
    for (Op op : {Op::kAdd, Op::kLoad, Op::kUpdate}) {
        SCOPED_TRACE(static_cast<int>(op));
        dmtest::ClientTrace trace;
        // This transaction counts as valid but has no SQLCA, so the operation gets past the first
        // check and stops at the second.
        ScriptedTransaction t(nullptr, true);
        Util::Status s = RunOp(op, &t);
        EXPECT_EQ(s.GetStatusCode(), Util::Status::GetNullPtrArg().GetStatusCode());
        EXPECT_FALSE(ExtendedError(s));
        // Only statements are ruled out here, not every client call as in the test of the invalid
        // transaction.
        EXPECT_TRUE(StatementCalls(trace).empty());
        EXPECT_TRUE(t.lastSqlCodes.empty());
    }
    // The database layer asks once to test; nothing more follows a null.
    ScriptedTransaction t(nullptr, true);
    IDBPrefAttribute r;
    r.Load(&t);
    EXPECT_EQ(t.sqlcaCalls, 1);
}

// A plain TEST without the fixture, because no company file may be open. A null transaction stands
// for the active file, and without one there is nothing to run on.
TEST(IDBPrefAttributeNoFile, NullTransactionWithNoOpenFileAnswersNullArgument) {
    // Stops the test if a file is still open in this process, since the calls below would then
    // reach that file.
    ASSERT_EQ(DBMgr::DBManager::GetActiveFileMgr(), nullptr);
    dmtest::ClientTrace trace;
    IDBPrefAttribute r;
    ASSERT_GE(r.SetPreferenceName("ANY"), 0);
    EXPECT_EQ(r.Load(nullptr).GetStatusCode(), Util::Status::GetNullPtrArg().GetStatusCode());
    EXPECT_EQ(r.Update(nullptr).GetStatusCode(), Util::Status::GetNullPtrArg().GetStatusCode());
    EXPECT_TRUE(StatementCalls(trace).empty());
}

}  // namespace
