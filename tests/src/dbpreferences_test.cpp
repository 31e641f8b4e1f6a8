// End-to-end tests of DBPreferences on real company files: single values,
// lists, named users, the purge, the guard against CIndex files and the bulk
// entry points. Stored rows are checked with plain SQL on a second
// connection.
#include "DMTavlin/dbpreferences.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DMTavlin/dmtavlin_flat.h"
#include "SQLClient/sqlclient.h"
#include "service_support.h"

namespace {

using service::Encoded;
using service::FailedCode;
using service::List;
using service::S;
using service::Sorted;
using service::StoredValue;
using service::T;
using Kind = Util::Diagnostic::Kind;
using std::nullopt;

// Codes the service must answer. The tests below tie each to one condition: a value of 32000 bytes
// or more, a level that holds no row, and a single-value call that meets several rows at its
// level.
constexpr std::int32_t kSourceTooLong = -6015;
constexpr std::int32_t kNoRows = -6018;
constexpr std::int32_t kTooManyRows = -6218;
constexpr char kTooLongMessage[] =
    "The length of source string is longer than the required length.";
constexpr char kNoRowsMessage[] = "No Rows were returned from the query.";
constexpr char kGuardMessage[] = "Why a DBPreferences method is called on CIndex file?";

// A text of `n` letters (no trailing blank, which the records trim).
std::string Filler(std::size_t n) {
    // The letters repeat after 26, so position 25 is 'z' and position 26 is 'a' again. A copy
    // shifted by fewer than 26 places compares unequal, which a run of one letter would hide. A
    // length of 0 gives the empty string.
    std::string text(n, 'a');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// The name as the service stores it (a to z upper-cased).
std::string Upper(std::string name) {
    // The range test leaves digits, punctuation and bytes above 127 alone. Where char is signed
    // those bytes are negative and fall below 'a', and where it is unsigned they lie above 'z', so
    // the result does not depend on the platform or the locale.
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

// Gives the database's own error number, which travels as an attribute beside the status code. A
// status without the attribute gives 0, so a test that expects -210 fails cleanly instead of
// reading through a null pointer.
std::int32_t ExtendedError(const Util::Status& status) {
    const Util::Status::Attribute* a = status.FindAttribute("DMExtendedError");
    return a != nullptr ? a->number : 0;
}

// The levels a single value is read and written at.
enum class Level { kCompany, kUser, kBob, kCarol };

// Used in trace labels and also to build preference names, as in "TWO.ROWS." plus this text. Such
// names hold lower-case letters and blanks, so their stored form has to be taken through Upper.
const char* Name(Level level) {
    switch (level) {
        case Level::kCompany:
            return "company";
        case Level::kUser:
            return "signed-in user";
        case Level::kBob:
            return "named Bob";
        case Level::kCarol:
            return "named Carol";
    }
    return "?";
}

// Lets the tests loop over levels although each level has its own entry point. Bob and Carol go
// through the named-user call, which stores under the encoded name. The last return is reached
// just for a value outside the enum, and its failure makes the calling test fail.
Util::Status Get(Level level, const std::string& name, Util::TString<>& value) {
    switch (level) {
        case Level::kCompany:
            return DBPreferences::GetCompanyDBPreference(T(name), value);
        case Level::kUser:
            return DBPreferences::GetUserDBPreference(T(name), value);
        case Level::kBob:
            return DBPreferences::GetDBPreferenceForUser(T(name), value, T("Bob"));
        case Level::kCarol:
            return DBPreferences::GetDBPreferenceForUser(T(name), value, T("Carol"));
    }
    return Util::Status::GetFailed();
}

// The writing twin of Get, with the same mapping of levels to entry points. A value written here
// at one level is the one Get must find at that level.
Util::Status Set(Level level, const std::string& name, const std::string& value) {
    switch (level) {
        case Level::kCompany:
            return DBPreferences::SetCompanyDBPreference(T(name), T(value));
        case Level::kUser:
            return DBPreferences::SetUserDBPreference(T(name), T(value));
        case Level::kBob:
            return DBPreferences::SetDBPreferenceForUser(T(name), T(value), T("Bob"));
        case Level::kCarol:
            return DBPreferences::SetDBPreferenceForUser(T(name), T(value), T("Carol"));
    }
    return Util::Status::GetFailed();
}

// --- Single values ------------------------------------------------------------

class DBPreferencesSingleTest : public service::ServiceTest {};

TEST_F(DBPreferencesSingleTest, NamesAreCaseBlindStoredUpperCasedAndCallersKeepTheirCase) {
    // One name in three spellings: as written, as read back, and as the row must hold it.
    struct Case {
        const char* written;
        const char* read;
        const char* stored;
        bool utf8 = true;  // a database that stores only UTF-8 takes the name
    };
    constexpr Case kCases[] = {
        {"report.width", "REPORT.WIDTH", "REPORT.WIDTH"},
        {"Mixed.Case.2", "mixed.CASE.2", "MIXED.CASE.2"},
        {"az.AZ", "AZ.az", "AZ.AZ"},
        // Neighbours of the letters and bytes above 127 stay as they are.
        {"@a[`z{~", "@A[`Z{~", "@A[`Z{~"},
        {"caf\xc3\xa9-\xc3\xb1", "CAF\xc3\xa9-\xc3\xb1", "CAF\xc3\xa9-\xc3\xb1"},
        {"caf\xc3\xa9-\xe9", "CAF\xc3\xa9-\xe9", "CAF\xc3\xa9-\xe9", false},
    };
    // The last case ends in a lone 0xE9 byte, which is not valid UTF-8, so a database limited to
    // UTF-8 skips it. The counter grows just for cases that ran, which keeps the definition count
    // at the end right for both kinds of database.
    const bool anyBytes = dmtest::CarriesAnyBytes(file_.path());
    std::int64_t stored = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.written);
        if (!c.utf8 && !anyBytes) continue;
        ++stored;
        Util::TString<> name = T(c.written);
        const Util::TString<> alias = name;  // shares the block the service must not change
        const std::string value = std::string("v:") + c.written;
        ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(name, T(value)).Succeeded());
        EXPECT_EQ(S(name), c.written);
        EXPECT_EQ(S(alias), c.written);

        EXPECT_EQ(stored_.Definitions(c.stored), 1);
        // Where the two spellings differ, the caller's must not exist as a second definition.
        // Without this condition a name already in upper case would contradict the check above.
        if (std::string(c.written) != c.stored) {
            EXPECT_EQ(stored_.Definitions(c.written), 0);
        }
        EXPECT_EQ(stored_.Values(c.stored), (std::vector<StoredValue>{{nullopt, value}}));

        Util::TString<> read;
        const Util::TString<> readName = T(c.read);
        ASSERT_TRUE(DBPreferences::GetCompanyDBPreference(readName, read).Succeeded());
        EXPECT_EQ(S(read), value);
        EXPECT_EQ(S(readName), c.read);
    }
    // One definition for each name written: the reads, made in yet another spelling, must have
    // found the existing ones and added none.
    EXPECT_EQ(stored_.AllDefinitions(), stored);
}

