// Record ids from DMDatabase::GetNextAbmId on real company files: their
// form, their failures, the memory-mode bracket's round trips, and their
// uniqueness across two processes sharing one file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "DBCore/dbcore.h"
#include "DBMgr/dbmgr.h"
#include "support/fixtures.h"
#include "support/processes.h"

namespace {

using DBMgr::DBManager;
using DBMgr::DMTransaction;
using DBMgr::DMTransactionHelper;

// Reservations compares whole texts, so this must match the issuer's statement character for
// character; a changed space there would make every count 0. The block size goes in through
// :h_count, which is why one text covers a single id as well as a large memory-mode block.
constexpr const char kReserveText[] =
    "UPDATE dm_abm_sequence SET next_value = next_value + :h_count WHERE sequence_name = "
    "'abm_id'";
// Compared in the same exact way in the memory-mode test, to pair each update with its read.
constexpr const char kNextValueText[] =
    "SELECT next_value FROM dm_abm_sequence WHERE sequence_name = 'abm_id'";

// Round trips the issuer made: its two statements, counted apart.
int Reservations(const dmtest::ClientTrace& trace) {
    // Entries that carry no statement text are skipped before the dereference, so calls without
    // SQL do not disturb the count.
    int n = 0;
    for (const dmtest::TracedCall& call : trace.calls()) {
        if (call.text && *call.text == kReserveText) ++n;
    }
    return n;
}

// Id(7) gives "0000000000000007": 16 digits and the terminator fill the 17 bytes. The fixed width
// with leading zeros also makes string order equal numeric order, which a later comparison of two
// ids relies on.
std::string Id(int n) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016d", n);
    return text;
}

// A transaction over a connection of the test's own, which the database
// manager does not own: its Enter does nothing.
class BareTransaction : public DMTransaction {
public:
    // The SQLCA is borrowed and must outlive this object. Null is accepted on purpose: GetSQLCA
    // then hands null to the code under test.
    explicit BareTransaction(SQLCA* ca) : ca_(ca) {}
    Util::Status Enter() override { return Util::Status::GetSucceeded(); }
    Util::Status Leave() override { return Util::Status::GetSucceeded(); }
    int GetDepth() const override { return 0; }
    DBMgr::IDBFileMgr* GetFileMgr() const override { return nullptr; }
    bool IsActive() const override { return false; }
    Util::Status GetLastEndStatus() const override { return Util::Status::GetSucceeded(); }
    SQLCA* GetSQLCA() override { return ca_; }
    int GetLastSQLCode() const override { return last_; }
    // Validity follows fatal_ alone. OnFatalError sets it and nothing resets it, so an instance
    // that was doomed once stays doomed.
    bool IsValid() const override { return !fatal_; }
    void OnFatalError() override { fatal_ = true; }
    void SetLastSQLCode(int sqlcode) override { last_ = sqlcode; }
    bool HadFatalError() const override { return fatal_; }

private:
    SQLCA* ca_;
    int last_ = 0;
    bool fatal_ = false;
};

// Fixture with a company file of its own for each test, so every sequence starts at 1 and the
// expected ids can be written as literals.
class AbmIdTest : public ::testing::Test {
protected:
    // Returns the active file's transaction without entering it. The caller borrows the pointer,
    // and a file must be active because the manager is not checked for null.
    DMTransaction* Connection() {
        return DBManager::GetActiveFileMgr()->GetConnectionTransaction();
    }
    // Declared before db_, so the file is set up first and goes away last.
    dmtest::CompanyFile file_;
    DMDatabase db_;
};

TEST_F(AbmIdTest, IdsAreSixteenDigitsFromTheSequence) {
    dmtest::ClientTrace trace;
    {
        // The helper's block ends before the raw connection reads the sequence. The three draws
        // are committed by then, which gives 1 + 3 = 4 as the next value.
        DMTransactionHelper helper(nullptr, nullptr);
        for (int i = 1; i <= 3; ++i) {
            // A non-empty start value makes a call that leaves the buffer untouched visible in the
            // comparison.
            char id[17] = "stale";
            ASSERT_TRUE(db_.GetNextAbmId(id, helper.m_pTransaction).Succeeded());
            EXPECT_EQ(std::string(id), Id(i));
        }
        EXPECT_EQ(helper.m_pTransaction->GetLastSQLCode(), 0);
    }
    // Outside memory mode each id is one reservation.
    EXPECT_EQ(Reservations(trace), 3);
    dmtest::RawDb raw(file_.path());
    EXPECT_EQ(raw.Scalar("SELECT next_value FROM dm_abm_sequence WHERE sequence_name = 'abm_id'"),
              4);
}

