// The change history on real company files (SQLite, or the test server): the
// engine's triggers record every value row the library, the store or another
// program inserts, changes or removes, once, with the writer the connection
// marked and the bytes as stored; what a call rolls back leaves nothing; the
// store lists, prunes, switches and carries the history in a snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "DBMgr/companystore.h"
#include "DMTavlin/dbpreferences.h"
#include "DMTavlin/dbpreferencetag.h"
#include "SQLClient/sqlclient.h"
#include "service_support.h"

namespace {

using DBMgr::DBManager;
using DBMgr::store::HistoryEntry;
using DBMgr::store::HistoryFilter;
using service::List;
using service::T;
using std::nullopt;
using std::optional;
using std::string;

}  // namespace

namespace DBMgr::store {
void PrintTo(const HistoryEntry& e, std::ostream* os) {
    *os << "{" << e.changeId << "/" << e.transactionId << " " << e.user << " "
        << e.name.value_or("NULL") << " " << e.level.value_or("(company)") << " " << e.action << " "
        << Escaped(e.oldValue) << " -> " << Escaped(e.newValue) << "}";
}
}  // namespace DBMgr::store

namespace {

DBMgr::IDBFileMgr& File() {
    return *DBManager::GetActiveFileMgr();
}

std::vector<HistoryEntry> History(const HistoryFilter& filter = {}) {
    std::vector<HistoryEntry> entries;
    const Util::Status listed = DBMgr::store::ListHistory(File(), filter, &entries);
    EXPECT_TRUE(listed.Succeeded()) << DBMgr::store::FailureText(listed);
    return entries;
}

// What a test compares of one change: who, name, level, action, old, new.
using Change = std::tuple<string, optional<string>, optional<string>, string, optional<string>,
                          optional<string>>;

std::vector<Change> Changes(const std::vector<HistoryEntry>& entries) {
    std::vector<Change> out;
    for (const HistoryEntry& e : entries)
        out.emplace_back(e.user, e.name, e.level, e.action, e.oldValue, e.newValue);
    return out;
}

// The current UTC date, as the history writes it.
string TodayUtc() {
    const std::time_t now = std::time(nullptr);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", std::gmtime(&now));
    return text;
}

boost::shared_ptr<DBPreferenceTag> Tag(int id, const char* name, const char* value) {
    boost::shared_ptr<DBPreferenceTag> t(new DBPreferenceTag{});
    std::snprintf(t->preference_name, sizeof t->preference_name, "%s", name);
    std::snprintf(t->preference_value, sizeof t->preference_value, "%s", value);
    t->preference_id = id;
    return t;
}

HistoryFilter Newest(std::size_t n) {
    HistoryFilter f;
    f.limit = n;
    return f;
}

// A filter with the fields `set` gives.
template <typename Set>
HistoryFilter With(Set set) {
    HistoryFilter f;
    set(f);
    return f;
}

class HistoryTest : public service::ServiceTest {};

// Each call's rows, newest first: a rewrite with the value it already has
// records nothing, a list write reads as one transaction, and the values
// keep every byte as stored (quotes, backslashes, control bytes, blanks).
TEST_F(HistoryTest, EveryCallRecordsEachRowItChangesOnceWithItsWriter) {
    // (A single value loses trailing blanks before it is stored.)
    string odd = "  it's \\ a\x01  value";
    if (dmtest::CarriesAnyBytes(file_.path())) odd += "\xff\x80";
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.ONE"), T(odd)).Succeeded());
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.ONE"), T(odd)).Succeeded());
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.ONE"), T("b")).Succeeded());
    ASSERT_TRUE(DBPreferences::SetUserDBPreference(T("H.ONE"), T("mine")).Succeeded());
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.LIST"), List({"x", "y"})).Succeeded());
    ASSERT_TRUE(DBManager::SignIn("  Bob ").Succeeded());
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.LIST"), List({"z"})).Succeeded());

    const std::vector<HistoryEntry> entries = History();
    ASSERT_EQ(entries.size(), 8u);
    std::vector<Change> older = {
        {"alice", "H.ONE", nullopt, "insert", nullopt, odd},
        {"alice", "H.ONE", nullopt, "update", odd, "b"},
        {"alice", "H.ONE", "alice", "insert", nullopt, "mine"},
        {"alice", "H.LIST", nullopt, "insert", nullopt, "x"},
        {"alice", "H.LIST", nullopt, "insert", nullopt, "y"},
    };
    std::reverse(older.begin(), older.end());
    EXPECT_EQ(Changes({entries.begin() + 3, entries.end()}), older);
    // The second list write removed both elements and added one.
    std::vector<Change> last = Changes({entries.begin(), entries.begin() + 3});
    std::sort(last.begin(), last.end());
    EXPECT_EQ(last, (std::vector<Change>{{"bob", "H.LIST", nullopt, "delete", "x", nullopt},
                                         {"bob", "H.LIST", nullopt, "delete", "y", nullopt},
                                         {"bob", "H.LIST", nullopt, "insert", nullopt, "z"}}));
    // One transaction per call, named by its first change.
    const std::vector<std::size_t> firstOfCall = {2, 4, 5, 6, 7};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size()) {
            EXPECT_GT(entries[i].changeId, entries[i + 1].changeId);
        }
        const bool first =
            std::find(firstOfCall.begin(), firstOfCall.end(), i) != firstOfCall.end();
        EXPECT_EQ(entries[i].transactionId == entries[i].changeId, first) << i;
        if (!first) {
            EXPECT_EQ(entries[i].transactionId, entries[i + 1].transactionId) << i;
        }
    }
    const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (const HistoryEntry& e : entries) {
        EXPECT_TRUE(std::regex_match(e.time, time)) << e.time;
        EXPECT_EQ(e.time.substr(0, 10), TodayUtc());
    }
}