TEST_F(DBPreferencesSingleTest, ValuesUpTo31999BytesRoundTripLongerOnesAreRefusedUntouched) {
    struct Case {
        std::size_t length;
        std::int32_t code;
    };
    // The limit lies between 31999 and 32000 bytes, so both sides of it are tried, along with
    // lengths 0 and 1 and one far beyond the limit.
    constexpr Case kCases[] = {{0, 0},
                               {1, 0},
                               {31998, 0},
                               {31999, 0},
                               {32000, kSourceTooLong},
                               {32001, kSourceTooLong},
                               {100000, kSourceTooLong}};
    // Carol is left out because she uses the same entry point as Bob and differs just in the name
    // passed.
    for (Level level : {Level::kCompany, Level::kUser, Level::kBob}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(Name(level)) + " " + std::to_string(c.length));
            // Level and length both go into the name, for instance "LEN.2.32000" for Bob, so no
            // case meets a definition left by another. The check that a refused write left no
            // definition depends on this.
            const std::string name =
                "LEN." + std::to_string(static_cast<int>(level)) + "." + std::to_string(c.length);
            const std::string value = Filler(c.length);
            // Counted before the trace starts, and the statement count below is read before the
            // tables are looked at again, so the expected zero speaks for the write alone.
            const std::int64_t valuesBefore = stored_.AllValues();
            dmtest::ClientTrace trace;
            const Util::Status set = Set(level, name, value);
            EXPECT_EQ(set.GetStatusCode(), c.code);
            if (c.code != 0) {
                EXPECT_STREQ(set.GetMessage(), kTooLongMessage);
                // Refused before the database is reached: not even a definition.
                EXPECT_EQ(service::StatementCalls(trace), 0u);
                EXPECT_EQ(stored_.Definitions(name), 0);
                EXPECT_EQ(stored_.AllValues(), valuesBefore);
                continue;
            }
            Util::TString<> read = T("keep");
            ASSERT_TRUE(Get(level, name, read).Succeeded());
            EXPECT_EQ(read.length(), c.length);
            // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of up to 31999
            // letters. The length check before it already tells a cut value from a changed one.
            EXPECT_TRUE(S(read) == value);
        }
    }
}

TEST_F(DBPreferencesSingleTest, FirstWriteCreatesSecondUpdatesOtherLevelAddsARow) {
    ASSERT_TRUE(Set(Level::kCompany, "Layout", "one").Succeeded());
    EXPECT_EQ(stored_.Definitions("LAYOUT"), 1);
    EXPECT_EQ(stored_.Values("LAYOUT"), (std::vector<StoredValue>{{nullopt, "one"}}));

    // The name differs from the first write just in case, so it must meet the same definition and
    // change its row. A second row here would make later single-value calls answer kTooManyRows.
    ASSERT_TRUE(Set(Level::kCompany, "layout", "two").Succeeded());
    EXPECT_EQ(stored_.Values("LAYOUT"), (std::vector<StoredValue>{{nullopt, "two"}}));

    // The first of these adds a row for the signed-in user, alice, and the second updates it. The
    // company row must survive both, which gives one definition with two value rows.
    ASSERT_TRUE(Set(Level::kUser, "LAYOUT", "mine").Succeeded());
    ASSERT_TRUE(Set(Level::kUser, "LAYOUT", "mine again").Succeeded());
    EXPECT_EQ(stored_.AllDefinitions(), 1);
    EXPECT_EQ(stored_.Values("LAYOUT"),
              (std::vector<StoredValue>{{nullopt, "two"}, {"alice", "mine again"}}));

    Util::TString<> value;
    ASSERT_TRUE(Get(Level::kCompany, "Layout", value).Succeeded());
    EXPECT_EQ(S(value), "two");
    ASSERT_TRUE(Get(Level::kUser, "Layout", value).Succeeded());
    EXPECT_EQ(S(value), "mine again");
}

TEST_F(DBPreferencesSingleTest, EmptyValueIsStoredAsNullAndReadsBackEmpty) {
    // Over an existing value and as the first value of a new name.
    ASSERT_TRUE(Set(Level::kCompany, "EMPTIED", "something").Succeeded());
    // Emptying must overwrite "something" with NULL and keep the row. If the row were removed
    // instead, the read below would answer kNoRows and not success.
    ASSERT_TRUE(Set(Level::kCompany, "EMPTIED", "").Succeeded());
    ASSERT_TRUE(Set(Level::kUser, "BORN.EMPTY", "").Succeeded());
    EXPECT_EQ(stored_.Values("EMPTIED"), (std::vector<StoredValue>{{nullopt, nullopt}}));
    EXPECT_EQ(stored_.Values("BORN.EMPTY"), (std::vector<StoredValue>{{"alice", nullopt}}));

    for (auto [level, name] :
         {std::pair{Level::kCompany, "EMPTIED"}, std::pair{Level::kUser, "BORN.EMPTY"}}) {
        SCOPED_TRACE(name);
        // The alias shares the string's block. The read has to give the caller an empty string
        // without clearing that shared block, or the alias would lose "junk" too.
        Util::TString<> value = T("junk");
        const Util::TString<> alias = value;
        const Util::Status got = Get(level, name, value);
        EXPECT_EQ(got.GetStatusCode(), 0);
        EXPECT_TRUE(value.empty());
        EXPECT_EQ(S(alias), "junk");
    }
}

// Each call's value buffer sits where the previous call's did: a value read
// or written after a longer one must end at its own terminator, never show
// the tail of the earlier one. Written over the long value too, so that the
// write's buffer is checked as well as the read's.
TEST_F(DBPreferencesSingleTest, AValueAfterALongerOneCarriesNoByteOfIt) {
    const std::string longest = Filler(31999);
    // The last entry is the long text without its final letter, so a single leftover byte would
    // show as length 31999 where 31998 is expected. The empty entry checks the same for a value
    // stored as NULL.
    const std::string kLater[] = {"", "q", "short text", Filler(31998)};
    for (Level level : {Level::kCompany, Level::kUser, Level::kBob}) {
        ASSERT_TRUE(Set(level, "LONG", longest).Succeeded());
        for (const std::string& later : kLater) {
            SCOPED_TRACE(std::string(Name(level)) + " " + std::to_string(later.size()));
            const std::string name = "LATER." + std::to_string(later.size());
            ASSERT_TRUE(Set(level, name, later).Succeeded());
            Util::TString<> value;
            // Reading the long value first fills the read buffer with 31999 letters. The short
            // read must come directly after it, because another read in between could cover up the
            // leftovers this test looks for.
            ASSERT_TRUE(Get(level, "LONG", value).Succeeded());
            ASSERT_EQ(value.length(), longest.size());
            ASSERT_TRUE(Get(level, name, value).Succeeded());
            EXPECT_EQ(value.length(), later.size());
            EXPECT_TRUE(S(value) == later);

            // Here the long text passes through the write's buffer just before the short one. The
            // row itself also held the long value, so an update that kept part of it would show as
            // well.
            ASSERT_TRUE(Set(level, "OVERWRITTEN", longest).Succeeded());
            ASSERT_TRUE(Set(level, "OVERWRITTEN", later).Succeeded());
            ASSERT_TRUE(Get(level, "OVERWRITTEN", value).Succeeded());
            EXPECT_EQ(value.length(), later.size());
            EXPECT_TRUE(S(value) == later);
        }
    }
}

