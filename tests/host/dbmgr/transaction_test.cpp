// The connection transaction and DMTransactionHelper on a real company file:
// joining, committing, rolling back after a fatal error, a begin that cannot
// get the write lock, and a commit that fails.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "DBMgr/dbmgr.h"
#include "support/client_statements.h"
#include "support/fixtures.h"
#include "support/virtual_slot.h"

namespace {

using DBMgr::DBManager;
using DBMgr::DMTransaction;
using DBMgr::DMTransactionHelper;
using dmtest::RawDb;

constexpr const char kInsertMark[] =
    "INSERT INTO dm_company_file (property, property_value) VALUES ('mark', 'x')";
// Run on a second connection, this sees only committed rows: 0 while the insert is pending or
// after a rollback, 1 once it is committed.
constexpr const char kCountMarks[] = "SELECT COUNT(*) FROM dm_company_file WHERE property = 'mark'";

// Tests drive the active file's connection transaction through helpers and watch the effect from
// outside with a RawDb on the same path. The end of a helper's scope is the step under test, which
// is why most checks on stored rows and on the end status come after a closing brace.
class TransactionTest : public ::testing::Test {
protected:
    // The timeout belongs to DBManager and not to one file, so a short one set by a test would
    // carry over into later tests.
    void TearDown() override { DBManager::SetBusyTimeout(5000); }
    // Needs an active file. The transaction object outlives the helpers, so its depth and last end
    // status can be read after they are gone.
    DMTransaction* Connection() {
        return DBManager::GetActiveFileMgr()->GetConnectionTransaction();
    }
    dmtest::CompanyFile file_;
};

// The depth goes 1, 2, 1 and then 0, and only the step to 0 commits.
TEST_F(TransactionTest, NestedHelpersShareOneTransactionThatTheOutermostCommits) {
    RawDb raw(file_.path());
    {
        DMTransactionHelper outer(nullptr, nullptr);
        ASSERT_NE(outer.m_pTransaction, nullptr);
        EXPECT_EQ(outer.GetTransaction(), Connection());
        EXPECT_TRUE(outer.m_pTransaction->IsValid());
        EXPECT_TRUE(outer.m_pTransaction->IsActive());
        EXPECT_EQ(outer.m_pTransaction->GetDepth(), 1);
        EXPECT_EQ(outer.m_pTransaction->GetSQLCA(), DBManager::GetActiveFileMgr()->GetSQLCA());
        {
            DMTransactionHelper inner(nullptr, nullptr);
            EXPECT_EQ(inner.m_pTransaction, outer.m_pTransaction);
            EXPECT_EQ(inner.m_pTransaction->GetDepth(), 2);
            ASSERT_EQ(dmtest::ClientExec(inner.m_pTransaction->GetSQLCA(), kInsertMark), 0);
        }
        EXPECT_EQ(outer.m_pTransaction->GetDepth(), 1);
        EXPECT_EQ(raw.Scalar(kCountMarks), 0) << "the inner end must not commit";
        {
            // Handed a transaction, a helper holds it and never ends it.
            DMTransactionHelper given(nullptr, outer.m_pTransaction);
            EXPECT_EQ(given.m_pTransaction, outer.m_pTransaction);
            // If the given helper did leave the transaction on its way out, the depth would drop
            // to 0 and commit the mark early; the two checks after this block would catch that.
            EXPECT_EQ(given.m_pTransaction->GetDepth(), 1);
        }
        EXPECT_EQ(outer.m_pTransaction->GetDepth(), 1);
        EXPECT_EQ(raw.Scalar(kCountMarks), 0);
    }
    // The outer helper's destructor has run by now, so the mark inserted through the inner one is
    // visible.
    EXPECT_EQ(raw.Scalar(kCountMarks), 1);
    EXPECT_FALSE(Connection()->IsActive());
    EXPECT_TRUE(Connection()->GetLastEndStatus().Succeeded());
}

constexpr const char kInsertInner[] =
    "INSERT INTO dm_company_file (property, property_value) VALUES ('inner', 'x')";
constexpr const char kCountInner[] =
    "SELECT COUNT(*) FROM dm_company_file WHERE property = 'inner'";

TEST_F(TransactionTest, FatalErrorRollsBackAtTheOutermostEnd) {
    RawDb raw(file_.path());
    {
        DMTransactionHelper outer(nullptr, nullptr);
        ASSERT_EQ(dmtest::ClientExec(outer.m_pTransaction->GetSQLCA(), kInsertMark), 0);
        outer.m_pTransaction->SetLastSQLCode(-193);
        outer.m_pTransaction->OnFatalError();
        {
            // Joined inside a doomed transaction, a helper stays doomed.
            DMTransactionHelper inner(nullptr, nullptr);
            EXPECT_FALSE(inner.m_pTransaction->IsValid());
        }
        EXPECT_TRUE(outer.m_pTransaction->HadFatalError());
        EXPECT_FALSE(outer.m_pTransaction->IsValid());
        EXPECT_EQ(outer.m_pTransaction->GetLastSQLCode(), -193);
    }
    EXPECT_EQ(raw.Scalar(kCountMarks), 0);

    // The next transaction starts afresh and commits again.
    {
        DMTransactionHelper next(nullptr, nullptr);
        EXPECT_TRUE(next.m_pTransaction->IsValid());
        EXPECT_FALSE(next.m_pTransaction->HadFatalError());
        EXPECT_EQ(next.m_pTransaction->GetLastSQLCode(), 0);
        ASSERT_EQ(dmtest::ClientExec(next.m_pTransaction->GetSQLCA(), kInsertMark), 0);
    }
    EXPECT_EQ(raw.Scalar(kCountMarks), 1);
}

// A helper that joins its caller's transaction owns only what happens in its
// lifetime: a fatal error then undoes that much, back to the savepoint it
// marked, and the caller's transaction stays valid with its earlier work,
// whether the caller began it through a helper or on the connection itself.
TEST_F(TransactionTest, AFatalErrorInAJoiningHelperUndoesOnlyItsOwnWork) {
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "begun on the connection" : "begun by an outer helper");
        RawDb raw(file_.path());
        raw.Exec("DELETE FROM dm_company_file WHERE property IN ('mark', 'inner')");
        SQLCA* ca = DBManager::GetActiveFileMgr()->GetSQLCA();
        {
            std::optional<DMTransactionHelper> outer;
            if (direct) {
                ASSERT_EQ(dbcl_begin(ca), 0);
            } else {
                outer.emplace(nullptr, nullptr);
            }
            ASSERT_EQ(dmtest::ClientExec(ca, kInsertMark), 0);
            {
                DMTransactionHelper inner(nullptr, nullptr);
                ASSERT_EQ(dmtest::ClientExec(ca, kInsertInner), 0);
                inner.m_pTransaction->OnFatalError();
                EXPECT_FALSE(inner.m_pTransaction->IsValid()) << "doomed until its end";
                EXPECT_TRUE(inner.m_pTransaction->HadFatalError());
            }
            EXPECT_TRUE(Connection()->IsValid());
            EXPECT_FALSE(Connection()->HadFatalError());
            {
                // A later helper's work is kept.
                DMTransactionHelper later(nullptr, nullptr);
                EXPECT_TRUE(later.m_pTransaction->IsValid());
                ASSERT_EQ(dmtest::ClientExec(ca, kInsertInner), 0);
            }
            if (direct) {
                ASSERT_EQ(dbcl_commit(ca), 0);
            }
        }
        EXPECT_EQ(raw.Scalar(kCountMarks), 1);
        EXPECT_EQ(raw.Scalar(kCountInner), 1);
    }
}

