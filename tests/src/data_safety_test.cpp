// Data safety of the preference service on real company files (SQLite, or
// the test server): a call that fails leaves the stored rows as they were,
// a doomed transaction never answers success, a failed call inside its
// caller's transaction undoes only its own rows, a list read that cannot be
// trusted to be whole fails, names that differ only by trailing blanks are
// one name, and a blank name is refused before anything is stored.
#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DMTavlin/dbpreferences.h"
#include "DMTavlin/dbpreferencetag.h"
#include "DMTavlin/dmtavlin_flat.h"
#include "SQLClient/sqlclient.h"
#include "service_support.h"

namespace {

using service::FailedCode;
using service::List;
using service::S;
using service::Sorted;
using service::StoredValue;
using service::T;
using std::nullopt;

std::int32_t ExtendedError(const Util::Status& status) {
    const Util::Status::Attribute* a = status.FindAttribute("DMExtendedError");
    return a != nullptr ? a->number : 0;
}

class DataSafetyTest : public service::ServiceTest {};

// The list write deletes the old list before it adds the new one: an
// ordinary error on a later insert must take the delete back with it.
TEST_F(DataSafetyTest, AFailedListWriteKeepsTheOldListWhole) {
    struct Case {
        std::int32_t sqlcode;
        std::int32_t status;
    };
    constexpr Case kCases[] = {{-131, -6032}, {-194, -6037}, {-210, -6032}};
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.sqlcode);
        const std::string name = "KEPT.LIST." + std::to_string(n++);
        ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T(name), List({"a", "b"})).Succeeded());
        const auto before = stored_.Everything();
        {
            dmtest::ClientTrace trace;
            // The new list's rows, failing at the second.
            TEST_dbcl_inject_fault("dbpp_execute_array", "INTO cf_pref_attribute_value", 1,
                                   c.sqlcode, 1, 1, 0);
            const Util::Status written =
                DBPreferences::SetCompanyDBPreference(T(name), List({"x", "y", "z"}));
            EXPECT_EQ(written.GetStatusCode(), c.status);
            EXPECT_EQ(ExtendedError(written), c.sqlcode);
        }
        EXPECT_EQ(stored_.Everything(), before);
        std::vector<Util::TString<>> values;
        ASSERT_TRUE(DBPreferences::GetCompanyDBPreference(T(name), values).Succeeded());
        EXPECT_EQ(Sorted(values), (std::vector<std::string>{"a", "b"}));
    }
}

// A failure after the definition was created (its value insert, or a
// warning the write cannot accept) leaves no definition behind.
TEST_F(DataSafetyTest, AFailedFirstWriteLeavesNoDefinition) {
    struct Case {
        const char* statement;
        std::int32_t sqlcode;
        bool runFirst;
    };
    constexpr Case kCases[] = {
        {"INTO cf_pref_attribute_value", -131, false},
        {"INTO cf_pref_attribute_value", 200, true},  // ran, then answered a warning
        {"FROM\n cf_pref_attribute_value\n WHERE", -185, false},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.statement) + " " + std::to_string(c.sqlcode));
        const std::string name = "FIRST." + std::to_string(n++);
        const auto before = stored_.Everything();
        {
            dmtest::ClientTrace trace;
            TEST_dbcl_inject_fault(nullptr, c.statement, 1, c.sqlcode, -1, 1, c.runFirst ? 1 : 0);
            EXPECT_TRUE(DBPreferences::SetUserDBPreference(T(name), T("v")).Failed());
        }
        EXPECT_EQ(stored_.Everything(), before);
    }
}

// Inside a transaction its caller holds, a call that fails undoes its own
// rows and nothing else: the caller's transaction stays valid with the work
// it did before the call, and commits it with what it does after.
// One failing call inside the caller's transaction, with what sets it up.
struct FailingCall {
    const char* label;
    // Seeded (and committed) before the caller's transaction begins.
    std::function<void()> seed;
    // Makes the call fail: a fault on the statement named, and what the
    // host's handler answers (nullopt: the default handler, fatal).
    const char* faultOn;
    int nth;
    std::optional<DBMgr::ErrorHandlerCodes> answer;
    std::function<Util::Status()> call;
};