TEST_F(DBPreferencesSingleTest, ReadsOfMissingValuesFailAndLeaveTheCallersString) {
    // Three names, each with a row at exactly one level. A reader at another level then finds the
    // definition but no value of its own, which must give the same answer as a name that was never
    // written.
    ASSERT_TRUE(Set(Level::kCompany, "COMPANY.ONLY", "co").Succeeded());
    ASSERT_TRUE(Set(Level::kUser, "USER.ONLY", "me").Succeeded());
    ASSERT_TRUE(Set(Level::kBob, "BOB.ONLY", "bob").Succeeded());

    // Every level sees only its own row: no fallback from a user to the
    // company, nor between users.
    struct Case {
        const char* name;
        Level reader;
        const char* expected;  // null: -6018
    };
    constexpr Case kCases[] = {
        {"NEVER.WRITTEN", Level::kCompany, nullptr}, {"NEVER.WRITTEN", Level::kUser, nullptr},
        {"NEVER.WRITTEN", Level::kBob, nullptr},     {"COMPANY.ONLY", Level::kCompany, "co"},
        {"COMPANY.ONLY", Level::kUser, nullptr},     {"COMPANY.ONLY", Level::kBob, nullptr},
        {"USER.ONLY", Level::kUser, "me"},           {"USER.ONLY", Level::kCompany, nullptr},
        {"USER.ONLY", Level::kBob, nullptr},         {"BOB.ONLY", Level::kBob, "bob"},
        {"BOB.ONLY", Level::kCarol, nullptr},        {"BOB.ONLY", Level::kCompany, nullptr},
        {"BOB.ONLY", Level::kUser, nullptr},
    };
    // Taken after the three writes, so the comparison at the end speaks for the reads alone,
    // including those of "NEVER.WRITTEN".
    const std::int64_t definitions = stored_.AllDefinitions();
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " read by " + Name(c.reader));
        // The marker shows whether a failed read touched the caller's string. An empty start value
        // could not tell "left alone" from "cleared".
        Util::TString<> value = T("keep");
        const Util::Status got = Get(c.reader, c.name, value);
        if (c.expected != nullptr) {
            EXPECT_EQ(got.GetStatusCode(), 0);
            EXPECT_EQ(S(value), c.expected);
        } else {
            EXPECT_EQ(got.GetStatusCode(), kNoRows);
            EXPECT_STREQ(got.GetMessage(), kNoRowsMessage);
            EXPECT_EQ(S(value), "keep");
        }
    }
    EXPECT_EQ(stored_.AllDefinitions(), definitions);  // reads create nothing
}

TEST_F(DBPreferencesSingleTest, SeveralRowsAtALevelRefuseSingleValueReadAndWrite) {
    for (Level level : {Level::kCompany, Level::kUser}) {
        SCOPED_TRACE(Name(level));
        const std::string name = std::string("TWO.ROWS.") + Name(level);
        // A list write is the way to get two rows at one level, since repeated single writes
        // update the row they find.
        const std::vector<Util::TString<>> two = List({"first", "second"});
        const Util::Status listed = level == Level::kCompany
                                        ? DBPreferences::SetCompanyDBPreference(T(name), two)
                                        : DBPreferences::SetUserDBPreference(T(name), two);
        ASSERT_TRUE(listed.Succeeded());
        const auto before = stored_.Everything();

        Util::TString<> value = T("keep");
        EXPECT_EQ(Get(level, name, value).GetStatusCode(), kTooManyRows);
        EXPECT_EQ(S(value), "keep");
        // With two rows the service cannot tell which one is meant. It must refuse, neither
        // changing one of them nor adding a third, and the snapshot comparison below covers both
        // mistakes.
        EXPECT_EQ(Set(level, name, "third").GetStatusCode(), kTooManyRows);
        EXPECT_EQ(stored_.Everything(), before);
    }
}

TEST(DBPreferencesNoUserTest, SignedInUserWithoutANameReadsAndWritesTheCompanyRow) {
    // Opened without a user name, so this test does not use the fixture, whose signed-in user is
    // alice. With no name the user calls address the row whose user column is NULL, which is the
    // company's row.
    dmtest::CompanyFile file(nullptr);
    service::Stored stored(file.path());
    ASSERT_TRUE(DBPreferences::SetUserDBPreference(T("SHARED"), T("written as user")).Succeeded());
    EXPECT_EQ(stored.Values("SHARED"), (std::vector<StoredValue>{{nullopt, "written as user"}}));
    Util::TString<> value;
    ASSERT_TRUE(DBPreferences::GetCompanyDBPreference(T("SHARED"), value).Succeeded());
    EXPECT_EQ(S(value), "written as user");
}

TEST_F(DBPreferencesSingleTest, RecordFailuresComeBackUnchangedAndStopTheCall) {
    constexpr std::int32_t kInjected = -210;
    struct Case {
        const char* label;
        const char* statement;  // part of the statement text that fails
        bool write;
        bool existing;  // a value is stored before the call
        std::int32_t code;
    };
    // The code tells which step failed: -6033 for a load, -6032 for an insert and -6034 for an
    // update, whichever of the two tables is concerned. The line break after cf_pref_attribute in
    // the fragments matters: without it they would also match statements on
    // cf_pref_attribute_value.
    constexpr Case kCases[] = {
        {"definition load, read", "FROM\n cf_pref_attribute\n WHERE", false, true, -6033},
        {"definition load, write", "FROM\n cf_pref_attribute\n WHERE", true, false, -6033},
        {"definition insert", "INTO cf_pref_attribute\n", true, false, -6032},
        {"value load, read", "FROM\n cf_pref_attribute_value\n WHERE", false, true, -6033},
        {"value load, write", "FROM\n cf_pref_attribute_value\n WHERE", true, true, -6033},
        {"value insert", "INTO cf_pref_attribute_value", true, false, -6032},
        {"value update", "cf_pref_attribute_value SET", true, true, -6034},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        const std::string name = "FAULT." + std::to_string(n++);
        // A stored value decides which path a write takes. With one, the write loads it and goes
        // on to the update; without one, it has to insert.
        if (c.existing) {
            ASSERT_TRUE(Set(Level::kCompany, name, "old").Succeeded());
        }
        const std::int64_t definitions = stored_.AllDefinitions();

        dmtest::ClientTrace trace;  // clears the fault at the end of the case
        // Armed after the old value is stored, or that preparing write would run into the fault
        // itself.
        TEST_dbcl_inject_fault(nullptr, c.statement, 1, kInjected, -1, 1, 0);
        Util::TString<> value = T("keep");
        const Util::Status status =
            c.write ? Set(Level::kCompany, name, "new") : Get(Level::kCompany, name, value);
        // The status carries the code of the failed step, while the injected -210 must come
        // through unchanged in the extended error. A caller can so tell both what failed and why.
        EXPECT_EQ(status.GetStatusCode(), c.code);
        EXPECT_EQ(ExtendedError(status), kInjected);
        EXPECT_EQ(S(value), "keep");
        if (c.existing) {
            EXPECT_EQ(stored_.Values(name), (std::vector<StoredValue>{{nullopt, "old"}}));
        }
        // When the load fails on a write, the service does not know whether the name exists. It
        // must stop there and not treat the failure as "not found", which would add a definition.
        if (c.code == -6033 && c.write) {
            EXPECT_EQ(stored_.AllDefinitions(), definitions);
        }
    }
}

