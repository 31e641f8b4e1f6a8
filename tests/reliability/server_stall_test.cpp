// A database server that stops answering (its processes under SIGSTOP) must
// never hang the tool or the library: connecting and every statement have a
// client-side deadline, after which the call fails with a clear message. A
// slow statement on a live server is cancelled and the connection stays
// usable. Each test starts a throwaway server of its own (never the shared
// test server), so they run in the PostgreSQL pass only.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "DMTavlin/dbpreferences.h"
#include "reliability_support.h"
#include "support/client_statements.h"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;

class ServerStall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dmtest::OnPostgres()) GTEST_SKIP() << "runs in the PostgreSQL pass";
        const std::string command = std::string("bash ") + DMTAVLIN_SOURCE_DIR +
                                    "/scripts/pg-server.sh start " + server_.path() +
                                    " 2>/dev/null";
        FILE* out = ::popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        char line[1024];
        while (std::fgets(line, sizeof line, out) != nullptr) location_ = line;
        ASSERT_EQ(::pclose(out), 0) << "the private server did not start";
        while (!location_.empty() && (location_.back() == '\n' || location_.back() == '\r'))
            location_.pop_back();
        std::ifstream pidFile(server_.path() + "/data/postmaster.pid");
        pidFile >> postmaster_;
        ASSERT_GT(postmaster_, 0);
        started_ = true;
    }
    void TearDown() override {
        if (!started_) return;
        Signal(AllServerProcesses(), SIGCONT);
        DBMgr::DBManager::CloseCompanyFile();
        DBMgr::DBManager::SetServerTimeouts(10000, 300000);
        const std::string command = std::string("bash ") + DMTAVLIN_SOURCE_DIR +
                                    "/scripts/pg-server.sh stop " + server_.path();
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // The postmaster and every process it started (backends included).
    std::vector<pid_t> AllServerProcesses() const {
        std::vector<pid_t> pids = {postmaster_};
        if (DIR* proc = ::opendir("/proc")) {
            while (const dirent* entry = ::readdir(proc)) {
                const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
                if (pid <= 0) continue;
                std::string text;
                try {
                    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
                    text.assign(std::istreambuf_iterator<char>(stat),
                                std::istreambuf_iterator<char>());
                } catch (const std::exception&) {
                    continue;  // the process ended while we read (ESRCH)
                }
                // pid (comm) state ppid ...: comm may hold blanks, so read after ')'.
                const std::size_t close = text.rfind(')');
                if (close == std::string::npos) continue;
                int ppid = 0;
                char state = 0;
                if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
                    ppid == postmaster_) {
                    pids.push_back(pid);
                }
            }
            ::closedir(proc);
        }
        return pids;
    }
    static void Signal(const std::vector<pid_t>& pids, int signal) {
        for (pid_t pid : pids) ::kill(pid, signal);
    }

    dmtest::TempDir server_;
    dmtest::TempDir work_;
    std::string location_;
    pid_t postmaster_ = 0;
    bool started_ = false;
};

TEST_F(ServerStall, AStoppedPostmasterFailsTheToolInBoundedTime) {
    ASSERT_EQ(RunTool(Args({"--db", location_, "init"}), work_.path()).exit, 0);
    ::kill(postmaster_, SIGSTOP);
    const Clock::time_point start = Clock::now();
    const pid_t tool =
        StartTool(Args({"--db", location_, "--wait", "1", "get", "x"}), work_.path());
    // Without a deadline the tool would wait for ever: give up on it at 60 s.
    // WNOWAIT: the tool stays for FinishTool to collect.
    auto exited = [tool] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(tool), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == tool;
    };
    while (!exited() && Clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto waited = Clock::now() - start;
    if (waited >= std::chrono::seconds(60)) {
        ::kill(tool, SIGKILL);
        ADD_FAILURE() << "the tool hung on a stopped server";
    }
    const ToolResult r = FinishTool(tool, work_.path());
    ::kill(postmaster_, SIGCONT);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("no answer within 6 s"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    // --wait 1: 1 s + 5 s to connect.
    EXPECT_LT(waited, std::chrono::seconds(20));
    // The server works again once it runs.
    EXPECT_EQ(RunTool(Args({"--db", location_, "set", "x", "1"}), work_.path()).exit, 0);
}

TEST_F(ServerStall, AStoppedServerFailsAStatementAndTheConnectionIsClosed) {
    ASSERT_TRUE(DBMgr::DBManager::CreateCompanyFile(location_.c_str()).Succeeded());
    ASSERT_TRUE(DBMgr::DBManager::SignIn("alice").Succeeded());
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("stall.before"), T("kept")).Succeeded());
    DBMgr::DBManager::SetServerTimeouts(5000, 1500);
    Signal(AllServerProcesses(), SIGSTOP);
    // Should the deadline not work, the server runs again after 60 s and the
    // call ends, late.
    std::thread rescue([pids = AllServerProcesses()] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        Signal(pids, SIGCONT);
    });
    rescue.detach();
    const Clock::time_point start = Clock::now();
    Util::TString<> value;
    const Util::Status read = DBPreferences::GetCompanyDBPreference(T("stall.before"), value);
    const auto waited = Clock::now() - start;
    EXPECT_TRUE(read.Failed());
    EXPECT_TRUE(IsMappedStatus(read.GetStatusCode())) << read.GetStatusCode();
    // 1.5 s, then 2 s for the cancel, with room for a loaded machine.
    EXPECT_LT(waited, std::chrono::seconds(15));
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    // The connection is closed: the next call fails at once, and says why.
    const Clock::time_point again = Clock::now();
    const Util::Status write = DBPreferences::SetCompanyDBPreference(T("stall.after"), T("x"));
    EXPECT_TRUE(write.Failed());
    EXPECT_LT(Clock::now() - again, std::chrono::seconds(5));
    char buffer[512];
    SQLCA* ca = DBMgr::DBManager::GetActiveFileMgr()->GetSQLCA();
    EXPECT_EQ(ca->sqlcode, DBCL_SQLCODE_INTERRUPTED);
    ASSERT_NE(sqlerror_message(ca, buffer, sizeof buffer), nullptr);
    EXPECT_NE(std::string(buffer).find("did not answer within 1.5 s"), std::string::npos) << buffer;
    DBMgr::DBManager::CloseCompanyFile();
    Signal(AllServerProcesses(), SIGCONT);
    // Nothing was lost.
    ASSERT_TRUE(DBMgr::DBManager::OpenCompanyFile(location_.c_str()).Succeeded());
    EXPECT_TRUE(DBPreferences::GetCompanyDBPreference(T("stall.before"), value).Succeeded());
    EXPECT_EQ(S(value), "kept");
}

TEST_F(ServerStall, ASlowStatementIsCancelledAndTheConnectionStaysUsable) {
    ASSERT_TRUE(DBMgr::DBManager::CreateCompanyFile(location_.c_str()).Succeeded());
    DBMgr::DBManager::SetServerTimeouts(5000, 1000);
    SQLCA* ca = DBMgr::DBManager::GetActiveFileMgr()->GetSQLCA();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(dmtest::ClientExec(ca, "SELECT pg_sleep(30)"), DBCL_SQLCODE_INTERRUPTED);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    int sqlcode = 0;
    EXPECT_EQ(dmtest::ClientQueryInt(
                  ca, "SELECT count(*) FROM dm_company_file WHERE property = 'format'", &sqlcode),
              1);
    EXPECT_EQ(sqlcode, 0);
}

}  // namespace
}  // namespace reliability