// A mark that cannot be set gives the joining helper an invalid transaction,
// and nothing of the caller's; one that cannot be gone back to dooms the
// whole transaction, since its work can no longer be undone alone. Both
// failures reach the diagnostics.
TEST_F(TransactionTest, ASavepointThatFailsNeverLosesAFailureOrKeepsHalfAWork) {
    RawDb raw(file_.path());
    SQLCA* ca = DBManager::GetActiveFileMgr()->GetSQLCA();
    dmtest::ClientTrace trace;
    dmtest::DiagnosticCapture capture;
    {
        DMTransactionHelper outer(nullptr, nullptr);
        ASSERT_EQ(dmtest::ClientExec(ca, kInsertMark), 0);
        TEST_dbcl_inject_fault("dbcl_savepoint", nullptr, 1, -308, 0, 1, 0);
        {
            DMTransactionHelper inner(nullptr, nullptr);
            EXPECT_FALSE(inner.m_pTransaction->IsValid());
            EXPECT_EQ(inner.m_pTransaction->GetLastSQLCode(), -308);
        }
        EXPECT_TRUE(outer.m_pTransaction->IsValid());
        EXPECT_FALSE(outer.m_pTransaction->HadFatalError());
    }
    EXPECT_EQ(raw.Scalar(kCountMarks), 1);
    ASSERT_EQ(capture.OfKind(Util::Diagnostic::Kind::kDatabaseError).size(), 1u);

    {
        DMTransactionHelper outer(nullptr, nullptr);
        ASSERT_EQ(dmtest::ClientExec(ca, kInsertInner), 0);
        TEST_dbcl_inject_fault("dbcl_rollback_to_savepoint", nullptr, 1, -308, 0, 1, 0);
        {
            DMTransactionHelper inner(nullptr, nullptr);
            inner.m_pTransaction->OnFatalError();
        }
        EXPECT_FALSE(outer.m_pTransaction->IsValid());
        EXPECT_TRUE(outer.m_pTransaction->HadFatalError());
    }
    EXPECT_EQ(raw.Scalar(kCountInner), 0) << "the whole transaction was rolled back";
    EXPECT_EQ(capture.OfKind(Util::Diagnostic::Kind::kDatabaseError).size(), 2u);
}

