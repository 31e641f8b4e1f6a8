// Hostile and oversized input through every public entry: quotes,
// semicolons, comments, control bytes and invalid UTF-8 in names, values and
// user names must be stored and read back as plain data, and none of them may
// ever appear in a statement text that the SQL client receives. Lengths at and
// past each field's width get the library's answer, and null texts handed to
// the sticky functions are absorbed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "DMTavlin/dbpreferences.h"
#include "reliability_support.h"

namespace reliability {
namespace {

// Every input carries this marker, which no statement of the library holds.
constexpr char kMarker[] = "Qz7";

// One input of the hostile set. The name labels a failure through SCOPED_TRACE, and the loop below
// also compares it with "invalid utf-8" to pick out that case, so renaming that entry means
// changing the comparison too.
struct Hostile {
    const char* name;
    // Built from a literal, so a text ends at its first NUL byte. The backslash entry ends in a
    // backslash and the digit 0, not in a NUL.
    std::string text;
};
const std::vector<Hostile>& HostileInputs() {
    // Built once, on the first call, so the returned reference stays valid for the rest of the
    // run.
    static const std::vector<Hostile> inputs = {
        {"quote", "it's o'clock"},
        {"double quote", "say \"hi\""},
        {"injection", "x'); DROP TABLE cf_pref_attribute; --"},
        {"semicolons", "a;b;;c;"},
        {"line comment", "-- not a comment"},
        {"block comment", "/* open"},
        {"placeholders", "? :name $1 @@identity %s%n"},
        {"backslashes", "C:\\path\\'\\0"},
        {"control bytes", "tab\tnl\ncr\rbell\aesc\x1b[31mdel\x7f"},
        {"invalid utf-8", "\xff\xfe\xc3\x28\xe2\x82\xed\xa0\x80"},
        {"utf-8", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    };
    return inputs;
}

// Each test gets its own company file, so counts and stored names do not carry over from one test
// to the next.
class BadInput : public ::testing::Test {
protected:
    BadInput() : stored_(file_.path()) {}

    // No statement text the client received holds `needle`.
    static void ExpectNotInSql(const dmtest::ClientTrace& trace, const std::string& needle) {
        for (const dmtest::TracedCall& call : trace.calls()) {
            // Calls recorded without a statement text have nothing to search and are skipped.
            if (call.text) {
                EXPECT_EQ(call.text->find(needle), std::string::npos)
                    << call.entry << " carried the input: " << *call.text;
            }
        }
    }

    // Counts definitions, not values: a further value under a known name leaves the result
    // unchanged, while a new name raises it.
    std::int64_t Definitions() { return stored_.Scalar("SELECT COUNT(*) FROM cf_pref_attribute"); }

    // Must stay declared before stored_: members are initialised in declaration order, and the
    // constructor opens stored_ on the path of file_.
    dmtest::CompanyFile file_;
    // Queries the file by plain SQL, so the checks do not depend on the library's own read
    // functions.
    dmtest::RawDb stored_;
};

TEST_F(BadInput, HostileTextsAreDataNeverSql) {
    int tried = 0;
    std::int64_t stored = 0;
    // Tells whether the database behind this file takes arbitrary bytes; it decides which of the
    // two outcomes the invalid UTF-8 entry must have.
    const bool anyBytes = dmtest::CarriesAnyBytes(file_.path());
    for (const Hostile& h : HostileInputs()) {
        SCOPED_TRACE(h.name);
        const std::string text = std::string(kMarker) + h.text;
        const std::string name = text + ".name";
        // A fresh trace for each input, made before the first library call, so the searches at the
        // end of the pass cover this input's statements.
        dmtest::ClientTrace trace;
        Util::TString<> got;
        if (!anyBytes && std::string(h.name) == "invalid utf-8") {
            // A UTF8 database refuses it, and every call stores nothing.
            const std::int64_t before = Definitions();
            EXPECT_TRUE(DBPreferences::SetCompanyDBPreference(T(name), T(text)).Failed());
            // The name is harmless here, so the value alone has to cause the refusal.
            EXPECT_TRUE(DBPreferences::SetCompanyDBPreference(T("plain"), T(text)).Failed());
            EXPECT_EQ(Definitions(), before);
            ExpectNotInSql(trace, kMarker);
            continue;
        }
        // Two new definitions for each accepted input: the name itself and the name with ".l" for
        // the list. The per-user writes reuse the first name and add none. All 11 inputs accepted
        // give 22; with the invalid UTF-8 one refused it is 20.
        stored += 2;
        ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T(name), T(text)).Succeeded());
        ASSERT_TRUE(DBPreferences::GetCompanyDBPreference(T(name), got).Succeeded());
        EXPECT_EQ(S(got), text);
        // The added "u" makes the user's value differ from the company value of the same name, so
        // a read that returned the wrong one would show.
        ASSERT_TRUE(DBPreferences::SetUserDBPreference(T(name), T(text + "u")).Succeeded());
        ASSERT_TRUE(DBPreferences::GetUserDBPreference(T(name), got).Succeeded());
        EXPECT_EQ(S(got), text + "u");
        const std::vector<Util::TString<>> list{T(text), T(text + "2")};
        ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T(name + ".l"), list).Succeeded());
        std::vector<Util::TString<>> back;
        ASSERT_TRUE(DBPreferences::GetCompanyDBPreference(T(name + ".l"), back).Succeeded());
        ASSERT_EQ(back.size(), 2u);
        // A hostile user name is data as well.
        ASSERT_TRUE(DBPreferences::SetDBPreferenceForUser(T(name), T("v"), T(text)).Succeeded());
        ASSERT_TRUE(DBPreferences::GetDBPreferenceForUser(T(name), got, T(text)).Succeeded());
        // "v" differs from both values stored above under this name, which proves that the read
        // was answered for the hostile user name.
        EXPECT_EQ(S(got), "v");
        // The write's own outcome is not checked; the read on the next line shows that it landed.
        DBPreferences::SetStickyReportPreference(text.c_str(), text.c_str(), 1, text.c_str());
        EXPECT_EQ(S(DBPreferences::GetStickyReportPreference(text.c_str(), text.c_str(), 1)), text);
        ExpectNotInSql(trace, kMarker);
        // Searched again without the marker, in case a statement held the input but not the
        // prefix.
        ExpectNotInSql(trace, h.text);
        tried += 7;
    }
    // The tables are still there and hold exactly what was written.
    EXPECT_EQ(stored_.Scalar("SELECT COUNT(*) FROM cf_pref_attribute WHERE preference_name LIKE "
                             "'QZ7%'"),
              stored);
    EXPECT_EQ(IntegrityCheck(file_.path()), "ok");
    std::cout << "[ figures  ] bad input: " << HostileInputs().size() << " hostile texts through "
              << tried << " entry points\n";
}