// A record id that cannot be issued is absorbed by the insert that follows,
// but when the error handler judges it fatal the transaction rolls back: the
// write must answer a failure, and nothing may be stored.
TEST_F(DBPreferencesSingleTest, AFatalErrorInAnAbsorbedStepIsNotReportedAsSuccess) {
    struct Case {
        const char* label;
        bool existingDefinition;  // the failing id is then the value row's
    };
    constexpr Case kCases[] = {{"new name: definition id", false}, {"known name: value id", true}};
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        const std::string name = "DOOMED." + std::to_string(n++);
        // Written as the signed-in user, this creates the definition but no company row. The
        // company write below then finds the definition and needs a new id just for its value row,
        // which moves the failure to the second step.
        if (c.existingDefinition) {
            ASSERT_TRUE(Set(Level::kUser, name, "x").Succeeded());
        }
        const std::int64_t definitions = stored_.AllDefinitions();
        const std::int64_t values = stored_.AllValues();
        {
            // The inner block ends the trace and the fatal handler answer before the tables are
            // counted, so neither is in force during the checks that follow.
            dmtest::ClientTrace trace;
            dmtest::ErrorHandlerAnswer fatal(DBMgr::kFatal);
            TEST_dbcl_inject_fault(nullptr, "dm_abm_sequence", 1, -210, -1, 1, 0);
            // Success here would be false, because the handler's fatal answer rolled the
            // transaction back. Exactly one handler call shows that the error was judged once and
            // that the write did not go on to further failing steps.
            EXPECT_EQ(Set(Level::kCompany, name, "new").GetStatusCode(), -6030);
            EXPECT_EQ(fatal.calls(), 1);
        }
        EXPECT_EQ(stored_.AllDefinitions(), definitions);
        EXPECT_EQ(stored_.AllValues(), values);
    }
}

TEST_F(DBPreferencesSingleTest, EveryCallReportsItsOutcomeOnceUnderItsOwnName) {
    ASSERT_TRUE(Set(Level::kCompany, "REPORTED", "x").Succeeded());
    // What one call must report about itself: the function's name and a piece of its signature.
    // The piece is needed because the single-value and list overloads share a name.
    struct Case {
        const char* label;
        std::function<Util::Status()> run;
        const char* function;
        const char* signatureHas;
    };
    // Shared by the two list cases through their captures: the list read fills it with the
    // company's "x", and the list write then stores that content under another name. It must be
    // declared before the cases that refer to it.
    std::vector<Util::TString<>> values;
    // The order counts. "missing read" expects no row for the signed-in user, so it must run
    // before "write" creates one. In the same way "named read" comes before "named write" and
    // meets no row for Bob.
    const Case kCases[] = {
        {"read",
         [] {
             Util::TString<> v;
             return Get(Level::kCompany, "REPORTED", v);
         },
         "DBPreferences::GetDBPreference", "Util::TString<>& value"},
        {"missing read",
         [] {
             Util::TString<> v;
             return Get(Level::kUser, "REPORTED", v);
         },
         "DBPreferences::GetDBPreference", "Util::TString<>& value"},
        {"write", [] { return Set(Level::kUser, "REPORTED", "y"); },
         "DBPreferences::SetDBPreference", "const Util::TString<>& value"},
        {"refused write", [] { return Set(Level::kUser, "REPORTED", Filler(32000)); },
         "DBPreferences::SetDBPreference", "const Util::TString<>& value"},
        {"list read", [&] { return DBPreferences::GetCompanyDBPreference(T("REPORTED"), values); },
         "DBPreferences::GetDBPreference", "std::vector<Util::TString<>>& values"},
        {"list write",
         [&] { return DBPreferences::SetUserDBPreference(T("REPORTED.LIST"), values); },
         "DBPreferences::SetDBPreference", "const std::vector<Util::TString<>>& values"},
        {"named read",
         [] {
             Util::TString<> v;
             return Get(Level::kBob, "REPORTED", v);
         },
         "DBPreferences::GetDBPreferenceForUser", "Util::TString<> userName"},
        {"named write", [] { return Set(Level::kBob, "REPORTED", "b"); },
         "DBPreferences::SetDBPreferenceForUser", "Util::TString<> userName"},
    };
    std::map<std::string, std::int32_t> lines;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        // A fresh capture for each case, so the count of one below belongs to this call and not to
        // an earlier one.
        dmtest::DiagnosticCapture capture;
        const Util::Status status = c.run();
        const auto reports = service::ServiceRecords(capture, Kind::kReport);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].function, c.function);
        EXPECT_NE(reports[0].signature.find(c.signatureHas), std::string::npos)
            << reports[0].signature;
        EXPECT_EQ(reports[0].code, status.GetStatusCode());
        // GetMessage may be null, and comparing a std::string with a null pointer is undefined, so
        // a missing message is compared as the empty text.
        EXPECT_EQ(reports[0].text, status.GetMessage() != nullptr ? status.GetMessage() : "");
        // The reported source lines are kept by label, because the checks after the loop compare
        // the exits of two calls of the same function.
        lines[c.label] = reports[0].line;
    }
    // Each exit reports with its own line.
    EXPECT_NE(lines["write"], lines["refused write"]);
    EXPECT_NE(lines["read"], lines["missing read"]);
}

// --- The guard and a missing file ------------------------------------------------

// Every operation of the frame, on the name "GUARDED", filling the caller's
// string or vector where it reads.
struct Operation {
    const char* label;
    // Both outputs are always passed, and an operation ignores the one it does not fill. A single
    // loop can so check that a refused call left the string and the vector alone.
    std::function<Util::Status(Util::TString<>&, std::vector<Util::TString<>>&)> run;
};

const std::vector<Operation>& AllOperations() {
    using V = std::vector<Util::TString<>>;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The order matters when the operations really run: "SetCompany list" leaves two
    // company rows, after which a single-value company call would answer kTooManyRows. The
    // single-value company calls must therefore stay ahead of it.
    static const std::vector<Operation> kOperations = {
        {"GetCompany", [](Util::TString<>& v,
                          V&) { return DBPreferences::GetCompanyDBPreference(T("GUARDED"), v); }},
        {"GetUser", [](Util::TString<>& v,
                       V&) { return DBPreferences::GetUserDBPreference(T("GUARDED"), v); }},
        {"SetCompany",
         [](Util::TString<>&, V&) {
             return DBPreferences::SetCompanyDBPreference(T("GUARDED"), T("new"));
         }},
        {"SetUser", [](Util::TString<>&,
                       V&) { return DBPreferences::SetUserDBPreference(T("GUARDED"), T("new")); }},
        {"GetCompany list",
         [](Util::TString<>&, V& vs) {
             return DBPreferences::GetCompanyDBPreference(T("GUARDED"), vs);
         }},
        {"GetUser list",
         [](Util::TString<>&, V& vs) {
             return DBPreferences::GetUserDBPreference(T("GUARDED"), vs);
         }},
        {"SetCompany list",
         [](Util::TString<>&, V&) {
             return DBPreferences::SetCompanyDBPreference(T("GUARDED"), List({"n1", "n2"}));
         }},
        {"SetUser list",
         [](Util::TString<>&, V&) {
             return DBPreferences::SetUserDBPreference(T("GUARDED"), List({"n1"}));
         }},
        {"GetForUser",
         [](Util::TString<>& v, V&) {
             return DBPreferences::GetDBPreferenceForUser(T("GUARDED"), v, T("Bob"));
         }},
        {"SetForUser",
         [](Util::TString<>&, V&) {
             return DBPreferences::SetDBPreferenceForUser(T("GUARDED"), T("new"), T("Bob"));
         }},
    };
    return kOperations;
}