TEST_F(TransactionTest, ABeginThatCannotGetTheWriteLockGivesAnInvalidTransaction) {
    DMTEST_SKIP_ON_POSTGRES("a server transaction waits for the lock with its first statement");
    dmtest::DiagnosticCapture capture;
    RawDb raw(file_.path());
    // Holds SQLite's write lock on the second connection until the COMMIT after the helper's
    // block.
    raw.Exec("BEGIN IMMEDIATE");
    // Keeps the failing begin from waiting out the usual timeout.
    DBManager::SetBusyTimeout(50);
    {
        DMTransactionHelper helper(nullptr, nullptr);
        ASSERT_NE(helper.m_pTransaction, nullptr);
        EXPECT_FALSE(helper.m_pTransaction->IsValid());
        // A failed begin still counts as entered, so each helper can leave exactly once. The
        // joined helper takes the depth to 2 and back to 1.
        EXPECT_EQ(helper.m_pTransaction->GetDepth(), 1);
        EXPECT_LT(helper.m_pTransaction->GetLastSQLCode(), 0);
        {
            DMTransactionHelper joined(nullptr, nullptr);
            EXPECT_FALSE(joined.m_pTransaction->IsValid());
        }
        EXPECT_EQ(helper.m_pTransaction->GetDepth(), 1);
    }
    raw.Exec("COMMIT");
    EXPECT_EQ(Connection()->GetDepth(), 0);
    Util::Status ended = Connection()->GetLastEndStatus();
    // The end status keeps the begin failure as the cause, with the SQL code in its
    // DMExtendedError attribute.
    EXPECT_EQ(ended.GetStatusCode(), DBMgr::kTransactionBeginFailed);
    ASSERT_NE(ended.FindAttribute("DMExtendedError"), nullptr);
    EXPECT_LT(ended.FindAttribute("DMExtendedError")->number, 0);
    // The joined helper neither tries the begin again nor reports a second error.
    EXPECT_EQ(capture.OfKind(Util::Diagnostic::Kind::kDatabaseError).size(), 1u);

    // With the lock free again the connection works as before.
    {
        DMTransactionHelper helper(nullptr, nullptr);
        EXPECT_TRUE(helper.m_pTransaction->IsValid());
        EXPECT_EQ(dmtest::ClientExec(helper.m_pTransaction->GetSQLCA(), kInsertMark), 0);
    }
    EXPECT_EQ(raw.Scalar(kCountMarks), 1);
}