// Widths: names 2048 bytes with the terminator, values 32000, user names 128.
TEST_F(BadInput, FieldWidthLimits) {
    // 3 marker bytes and 2044 letters make 2047, which with the terminator fills the 2048 bytes
    // exactly; one more letter is the first length refused.
    const std::string name2047 = std::string(kMarker) + std::string(2044, 'N');
    const std::string name2048 = name2047 + "N";
    // 3 + 31996 = 31999 bytes, the longest value that is accepted.
    const std::string value31999 = std::string(kMarker) + std::string(31996, 'v');
    const std::string value32000 = value31999 + "v";
    const std::string user127 = std::string(127, 'u');
    const std::string user128 = user127 + "u";
    Util::TString<> got;

    dmtest::ClientTrace trace;
    EXPECT_TRUE(DBPreferences::SetCompanyDBPreference(T(name2047), T("v")).Succeeded());
    ASSERT_TRUE(DBPreferences::GetCompanyDBPreference(T(name2047), got).Succeeded());
    EXPECT_EQ(S(got), "v");
    // Counted after the longest legal name was stored, so a refused name must leave exactly this
    // number.
    const std::int64_t before = Definitions();
    EXPECT_TRUE(DBPreferences::SetCompanyDBPreference(T(name2048), T("v")).Failed());
    EXPECT_TRUE(DBPreferences::GetCompanyDBPreference(T(name2048), got).Failed());
    EXPECT_EQ(Definitions(), before) << "an over-long name was stored";

    EXPECT_TRUE(DBPreferences::SetCompanyDBPreference(T("w"), T(value31999)).Succeeded());
    ASSERT_TRUE(DBPreferences::GetCompanyDBPreference(T("w"), got).Succeeded());
    EXPECT_EQ(S(got), value31999);
    EXPECT_EQ(DBPreferences::SetCompanyDBPreference(T("w"), T(value32000)).GetStatusCode(), -6015);
    // The first element is valid and only the second is too long, yet the whole call must answer
    // the same status as a single value.
    EXPECT_EQ(DBPreferences::SetCompanyDBPreference(
                  T("wl"), std::vector<Util::TString<>>{T("a"), T(value32000)})
                  .GetStatusCode(),
              -6015);
    EXPECT_TRUE(DBPreferences::SetCompanyDBPreference(
                    T("wl"), std::vector<Util::TString<>>{T("a"), T(value31999)})
                    .Succeeded());
    ASSERT_TRUE(DBPreferences::GetCompanyDBPreference(T("w"), got).Succeeded());
    EXPECT_EQ(S(got), value31999) << "a refused write changed the stored value";

    EXPECT_TRUE(DBPreferences::SetDBPreferenceForUser(T("u"), T("x"), T(user127)).Succeeded());
    ASSERT_TRUE(DBPreferences::GetDBPreferenceForUser(T("u"), got, T(user127)).Succeeded());
    EXPECT_EQ(S(got), "x");
    // A name cut to 127 bytes would equal user127. Writing "y" here and finding "x" there at the
    // end shows that the refused write did not land on the shorter name.
    const Util::Status longUser = DBPreferences::SetDBPreferenceForUser(T("u"), T("y"), T(user128));
    EXPECT_TRUE(longUser.Failed());
    EXPECT_TRUE(IsMappedStatus(longUser.GetStatusCode())) << longUser.GetStatusCode();
    EXPECT_TRUE(DBPreferences::GetDBPreferenceForUser(T("u"), got, T(user128)).Failed());
    // Upper-case letters fold, so 128 of them still encode to 128 bytes.
    EXPECT_TRUE(
        DBPreferences::SetDBPreferenceForUser(T("u"), T("y"), T(std::string(128, 'U'))).Failed());
    ASSERT_TRUE(DBPreferences::GetDBPreferenceForUser(T("u"), got, T(user127)).Succeeded());
    EXPECT_EQ(S(got), "x");

    ExpectNotInSql(trace, kMarker);
    EXPECT_EQ(IntegrityCheck(file_.path()), "ok");
}