// A call that fails after it wrote, and a transaction rolled back after a
// call succeeded in it, leave no history row.
TEST_F(HistoryTest, AFailedOrRolledBackCallLeavesNoRow) {
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.KEPT"), List({"a", "b"})).Succeeded());
    const std::vector<HistoryEntry> before = History();
    {
        // The second row of the new list's value insert.
        TEST_dbcl_inject_fault("dbpp_execute_array", "INTO cf_pref_attribute_value", 1, -131, 1, 1,
                               0);
        EXPECT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.KEPT"), List({"x", "y"})).Failed());
        TEST_dbcl_clear_faults();
    }
    {
        DBMgr::DMTransactionHelper unit(nullptr, nullptr);
        ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.GONE"), T("v")).Succeeded());
        unit.GetTransaction()->OnFatalError();
    }
    EXPECT_EQ(History(), before);
    // The connection marks its writer again in the next transaction.
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.GONE"), T("w")).Succeeded());
    EXPECT_EQ(History(Newest(1))[0].user, "alice");
    // ... and in the transaction whose first change a failed call undid.
    {
        DBMgr::DMTransactionHelper unit(nullptr, nullptr);
        TEST_dbcl_inject_fault("dbpp_execute_array", "INTO cf_pref_attribute_value", 1, -131, 1, 1,
                               0);
        EXPECT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.KEPT"), List({"x", "y"})).Failed());
        TEST_dbcl_clear_faults();
        ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.GONE"), T("u")).Succeeded());
    }
    const std::vector<HistoryEntry> last = History(Newest(1));
    EXPECT_EQ(Changes(last),
              (std::vector<Change>{{"alice", "H.GONE", nullopt, "update", "w", "u"}}));
    EXPECT_EQ(last[0].transactionId, last[0].changeId);
}

// The frames a commit adds to the file's WAL, after `write` ran.
std::int64_t WalFramesOf(const string& path, const std::function<void()>& write) {
    dmtest::RawDb raw(path);
    raw.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    write();
    std::error_code error;
    const auto size = std::filesystem::file_size(path + "-wal", error);
    if (error || size < 32) return 0;
    return (static_cast<std::int64_t>(size) - 32) / (24 + raw.Scalar("PRAGMA page_size"));
}