const char* const kInsertValue = "INTO cf_pref_attribute_value\n (";

std::vector<FailingCall> FailingCalls() {
    return {
        {"a user write refused for a signed-in user name too long to store",
         [] { ASSERT_TRUE(DBMgr::DBManager::SignIn(std::string(200, 'u').c_str()).Succeeded()); },
         nullptr, 0, nullopt,
         [] { return DBPreferences::SetUserDBPreference(T("FIRST"), T("user's")); }},
        {"a write of a new name whose value insert fails", [] {}, kInsertValue, 1, nullopt,
         [] { return DBPreferences::SetCompanyDBPreference(T("NEW.NAME"), T("v")); }},
        {"a list write whose second insert fails, the handler answering continue",
         [] {
             ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("LIST"), List({"old1", "old2"}))
                             .Succeeded());
         },
         kInsertValue, 2, DBMgr::kContinue,
         [] {
             return DBPreferences::SetCompanyDBPreference(T("LIST"), List({"n1", "n2", "n3"}));
         }},
        {"a purge whose delete fails, the handler answering continue",
         [] {
             ASSERT_TRUE(
                 DBPreferences::SetDBPreferenceForUser(T("BOBS"), T("kept"), T("bob")).Succeeded());
         },
         "DELETE FROM\n cf_pref_attribute_value", 1, DBMgr::kContinue,
         [] {
             DeleteAllDBPreferenceForUser(T("bob"));
             return Util::Status::GetFailed();  // the purge answers nothing
         }},
        {"a bulk write whose value merge fails", [] {}, "MERGE INTO cf_pref_attribute_value", 1,
         nullopt,
         [] {
             boost::shared_ptr<DBPreferenceTag> tag(new DBPreferenceTag{});
             std::snprintf(tag->preference_name, sizeof tag->preference_name, "BULK.NEW");
             std::snprintf(tag->preference_value, sizeof tag->preference_value, "b");
             tag->preference_id = -1;
             std::vector<boost::shared_ptr<DBPreferenceTag>> prefs{tag};
             return DBPreferences::BatchUpdateCompanyDBPreference(prefs);
         }},
    };
}

TEST_F(DataSafetyTest, AFailedCallUndoesItsOwnRowsAndKeepsTheCallersWork) {
    for (const FailingCall& c : FailingCalls()) {
        SCOPED_TRACE(c.label);
        dmtest::CompanyFile file;  // a fresh file, active, alice signed in
        service::Stored stored(file.path());
        c.seed();
        const std::vector<dmtest::Row> seeded = stored.Everything();
        {
            DBMgr::DMTransactionHelper caller(nullptr, nullptr);
            ASSERT_TRUE(
                DBPreferences::SetCompanyDBPreference(T("FIRST"), T("company's")).Succeeded());
            {
                dmtest::ClientTrace trace;
                std::optional<dmtest::ErrorHandlerAnswer> handler;
                if (c.answer) handler.emplace(*c.answer);
                if (c.faultOn != nullptr) {
                    TEST_dbcl_inject_fault(nullptr, c.faultOn, c.nth, -306, 0, 1, 0);
                }
                EXPECT_TRUE(c.call().Failed());
            }
            ASSERT_TRUE(caller.m_pTransaction->IsValid());
            EXPECT_FALSE(caller.m_pTransaction->HadFatalError());
            Util::TString<> value;
            ASSERT_TRUE(DBPreferences::GetCompanyDBPreference(T("FIRST"), value).Succeeded());
            EXPECT_EQ(service::S(value), "company's");
            // Work after the failed call belongs to the caller as well.
            ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("AFTER"), T("later")).Succeeded());
        }
        EXPECT_TRUE(DBMgr::DBManager::GetActiveFileMgr()
                        ->GetConnectionTransaction()
                        ->GetLastEndStatus()
                        .Succeeded());
        EXPECT_EQ(stored.Values("FIRST"), (std::vector<StoredValue>{{nullopt, "company's"}}));
        EXPECT_EQ(stored.Values("AFTER"), (std::vector<StoredValue>{{nullopt, "later"}}));
        // Nothing else changed: the failed call left no row of its own.
        stored.raw().Exec(
            "DELETE FROM cf_pref_attribute_value WHERE preference_id IN (SELECT preference_id "
            "FROM cf_pref_attribute WHERE preference_name IN ('FIRST', 'AFTER'))");
        stored.raw().Exec(
            "DELETE FROM cf_pref_attribute WHERE preference_name IN ('FIRST', 'AFTER')");
        EXPECT_EQ(stored.Everything(), seeded);
    }
}