// The id drawn is the value the sequence held before the update, so setting next_value to 7 must
// yield id 7. The larger rows do not fit in 32 bits and would expose a narrowed number.
// 9999999999999999 is the last value with 16 digits.
TEST_F(AbmIdTest, EveryDigitIsWrittenUpToTheLargestId) {
    struct Case {
        std::int64_t next;     // the sequence's next value: the id drawn
        const char* expected;  // "" when the draw must fail
    };
    constexpr Case kCases[] = {
        {7, "0000000000000007"},
        {1000000000, "0000001000000000"},
        {1234567890123456, "1234567890123456"},
        {9999999999999999, "9999999999999999"},
        {10000000000000000, ""},  // past 16 digits: the sequence is exhausted
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.next);
        {
            // The raw connection is closed at the end of this block, before the helper starts its
            // transaction on the same file.
            dmtest::RawDb raw(file_.path());
            raw.Exec("UPDATE dm_abm_sequence SET next_value = " + std::to_string(c.next) +
                     " WHERE sequence_name = 'abm_id'");
        }
        DMTransactionHelper helper(nullptr, nullptr);
        char id[17] = "stale";
        const Util::Status status = db_.GetNextAbmId(id, helper.m_pTransaction);
        // An empty expected text marks the failing row: its first character is the terminator, so
        // the status must not have succeeded. The id must then be empty too, not "stale".
        EXPECT_EQ(status.Succeeded(), c.expected[0] != 0);
        EXPECT_STREQ(id, c.expected);
    }
}

TEST_F(AbmIdTest, RolledBackReservationsAreDrawnAgain) {
    {
        DMTransactionHelper helper(nullptr, nullptr);
        char id[17];
        ASSERT_TRUE(db_.GetNextAbmId(id, helper.m_pTransaction).Succeeded());
        // Dooms the transaction after a successful draw, so the helper's end rolls the update back
        // and next_value returns from 2 to 1.
        helper.m_pTransaction->OnFatalError();
    }
    // A new transaction on the same file then draws 1 again. Had the issuer committed the
    // reservation by itself, this draw would give 2.
    DMTransactionHelper helper(nullptr, nullptr);
    char id[17];
    ASSERT_TRUE(db_.GetNextAbmId(id, helper.m_pTransaction).Succeeded());
    EXPECT_EQ(std::string(id), Id(1)) << "the reservation belongs to the caller's transaction";
}

TEST_F(AbmIdTest, FailsWithoutAUsableTransaction) {
    BareTransaction noSqlca(nullptr);
    // This one has a real SQLCA, so its invalid state is the only thing left that can cause the
    // failure. It shares the file's connection but must be doomed before the loop runs.
    BareTransaction doomed(DBManager::GetActiveFileMgr()->GetSQLCA());
    doomed.OnFatalError();
    struct Case {
        const char* what;
        DMTransaction* transaction;
        std::int32_t code;
    };
    // The first two rows expect the same null-argument code, since a transaction without a SQLCA
    // counts as a missing argument. The doomed one has a code of its own.
    const Case kCases[] = {
        {"no transaction", nullptr, Util::Status::GetNullPtrArg().GetStatusCode()},
        {"no SQLCA", &noSqlca, Util::Status::GetNullPtrArg().GetStatusCode()},
        {"doomed", &doomed, kAbmIdInvalidTransaction},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        char id[17] = "stale";
        Util::Status status = db_.GetNextAbmId(id, c.transaction);
        EXPECT_TRUE(status.Failed());
        EXPECT_EQ(status.GetStatusCode(), c.code);
        EXPECT_STREQ(id, "");
    }
    // The reverse case: the transaction is usable but there is no buffer to write to, so only the
    // failure can be checked.
    EXPECT_TRUE(db_.GetNextAbmId(nullptr, Connection()).Failed());
}

