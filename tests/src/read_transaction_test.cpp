// The library's read calls and the transaction they run in. A read call
// that begins its own transaction asks the host for a read transaction
// (dbcl_begin_read: no writers' lock), one inside its caller's transaction
// begins nothing and sets no savepoint, and every answer is the same as a
// write transaction gives.
//
// The same tests run a second time against a database manager built
// without the entry point (DMTAVLIN_TEST_HOST_WITHOUT_READ_TRANSACTIONS set,
// tests/CMakeLists.txt): the library must notice when it is loaded and begin
// the transaction every other call begins.
#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../../src/readtransaction.h"
#include "DBMgr/dbmgr.h"
#include "DMTavlin/dbpreferences.h"
#include "DMTavlin/dbpreferencetag.h"
#include "service_support.h"

namespace {

using service::List;
using service::S;
using service::T;

bool HostWithoutReadTransactions() {
    return std::getenv("DMTAVLIN_TEST_HOST_WITHOUT_READ_TRANSACTIONS") != nullptr;
}

// One read call and the text it must answer; `begins` counts the
// transactions it begins on its own (the bulk read's count and read each
// begin one).
struct ReadCall {
    const char* label;
    int begins;
    std::function<std::string()> run;
};

std::string Single(const Util::Status& status, const Util::TString<>& value) {
    return status.Succeeded() ? S(value) : "failed " + std::to_string(status.GetStatusCode());
}

std::vector<ReadCall> ReadCalls() {
    using DB = DBPreferences;
    return {
        {"company value", 1,
         [] {
             Util::TString<> v;
             return Single(DB::GetCompanyDBPreference(T("READ.ME"), v), v);
         }},
        {"user value", 1,
         [] {
             Util::TString<> v;
             return Single(DB::GetUserDBPreference(T("READ.ME"), v), v);
         }},
        {"named user's value", 1,
         [] {
             Util::TString<> v;
             return Single(DB::GetDBPreferenceForUser(T("READ.ME"), v, T("Bob")), v);
         }},
        {"missing value", 1,
         [] {
             Util::TString<> v;
             return Single(DB::GetCompanyDBPreference(T("NOT.THERE"), v), v);
         }},
        {"list", 1,
         [] {
             std::vector<Util::TString<>> values;
             const Util::Status status = DB::GetCompanyDBPreference(T("READ.LIST"), values);
             std::string out = status.Succeeded() ? "" : "failed";
             for (const std::string& v : service::Sorted(values)) out += v + ";";
             return out;
         }},
        {"sticky", 1, [] { return S(DB::GetStickyReportPreference("aging", "summary", 3)); }},
        {"bulk", 2,
         [] {
             std::vector<boost::shared_ptr<DBPreferenceTag>> prefs;
             const Util::Status status = DB::BatchLoadCompanyDBPreference(prefs);
             std::vector<std::string> rows;
             for (const auto& p : prefs)
                 rows.push_back(p->preference_name + std::string("=") + p->preference_value);
             std::sort(rows.begin(), rows.end());
             std::string out = status.Succeeded() ? "" : "failed";
             for (const std::string& r : rows) out += r + ";";
             return out;
         }},
    };
}

const std::vector<std::string> kAnswers = {
    "company's",
    "alice's",
    "bob's",
    "failed -6018",
    "a;b;",
    "2",
    "READ.LIST=a;READ.LIST=b;READ.ME=alice's;READ.ME=bob's;READ.ME=company's;"
    "REPORTS.STICKY.AGING.SUMMARY.3=2;",
};

class ReadTransactionTest : public service::ServiceTest {
protected:
    void SetUp() override {
        using DB = DBPreferences;
        ASSERT_TRUE(DB::SetCompanyDBPreference(T("read.me"), T("company's")).Succeeded());
        ASSERT_TRUE(DB::SetUserDBPreference(T("read.me"), T("alice's")).Succeeded());
        ASSERT_TRUE(DB::SetDBPreferenceForUser(T("read.me"), T("bob's"), T("bob")).Succeeded());
        ASSERT_TRUE(DB::SetCompanyDBPreference(T("read.list"), List({"a", "b"})).Succeeded());
        DB::SetStickyReportPreference("aging", "summary", 3, "2");
    }
    void TearDown() override { DBMgr::DBManager::SetBusyTimeout(5000); }
};

TEST_F(ReadTransactionTest, TheHostOffersTheEntryPointUnlessBuiltWithout) {
    EXPECT_EQ(ReadTransaction::HostFactory() == nullptr, HostWithoutReadTransactions());
}

TEST_F(ReadTransactionTest, AReadCallBeginsAReadTransactionWhereTheHostOffersOne) {
    const std::vector<ReadCall> calls = ReadCalls();
    ASSERT_EQ(calls.size(), kAnswers.size());
    const bool legacy = HostWithoutReadTransactions();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].label);
        dmtest::ClientTrace trace;
        EXPECT_EQ(calls[i].run(), kAnswers[i]);
        EXPECT_EQ(trace.Entries("dbcl_begin_read").size(), legacy ? 0u : 1u * calls[i].begins);
        EXPECT_EQ(trace.Entries("dbcl_begin").size(), legacy ? 1u * calls[i].begins : 0u);
        EXPECT_EQ(trace.Entries("dbcl_commit").size(), 1u * calls[i].begins);
    }
    // A write still takes the writers' lock when it begins.
    dmtest::ClientTrace trace;
    ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("WRITTEN"), T("w")).Succeeded());
    EXPECT_EQ(trace.Entries("dbcl_begin").size(), 1u);
    EXPECT_TRUE(trace.Entries("dbcl_begin_read").empty());
}