// Owning its transaction, a call that fails still takes everything it did
// with it, as before: there is no caller's work to keep.
TEST_F(DataSafetyTest, AFailedCallThatBeganItsTransactionRollsItAllBack) {
    ASSERT_TRUE(DBMgr::DBManager::SignIn(std::string(200, 'u').c_str()).Succeeded());
    const std::vector<dmtest::Row> before = stored_.Everything();
    {
        dmtest::ClientTrace trace;
        EXPECT_TRUE(DBPreferences::SetUserDBPreference(T("NEW.FOR.USER"), T("v")).Failed());
        // The definition was added before the user name was refused.
        EXPECT_GE(trace.Entries("dbcl_rollback").size(), 1u);
        EXPECT_TRUE(trace.Entries("dbcl_savepoint").empty());
    }
    EXPECT_EQ(stored_.Everything(), before);
}

// A step whose status the library does not consult (a close, a drop) still
// dooms the transaction under the default handler: the call must say so.
TEST_F(DataSafetyTest, ADoomedReadNeverAnswersSuccess) {
    ASSERT_TRUE(
        DBPreferences::SetCompanyDBPreference(T("READ.LIST"), List({"a", "b"})).Succeeded());
    std::vector<boost::shared_ptr<DBPreferenceTag>> prefs;
    struct Case {
        const char* entry;
        const char* match;
        bool bulk;
    };
    constexpr Case kCases[] = {
        {"dbpp_close", "C1", false},
        {"dbpp_close", "CountCursor", true},
        {"dbpp_close", "LoadLineSnCursor", true},
        {"dbpp_dropstmt", "SELECT COUNT", true},
        {"dbpp_dropstmt", "SELECT cf_pref_attribute.preference_id", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.entry) + " " + c.match);
        dmtest::ClientTrace trace;
        TEST_dbcl_inject_fault(c.entry, c.match, 1, -308, -1, 1, 1);
        std::vector<Util::TString<>> values;
        prefs.clear();
        const Util::Status status =
            c.bulk ? DBPreferences::BatchLoadCompanyDBPreference(prefs)
                   : DBPreferences::GetCompanyDBPreference(T("READ.LIST"), values);
        EXPECT_EQ(status.GetStatusCode(), -6030);
    }
}

// A fetch answering anything but 0 or 100 (a warning too) cuts the list:
// the read fails with the fetch's SQLCODE instead of answering a part.
TEST_F(DataSafetyTest, AListReadWhoseFetchWarnsFails) {
    std::vector<std::string> many;
    for (int i = 0; i < 150; ++i)
        many.push_back(std::string("v").append(std::to_string(i)));  // two array fetches
    ASSERT_TRUE(DBPreferences::SetUserDBPreference(T("LONG.LIST"), List(many)).Succeeded());
    for (const int nth : {1, 2}) {
        for (const std::int32_t code : {101, 200, -131}) {
            SCOPED_TRACE("fetch " + std::to_string(nth) + " answers " + std::to_string(code));
            dmtest::ClientTrace trace;
            TEST_dbcl_inject_fault("dbpp_fetch_array", "C1", nth, code, -1, 1, 1);
            std::vector<Util::TString<>> values;
            const Util::Status status = DBPreferences::GetUserDBPreference(T("LONG.LIST"), values);
            EXPECT_EQ(status.GetStatusCode(), -6033);
            EXPECT_EQ(ExtendedError(status), code);
        }
    }
    std::vector<Util::TString<>> values;
    ASSERT_TRUE(DBPreferences::GetUserDBPreference(T("LONG.LIST"), values).Succeeded());
    EXPECT_EQ(values.size(), many.size());
}

