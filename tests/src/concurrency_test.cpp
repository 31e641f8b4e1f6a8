// Several processes working on one company database at once through the
// library: counters read and written under one transaction per round lose no
// increment, and a name written for the first time by everybody at once gets
// exactly one definition; the change history holds exactly one row for each
// committed change, in commit order. Runs on whichever engine the fixture
// selects.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "DMTavlin/dbpreferences.h"
#include "support/fixtures.h"
#include "support/processes.h"

namespace {

constexpr int kProcesses = 8;
constexpr int kRounds = 15;

std::string Text(const Util::TString<>& s) {
    return std::string(s.c_str(), s.length());
}

// Adds one to the company value `name` (absent counts as 0), or with
// `mine` to the signed-in user's own value of it, in the transaction the
// caller holds. False when any call failed.
bool Increment(const char* name, bool mine = false) {
    Util::TString<> value;
    Util::Status read = mine ? DBPreferences::GetUserDBPreference(name, value)
                             : DBPreferences::GetCompanyDBPreference(name, value);
    int count = 0;
    if (read.Succeeded()) {
        count = std::stoi(Text(value));
    } else if (read.GetStatusCode() != -6018) {
        return false;
    }
    const std::string next = std::to_string(count + 1);
    return (mine ? DBPreferences::SetUserDBPreference(name, next.c_str())
                 : DBPreferences::SetCompanyDBPreference(name, next.c_str()))
        .Succeeded();
}

// One round of a child: its own counter, the shared counter, its own value
// of a name every child counts in, and the first write of a name every
// child writes in the same round, all in one transaction. A round that
// fails anywhere is rolled back and tried again.
bool RunRound(int child, int round) {
    DBMgr::DMTransactionHelper unit(nullptr, nullptr);
    DBMgr::DMTransaction* t = unit.GetTransaction();
    if (t == nullptr || !t->IsValid()) return false;
    const std::string own = "COUNTER." + std::to_string(child);
    const std::string race = "RACE." + std::to_string(round);
    const bool ok = Increment(own.c_str()) && Increment("COUNTER.SHARED") &&
                    Increment("COUNTER.EACH", true) &&
                    DBPreferences::SetUserDBPreference(race.c_str(), own.c_str()).Succeeded();
    if (!ok) t->OnFatalError();
    return ok;
}

int Child(const std::string& location, int index) {
    if (DBMgr::DBManager::OpenCompanyFile(location.c_str()).Failed()) return 10;
    DBMgr::DBManager::SetBusyTimeout(30000);
    const std::string user = "user" + std::to_string(index);
    if (DBMgr::DBManager::SignIn(user.c_str()).Failed()) return 11;
    for (int round = 0; round < kRounds; ++round) {
        int tries = 0;
        while (!RunRound(index, round)) {
            if (++tries == 20) return 12;
        }
    }
    DBMgr::DBManager::CloseCompanyFile();
    return 0;
}

TEST(ConcurrencyTest, EightProcessesLoseNoUpdateAndDuplicateNoDefinition) {
    dmtest::CompanyFile file;
    const std::string location = file.path();
    DBMgr::DBManager::CloseCompanyFile();  // children open their own connections

    const std::vector<int> codes = dmtest::RunInChildren(
        kProcesses, location,
        [](int index, const std::string& shared) { return Child(shared, index); });
    for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(codes[i], 0) << "child " << i;

    ASSERT_TRUE(DBMgr::DBManager::OpenCompanyFile(location.c_str()).Succeeded());
    Util::TString<> value;
    ASSERT_TRUE(DBPreferences::GetCompanyDBPreference("counter.shared", value).Succeeded());
    EXPECT_EQ(Text(value), std::to_string(kProcesses * kRounds));
    for (int i = 0; i < kProcesses; ++i) {
        const std::string own = "COUNTER." + std::to_string(i);
        ASSERT_TRUE(DBPreferences::GetCompanyDBPreference(own.c_str(), value).Succeeded());
        EXPECT_EQ(Text(value), std::to_string(kRounds)) << own;
    }
    dmtest::RawDb raw(location);
    for (int round = 0; round < kRounds; ++round) {
        const std::string race = "RACE." + std::to_string(round);
        EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute WHERE preference_name = '" +
                             race + "'"),
                  1)
            << race;
        EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value v JOIN "
                             "cf_pref_attribute a ON a.preference_id = v.preference_id WHERE "
                             "a.preference_name = '" +
                             race + "'"),
                  kProcesses)
            << race;
        EXPECT_EQ(raw.Scalar("SELECT COUNT(DISTINCT user_name) FROM dm_pref_history WHERE "
                             "preference_name = '" +
                             race + "' AND action = 'insert'"),
                  kProcesses)
            << race;
    }
    // Every committed increment has exactly one history row, in commit
    // order: each takes the value the one before left. Rounds rolled back
    // and tried again left none.
    const std::vector<dmtest::Row> shared = raw.Query(
        "SELECT action, old_value, new_value FROM dm_pref_history WHERE "
        "preference_name = 'COUNTER.SHARED' ORDER BY change_id");
    ASSERT_EQ(shared.size(), static_cast<std::size_t>(kProcesses * kRounds));
    for (std::size_t i = 0; i < shared.size(); ++i) {
        const dmtest::Row expected{i == 0 ? "insert" : "update",
                                   i == 0 ? std::nullopt : std::optional(std::to_string(i)),
                                   std::to_string(i + 1)};
        EXPECT_EQ(shared[i], expected) << i;
    }
    for (int i = 0; i < kProcesses; ++i) {
        const std::string own = "COUNTER." + std::to_string(i);
        EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM dm_pref_history WHERE preference_name = '" +
                             own + "' AND user_name = 'user" + std::to_string(i) + "'"),
                  kRounds)
            << own;
        // Each user's own row of one shared name: every write over it
        // landed, once, on that row alone.
        const std::string user = "user" + std::to_string(i);
        const std::vector<dmtest::Row> mine = raw.Query(
            "SELECT old_value, new_value FROM dm_pref_history WHERE preference_name = "
            "'COUNTER.EACH' AND level_user = '" +
            user + "' ORDER BY change_id");
        ASSERT_EQ(mine.size(), static_cast<std::size_t>(kRounds)) << user;
        for (std::size_t k = 0; k < mine.size(); ++k) {
            const dmtest::Row expected{k == 0 ? std::nullopt : std::optional(std::to_string(k)),
                                       std::to_string(k + 1)};
            EXPECT_EQ(mine[k], expected) << user << " " << k;
        }
    }
    const std::string rounds = std::to_string(kRounds);
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value v JOIN cf_pref_attribute a "
                         "ON a.preference_id = v.preference_id WHERE a.preference_name = "
                         "'COUNTER.EACH' AND v.preference_value = '" +
                         rounds + "'"),
              kProcesses);
}

}  // namespace
