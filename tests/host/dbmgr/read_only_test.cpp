// A company file opened read-only: it reads what was committed, refuses every
// write with nothing stored, and its transactions take no lock, so a reader
// neither waits for a writer that holds the write lock nor keeps one out.
// Runs on SQLite files and on the PostgreSQL test server.
#include <gtest/gtest.h>

#include <string>

#include "DBMgr/dbmgr.h"
#include "support/client_statements.h"
#include "support/fixtures.h"

namespace {

using DBMgr::DBManager;

class ReadOnlyTest : public ::testing::Test {
protected:
    ReadOnlyTest() : location_(dmtest::FreshLocation(dir_, "company.db")) {
        EXPECT_TRUE(DBManager::CreateCompanyFile(location_.c_str()).Succeeded());
        SQLCA* ca = DBManager::GetActiveFileMgr()->GetSQLCA();
        EXPECT_EQ(dmtest::ClientExec(ca,
                                     "CREATE TABLE test_counter (id INTEGER PRIMARY KEY, "
                                     "n INTEGER NOT NULL)"),
                  0);
        EXPECT_EQ(dmtest::ClientExec(ca, "INSERT INTO test_counter (id, n) VALUES (1, 7)"), 0);
        DBManager::CloseCompanyFile();
    }
    ~ReadOnlyTest() override {
        DBManager::CloseCompanyFile();
        DBManager::SetBusyTimeout(5000);
        dmtest::DropLocation(location_);
    }

    static std::int32_t ReadCounter(int* sqlcode) {
        DBMgr::DMTransactionHelper helper(nullptr, nullptr);
        if (helper.m_pTransaction == nullptr || !helper.m_pTransaction->IsValid()) {
            *sqlcode = helper.m_pTransaction != nullptr ? helper.m_pTransaction->GetLastSQLCode()
                                                        : DBCL_SQLCODE_NOT_CONNECTED;
            return -1;
        }
        return dmtest::ClientQueryInt(helper.m_pTransaction->GetSQLCA(),
                                      "SELECT n FROM test_counter WHERE id = 1", sqlcode);
    }

    // Takes the write lock the way every writing transaction does, with an
    // uncommitted change, on an independent connection.
    static void HoldWriteLock(dmtest::RawDb& writer) {
        if (dmtest::OnPostgres()) {
            writer.Exec("BEGIN");
            writer.Exec("SELECT pg_advisory_xact_lock(1145918540, hashtext(current_schema()))");
        } else {
            writer.Exec("BEGIN IMMEDIATE");
        }
        writer.Exec("UPDATE test_counter SET n = 99 WHERE id = 1");
    }

    dmtest::TempDir dir_;
    std::string location_;
};

TEST_F(ReadOnlyTest, ReadsCommittedRowsAndRefusesEveryWrite) {
    ASSERT_TRUE(DBManager::OpenCompanyFile(location_.c_str(), DBMgr::kCompanyFile, DBMgr::kReadOnly)
                    .Succeeded());
    int sqlcode = 0;
    EXPECT_EQ(ReadCounter(&sqlcode), 7);
    EXPECT_EQ(sqlcode, 0);
    SQLCA* ca = DBManager::GetActiveFileMgr()->GetSQLCA();
    // In a transaction of its own and inside a helper's.
    EXPECT_LT(dmtest::ClientExec(ca, "UPDATE test_counter SET n = 8 WHERE id = 1"), 0);
    {
        DBMgr::DMTransactionHelper helper(nullptr, nullptr);
        ASSERT_TRUE(helper.m_pTransaction->IsValid());
        EXPECT_LT(dmtest::ClientExec(ca, "INSERT INTO test_counter (id, n) VALUES (2, 1)"), 0);
        EXPECT_LT(dmtest::ClientExec(ca, "DELETE FROM test_counter"), 0);
    }
    DBManager::CloseCompanyFile();
    dmtest::RawDb raw(location_);
    EXPECT_EQ(raw.Scalar("SELECT count(*) FROM test_counter"), 1);
    EXPECT_EQ(raw.Scalar("SELECT n FROM test_counter WHERE id = 1"), 7);
}

TEST_F(ReadOnlyTest, AReaderNeitherWaitsForAWriterNorKeepsOneOut) {
    DBManager::SetBusyTimeout(100);
    {
        dmtest::RawDb writer(location_);
        HoldWriteLock(writer);
        // A read-write file begins by taking the write lock: it waits, then fails.
        ASSERT_TRUE(DBManager::OpenCompanyFile(location_.c_str()).Succeeded());
        int sqlcode = 0;
        EXPECT_EQ(ReadCounter(&sqlcode), -1);
        EXPECT_EQ(sqlcode, DBCL_SQLCODE_LOCKED);
        // A read-only one reads what was committed, at once.
        ASSERT_TRUE(
            DBManager::OpenCompanyFile(location_.c_str(), DBMgr::kCompanyFile, DBMgr::kReadOnly)
                .Succeeded());
        EXPECT_EQ(ReadCounter(&sqlcode), 7);
        EXPECT_EQ(sqlcode, 0);
        writer.Exec("ROLLBACK");
    }
    // A writer takes the lock while a reader's transaction is open.
    DBMgr::DMTransactionHelper reading(nullptr, nullptr);
    ASSERT_TRUE(reading.m_pTransaction->IsValid());
    int sqlcode = 0;
    EXPECT_EQ(dmtest::ClientQueryInt(reading.m_pTransaction->GetSQLCA(),
                                     "SELECT n FROM test_counter WHERE id = 1", &sqlcode),
              7);
    dmtest::RawDb writer(location_);
    HoldWriteLock(writer);
    writer.Exec("COMMIT");
    EXPECT_EQ(writer.Scalar("SELECT n FROM test_counter WHERE id = 1"), 99);
}

}  // namespace
