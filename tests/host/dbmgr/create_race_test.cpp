// Creating a company file is exclusive and atomic: of many processes that
// create one new file at once exactly one succeeds and nothing the winner
// made or wrote is lost to a loser; and a process killed at any point of a
// create leaves either a complete company file or none, never a file that
// neither open nor create accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "DBMgr/dbmgr.h"
#include "support/client_statements.h"
#include "support/fixtures.h"
#include "support/processes.h"

namespace {

using DBMgr::DBManager;

enum ChildResult : int {
    kWon = 0,
    kLost = 10,  // the create failed with kFileCreateFailed
    kOtherFailure,
    kWriteFailed,
};

int CreateAndWrite(const std::string& location, int index) {
    const Util::Status created = DBManager::CreateCompanyFile(location.c_str());
    if (created.Failed()) {
        return created.GetStatusCode() == DBMgr::kFileCreateFailed ? kLost : kOtherFailure;
    }
    SQLCA* ca = DBManager::GetActiveFileMgr()->GetSQLCA();
    int result = kWon;
    if (dmtest::ClientExec(ca, "CREATE TABLE test_winner (id INTEGER PRIMARY KEY, n INTEGER)") !=
            0 ||
        dmtest::ClientExecInt(ca, "INSERT INTO test_winner (id, n) VALUES (1, :h_n)", index) != 0) {
        result = kWriteFailed;
    }
    DBManager::CloseCompanyFile();
    return result;
}

TEST(CreateRace, OneOfSixteenCreatorsWinsAndKeepsWhatItWrote) {
    constexpr int kRounds = 20;
    constexpr int kCreators = 16;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        dmtest::TempDir dir;
        const std::string location = dmtest::FreshLocation(dir, "company.db");
        const std::vector<int> codes = dmtest::RunInChildren(
            kCreators, location,
            [](int index, const std::string& shared) { return CreateAndWrite(shared, index); });
        int winner = -1;
        for (int i = 0; i < kCreators; ++i) {
            if (codes[static_cast<std::size_t>(i)] == kWon) {
                EXPECT_EQ(winner, -1) << "two creators won";
                winner = i;
            } else {
                EXPECT_EQ(codes[static_cast<std::size_t>(i)], kLost) << "creator " << i;
            }
        }
        ASSERT_NE(winner, -1) << "no creator won";
        // The winner's file is there with the winner's row in it.
        ASSERT_TRUE(DBManager::OpenCompanyFile(location.c_str()).Succeeded());
        int sqlcode = 0;
        EXPECT_EQ(dmtest::ClientQueryInt(DBManager::GetActiveFileMgr()->GetSQLCA(),
                                         "SELECT n FROM test_winner WHERE id = 1", &sqlcode),
                  winner);
        EXPECT_EQ(sqlcode, 0);
        DBManager::CloseCompanyFile();
        if (!dmtest::OnPostgres()) {
            // Nothing but the file and what its connection keeps beside it.
            for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
                const std::string name = entry.path().filename().string();
                EXPECT_TRUE(name == "company.db" || name == "company.db-wal" ||
                            name == "company.db-shm")
                    << name;
            }
        }
        dmtest::DropLocation(location);
    }
}

// The child dies as by SIGKILL right after its `*target`th call into the SQL
// client.
struct KillAt {
    int target;
    int calls = 0;
};

void CountAndKill(const dbcl_trace_event*, void* context) {
    auto* at = static_cast<KillAt*>(context);
    if (++at->calls == at->target) dmtest::KillThisProcess();
}

TEST(CreateRace, AKilledCreateLeavesACompleteFileOrNone) {
    bool finished = false;
    for (int target = 1; !finished && target < 200; ++target) {
        SCOPED_TRACE("killed after client call " + std::to_string(target));
        dmtest::TempDir dir;
        const std::string location = dmtest::FreshLocation(dir, "company.db");
        // The child gets the kill point and the location as "TARGET LOCATION".
        const std::vector<int> codes = dmtest::RunInChildren(
            1, std::to_string(target) + " " + location, [](int, const std::string& shared) {
                const std::size_t blank = shared.find(' ');
                KillAt at{std::stoi(shared.substr(0, blank))};
                const std::string where = shared.substr(blank + 1);
                TEST_dbcl_set_trace(&CountAndKill, &at);
                const bool created = DBManager::CreateCompanyFile(where.c_str()).Succeeded();
                TEST_dbcl_set_trace(nullptr, nullptr);
                return created ? 0 : 1;
            });
        if (codes[0] == 0) {
            finished = true;  // every call of a create has had its kill
            RecordProperty("kill_points", target - 1);
        } else {
            ASSERT_EQ(codes[0], -1) << "the create failed without being killed";
        }
        // Either the file opens as a company file, or a new create succeeds.
        const Util::Status opened = DBManager::OpenCompanyFile(location.c_str());
        if (opened.Failed()) {
            EXPECT_FALSE(finished) << "a finished create left no company file";
            if (!dmtest::OnPostgres()) {
                EXPECT_FALSE(std::filesystem::exists(location)) << "a half-made file has the name";
            }
            EXPECT_TRUE(DBManager::CreateCompanyFile(location.c_str()).Succeeded());
        }
        EXPECT_EQ(dmtest::ClientExec(DBManager::GetActiveFileMgr()->GetSQLCA(),
                                     "INSERT INTO dm_company_file (property, property_value) "
                                     "VALUES ('probe', 'x')"),
                  0);
        DBManager::CloseCompanyFile();
        dmtest::DropLocation(location);
    }
    EXPECT_TRUE(finished) << "the create never finished";
}

}  // namespace