// The history's triggers act on changes only, so a write still leaves out
// what cannot change a row: a value write, the company's or a user's, commits its row's page and
// the history's, and a bulk write of what is stored commits only the page of
// the record-id sequence, which it advances whatever it writes. On the
// server that bulk write leaves every row as it was (no new row version).
TEST_F(HistoryTest, AWriteCommitsOnlyThePagesItChanges) {
    if (dmtest::OnPostgres()) {
        ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.PAGES"), T("1")).Succeeded());
        const string versions = "SELECT string_agg(xmin::text, ',') FROM cf_pref_attribute_value";
        const auto before = stored_.raw().Query(versions);
        std::vector<boost::shared_ptr<DBPreferenceTag>> loaded;
        ASSERT_TRUE(DBPreferences::BatchLoadCompanyDBPreference(loaded).Succeeded());
        ASSERT_TRUE(DBPreferences::BatchUpdateCompanyDBPreference(loaded).Succeeded());
        EXPECT_EQ(stored_.raw().Query(versions), before);
        return;
    }
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.PAGES"), T("1")).Succeeded());
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.OTHER"), T("a")).Succeeded());
    ASSERT_TRUE(DBPreferences::SetUserDBPreference(T("H.USER"), T("u1")).Succeeded());
    EXPECT_EQ(
        2, WalFramesOf(file_.path(), [] {
            ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.PAGES"), T("2")).Succeeded());
        }));
    // A user's value too: its user name, which compares without trailing
    // blanks, is left out where the row holds its bytes.
    EXPECT_EQ(2, WalFramesOf(file_.path(), [] {
                  ASSERT_TRUE(DBPreferences::SetUserDBPreference(T("H.USER"), T("u2")).Succeeded());
              }));
    const std::vector<HistoryEntry> before = History();
    std::vector<boost::shared_ptr<DBPreferenceTag>> loaded;
    ASSERT_TRUE(DBPreferences::BatchLoadCompanyDBPreference(loaded).Succeeded());
    EXPECT_EQ(1, WalFramesOf(file_.path(), [&] {
                  ASSERT_TRUE(DBPreferences::BatchUpdateCompanyDBPreference(loaded).Succeeded());
              }));
    EXPECT_EQ(History(), before);
    EXPECT_EQ(Changes({before[1], before[0]}),
              (std::vector<Change>{{"alice", "H.PAGES", nullopt, "update", "1", "2"},
                                   {"alice", "H.USER", "alice", "update", "u1", "u2"}}));
}

// Another program writing the tables is recorded too, with no name, also
// one that trusts nothing the file's schema calls.
TEST_F(HistoryTest, AWriterOutsideTheHostIsRecordedWithoutAName) {
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.SHARED"), T("ours")).Succeeded());
    ASSERT_TRUE(DBPreferences::SetUserDBPreference(T("H.SHARED"), T("mine")).Succeeded());
    dmtest::RawDb& raw = stored_.raw();
    if (!dmtest::OnPostgres()) raw.Exec("PRAGMA trusted_schema = OFF");
    raw.Exec(
        "UPDATE cf_pref_attribute_value SET preference_value = 'theirs' WHERE user_name IS "
        "NULL");
    raw.Exec("DELETE FROM cf_pref_attribute_value WHERE user_name = 'alice'");

    const std::vector<HistoryEntry> entries = History(Newest(2));
    EXPECT_EQ(Changes(entries),
              (std::vector<Change>{{"", "H.SHARED", "alice", "delete", "mine", nullopt},
                                   {"", "H.SHARED", nullopt, "update", "ours", "theirs"}}));
    EXPECT_NE(entries[0].transactionId, entries[1].transactionId);
}