// On a server the begin sends nothing: the wait for the lock travels with
// the first statement, which fails as the begin would have and writes
// nothing; the transaction stays usable.
TEST_F(TransactionTest, OnAServerTheFirstStatementCannotGetTheWriteLock) {
    if (!dmtest::OnPostgres()) GTEST_SKIP() << "PostgreSQL only";
    RawDb raw(file_.path());
    raw.Exec("BEGIN IMMEDIATE");
    DBManager::SetBusyTimeout(50);
    {
        DMTransactionHelper helper(nullptr, nullptr);
        ASSERT_NE(helper.m_pTransaction, nullptr);
        // The statement returns the lock error itself, so a caller on a server learns of the
        // conflict here and not from IsValid.
        EXPECT_EQ(dmtest::ClientExec(helper.m_pTransaction->GetSQLCA(), kInsertMark),
                  DBCL_SQLCODE_LOCKED);
        // The lock is free now, but the failed statement is not retried.
        raw.Exec("COMMIT");
    }
    EXPECT_EQ(Connection()->GetDepth(), 0);
    EXPECT_EQ(raw.Scalar(kCountMarks), 0);

    {
        DMTransactionHelper helper(nullptr, nullptr);
        EXPECT_TRUE(helper.m_pTransaction->IsValid());
        EXPECT_EQ(dmtest::ClientExec(helper.m_pTransaction->GetSQLCA(), kInsertMark), 0);
    }
    EXPECT_TRUE(Connection()->GetLastEndStatus().Succeeded());
    EXPECT_EQ(raw.Scalar(kCountMarks), 1);
}

TEST_F(TransactionTest, AFailedCommitIsKeptAndReported) {
    dmtest::ClientTrace trace;
    dmtest::DiagnosticCapture capture;
    RawDb raw(file_.path());
    // Only the commit is made to fail, with -308; the insert before it succeeds.
    TEST_dbcl_inject_fault("dbcl_commit", nullptr, 1, -308, 0, 1, 0);
    {
        DMTransactionHelper helper(nullptr, nullptr);
        ASSERT_EQ(dmtest::ClientExec(helper.m_pTransaction->GetSQLCA(), kInsertMark), 0);
    }
    // A destructor can't return a status, so the transaction keeps the outcome of its last end for
    // callers to fetch afterwards.
    Util::Status ended = Connection()->GetLastEndStatus();
    EXPECT_EQ(ended.GetStatusCode(), DBMgr::kTransactionFailed);
    EXPECT_STREQ(ended.GetMessage(), "The transaction could not be ended.");
    ASSERT_NE(ended.FindAttribute("DMExtendedError"), nullptr);
    EXPECT_EQ(ended.FindAttribute("DMExtendedError")->number, -308);
    std::vector<Util::Diagnostic> errors = capture.OfKind(Util::Diagnostic::Kind::kDatabaseError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, -308);
    // Nothing of the failed transaction stays behind, and the connection is free.
    EXPECT_EQ(raw.Scalar(kCountMarks), 0);
    EXPECT_EQ(dbcl_in_transaction(DBManager::GetActiveFileMgr()->GetSQLCA()), 0);
    // Another connection can take the write lock only if the failed transaction has let go of it.
    raw.Exec("BEGIN IMMEDIATE; COMMIT");
}

// The depth must stay at 0 and not go to -1, or the next Enter would bring it to 0 and no longer
// count as the outermost.
TEST_F(TransactionTest, LeaveWithoutEnterFails) {
    EXPECT_EQ(Connection()->Leave().GetStatusCode(), DBMgr::kTransactionNotEntered);
    EXPECT_EQ(Connection()->GetDepth(), 0);
}

// Uses no fixture, because the fixture would supply an active file. The helper's destructor must
// also cope with the null transaction.
TEST(TransactionHelperTest, NoFileMeansNoTransaction) {
    DBManager::CloseCompanyFile();
    DMTransactionHelper helper(nullptr, nullptr);
    EXPECT_EQ(helper.m_pTransaction, nullptr);
    EXPECT_EQ(helper.GetTransaction(), nullptr);
}