class DBPreferencesGuardTest : public service::ServiceTest {
protected:
    // Gives "GUARDED" a row at the company, alice and Bob, so that the reads would succeed if
    // nothing stopped them. An ASSERT that fails here leaves just this helper, and the calling
    // test goes on.
    void StoreSomething() {
        ASSERT_TRUE(Set(Level::kCompany, "GUARDED", "co").Succeeded());
        ASSERT_TRUE(Set(Level::kUser, "GUARDED", "me").Succeeded());
        ASSERT_TRUE(Set(Level::kBob, "GUARDED", "bob").Succeeded());
    }
};

TEST_F(DBPreferencesGuardTest, OnACIndexFileEveryOperationFailsAssertsOnceAndTouchesNothing) {
    // Must come before the file is reopened: once it counts as a CIndex file, the guard refuses
    // these writes as well.
    StoreSomething();
    ReopenAsCIndex();
    const auto before = stored_.Everything();
    for (const Operation& op : AllOperations()) {
        SCOPED_TRACE(op.label);
        dmtest::DiagnosticCapture capture;
        dmtest::ClientTrace trace;
        Util::TString<> value = T("keep");
        std::vector<Util::TString<>> values = List({"keep"});
        const Util::Status status = op.run(value, values);
        EXPECT_EQ(status.GetStatusCode(), FailedCode());
        EXPECT_EQ(S(value), "keep");
        // The vector keeps its content, unlike in a list read of an unknown name, which empties
        // it. The guard has to act before the read clears the caller's vector.
        EXPECT_EQ(Sorted(values), std::vector<std::string>{"keep"});
        EXPECT_EQ(service::StatementCalls(trace), 0u);

        const auto asserts = service::ServiceRecords(capture, Kind::kAssert);
        ASSERT_EQ(asserts.size(), 1u);
        EXPECT_EQ(asserts[0].eventType, 4);
        EXPECT_EQ(asserts[0].text, kGuardMessage);
        // The assert carries the name of the guard's own function, whichever operation ran into
        // it. The operation itself shows up in the report checked below.
        EXPECT_EQ(asserts[0].function, "InCIndex");
        const auto reports = service::ServiceRecords(capture, Kind::kReport);
        // A refused call still reports its outcome once, so the assert comes in addition to the
        // normal report and does not replace it.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].code, FailedCode());
    }
    EXPECT_EQ(stored_.Everything(), before);
}

TEST_F(DBPreferencesGuardTest, OnACompanyFileTheGuardStaysSilent) {
    StoreSomething();
    for (const Operation& op : AllOperations()) {
        SCOPED_TRACE(op.label);
        dmtest::DiagnosticCapture capture;
        Util::TString<> value;
        std::vector<Util::TString<>> values;
        // The operations run one after another on the same rows, so each one's success depends on
        // what those before it left behind; see the order in AllOperations.
        EXPECT_TRUE(op.run(value, values).Succeeded());
        EXPECT_TRUE(service::ServiceRecords(capture, Kind::kAssert).empty());
    }
}

TEST_F(DBPreferencesGuardTest, WithNoFileOpenEveryOperationAnswersTheGenericFailure) {
    DBMgr::DBManager::CloseCompanyFile();
    for (const Operation& op : AllOperations()) {
        SCOPED_TRACE(op.label);
        dmtest::DiagnosticCapture capture;
        Util::TString<> value = T("keep");
        std::vector<Util::TString<>> values = List({"keep"});
        const Util::Status status = op.run(value, values);
        EXPECT_EQ(status.GetStatusCode(), FailedCode());
        EXPECT_EQ(S(value), "keep");
        EXPECT_EQ(Sorted(values), std::vector<std::string>{"keep"});
        // With no file open the guard must not speak: the failure has another cause, and an assert
        // about a CIndex file would mislead. The one report for each call stays.
        EXPECT_TRUE(service::ServiceRecords(capture, Kind::kAssert).empty());
        EXPECT_EQ(service::ServiceRecords(capture, Kind::kReport).size(), 1u);
    }
}

// --- Lists -------------------------------------------------------------------

class DBPreferencesListTest : public service::ServiceTest {
protected:
    // Just the company is told apart here: any other level goes to the signed-in user's list. Bob
    // and Carol would therefore not be addressed, since the list calls take no user name.
    static Util::Status SetList(Level level, const std::string& name,
                                const std::vector<std::string>& values) {
        return level == Level::kCompany
                   ? DBPreferences::SetCompanyDBPreference(T(name), List(values))
                   : DBPreferences::SetUserDBPreference(T(name), List(values));
    }
    // Reads with the same choice as SetList, so a pair of calls with one level meets the same
    // rows.
    static Util::Status GetList(Level level, const std::string& name,
                                std::vector<Util::TString<>>& values) {
        return level == Level::kCompany ? DBPreferences::GetCompanyDBPreference(T(name), values)
                                        : DBPreferences::GetUserDBPreference(T(name), values);
    }
    // The stored values of one level, sorted (NULL shown as "<null>"), of
    // the definition the service made for `name`.
    std::vector<std::string> StoredAt(Level level, const std::string& name) {
        std::vector<std::string> out;
        for (const StoredValue& v : stored_.Values(Upper(name))) {
            // A row counts as a user's as soon as it has a user name, whoever that is. For kUser
            // the result can therefore mix alice's rows with Bob's, and
            // CompanyAndUserListsNeverTouchEachOther relies on that when it expects both "bob" and
            // "u1".
            const bool company = !v.user.has_value();
            if (company != (level == Level::kCompany)) continue;
            out.push_back(v.value ? *v.value : "<null>");
        }
        return Sorted(out);
    }
};

TEST_F(DBPreferencesListTest, ListsRoundTripWithEmptyElementsStoredAsNull) {
    for (Level level : {Level::kCompany, Level::kUser}) {
        SCOPED_TRACE(Name(level));
        const std::string name = std::string("ROUND.") + Name(level);
        ASSERT_TRUE(SetList(level, name, {"alpha", "", "gamma"}).Succeeded());
        // The order is that of the sorted texts: "<null>" comes first because '<' lies before the
        // letters. Rows have no promised order, so the lists are compared sorted throughout.
        EXPECT_EQ(StoredAt(level, name), (std::vector<std::string>{"<null>", "alpha", "gamma"}));
        if (level == Level::kUser) {
            for (const StoredValue& v : stored_.Values(name)) EXPECT_EQ(v.user, "alice");
        }
        // The old element shows that a list read replaces the vector's content. The bulk read
        // further down appends instead.
        std::vector<Util::TString<>> values = List({"stale"});
        ASSERT_TRUE(GetList(level, name, values).Succeeded());
        EXPECT_EQ(Sorted(values), (std::vector<std::string>{"", "alpha", "gamma"}));
    }
}