// Trailing blanks do not make a name of their own: a write of "theme " finds
// THEME, and every spelling reads and writes the one definition.
TEST_F(DataSafetyTest, NamesEqualButForTrailingBlanksAreOneName) {
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("theme "), T("dark")).Succeeded());
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("theme "), T("darker")).Succeeded());
    ASSERT_TRUE(DBPreferences::SetUserDBPreference(T("THEME   "), T("mine")).Succeeded());
    EXPECT_EQ(stored_.AllDefinitions(), 1);
    for (const char* spelling : {"theme", "THEME ", "Theme    "}) {
        SCOPED_TRACE(spelling);
        Util::TString<> value;
        ASSERT_TRUE(DBPreferences::GetCompanyDBPreference(T(spelling), value).Succeeded());
        EXPECT_EQ(S(value), "darker");
        ASSERT_TRUE(DBPreferences::GetUserDBPreference(T(spelling), value).Succeeded());
        EXPECT_EQ(S(value), "mine");
    }
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("theme"), T("light")).Succeeded());
    EXPECT_EQ(stored_.Values("THEME"),
              (std::vector<StoredValue>{{nullopt, "light"}, {"alice", "mine"}}));
    // A named user with trailing blanks is the same user.
    ASSERT_TRUE(DBPreferences::SetDBPreferenceForUser(T("theme"), T("b1"), T("Bob  ")).Succeeded());
    Util::TString<> value;
    ASSERT_TRUE(DBPreferences::GetDBPreferenceForUser(T("theme "), value, T("bob")).Succeeded());
    EXPECT_EQ(S(value), "b1");
    EXPECT_EQ(stored_.AllDefinitions(), 1);
}

// An empty or all-blank name could never be read back: every entry point
// refuses it with the generic failure and stores nothing.
TEST_F(DataSafetyTest, BlankNamesAreRefusedAndNothingIsStored) {
    const auto before = stored_.Everything();
    for (const char* name : {"", " ", "     "}) {
        SCOPED_TRACE(std::string("\"") + name + "\"");
        Util::TString<> value = T("keep");
        std::vector<Util::TString<>> values = List({"keep"});
        EXPECT_EQ(DBPreferences::SetCompanyDBPreference(T(name), T("v")).GetStatusCode(),
                  FailedCode());
        EXPECT_EQ(DBPreferences::SetUserDBPreference(T(name), List({"a", "b"})).GetStatusCode(),
                  FailedCode());
        EXPECT_EQ(DBPreferences::SetDBPreferenceForUser(T(name), T("v"), T("bob")).GetStatusCode(),
                  FailedCode());
        EXPECT_EQ(DBPreferences::GetCompanyDBPreference(T(name), value).GetStatusCode(),
                  FailedCode());
        EXPECT_EQ(DBPreferences::GetUserDBPreference(T(name), values).GetStatusCode(),
                  FailedCode());
        EXPECT_EQ(S(value), "keep");

        boost::shared_ptr<DBPreferenceTag> good(new DBPreferenceTag{});
        std::snprintf(good->preference_name, sizeof good->preference_name, "%s", "GOOD");
        std::snprintf(good->preference_value, sizeof good->preference_value, "%s", "g");
        good->preference_id = -1;
        boost::shared_ptr<DBPreferenceTag> blank(new DBPreferenceTag{});
        std::snprintf(blank->preference_name, sizeof blank->preference_name, "%s", name);
        blank->preference_id = -1;
        std::vector<boost::shared_ptr<DBPreferenceTag>> prefs{good, blank};
        EXPECT_EQ(DBPreferences::BatchUpdateCompanyDBPreference(prefs).GetStatusCode(),
                  FailedCode());
    }
    EXPECT_EQ(stored_.Everything(), before);
}