TEST_F(BadInput, NullTextsToStickyFunctions) {
    const std::int64_t before = Definitions();
    // The setters' results are not examined: the calls have to return, and the file is checked
    // afterwards.
    DBPreferences::SetStickyReportPreference(nullptr, nullptr, 0, nullptr);
    DBPreferences::SetStickyReportPreference("a", nullptr, 1, "v");
    DBPreferences::SetStickyReportPreference(nullptr, "b", 2, "v");
    DBPreferences::SetStickyReportPreference("a", "b", 3, nullptr);
    DBPreferences::SetStickyReportPreferenceBool(nullptr, nullptr, -1, true);
    EXPECT_EQ(S(DBPreferences::GetStickyReportPreference(nullptr, nullptr, 0)).find(kMarker),
              std::string::npos);
    (void)DBPreferences::GetStickyReportPreference("a", nullptr, 1);
    // Nothing was stored under number 9, so the default passed last must come back. The two calls
    // use opposite defaults, so a constant answer would fail one of them.
    EXPECT_TRUE(DBPreferences::GetStickyReportPreferenceBool(nullptr, nullptr, 9, true));
    EXPECT_FALSE(DBPreferences::GetStickyReportPreferenceBool(nullptr, "b", 9, false));
    // Whatever was stored went through the ordinary path: the file is sound.
    EXPECT_GE(Definitions(), before);
    EXPECT_EQ(IntegrityCheck(file_.path()), "ok");
}

}  // namespace
}  // namespace reliability