TEST_F(DBPreferencesListTest, AWriteReplacesTheWholeListAtItsLevel) {
    struct Case {
        std::vector<std::string> before;
        std::vector<std::string> after;
    };
    // A shorter list, an empty one, one with a repeated element and a longer one. In the third
    // case both "a" must be stored as rows of their own: a list is not a set, and equal elements
    // are not merged.
    const Case kCases[] = {
        {{"a", "b", "c"}, {"x"}},
        {{"a", "b"}, {}},
        {{"a"}, {"a", "a"}},
        {{"one"}, {"two", "three"}},
    };
    int n = 0;
    for (Level level : {Level::kCompany, Level::kUser}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(Name(level)) + " case " + std::to_string(n));
            // The counter runs on across both levels, giving REPLACE.0 to REPLACE.7. Each case so
            // starts on a new name, and the definition count of 1 is its own.
            const std::string name = "REPLACE." + std::to_string(n++);
            ASSERT_TRUE(SetList(level, name, c.before).Succeeded());
            const Util::Status written = SetList(level, name, c.after);
            EXPECT_EQ(written.GetStatusCode(), 0);
            EXPECT_EQ(StoredAt(level, name), Sorted(c.after));
            EXPECT_EQ(stored_.Definitions(Upper(name)), 1);  // an empty list keeps the definition
            std::vector<Util::TString<>> values = List({"stale"});
            const Util::Status read = GetList(level, name, values);
            // After an empty list the status of the read is left open here. What the test fixes is
            // the content: the vector must come back empty, without "stale".
            if (!c.after.empty()) {
                EXPECT_TRUE(read.Succeeded());
            }
            EXPECT_EQ(Sorted(values), Sorted(c.after));
        }
    }
}

TEST_F(DBPreferencesListTest, CompanyAndUserListsNeverTouchEachOther) {
    ASSERT_TRUE(SetList(Level::kCompany, "BOTH", {"c1", "c2"}).Succeeded());
    ASSERT_TRUE(SetList(Level::kUser, "BOTH", {"u1"}).Succeeded());
    ASSERT_TRUE(Set(Level::kBob, "BOTH", "bob").Succeeded());

    ASSERT_TRUE(SetList(Level::kCompany, "BOTH", {"c3"}).Succeeded());
    // Replacing the company's list must leave both users' rows. If the deletion of old rows went
    // by the definition alone, "bob" and "u1" would be gone.
    EXPECT_EQ(StoredAt(Level::kUser, "BOTH"), (std::vector<std::string>{"bob", "u1"}));

    // An empty list removes alice's row and adds none. Bob's row under the same name must stay, so
    // the deletion has to match the user and not merely "has a user".
    ASSERT_TRUE(SetList(Level::kUser, "BOTH", {}).Succeeded());
    EXPECT_EQ(StoredAt(Level::kCompany, "BOTH"), std::vector<std::string>{"c3"});
    EXPECT_EQ(stored_.Values("BOTH"),
              (std::vector<StoredValue>{{nullopt, "c3"}, {Encoded("Bob"), "bob"}}));
}

TEST_F(DBPreferencesListTest, SingleValuesAndListsOfOneAreTheSameThing) {
    // Both ways of writing leave one plain row, so a value written by one kind of call can be read
    // or updated by the other. This stops being true once a list has two elements, when
    // single-value calls answer kTooManyRows.
    ASSERT_TRUE(Set(Level::kCompany, "SINGLE", "s").Succeeded());
    std::vector<Util::TString<>> values;
    ASSERT_TRUE(GetList(Level::kCompany, "SINGLE", values).Succeeded());
    EXPECT_EQ(Sorted(values), std::vector<std::string>{"s"});

    ASSERT_TRUE(SetList(Level::kUser, "LISTED", {"l"}).Succeeded());
    Util::TString<> value;
    ASSERT_TRUE(Get(Level::kUser, "LISTED", value).Succeeded());
    EXPECT_EQ(S(value), "l");
    ASSERT_TRUE(Set(Level::kUser, "LISTED", "m").Succeeded());
    EXPECT_EQ(StoredAt(Level::kUser, "LISTED"), std::vector<std::string>{"m"});
}

TEST_F(DBPreferencesListTest, AReadOfAnUnknownNameEmptiesTheVectorAndCreatesNothing) {
    std::vector<Util::TString<>> values = List({"stale", "older"});
    const Util::Status read = GetList(Level::kCompany, "UNKNOWN.LIST", values);
    EXPECT_EQ(read.GetStatusCode(), kNoRows);
    // A failed list read empties the vector, while a failed single read leaves the caller's string
    // as it was. Callers that keep a default value in the vector would lose it here.
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(stored_.AllDefinitions(), 0);
}

TEST_F(DBPreferencesListTest, AnElementTooLongRefusesTheWriteAndKeepsTheOldList) {
    for (Level level : {Level::kCompany, Level::kUser}) {
        SCOPED_TRACE(Name(level));
        const std::string name = std::string("KEPT.") + Name(level);
        ASSERT_TRUE(SetList(level, name, {"a", "b"}).Succeeded());
        const auto before = stored_.Everything();
        for (std::size_t length : {std::size_t{32000}, std::size_t{40000}}) {
            // The long element stands between two that fit. A write that stored "fits" or removed
            // "a" and "b" before noticing it would show up in the comparison with the snapshot.
            const Util::Status refused = SetList(level, name, {"fits", Filler(length), "too"});
            EXPECT_EQ(refused.GetStatusCode(), kSourceTooLong);
            EXPECT_STREQ(refused.GetMessage(), kTooLongMessage);
            EXPECT_EQ(stored_.Everything(), before);
        }
        // A new name gets no definition either.
        const std::string fresh = name + ".NEW";
        // The length check must come before the definition is made, as for single values, or a
        // refused write would leave an empty name behind.
        EXPECT_EQ(SetList(level, fresh, {Filler(32000)}).GetStatusCode(), kSourceTooLong);
        EXPECT_EQ(stored_.Definitions(Upper(fresh)), 0);

        // The longest element that fits is stored whole.
        ASSERT_TRUE(SetList(level, name, {Filler(31999), "b"}).Succeeded());
        std::vector<Util::TString<>> values;
        ASSERT_TRUE(GetList(level, name, values).Succeeded());
        EXPECT_EQ(Sorted(values), Sorted(std::vector<std::string>{Filler(31999), "b"}));
    }
}

