// The busy wait on a company file whose write lock another connection holds,
// on every platform (on Windows, SQLite's locks are the system's byte-range
// locks): a library writer with a short busy timeout gives up with a mapped
// failure and changes nothing; a tool started while the file is locked waits
// for the lock instead of failing, and its write lands once the lock is
// released within its busy timeout; a tool that waits past its timeout fails
// in one line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "DMTavlin/dbpreferences.h"
#include "reliability_support.h"

namespace reliability {
namespace {

TEST(BusyWait, WritersWaitForTheLockThenLandOrGiveUp) {
    dmtest::TempDir dir;
    dmtest::TempDir work;
    const std::string path = dir.File("company.db");
    ASSERT_TRUE(DBMgr::DBManager::CreateCompanyFile(path.c_str()).Succeeded());
    ASSERT_TRUE(DBMgr::DBManager::SignIn("alice").Succeeded());
    SeedThroughLibrary();
    DBMgr::DBManager::CloseCompanyFile();
    const std::vector<dmtest::Row> seed = Dump(path);

    dmtest::RawDb holder(path);
    holder.Exec("BEGIN IMMEDIATE");

    ASSERT_TRUE(DBMgr::DBManager::OpenCompanyFile(path.c_str()).Succeeded());
    ASSERT_TRUE(DBMgr::DBManager::SignIn("alice").Succeeded());
    DBMgr::DBManager::SetBusyTimeout(100);
    const Util::Status set = DBPreferences::SetCompanyDBPreference(T("locked.new"), T("x"));
    EXPECT_TRUE(set.Failed());
    EXPECT_TRUE(IsMappedStatus(set.GetStatusCode())) << set.GetStatusCode();
    DBMgr::DBManager::SetBusyTimeout(5000);
    DBMgr::DBManager::CloseCompanyFile();

    // Released well within the tool's default busy timeout (5 s): it waits.
    const dmtest::ChildId waiting =
        StartTool(Args({"--db", path, "set", "waited.value", "landed"}), work.path());
    ASSERT_NE(waiting, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(dmtest::ChildEnded(waiting)) << "the tool did not wait for the lock";
    holder.Exec("ROLLBACK");
    const ToolResult landed = FinishTool(waiting, work.path());
    EXPECT_EQ(landed.exit, 0) << landed.err;
    EXPECT_EQ(holder.Query("SELECT v.preference_value FROM cf_pref_attribute_value v JOIN "
                           "cf_pref_attribute a ON a.preference_id = v.preference_id WHERE "
                           "a.preference_name = 'WAITED.VALUE'"),
              (std::vector<dmtest::Row>{{std::string("landed")}}));

    // Held past the timeout: one line, exit 1, nothing changed.
    const std::vector<dmtest::Row> before = Dump(path);
    holder.Exec("BEGIN IMMEDIATE");
    const ToolResult refused =
        RunTool(Args({"--db", path, "set", "refused.value", "x"}), work.path());
    holder.Exec("ROLLBACK");
    EXPECT_EQ(refused.exit, 1) << refused.err;
    EXPECT_EQ(Lines(refused.err).size(), 1u) << refused.err;
    EXPECT_EQ(Dump(path), before);
    EXPECT_EQ(IntegrityCheck(path), "ok");
    EXPECT_NE(before, seed);  // the waited write is the one difference
}

}  // namespace
}  // namespace reliability
