// Tests of the sticky report settings: the composed name, the per-user
// storage, the Bool reading, and that every failure is absorbed.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "DMTavlin/dbpreferences.h"
#include "service_support.h"

namespace {

using service::S;
using service::StoredValue;
using service::T;

// Drives the sticky report settings of DBPreferences and checks them from two sides: what the
// getters answer, and the rows that stored_ reads over its own connection. Two texts and a number
// form one upper-case definition name, and the value lies in a row of the signed-in user. Each
// test gets a new company file with alice signed in, which is why whole-table row counts can be
// asserted. The setters' calls are not checked for a result, so a refused write shows only as
// unchanged rows.
class StickyTest : public service::ServiceTest {};

TEST_F(StickyTest, TheNameIsPrefixFirstSecondAndTheDecimalNumber) {
    struct Case {
        const char* first;
        const char* second;
        int number;
        const char* stored;
    };
    // The parts are joined by dots as they are, with no escaping and no skipping of empty ones:
    // "a.b" and "" give A.B, an empty part, then the number, hence the two dots. INT_MIN has no
    // positive int counterpart, so it catches a conversion that negates first.
    constexpr Case kCases[] = {
        {"Sales", "ByMonth", 0, "REPORTS.STICKY.SALES.BYMONTH.0"},
        {"sales", "bymonth", 7, "REPORTS.STICKY.SALES.BYMONTH.7"},
        {"Aged", "Debtors", -3, "REPORTS.STICKY.AGED.DEBTORS.-3"},
        {"a.b", "", 2147483647, "REPORTS.STICKY.A.B..2147483647"},
        {"", "x", INT_MIN, "REPORTS.STICKY..X.-2147483648"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.stored);
        DBPreferences::SetStickyReportPreference(c.first, c.second, c.number, "on");
        EXPECT_EQ(stored_.Values(c.stored), (std::vector<StoredValue>{{"alice", "on"}}));
        EXPECT_EQ(S(DBPreferences::GetStickyReportPreference(c.first, c.second, c.number)), "on");
    }
    // Five cases must leave five definitions: the first two differ, apart from case, in the number
    // alone, and the reads must add none.
    EXPECT_EQ(stored_.AllDefinitions(), static_cast<std::int64_t>(std::size(kCases)));
}

TEST_F(StickyTest, IdentitiesDifferingOnlyInCaseMeet) {
    DBPreferences::SetStickyReportPreference("profit", "loss", 1, "first");
    DBPreferences::SetStickyReportPreference("PROFIT", "Loss", 1, "second");
    // A third spelling reads the value, so both the writes and the read have to fold case.
    EXPECT_EQ(S(DBPreferences::GetStickyReportPreference("Profit", "LOSS", 1)), "second");
    EXPECT_EQ(stored_.AllDefinitions(), 1);
    EXPECT_EQ(stored_.AllValues(), 1);
}

TEST_F(StickyTest, BoolReadsTrueOnlyForAnUpperCaseYAndTheDefaultWhenEmpty) {
    struct Case {
        const char* stored;
        bool withDefaultFalse;
        bool withDefaultTrue;
    };
    // The first character decides, without trimming: "YN" is true and " Y" is false. Other
    // non-empty text is false even when the default is true; only the empty value lets the default
    // through.
    constexpr Case kCases[] = {
        {"Y", true, true},     {"Yes", true, true},  {"YN", true, true},  {"y", false, false},
        {"yes", false, false}, {"N", false, false},  {"T", false, false}, {"True", false, false},
        {"1", false, false},   {" Y", false, false}, {"", false, true},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("[") + c.stored + "]");
        // A number of its own gives each case a separate setting, so the empty value, number 10,
        // cannot pick up what an earlier case stored.
        const int number = n++;
        DBPreferences::SetStickyReportPreference("Bool", "Read", number, c.stored);
        EXPECT_EQ(DBPreferences::GetStickyReportPreferenceBool("Bool", "Read", number, false),
                  c.withDefaultFalse);
        EXPECT_EQ(DBPreferences::GetStickyReportPreferenceBool("Bool", "Read", number, true),
                  c.withDefaultTrue);
    }
}

TEST_F(StickyTest, BoolWritesYAndNAndReadsThemBack) {
    DBPreferences::SetStickyReportPreferenceBool("Flags", "On", 1, true);
    DBPreferences::SetStickyReportPreferenceBool("Flags", "Off", 1, false);
    EXPECT_EQ(stored_.Values("REPORTS.STICKY.FLAGS.ON.1"),
              (std::vector<StoredValue>{{"alice", "Y"}}));
    EXPECT_EQ(stored_.Values("REPORTS.STICKY.FLAGS.OFF.1"),
              (std::vector<StoredValue>{{"alice", "N"}}));
    // Each read passes the opposite of the stored value as default, so a lost write would answer
    // the default and fail.
    EXPECT_TRUE(DBPreferences::GetStickyReportPreferenceBool("Flags", "On", 1, false));
    EXPECT_FALSE(DBPreferences::GetStickyReportPreferenceBool("Flags", "Off", 1, true));

    // Overwriting flips the stored value.
    DBPreferences::SetStickyReportPreferenceBool("Flags", "On", 1, false);
    EXPECT_FALSE(DBPreferences::GetStickyReportPreferenceBool("Flags", "On", 1, true));
    // Three writes leave two rows, because the last one replaced the value of the first.
    EXPECT_EQ(stored_.AllValues(), 2);
}