// One reservation of a record id per element moved the sequence row once per
// element; on a server every such move inside one transaction leaves a row
// version that the next one walks past, so a list took time growing with the
// square of its length while it held the writers' lock. Its rows go in wide
// executes, a few round trips on a server, not one per element.
TEST_F(DBPreferencesListTest, ALongListTakesAFewStatementsNotSomeForEachElement) {
    for (Level level : {Level::kCompany, Level::kUser}) {
        SCOPED_TRACE(Name(level));
        std::vector<std::string> values;
        for (int i = 0; i < 3000; ++i) values.push_back("element " + std::to_string(i));
        values[7].clear();  // an empty element, stored as NULL
        const std::string name = std::string("LONG.LIST.") + Name(level);
        // Stores one row first, so that the measured write also has an old list to remove and its
        // statements are part of the count.
        ASSERT_TRUE(SetList(level, name, {"old"}).Succeeded());
        dmtest::ClientTrace trace;
        ASSERT_TRUE(SetList(level, name, values).Succeeded());
        std::size_t sequenceStatements = 0;
        for (const dmtest::TracedCall& call : trace.calls()) {
            // A traced call may carry no statement text, so its presence is tested before the text
            // is searched.
            if (call.text && call.text->find("dm_abm_sequence") != std::string::npos)
                ++sequenceStatements;
        }
        // The limits are loose on purpose of the scale: with 3000 elements, one statement for each
        // would already give 3000, far above 20 or 50. They leave room for small changes but not
        // for work that grows with the list.
        EXPECT_LT(sequenceStatements, 20u);
        EXPECT_LT(service::StatementCalls(trace), 50u);
        // Changed after the write, just for the comparison: StoredAt shows the NULL of the empty
        // element 7 as "<null>". Set earlier, that text would be stored as an ordinary value.
        values[7] = "<null>";
        EXPECT_EQ(StoredAt(level, name), Sorted(values));
    }
}

// --- Named users ---------------------------------------------------------------

class DBPreferencesNamedUserTest : public service::ServiceTest {};

TEST_F(DBPreferencesNamedUserTest, ValuesAreStoredUnderTheEncodedNameAndFoundByIt) {
    Util::TString<> userName = T(" Bob ");
    ASSERT_TRUE(DBPreferences::SetDBPreferenceForUser(T("Named"), T("b1"), userName).Succeeded());
    // The service encodes the name for its own use, and the caller's string must keep its blanks
    // and its case.
    EXPECT_EQ(S(userName), " Bob ");
    EXPECT_EQ(stored_.Values("NAMED"), (std::vector<StoredValue>{{Encoded(" Bob "), "b1"}}));

    // Any spelling the encoder folds to the same text meets the same row.
    for (const char* spelling : {" Bob ", "Bob", "BOB", "bob\t", "Bobby", "Carol"}) {
        SCOPED_TRACE(spelling);
        Util::TString<> value = T("keep");
        const Util::Status got =
            DBPreferences::GetDBPreferenceForUser(T("named"), value, T(spelling));
        // The expected result comes from the encoder itself, so the test holds for whatever rules
        // it folds names by. The spellings that encode differently must find nothing and leave the
        // marker in place.
        if (Encoded(spelling) == Encoded(" Bob ")) {
            EXPECT_EQ(got.GetStatusCode(), 0);
            EXPECT_EQ(S(value), "b1");
        } else {
            EXPECT_EQ(got.GetStatusCode(), kNoRows);
            EXPECT_EQ(S(value), "keep");
        }
    }
}

TEST_F(DBPreferencesNamedUserTest, TwoUsersShareOneDefinitionAndKeepTheirOwnRows) {
    ASSERT_TRUE(Set(Level::kBob, "SHARED.BY.TWO", "b1").Succeeded());
    ASSERT_TRUE(Set(Level::kCarol, "shared.by.two", "c1").Succeeded());
    ASSERT_TRUE(Set(Level::kBob, "Shared.By.Two", "b2").Succeeded());
    // The three writes spell the preference name differently but meet one definition, and the
    // third updates Bob's row without touching Carol's.
    EXPECT_EQ(stored_.AllDefinitions(), 1);
    EXPECT_EQ(stored_.Values("SHARED.BY.TWO"),
              service::SortedValues({{Encoded("Bob"), "b2"}, {Encoded("Carol"), "c1"}}));
}

TEST_F(DBPreferencesNamedUserTest, AnEmptyEncodedNameAddressesTheCompanyRow) {
    ASSERT_TRUE(Set(Level::kCompany, "CO", "company").Succeeded());
    for (const char* empty : {"", " \t "}) {
        SCOPED_TRACE(std::string("[") + empty + "]");
        // Makes sure of the condition the test rests on: both inputs really encode to the empty
        // text. If the encoder kept blanks, the reads below would fail for a reason that has
        // nothing to do with the company row.
        ASSERT_EQ(Encoded(empty), "");
        Util::TString<> value;
        ASSERT_TRUE(DBPreferences::GetDBPreferenceForUser(T("CO"), value, T(empty)).Succeeded());
        EXPECT_EQ(S(value), "company");
    }
    // The write follows the same rule as the read: it updates the company row and does not add one
    // with an empty user name, so a single row with a NULL user remains.
    ASSERT_TRUE(DBPreferences::SetDBPreferenceForUser(T("CO"), T("rewritten"), T("")).Succeeded());
    EXPECT_EQ(stored_.Values("CO"), (std::vector<StoredValue>{{nullopt, "rewritten"}}));
}

// --- The purge -------------------------------------------------------------------

class DBPreferencesPurgeTest : public service::ServiceTest {
protected:
    // Two names with four rows each: the company, alice, Bob and Carol. Two names are needed to
    // show that the purge works across definitions, and the other owners to show that it stops at
    // one user.
    void StoreForEveryone() {
        for (const char* name : {"P.ONE", "P.TWO"}) {
            ASSERT_TRUE(Set(Level::kCompany, name, "co").Succeeded());
            ASSERT_TRUE(Set(Level::kUser, name, "alice").Succeeded());
            ASSERT_TRUE(Set(Level::kBob, name, "bob").Succeeded());
            ASSERT_TRUE(Set(Level::kCarol, name, "carol").Succeeded());
        }
    }
};