// Several records of one preference in one bulk write: the last one wins,
// whatever plan the engine picks for the merge's join. On the server the
// test leaves it a merge join only (which sorts the records by name), a plan
// it also picks by itself once it knows 2000+ definitions.
TEST_F(DataSafetyTest, InABulkWriteTheLastRecordOfAPreferenceWins) {
    DBMgr::DBManager::CloseCompanyFile();
    dmtest::TempDir dir;
    std::string location = dmtest::FreshLocation(dir, "bulk.db");
    if (dmtest::OnPostgres()) {
        location.insert(location.rfind('\''), " -c enable_hashjoin=off -c enable_nestloop=off");
    }
    ASSERT_TRUE(DBMgr::DBManager::CreateCompanyFile(location.c_str()).Succeeded());
    constexpr int kDefinitions = 2500;
    {
        dmtest::RawDb raw(location);
        std::string definitions;
        for (int i = 1; i <= kDefinitions; ++i) {
            definitions += std::string(i > 1 ? ", " : "") + "(" + std::to_string(i) + ", 'BULK." +
                           std::to_string(i) + "', 0)";
        }
        raw.Exec(
            "INSERT INTO cf_pref_attribute (preference_id, preference_name, company_id) "
            "VALUES " +
            definitions);
        raw.Exec(
            "INSERT INTO cf_pref_attribute_value (preference_id, preference_value, "
            "company_id) SELECT preference_id, 'old', 0 FROM cf_pref_attribute");
        raw.Exec("ANALYZE");
    }
    auto tag = [](int id, const std::string& value) {
        boost::shared_ptr<DBPreferenceTag> t(new DBPreferenceTag{});
        std::snprintf(t->preference_name, sizeof t->preference_name, "BULK.%d", id);
        std::snprintf(t->preference_value, sizeof t->preference_value, "%s", value.c_str());
        t->preference_id = id;
        return t;
    };
    std::vector<boost::shared_ptr<DBPreferenceTag>> prefs;
    for (int round = 0; round < 3; ++round) {
        for (int id = 1; id <= kDefinitions; ++id) {
            prefs.push_back(tag(id, std::string("v")
                                        .append(std::to_string(round))
                                        .append(".")
                                        .append(std::to_string(id))));
        }
    }
    ASSERT_TRUE(DBPreferences::BatchUpdateCompanyDBPreference(prefs).Succeeded());
    {
        dmtest::RawDb raw(location);
        EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value WHERE "
                             "preference_value NOT LIKE 'v2.%'"),
                  0)
            << "values whose last record did not win";
        EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value"), kDefinitions);
    }
    DBMgr::DBManager::CloseCompanyFile();
    dmtest::DropLocation(location);
}