// A transaction that only counts, on a file manager of its own: shows which
// transaction a helper enters and that it balances every Enter.
class CountingTransaction : public DMTransaction {
public:
    // Enter and Leave touch no database. The two counters only grow, while depth is their
    // difference, so a missed or doubled Leave shows up in the counts.
    Util::Status Enter() override {
        ++enters;
        ++depth;
        return Util::Status::GetSucceeded();
    }
    Util::Status Leave() override {
        ++leaves;
        --depth;
        return Util::Status::GetSucceeded();
    }
    int GetDepth() const override { return depth; }
    DBMgr::IDBFileMgr* GetFileMgr() const override { return nullptr; }
    bool IsActive() const override { return depth > 0; }
    Util::Status GetLastEndStatus() const override { return Util::Status::GetSucceeded(); }
    SQLCA* GetSQLCA() override { return nullptr; }
    int GetLastSQLCode() const override { return 0; }
    bool IsValid() const override { return true; }
    void OnFatalError() override {}
    void SetLastSQLCode(int) override {}
    bool HadFatalError() const override { return false; }
    int enters = 0, leaves = 0, depth = 0;
};

// Hands out its own counting transaction, held by value, so it has to outlive every helper that
// enters it.
class OwnFileMgr : public DBMgr::IDBFileMgr {
public:
    int GetFileType() const override { return 0; }
    const char* GetLocation() const override { return "own"; }
    const char* GetCurrentUserName() const override { return ""; }
    DMTransaction* GetConnectionTransaction() override { return &transaction; }
    SQLCA* GetSQLCA() override { return nullptr; }
    CountingTransaction transaction;
};

// Shows the order of choice: a given transaction first, then a given file manager, then the active
// file.
TEST_F(TransactionTest, AGivenFileManagerIsEnteredInsteadOfTheActiveFile) {
    OwnFileMgr own;
    {
        DMTransactionHelper helper(&own, nullptr);
        EXPECT_EQ(helper.m_pTransaction, &own.transaction);
        EXPECT_EQ(own.transaction.enters, 1);
        // The active file's transaction was not entered alongside the given one.
        EXPECT_EQ(Connection()->GetDepth(), 0);
    }
    EXPECT_EQ(own.transaction.leaves, 1);
    CountingTransaction given;
    {
        // A given transaction wins over a given file manager and is not entered.
        DMTransactionHelper helper(&own, &given);
        EXPECT_EQ(helper.m_pTransaction, &given);
    }
    EXPECT_EQ(given.enters, 0);
    EXPECT_EQ(given.leaves, 0);
    // Still 1 from the first block: the second helper ignored the manager it was given.
    EXPECT_EQ(own.transaction.enters, 1);
    EXPECT_EQ(own.transaction.leaves, 1);
}

#if defined(__GXX_ABI_VERSION)
// Callers built against the exported header call the transaction through its
// virtual table, by position.
TEST(TransactionObject, VirtualOperationsKeepTheirSlots) {
    // Adding one to the slot makes the numbers count from 1, so the first virtual operation,
    // HadFatalError, has ordinal 1.
    auto ordinal = [](auto member) { return dmtest::VirtualSlot(member) + 1; };
    // Inserting, removing or reordering a virtual operation in DMTransaction shifts the ones after
    // it. Callers built earlier would then silently call the wrong operation, with no compile or
    // link error to warn of it.
    EXPECT_EQ(ordinal(&DMTransaction::GetSQLCA), 8);
    EXPECT_EQ(ordinal(&DMTransaction::IsValid), 10);
    EXPECT_EQ(ordinal(&DMTransaction::OnFatalError), 11);
    EXPECT_EQ(ordinal(&DMTransaction::SetLastSQLCode), 12);
    // The neighbours, so that a swap between two of them shows too.
    EXPECT_EQ(ordinal(&DMTransaction::HadFatalError), 1);
    EXPECT_EQ(ordinal(&DMTransaction::Enter), 2);
    EXPECT_EQ(ordinal(&DMTransaction::GetLastEndStatus), 7);
    EXPECT_EQ(ordinal(&DMTransaction::GetLastSQLCode), 9);
}
#endif

}  // namespace