// A file of version 3 (whose triggers read the writer from a table of the
// file) gets the current triggers with its first writing open; the history
// it holds stays as it was.
TEST_F(HistoryTest, AFileOfTheThirdVersionGetsTheCurrentTriggers) {
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.V3"), T("1")).Succeeded());
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.V3"), T("2")).Succeeded());
    const std::vector<HistoryEntry> before = History();
    DBManager::CloseCompanyFile();
    dmtest::MakeSchemaThree(file_.path());
    ASSERT_TRUE(DBManager::OpenCompanyFile(file_.path().c_str()).Succeeded());
    ASSERT_TRUE(DBManager::SignIn("alice").Succeeded());
    const string version = "SELECT property_value FROM dm_company_file WHERE property = 'schema'";
    EXPECT_EQ(dmtest::RawDb(file_.path()).Scalar(version), 4);
    if (!dmtest::OnPostgres()) {
        EXPECT_EQ(dmtest::RawDb(file_.path())
                      .Scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'dbcl_writer' OR "
                              "sql LIKE '%dbcl_writer%'"),
                  0);
    }
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.V3"), T("3")).Succeeded());
    std::vector<HistoryEntry> after = History();
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(Changes({after[0]}),
              (std::vector<Change>{{"alice", "H.V3", nullopt, "update", "2", "3"}}));
    EXPECT_EQ(after[0].transactionId, after[0].changeId);
    after.erase(after.begin());
    EXPECT_EQ(after, before);
}

// Off, no writer records anything, and the rows kept stay; on again, the
// history goes on. The state is the file's: a new connection sees it.
TEST_F(HistoryTest, SwitchedOffNoWriterRecordsAndTheStateIsTheFiles) {
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.S"), T("1")).Succeeded());
    ASSERT_TRUE(DBMgr::store::SetHistoryEnabled(File(), false).Succeeded());
    const std::vector<HistoryEntry> kept = History();
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.S"), T("2")).Succeeded());
    stored_.raw().Exec("UPDATE cf_pref_attribute_value SET preference_value = '3'");
    EXPECT_EQ(History(), kept);

    DBManager::CloseCompanyFile();
    ASSERT_TRUE(
        DBManager::OpenCompanyFile(file_.path().c_str(), DBMgr::kCompanyFile, DBMgr::kReadOnly)
            .Succeeded());
    bool enabled = true;
    ASSERT_TRUE(DBMgr::store::HistoryEnabled(File(), &enabled).Succeeded());
    EXPECT_FALSE(enabled);
    ASSERT_TRUE(DBManager::OpenCompanyFile(file_.path().c_str()).Succeeded());
    ASSERT_TRUE(DBMgr::store::SetHistoryEnabled(File(), true).Succeeded());
    ASSERT_TRUE(DBMgr::store::HistoryEnabled(File(), &enabled).Succeeded());
    EXPECT_TRUE(enabled);
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.S"), T("4")).Succeeded());
    EXPECT_EQ(Changes(History(Newest(1))),
              (std::vector<Change>{{"", "H.S", nullopt, "update", "3", "4"}}));
}