TEST_F(ReadTransactionTest, InsideTheCallersTransactionAReadBeginsAndMarksNothing) {
    const std::vector<ReadCall> calls = ReadCalls();
    // Without the entry point a read joins as a write does, with a mark.
    const bool legacy = HostWithoutReadTransactions();
    DBMgr::DMTransactionHelper caller(nullptr, nullptr);
    ASSERT_TRUE(caller.m_pTransaction->IsValid());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].label);
        dmtest::ClientTrace trace;
        EXPECT_EQ(calls[i].run(), kAnswers[i]);
        for (const char* entry : {"dbcl_begin", "dbcl_begin_read", "dbcl_commit"})
            EXPECT_TRUE(trace.Entries(entry).empty()) << entry;
        EXPECT_EQ(trace.Entries("dbcl_savepoint").size(), legacy ? 1u * calls[i].begins : 0u);
    }
    EXPECT_TRUE(caller.m_pTransaction->IsValid());
}

// The point of a read transaction: a writer holding the lock on another
// connection does not make a read wait, or fail when the wait is over.
TEST_F(ReadTransactionTest, AReadGoesOnWhileAnotherConnectionHoldsTheWritersLock) {
    if (HostWithoutReadTransactions()) GTEST_SKIP() << "this host's reads take the lock";
    SQLCA writer{};
    ASSERT_EQ(dbcl_connect(&writer, file_.path().c_str(), DBCL_CONNECT_OPEN), 0);
    ASSERT_EQ(dbcl_begin(&writer), 0);
    // A server transaction takes the lock with its first statement.
    std::string count = "SELECT COUNT(*) FROM cf_pref_attribute";
    dbpp_prepare_exec_drop(&writer, count.data(), nullptr, nullptr);
    ASSERT_EQ(writer.sqlcode, 0);
    DBMgr::DBManager::SetBusyTimeout(0);

    const std::vector<ReadCall> calls = ReadCalls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].label);
        EXPECT_EQ(calls[i].run(), kAnswers[i]);
    }
    EXPECT_TRUE(DBPreferences::SetCompanyDBPreference(T("BLOCKED"), T("w")).Failed())
        << "the writer held the lock all along";
    dbcl_rollback(&writer);
    dbcl_disconnect(&writer);
}

}  // namespace