// One injected code, -210, is followed through every place it must reach: the status attributes,
// the error handler and the transaction's last SQL code. The status code itself stays the issuer's
// own kAbmIdReserveFailed.
TEST_F(AbmIdTest, AFailedReservationGoesToTheErrorHandler) {
    dmtest::ClientTrace trace;
    // The handler's answer is what dooms the transaction here: kFatal leads to HadFatalError being
    // true below.
    dmtest::ErrorHandlerAnswer fatal(DBMgr::kFatal);
    TEST_dbcl_inject_fault(nullptr, "UPDATE dm_abm_sequence", 1, -210, 0, 1, 0);
    DMTransactionHelper helper(nullptr, nullptr);
    char id[17] = "stale";
    Util::Status status = db_.GetNextAbmId(id, helper.m_pTransaction);
    EXPECT_EQ(status.GetStatusCode(), kAbmIdReserveFailed);
    EXPECT_STREQ(status.GetMessage(), "The next record ID could not be reserved.");
    ASSERT_NE(status.FindAttribute("DMExtendedError"), nullptr);
    EXPECT_EQ(status.FindAttribute("DMExtendedError")->number, -210);
    ASSERT_NE(status.FindAttribute("DMExtendedErrorString"), nullptr);
    EXPECT_EQ(status.FindAttribute("DMExtendedErrorString")->text, "injected fault");
    EXPECT_STREQ(id, "");
    // Exactly one entry: the failure is reported once and the reservation is not tried again.
    EXPECT_EQ(fatal.sqlcodes(), std::vector<int>{-210});
    EXPECT_TRUE(helper.m_pTransaction->HadFatalError());
    EXPECT_EQ(helper.m_pTransaction->GetLastSQLCode(), -210);
}

// A transaction handed over without its Enter: the ids are drawn in the
// file's connection transaction, begun and ended by the database manager, and
// a failed end leaves neither an id nor a moved sequence.
TEST_F(AbmIdTest, ATransactionNeverEnteredDrawsInTheFilesOwnTransaction) {
    // Taken without Enter, and the next line confirms that no transaction is active, so the draw
    // has to begin and end one itself.
    DMTransaction* bare = Connection();
    ASSERT_FALSE(bare->IsActive());
    char id[17] = "stale";
    ASSERT_TRUE(db_.GetNextAbmId(id, bare).Succeeded());
    EXPECT_EQ(std::string(id), Id(1));
    // Both views must agree that nothing was left open: the client's for the connection and the
    // manager's own depth.
    EXPECT_EQ(dbcl_in_transaction(DBManager::GetActiveFileMgr()->GetSQLCA()), 0);
    EXPECT_EQ(bare->GetDepth(), 0);
    dmtest::RawDb raw(file_.path());
    const char* next = "SELECT next_value FROM dm_abm_sequence WHERE sequence_name = 'abm_id'";
    EXPECT_EQ(raw.Scalar(next), 2) << "committed";

    dmtest::ClientTrace trace;  // clears the faults when it goes
    // The fault hits the commit, after the update has already run. The new value 3 must therefore
    // be undone, and the sequence read below stays at 2.
    TEST_dbcl_inject_fault("dbcl_commit", nullptr, 1, -308, 0, 1, 0);
    // The buffer still holds the first id, so it is refilled to show that the failing call empties
    // it.
    std::strcpy(id, "stale");
    const Util::Status failed = db_.GetNextAbmId(id, bare);
    EXPECT_EQ(failed.GetStatusCode(), kAbmIdReserveFailed);
    EXPECT_STREQ(id, "");
    EXPECT_EQ(dbcl_in_transaction(DBManager::GetActiveFileMgr()->GetSQLCA()), 0);
    EXPECT_EQ(raw.Scalar(next), 2) << "rolled back";
    // The database manager ended it, and knows that the end failed.
    EXPECT_EQ(bare->GetLastEndStatus().GetStatusCode(), DBMgr::kTransactionFailed);
}

// An update that matches no row is not an SQL error. The draw must still fail, because there is no
// sequence value to build an id from.
TEST_F(AbmIdTest, AMissingSequenceRowFails) {
    {
        dmtest::RawDb raw(file_.path());
        raw.Exec("DELETE FROM dm_abm_sequence");
    }
    DMTransactionHelper helper(nullptr, nullptr);
    char id[17] = "stale";
    EXPECT_EQ(db_.GetNextAbmId(id, helper.m_pTransaction).GetStatusCode(), kAbmIdReserveFailed);
    EXPECT_STREQ(id, "");
}

