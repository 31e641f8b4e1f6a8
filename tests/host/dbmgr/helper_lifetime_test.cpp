// A DMTransactionHelper that outlives its company file: closing the file, or
// replacing it by opening or creating another, while a helper still holds
// the transaction. The helper must see that its file has gone (an invalid
// transaction, a failed end) and never touch freed memory; its work is
// rolled back. Run under AddressSanitizer, which catches a use after free.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "DBMgr/dbmgr.h"
#include "support/client_statements.h"
#include "support/fixtures.h"

namespace {

using DBMgr::DBManager;
using DBMgr::DMTransactionHelper;
using dmtest::RawDb;

constexpr const char kInsertMark[] =
    "INSERT INTO dm_company_file (property, property_value) VALUES ('mark', 'x')";
constexpr const char kCountMarks[] = "SELECT COUNT(*) FROM dm_company_file WHERE property = 'mark'";

TEST(HelperLifetimeTest, AHelperOutlivingItsFileSeesThatItHasGone) {
    struct Case {
        const char* label;
        std::function<void(const std::string& other)> replace;
    };
    const Case kCases[] = {
        {"close", [](const std::string&) { DBManager::CloseCompanyFile(); }},
        {"open another",
         [](const std::string& other) {
             ASSERT_TRUE(DBManager::CreateCompanyFile(other.c_str()).Succeeded());
             DBManager::CloseCompanyFile();
             ASSERT_TRUE(DBManager::OpenCompanyFile(other.c_str()).Succeeded());
         }},
        {"create another",
         [](const std::string& other) {
             ASSERT_TRUE(DBManager::CreateCompanyFile(other.c_str()).Succeeded());
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        dmtest::TempDir dir;
        const std::string first = dmtest::FreshLocation(dir, "first.db");
        const std::string other = dmtest::FreshLocation(dir, "other.db");
        ASSERT_TRUE(DBManager::CreateCompanyFile(first.c_str()).Succeeded());
        {
            DMTransactionHelper outer(nullptr, nullptr);
            ASSERT_NE(outer.m_pTransaction, nullptr);
            DBMgr::DMTransaction* held = outer.GetTransaction();
            ASSERT_EQ(dmtest::ClientExec(held->GetSQLCA(), kInsertMark), 0);
            {
                DMTransactionHelper inner(nullptr, nullptr);  // joins, then ends after the close
                c.replace(other);
                EXPECT_FALSE(inner.GetTransaction()->IsValid());
            }
            EXPECT_FALSE(held->IsValid());
            // A later helper works on whatever file is active now.
            if (DBManager::GetActiveFileMgr() != nullptr) {
                DMTransactionHelper fresh(nullptr, nullptr);
                EXPECT_NE(fresh.GetTransaction(), held);
                EXPECT_TRUE(fresh.GetTransaction()->IsValid());
            }
        }
        // The held transaction ended without its file: rolled back, a failure.
        {
            RawDb raw(first);
            EXPECT_EQ(raw.Scalar(kCountMarks), 0);
        }
        DBManager::CloseCompanyFile();
        // The next open of the first file works as ever.
        ASSERT_TRUE(DBManager::OpenCompanyFile(first.c_str()).Succeeded());
        {
            DMTransactionHelper again(nullptr, nullptr);
            EXPECT_TRUE(again.GetTransaction()->IsValid());
        }
        DBManager::CloseCompanyFile();
        dmtest::DropLocation(first);
        dmtest::DropLocation(other);
    }
}

TEST(HelperLifetimeTest, TheHeldTransactionEndsWithAFailureStatus) {
    dmtest::TempDir dir;
    const std::string first = dmtest::FreshLocation(dir, "first.db");
    ASSERT_TRUE(DBManager::CreateCompanyFile(first.c_str()).Succeeded());
    DBMgr::IDBFileMgr* file = DBManager::GetActiveFileMgr();
    DBMgr::DMTransaction* held = nullptr;
    {
        DMTransactionHelper outer(nullptr, nullptr);
        held = outer.GetTransaction();
        DBManager::CloseCompanyFile();
        EXPECT_EQ(held->GetFileMgr(), file);  // still there while the helper lives
    }
    // Kept until the database manager next changes files.
    EXPECT_EQ(held->GetLastEndStatus().GetStatusCode(), DBMgr::kTransactionFailed);
    DBManager::CloseCompanyFile();  // frees what the helper kept alive
    dmtest::DropLocation(first);
}

}  // namespace