TEST_F(StickyTest, UnwrittenAndEmptySettingsReadEmptyOrTheDefault) {
    EXPECT_TRUE(DBPreferences::GetStickyReportPreference("Never", "Written", 1).empty());
    EXPECT_TRUE(DBPreferences::GetStickyReportPreferenceBool("Never", "Written", 1, true));
    EXPECT_FALSE(DBPreferences::GetStickyReportPreferenceBool("Never", "Written", 1, false));

    for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(empty == nullptr ? "null" : "empty");
        // Writing "x" first proves that the empty write replaces a value; otherwise the row could
        // simply have been empty from the start.
        DBPreferences::SetStickyReportPreference("Was", "Set", 1, "x");
        DBPreferences::SetStickyReportPreference("Was", "Set", 1, empty);
        // Stored as an empty (NULL) value, not removed.
        EXPECT_EQ(stored_.Values("REPORTS.STICKY.WAS.SET.1"),
                  (std::vector<StoredValue>{{"alice", std::nullopt}}));
        EXPECT_TRUE(DBPreferences::GetStickyReportPreference("Was", "Set", 1).empty());
        // The default true comes back although a row exists, so a stored empty value reads like a
        // setting never written.
        EXPECT_TRUE(DBPreferences::GetStickyReportPreferenceBool("Was", "Set", 1, true));
    }
}

TEST_F(StickyTest, SettingsBelongToTheSignedInUser) {
    DBPreferences::SetStickyReportPreference("Per", "User", 5, "alice's");
    ASSERT_TRUE(DBMgr::DBManager::SignIn("Bob").Succeeded());
    // The definition exists by now, but only alice has a value under it, so Bob reads empty
    // instead of her text.
    EXPECT_TRUE(DBPreferences::GetStickyReportPreference("Per", "User", 5).empty());
    EXPECT_TRUE(DBPreferences::GetStickyReportPreferenceBool("Per", "User", 5, true));
    DBPreferences::SetStickyReportPreference("Per", "User", 5, "bob's");
    ASSERT_TRUE(DBMgr::DBManager::SignIn("alice").Succeeded());
    // Her text survives Bob's write to the same name; the two values are separate rows.
    EXPECT_EQ(S(DBPreferences::GetStickyReportPreference("Per", "User", 5)), "alice's");
    EXPECT_EQ(stored_.AllValues(), 2);
}

TEST_F(StickyTest, NullIdentityTextsAreSafeAndAddressOneSettingEachTime) {
    // Three different places for the null must give three settings, so a null text may not swallow
    // the other one. The composed names are not checked, only that a read with the same nulls
    // finds its write.
    DBPreferences::SetStickyReportPreference(nullptr, "Second", 1, "a");
    DBPreferences::SetStickyReportPreference("First", nullptr, 1, "b");
    DBPreferences::SetStickyReportPreference(nullptr, nullptr, 1, "c");
    EXPECT_EQ(S(DBPreferences::GetStickyReportPreference(nullptr, "Second", 1)), "a");
    EXPECT_EQ(S(DBPreferences::GetStickyReportPreference("First", nullptr, 1)), "b");
    EXPECT_EQ(S(DBPreferences::GetStickyReportPreference(nullptr, nullptr, 1)), "c");
    EXPECT_EQ(stored_.AllValues(), 3);
}

TEST_F(StickyTest, FailuresAreAbsorbed) {
    DBPreferences::SetStickyReportPreference("Kept", "Value", 1, "Y");
    // Taken after one good write, so the later comparisons also show that the existing row was
    // neither changed nor removed.
    const auto before = stored_.Everything();

    // A name too long for the definition: nothing stored, nothing read.
    const std::string longFirst(2100, 'f');
    DBPreferences::SetStickyReportPreference(longFirst.c_str(), "x", 1, "Y");
    EXPECT_EQ(stored_.Everything(), before);
    EXPECT_TRUE(DBPreferences::GetStickyReportPreference(longFirst.c_str(), "x", 1).empty());
    EXPECT_FALSE(DBPreferences::GetStickyReportPreferenceBool(longFirst.c_str(), "x", 1, false));

    // A value too long for the value field.
    const std::string longValue(32000, 'Y');
    // The text would still read as true if it were cut to fit; comparing the rows shows that it is
    // refused whole and the old "Y" stays.
    DBPreferences::SetStickyReportPreference("Kept", "Value", 1, longValue.c_str());
    EXPECT_EQ(stored_.Everything(), before);

    // A CIndex file, then no file at all.
    ReopenAsCIndex();
    // Writing false would turn the stored "Y" into "N", so equal rows at the end prove that the
    // write was dropped.
    DBPreferences::SetStickyReportPreferenceBool("Kept", "Value", 1, false);
    EXPECT_TRUE(DBPreferences::GetStickyReportPreference("Kept", "Value", 1).empty());
    EXPECT_FALSE(DBPreferences::GetStickyReportPreferenceBool("Kept", "Value", 1, false));
    DBMgr::DBManager::CloseCompanyFile();
    DBPreferences::SetStickyReportPreferenceBool("Kept", "Value", 1, false);
    EXPECT_TRUE(DBPreferences::GetStickyReportPreference("Kept", "Value", 1).empty());
    EXPECT_FALSE(DBPreferences::GetStickyReportPreferenceBool("Kept", "Value", 1, false));
    // stored_ has a connection of its own and can still read after the library has closed the
    // file.
    EXPECT_EQ(stored_.Everything(), before);
}

}  // namespace