TEST_F(DBPreferencesPurgeTest, RemovesEveryValueOfThatUserAndNothingElseSilently) {
    StoreForEveryone();
    dmtest::DiagnosticCapture capture;
    // Spelled in another case than at the writes, so the purge must encode the name as the
    // named-user calls do. Comparing the raw text would miss Bob's rows.
    DeleteAllDBPreferenceForUser(T("BOB"));
    for (const char* name : {"P.ONE", "P.TWO"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(stored_.Values(name),
                  service::SortedValues(
                      {{nullopt, "co"}, {"alice", "alice"}, {Encoded("Carol"), "carol"}}));
        // The purge removes value rows and leaves the definitions, which the other owners still
        // share.
        EXPECT_EQ(stored_.Definitions(name), 1);
    }
    EXPECT_TRUE(capture.OfKind(Kind::kMessage).empty());
    Util::TString<> value = T("keep");
    EXPECT_EQ(Get(Level::kBob, "P.ONE", value).GetStatusCode(), kNoRows);
}

TEST_F(DBPreferencesPurgeTest, NothingToDeleteChangesNothingAndSaysNothing) {
    StoreForEveryone();
    const auto before = stored_.Everything();
    // A user with no values, and names whose encoding is empty: the company
    // rows never match.
    for (const char* user : {"Nobody", "", " \t"}) {
        SCOPED_TRACE(std::string("[") + user + "]");
        dmtest::DiagnosticCapture capture;
        DeleteAllDBPreferenceForUser(T(user));
        // An empty encoded name addresses the company row in the single-value calls, but here it
        // must match nothing. Otherwise a blank user name would wipe the company's own
        // preferences.
        EXPECT_EQ(stored_.Everything(), before);
        EXPECT_TRUE(capture.OfKind(Kind::kMessage).empty());
    }
}

TEST_F(DBPreferencesPurgeTest, OnACIndexFileDeletesNothingAndOnlyTheGuardSpeaks) {
    // The rows are written while the file still opens as a company file, so that there is
    // something the purge could wrongly delete.
    StoreForEveryone();
    ReopenAsCIndex();
    const auto before = stored_.Everything();
    dmtest::DiagnosticCapture capture;
    dmtest::ClientTrace trace;
    DeleteAllDBPreferenceForUser(T("Bob"));
    EXPECT_EQ(stored_.Everything(), before);
    EXPECT_EQ(service::StatementCalls(trace), 0u);
    // The purge stays quiet about the deletion that did not happen, so the guard's assert is the
    // one sign of it.
    EXPECT_TRUE(capture.OfKind(Kind::kMessage).empty());
    const auto asserts = service::ServiceRecords(capture, Kind::kAssert);
    ASSERT_EQ(asserts.size(), 1u);
    EXPECT_EQ(asserts[0].text, kGuardMessage);
}

TEST_F(DBPreferencesPurgeTest, AFailedDeletionNamesTheUserAsTheCallerGaveIt) {
    StoreForEveryone();
    const auto before = stored_.Everything();
    struct Case {
        const char* label;
        std::function<void()> arrange;
    };
    // Closing the file has to be the last case, as it stays closed for the rest of the test and
    // the fault case needs an open one.
    const Case kCases[] = {
        {"statement fails",
         [] {
             TEST_dbcl_inject_fault(nullptr, "WHERE user_name = :h_user_name", 1, -210, -1, 1, 0);
         }},
        {"no file open", [] { DBMgr::DBManager::CloseCompanyFile(); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        // Declared inside the loop, so the fault armed by the first case is cleared with the trace
        // before the second case starts.
        dmtest::ClientTrace trace;
        dmtest::DiagnosticCapture capture;
        c.arrange();
        DeleteAllDBPreferenceForUser(T(" Bob "));
        const auto messages = service::ServiceRecords(capture, Kind::kMessage);
        ASSERT_EQ(messages.size(), 1u);
        // Two blanks stand before "Bob": one belongs to the message, the other to the name as
        // given. The text must show the caller's spelling and not the encoded name used in the
        // statement.
        EXPECT_EQ(messages[0].text, "Delete Tavlin failed for user  Bob ");
        EXPECT_EQ(messages[0].level, 0);
        EXPECT_EQ(messages[0].eventType, 6);
        EXPECT_EQ(messages[0].function, "DeleteAllDBPreferenceForUser");
        // Still readable in the second case because the rows are checked over a separate
        // connection, which closing the company file does not end.
        EXPECT_EQ(stored_.Everything(), before);
    }
}

// --- Bulk entry points -----------------------------------------------------------

class DBPreferencesBulkTest : public service::ServiceTest {};

TEST_F(DBPreferencesBulkTest, BulkReadAppendsBehindWhatTheVectorHeld) {
    ASSERT_TRUE(Set(Level::kCompany, "BULK.A", "1").Succeeded());
    // A row of the signed-in user is stored beside the company's, and both must come back: the
    // load is not limited to company rows, whatever the function's name suggests.
    ASSERT_TRUE(Set(Level::kUser, "BULK.B", "2").Succeeded());
    auto held = boost::shared_ptr<DBPreferenceTag>(new DBPreferenceTag{});
    // A marker on the element already in the vector, to show that the load neither replaces nor
    // rewrites it.
    held->preference_id = 77;
    std::vector<boost::shared_ptr<DBPreferenceTag>> prefs{held};

    dmtest::DiagnosticCapture capture;
    const Util::Status status = DBPreferences::BatchLoadCompanyDBPreference(prefs);
    ASSERT_TRUE(status.Succeeded()) << status.GetMessage();
    // One element held before plus the two rows loaded.
    ASSERT_EQ(prefs.size(), 3u);
    // Compares pointers, so the same object must still be in front, not an equal copy of it.
    EXPECT_EQ(prefs[0], held);
    EXPECT_EQ(prefs[0]->preference_id, 77);
    std::vector<std::string> read;
    // Starts at 1 to pass over the held element. The loaded ones are sorted before the comparison,
    // as their order is not fixed here.
    for (std::size_t i = 1; i < prefs.size(); ++i) {
        read.push_back(std::string(prefs[i]->preference_name) + "=" + prefs[i]->preference_value);
    }
    EXPECT_EQ(Sorted(read), (std::vector<std::string>{"BULK.A=1", "BULK.B=2"}));

    const auto reports = service::ServiceRecords(capture, Kind::kReport);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].function, "DBPreferences::BatchLoadCompanyDBPreference");
    EXPECT_EQ(reports[0].code, 0);
}

TEST_F(DBPreferencesBulkTest, BulkWriteStoresThroughTheCallsOwnTransaction) {
    auto tag = boost::shared_ptr<DBPreferenceTag>(new DBPreferenceTag{});
    // Given in lower case, while the row is looked up as "BULK.NEW" below: the bulk write must
    // fold names as the single calls do, or the same preference would exist twice.
    std::strcpy(tag->preference_name, "bulk.new");
    std::strcpy(tag->preference_value, "v");
    tag->preference_id = -1;
    std::vector<boost::shared_ptr<DBPreferenceTag>> prefs{tag};

    dmtest::DiagnosticCapture capture;
    const Util::Status status = DBPreferences::BatchUpdateCompanyDBPreference(prefs);
    // Looked up before the assertion so that a failure can print the database's own text. The
    // attribute may be absent, hence the test for null where it is used.
    const Util::Status::Attribute* detail = status.FindAttribute("DMExtendedErrorString");
    ASSERT_TRUE(status.Succeeded()) << status.GetMessage() << " " << (detail ? detail->text : "");
    // The call writes the new record ids back into the caller's element, for the definition and
    // for the value. An id that starts with a zero byte would mean it was never filled in.
    EXPECT_NE(tag->attr_abm_id[0], 0);
    EXPECT_NE(tag->value_abm_id[0], 0);
    EXPECT_EQ(stored_.Values("BULK.NEW"), (std::vector<StoredValue>{{nullopt, "v"}}));
    const auto reports = service::ServiceRecords(capture, Kind::kReport);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].function, "DBPreferences::BatchUpdateCompanyDBPreference");
}

TEST_F(DBPreferencesBulkTest, BulkCallsWithNoFileOpenFailWithoutHarm) {
    DBMgr::DBManager::CloseCompanyFile();
    // Starts empty, so that an element added by the failed load would be noticed.
    std::vector<boost::shared_ptr<DBPreferenceTag>> prefs;
    EXPECT_TRUE(DBPreferences::BatchLoadCompanyDBPreference(prefs).Failed());
    EXPECT_TRUE(prefs.empty());
    // Gives the update one element to work on. With an empty vector a call could succeed simply
    // because there was nothing to write, and the missing file would go unnoticed.
    prefs.push_back(boost::shared_ptr<DBPreferenceTag>(new DBPreferenceTag{}));
    EXPECT_TRUE(DBPreferences::BatchUpdateCompanyDBPreference(prefs).Failed());
}

}  // namespace