// Names fold a to z only, on every path: a name with other letters that the
// bulk write stored is the one the single calls find.
TEST_F(DataSafetyTest, NonAsciiNamesFoldAlikeInTheBulkWriteAndTheSingleCalls) {
    boost::shared_ptr<DBPreferenceTag> t(new DBPreferenceTag{});
    std::snprintf(t->preference_name, sizeof t->preference_name, "%s", "caf\xc3\xa9.\xc3\xb1u");
    std::snprintf(t->preference_value, sizeof t->preference_value, "%s", "bulk");
    t->preference_id = -1;
    std::vector<boost::shared_ptr<DBPreferenceTag>> prefs{t};
    ASSERT_TRUE(DBPreferences::BatchUpdateCompanyDBPreference(prefs).Succeeded());
    EXPECT_EQ(stored_.Definitions("CAF\xc3\xa9.\xc3\xb1U"), 1);
    Util::TString<> value;
    ASSERT_TRUE(
        DBPreferences::GetCompanyDBPreference(T("Caf\xc3\xa9.\xc3\xb1u"), value).Succeeded());
    EXPECT_EQ(S(value), "bulk");
    ASSERT_TRUE(
        DBPreferences::SetCompanyDBPreference(T("CAF\xc3\xa9.\xc3\xb1u"), T("single")).Succeeded());
    EXPECT_EQ(stored_.AllDefinitions(), 1);
}

// Bytes that are not UTF-8: SQLite files and SQL_ASCII databases carry them;
// a UTF8 database refuses the call, says why, and stores nothing of it.
TEST_F(DataSafetyTest, BytesThatAreNotUtf8AreCarriedOrRefusedWhole) {
    const std::string bytes = "ok\xff\xfe\xc3\x28";
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("BYTES"), List({"a", "b"})).Succeeded());
    const auto before = stored_.Everything();
    dmtest::DiagnosticCapture capture;
    const Util::Status written =
        DBPreferences::SetCompanyDBPreference(T("BYTES"), List({"new", bytes}));
    std::vector<Util::TString<>> values;
    ASSERT_TRUE(DBPreferences::GetCompanyDBPreference(T("BYTES"), values).Succeeded());
    if (dmtest::CarriesAnyBytes(file_.path())) {
        ASSERT_TRUE(written.Succeeded());
        EXPECT_EQ(Sorted(values), Sorted(std::vector<std::string>{"new", bytes}));
        return;
    }
    EXPECT_EQ(written.GetStatusCode(), -6032);
    EXPECT_EQ(ExtendedError(written), -157);
    EXPECT_EQ(stored_.Everything(), before);
    EXPECT_EQ(Sorted(values), (std::vector<std::string>{"a", "b"}));
    bool said = false;
    for (const Util::Diagnostic& d : capture.OfKind(Util::Diagnostic::Kind::kDatabaseError)) {
        said = said ||
               d.text.find("not valid in this database's encoding (UTF8)") != std::string::npos;
    }
    EXPECT_TRUE(said) << "no message said why";
}

// A bulk record whose name has trailing blanks is the name without them.
TEST_F(DataSafetyTest, BulkRecordsWithTrailingBlanksReachTheNameWithout) {
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("KNOWN"), T("old")).Succeeded());
    const std::int64_t known = stored_.raw().Scalar(
        "SELECT preference_id FROM cf_pref_attribute WHERE preference_name = 'KNOWN'");
    auto tag = [](const char* name, const char* value, std::int32_t id) {
        boost::shared_ptr<DBPreferenceTag> t(new DBPreferenceTag{});
        std::snprintf(t->preference_name, sizeof t->preference_name, "%s", name);
        std::snprintf(t->preference_value, sizeof t->preference_value, "%s", value);
        t->preference_id = id;
        return t;
    };
    std::vector<boost::shared_ptr<DBPreferenceTag>> prefs{
        tag("known  ", "bulk", static_cast<std::int32_t>(known)), tag("fresh ", "new", -1)};
    ASSERT_TRUE(DBPreferences::BatchUpdateCompanyDBPreference(prefs).Succeeded());
    for (const auto& [name, value] : {std::pair{"known", "bulk"}, std::pair{"fresh", "new"}}) {
        SCOPED_TRACE(name);
        Util::TString<> got;
        ASSERT_TRUE(DBPreferences::GetCompanyDBPreference(T(name), got).Succeeded());
        EXPECT_EQ(S(got), value);
    }
    EXPECT_EQ(stored_.AllDefinitions(), 2);
    EXPECT_EQ(stored_.AllValues(), 2);
}

}  // namespace