TEST_F(AbmIdTest, MemoryModeCostsAHandfulOfRoundTripsForALongRun) {
    // Eight blocks, 256 up to 32768, give 65280 ids, too few for this run. The ninth adds 65536
    // and brings the total to 130816.
    constexpr int kRun = 100000;
    dmtest::ClientTrace trace;
    std::string last;
    {
        DMTransactionHelper helper(nullptr, nullptr);
        DMTransaction* t = helper.m_pTransaction;
        ASSERT_TRUE(DMDatabase::BeginMemoryMode(t).Succeeded());
        for (int i = 1; i <= kRun; ++i) {
            char id[17];
            ASSERT_TRUE(db_.GetNextAbmId(id, t).Succeeded()) << i;
            ASSERT_EQ(std::string(id), Id(i));
        }
        ASSERT_TRUE(DMDatabase::EndMemoryMode(t, true).Succeeded());
        // Blocks of 256 doubling to 65536 cover the run in 9 reservations.
        EXPECT_LE(Reservations(trace), 10);
        // Each reservation is the update and one read of the sequence.
        int reads = 0;
        for (const dmtest::TracedCall& call : trace.Entries("dbpp_prepare_exec_drop")) {
            reads += call.text && *call.text == kNextValueText ? 1 : 0;
        }
        EXPECT_EQ(reads, Reservations(trace));
        // Update and read together account for every entry of this call, so the bracket causes no
        // other statement of that kind.
        EXPECT_EQ(trace.Entries("dbpp_prepare_exec_drop").size(), 2u * Reservations(trace));

        // After the bracket the unused rest of the block is never issued, and
        // each id costs a reservation again.
        trace.Clear();
        char id[17];
        // With nine blocks reserved up to 130816, this draw gives 130817 and not 100001.
        ASSERT_TRUE(db_.GetNextAbmId(id, t).Succeeded());
        last = id;
        EXPECT_EQ(Reservations(trace), 1);
    }
    EXPECT_GT(last, Id(kRun));
    // The bracket was already closed inside the block above, so one more End finds nothing to
    // close and has to say so.
    EXPECT_EQ(DMDatabase::EndMemoryMode(Connection(), true).GetStatusCode(), kMemoryModeNotActive);
}

TEST_F(AbmIdTest, MemoryModeBracketsNestAndBelongToOneConnection) {
    // A second connection to the same file, with no transaction of its own.
    SQLCA other{};
    // The client area is set up by hand, with its eye-catcher and size filled in before the
    // connect call uses it.
    std::memcpy(other.sqlcaid, "SQLCA", 5);
    other.sqlcabc = sizeof(SQLCA);
    ASSERT_EQ(dbcl_connect(&other, file_.path().c_str(), 0), 0);
    BareTransaction otherTransaction(&other);

    std::set<std::string> ids;
    dmtest::ClientTrace trace;
    // Two Begins and one End leave one bracket open on the file's connection. The rest of the test
    // runs in that state.
    ASSERT_TRUE(DMDatabase::BeginMemoryMode(Connection()).Succeeded());
    ASSERT_TRUE(DMDatabase::BeginMemoryMode(Connection()).Succeeded());
    ASSERT_TRUE(DMDatabase::EndMemoryMode(Connection(), true).Succeeded());
    {
        // Nobody opened a transaction on that connection: no id is drawn there.
        char id[17] = "stale";
        EXPECT_EQ(db_.GetNextAbmId(id, &otherTransaction).GetStatusCode(), kAbmIdReserveFailed);
        EXPECT_STREQ(id, "");
        EXPECT_EQ(dbcl_in_transaction(&other), 0);
    }
    // BareTransaction's Enter does nothing, so the test opens the transaction on this connection
    // through the client itself.
    ASSERT_EQ(dbcl_begin(&other), 0);
    for (int i = 0; i < 2; ++i) {
        char id[17];
        ASSERT_TRUE(db_.GetNextAbmId(id, &otherTransaction).Succeeded());
        ids.insert(id);
    }
    // Committed before the file's own connection reserves below, because an SQLite file takes one
    // writer at a time.
    ASSERT_EQ(dbcl_commit(&other), 0);
    EXPECT_EQ(Reservations(trace), 2) << "the other connection is not in memory mode";

    trace.Clear();
    {
        DMTransactionHelper helper(nullptr, nullptr);
        for (int i = 0; i < 3; ++i) {
            char id[17];
            ASSERT_TRUE(db_.GetNextAbmId(id, helper.m_pTransaction).Succeeded());
            ids.insert(id);
        }
    }
    // Three ids from one reservation show that the bracket is still open after one End.
    EXPECT_EQ(Reservations(trace), 1) << "the inner End must not close the outer bracket";
    // Two ids from the other connection and three from this one: both draw on the same sequence,
    // so none may coincide.
    EXPECT_EQ(ids.size(), 5u);
    // The second End matches the first Begin, so no memory mode outlives the test.
    ASSERT_TRUE(DMDatabase::EndMemoryMode(Connection(), true).Succeeded());
    EXPECT_EQ(DMDatabase::BeginMemoryMode(nullptr).GetStatusCode(),
              Util::Status::GetNullPtrArg().GetStatusCode());
    dbcl_disconnect(&other);
}

