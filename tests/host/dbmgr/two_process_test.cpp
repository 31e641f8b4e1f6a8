// Two processes writing one company file at once: each read-modify-write of a
// counter runs in its own helper-supplied transaction, so with the write lock
// taken at begin no increment may be lost.
#include <gtest/gtest.h>

#include <string>

#include "DBMgr/dbmgr.h"
#include "support/client_statements.h"
#include "support/fixtures.h"
#include "support/processes.h"

namespace {

using DBMgr::DBManager;

// Two child processes run the same read, add, write loop on one table row, and the parent then
// compares the row with the sum of both loops. The parent creates the file, closes its connection
// and adds the table through a raw connection before the children start, so they meet a finished
// file. A child stops at its first failure and hands it back as its result.
constexpr int kIncrements = 200;

// Exit codes of a child, so that a failure says where it happened.
enum ChildResult : int {
    kChildOk = 0,
    kOpenFailed = 10,
    kNoTransaction,
    kInvalidTransaction,
    kReadFailed,
    kWriteFailed,
    kEndFailed,
};

int IncrementCounter(const std::string& path) {
    if (DBManager::OpenCompanyFile(path.c_str()).Failed()) return kOpenFailed;
    int result = kChildOk;
    for (int i = 0; i < kIncrements && result == kChildOk; ++i) {
        {
            // The inner block ends the helper's scope before the end status is read below. A break
            // in it leaves the for loop at once, so the first failure code is kept.
            DBMgr::DMTransactionHelper helper(nullptr, nullptr);
            if (helper.m_pTransaction == nullptr) {
                result = kNoTransaction;
                break;
            }
            if (!helper.m_pTransaction->IsValid()) {
                result = kInvalidTransaction;
                break;
            }
            SQLCA* ca = helper.m_pTransaction->GetSQLCA();
            int sqlcode = 0;
            const std::int32_t n =
                dmtest::ClientQueryInt(ca, "SELECT n FROM test_counter WHERE id = 1", &sqlcode);
            if (sqlcode != 0) {
                result = kReadFailed;
                break;
            }
            // The sum is made in the client, so the read and the write must share one transaction:
            // two processes that both read 7 would both write 8, and one increment would vanish.
            if (dmtest::ClientExecInt(ca, "UPDATE test_counter SET n = :h_n WHERE id = 1", n + 1) !=
                0) {
                result = kWriteFailed;
                break;
            }
        }
        DBMgr::DMTransaction* t = DBManager::GetActiveFileMgr()->GetConnectionTransaction();
        if (t->GetLastEndStatus().Failed()) result = kEndFailed;
    }
    DBManager::CloseCompanyFile();
    return result;
}

TEST(TwoProcessTest, ConcurrentIncrementsLoseNoUpdate) {
    dmtest::TempDir dir;
    const std::string path = dir.File("company.db");
    ASSERT_TRUE(DBManager::CreateCompanyFile(path.c_str()).Succeeded());
    DBManager::CloseCompanyFile();
    {
        dmtest::RawDb raw(path);
        raw.Exec("CREATE TABLE test_counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
        raw.Exec("INSERT INTO test_counter (id, n) VALUES (1, 0)");
    }

    const std::vector<int> codes = dmtest::RunInChildren(
        2, path, [](int, const std::string& location) { return IncrementCounter(location); });
    EXPECT_EQ(codes, (std::vector<int>{kChildOk, kChildOk}));

    dmtest::RawDb raw(path);
    // Two children of 200 increments from 0 give 400; a smaller number means an overwritten
    // update.
    EXPECT_EQ(raw.Scalar("SELECT n FROM test_counter WHERE id = 1"), 2 * kIncrements);
    EXPECT_EQ(raw.Query("PRAGMA integrity_check"), (std::vector<dmtest::Row>{{std::string("ok")}}));
}

}  // namespace