TEST_F(HistoryTest, FiltersChooseByNameLevelWriterAndTimeNewestFirst) {
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("APP.COLOUR"), T("red")).Succeeded());
    ASSERT_TRUE(DBPreferences::SetUserDBPreference(T("APP.COLOUR"), T("blue")).Succeeded());
    ASSERT_TRUE(DBManager::SignIn("bob").Succeeded());
    ASSERT_TRUE(DBPreferences::SetUserDBPreference(T("APP.SIZE"), T("9")).Succeeded());
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("OTHER"), T("x")).Succeeded());
    const std::vector<HistoryEntry> all = History();
    ASSERT_EQ(all.size(), 4u);
    using Level = HistoryFilter::Level;
    struct Case {
        const char* what;
        HistoryFilter filter;
        std::vector<std::string> values;  // newValue, newest first
    };
    using F = HistoryFilter&;
    const Case cases[] = {
        {"everything", {}, {"x", "9", "blue", "red"}},
        {"a pattern, case-blind", With([](F f) { f.pattern = "app.*"; }), {"9", "blue", "red"}},
        {"one byte", With([](F f) { f.pattern = "APP.SIZ?"; }), {"9"}},
        {"the company level", With([](F f) { f.level = Level::kCompany; }), {"x", "red"}},
        {"one user's level",
         With([](F f) {
             f.level = Level::kUser;
             f.levelUser = "alice";
         }),
         {"blue"}},
        {"by a writer", With([](F f) { f.by = "bob"; }), {"x", "9"}},
        {"since a change's time", With([&](F f) { f.since = all[1].time; }), {"x", "9"}},
        {"the newest",
         With([](F f) {
             f.pattern = "APP*";
             f.limit = 2;
         }),
         {"9", "blue"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> values;
        for (const HistoryEntry& e : History(c.filter)) values.push_back(e.newValue.value_or("-"));
        if (string(c.what) == "since a change's time") {
            // Changes within one millisecond share the time: at least these.
            ASSERT_GE(values.size(), 2u);
            values.resize(2);
        }
        EXPECT_EQ(values, c.values);
    }
}

TEST_F(HistoryTest, PruneRemovesOnlyOlderChangesInOneTransactionAndSaysHowMany) {
    for (const char* v : {"1", "2", "3"})
        ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.P"), T(v)).Succeeded());
    std::vector<HistoryEntry> all = History();
    ASSERT_EQ(all.size(), 3u);
    std::int64_t older = 0;
    for (const HistoryEntry& e : all) older += e.time < all[0].time ? 1 : 0;
    std::int64_t removed = -1;
    ASSERT_TRUE(DBMgr::store::PruneHistory(File(), all[0].time, &removed).Succeeded());
    EXPECT_EQ(removed, older);
    EXPECT_EQ(History().size(), all.size() - static_cast<std::size_t>(older));
    ASSERT_TRUE(DBMgr::store::PruneHistory(File(), "9999", &removed).Succeeded());
    EXPECT_EQ(removed, static_cast<std::int64_t>(all.size()) - older);
    EXPECT_TRUE(History().empty());
}

// A transaction that prunes every row before it records one, and then
// writes, is still named by its first row.
TEST_F(HistoryTest, AWriteAfterAPruneInItsTransactionIsNamedByItsFirstRow) {
    for (const char* v : {"1", "2"})
        ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.P"), T(v)).Succeeded());
    {
        DBMgr::DMTransactionHelper unit(nullptr, nullptr);
        std::int64_t removed = -1;
        ASSERT_TRUE(DBMgr::store::PruneHistory(File(), "9999", &removed).Succeeded());
        ASSERT_EQ(removed, 2);
        ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.P"), List({"a", "b"})).Succeeded());
    }
    const std::vector<HistoryEntry> entries = History();
    ASSERT_EQ(entries.size(), 3u);
    for (const HistoryEntry& e : entries) EXPECT_EQ(e.transactionId, entries.back().changeId);
}

// The bulk write: a row it leaves as it was records nothing; a changed
// value and a renamed definition each record one row.
TEST_F(HistoryTest, TheBulkWriteRecordsOnlyWhatItChanges) {
    std::vector<boost::shared_ptr<DBPreferenceTag>> prefs{Tag(-1, "BULK.A", "1"),
                                                          Tag(-1, "BULK.B", "2")};
    ASSERT_TRUE(DBPreferences::BatchUpdateCompanyDBPreference(prefs).Succeeded());
    ASSERT_EQ(History().size(), 2u);
    std::vector<boost::shared_ptr<DBPreferenceTag>> loaded;
    ASSERT_TRUE(DBPreferences::BatchLoadCompanyDBPreference(loaded).Succeeded());
    ASSERT_EQ(loaded.size(), 2u);
    for (auto& t : loaded) {
        if (string(t->preference_name) == "BULK.B")
            std::snprintf(t->preference_value, sizeof t->preference_value, "%s", "22");
        else
            std::snprintf(t->preference_name, sizeof t->preference_name, "%s", "BULK.RENAMED");
    }
    ASSERT_TRUE(DBPreferences::BatchUpdateCompanyDBPreference(loaded).Succeeded());
    std::vector<Change> changes = Changes(History());
    changes.resize(changes.size() - 2);
    std::sort(changes.begin(), changes.end());
    EXPECT_EQ(changes, (std::vector<Change>{{"alice", "BULK.B", nullopt, "update", "2", "22"},
                                            {"alice", "BULK.RENAMED", nullopt, "rename", "BULK.A",
                                             "BULK.RENAMED"}}));
}

// A file of version 2 gains the history with its first writing open; a
// read-only open leaves it as it is.
TEST_F(HistoryTest, AnEarlierFileGainsTheHistoryWithItsFirstWritingOpenOnly) {
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.OLD"), T("1")).Succeeded());
    DBManager::CloseCompanyFile();
    dmtest::MakeSchemaTwo(file_.path());
    const string version = "SELECT property_value FROM dm_company_file WHERE property = 'schema'";
    ASSERT_TRUE(
        DBManager::OpenCompanyFile(file_.path().c_str(), DBMgr::kCompanyFile, DBMgr::kReadOnly)
            .Succeeded());
    EXPECT_EQ(dmtest::RawDb(file_.path()).Scalar(version), 2);
    std::vector<HistoryEntry> entries;
    EXPECT_TRUE(DBMgr::store::ListHistory(File(), {}, &entries).Failed());
    bool keeps = true;
    ASSERT_TRUE(DBMgr::store::KeepsHistory(File(), &keeps).Succeeded());
    EXPECT_FALSE(keeps);
    ASSERT_TRUE(DBManager::OpenCompanyFile(file_.path().c_str()).Succeeded());
    EXPECT_EQ(dmtest::RawDb(file_.path()).Scalar(version), 4);
    ASSERT_TRUE(DBMgr::store::KeepsHistory(File(), &keeps).Succeeded());
    EXPECT_TRUE(keeps);
    ASSERT_TRUE(DBManager::SignIn("alice").Succeeded());
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.OLD"), T("2")).Succeeded());
    EXPECT_EQ(Changes(History()),
              (std::vector<Change>{{"alice", "H.OLD", nullopt, "update", "1", "2"}}));
}

// A snapshot with the history restores it exactly, with no rows of the
// restore's own, and later change ids follow it; one without records the
// restore as one change.
TEST_F(HistoryTest, ASnapshotCarriesTheHistoryWhenAsked) {
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.A"), T("1")).Succeeded());
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.A"), T("2")).Succeeded());
    ASSERT_TRUE(DBPreferences::SetUserDBPreference(T("H.B"), List({"p", "q"})).Succeeded());
    DBMgr::store::Snapshot snapshot;
    ASSERT_TRUE(DBMgr::store::ReadSnapshot(File(), &snapshot, true).Succeeded());
    ASSERT_EQ(snapshot.history.size(), 4u);
    EXPECT_EQ(snapshot.history.front().newValue, "1");

    auto restore = [&](const DBMgr::store::Snapshot& s) {
        DBMgr::DMTransactionHelper unit(nullptr, nullptr);
        const Util::Status written = DBMgr::store::WriteSnapshot(File(), s, true, {});
        ASSERT_TRUE(written.Succeeded()) << DBMgr::store::FailureText(written);
    };
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.A"), T("3")).Succeeded());
    restore(snapshot);
    std::vector<HistoryEntry> oldestFirst = History();
    std::reverse(oldestFirst.begin(), oldestFirst.end());
    EXPECT_EQ(oldestFirst, snapshot.history);
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("H.A"), T("4")).Succeeded());
    EXPECT_GT(History(Newest(1))[0].changeId, snapshot.history.back().changeId);

    DBMgr::store::Snapshot plain = snapshot;
    plain.withHistory = false;
    const std::size_t before = History().size();
    restore(plain);
    const std::vector<HistoryEntry> after = History();
    ASSERT_GT(after.size(), before);
    for (std::size_t i = 0; i < after.size() - before; ++i)
        EXPECT_EQ(after[i].transactionId, after[0].transactionId);
}

}  // namespace