// Draws ids in transactions of kPerTransaction, in memory mode when asked,
// and writes them one a line to `out`.
constexpr int kTransactions = 20;
// Each process writes 20 * 25 = 500 ids. Many short transactions give the two processes repeated
// chances to interleave.
constexpr int kPerTransaction = 25;

// Runs in a child process, so failures are reported as an exit code and not through test
// assertions: 10 open, 11 no valid transaction, 12 draw, 13 transaction end, 14 output file, 0
// success.
int DrawIds(const std::string& path, const std::string& out, bool memoryMode) {
    if (DBManager::OpenCompanyFile(path.c_str()).Failed()) return 10;
    std::ofstream file(out);
    DMDatabase db;
    int result = 0;
    for (int t = 0; t < kTransactions && result == 0; ++t) {
        DMTransactionHelper helper(nullptr, nullptr);
        if (helper.m_pTransaction == nullptr || !helper.m_pTransaction->IsValid()) {
            result = 11;
            break;
        }
        // The bracket is opened and closed within each transaction, so the unused rest of a block
        // is dropped every time. The ids then have gaps, which is why the test checks uniqueness
        // and not a gapless run.
        if (memoryMode) DMDatabase::BeginMemoryMode(helper.m_pTransaction);
        for (int i = 0; i < kPerTransaction; ++i) {
            char id[17];
            if (db.GetNextAbmId(id, helper.m_pTransaction).Failed()) {
                result = 12;
                // Leaves only the inner loop. EndMemoryMode still runs, and the outer loop stops
                // because result is no longer 0.
                break;
            }
            file << id << '\n';
        }
        if (memoryMode) DMDatabase::EndMemoryMode(helper.m_pTransaction, true);
    }
    // The helper ends its transaction in its destructor, which cannot return a status. The outcome
    // is read here, before the file is closed and its manager goes away.
    if (DBManager::GetActiveFileMgr()->GetConnectionTransaction()->GetLastEndStatus().Failed()) {
        result = 13;
    }
    DBManager::CloseCompanyFile();
    file.close();
    // The stream is closed first so that a failed flush shows in its state. An incomplete id file
    // gives 14 whatever result holds.
    return file ? result : 14;
}

TEST(AbmIdTwoProcessTest, IdsAreUniqueAcrossProcesses) {
    dmtest::TempDir dir;
    const std::string path = dir.File("company.db");
    ASSERT_TRUE(DBManager::CreateCompanyFile(path.c_str()).Succeeded());
    // The parent gives up its connection before the children start, so that they open the file on
    // their own.
    DBManager::CloseCompanyFile();

    const std::vector<int> codes =
        dmtest::RunInChildren(2, dir.path(), [](int index, const std::string& folder) {
            return DrawIds(Util::platform::JoinPath(folder, "company.db"),
                           Util::platform::JoinPath(folder, "ids-" + std::to_string(index)),
                           index == 1);
        });
    // Child 0 draws ids one by one and child 1 in blocks, so single and block reservations compete
    // for the same sequence. Both must finish with 0 before their files mean anything.
    EXPECT_EQ(codes, (std::vector<int>{0, 0}));

    std::set<std::string> ids;
    std::size_t total = 0;
    for (int index = 0; index < 2; ++index) {
        std::ifstream in(dir.File("ids-" + std::to_string(index)));
        for (std::string line; std::getline(in, line);) {
            EXPECT_EQ(line.size(), 16u) << line;
            // The set drops duplicates while total counts each line, so one repeated id leaves the
            // set smaller than total. The expected total is 2 * 20 * 25 = 1000.
            ids.insert(line);
            ++total;
        }
    }
    EXPECT_EQ(total, 2u * kTransactions * kPerTransaction);
    EXPECT_EQ(ids.size(), total) << "an id was issued twice";
}

}  // namespace
