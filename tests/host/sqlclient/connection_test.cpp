// The SQL client's host-facing connection API: create and open rules,
// settings, transactions and autocommit, busy handling, disconnect.
#include <fstream>

#include "client_support.h"

namespace sqltest {
namespace {

// What stands at the path before the connect under test. kNoFolder is the odd one out: it changes
// the path itself, so that the parent folder is missing.
enum class FileBefore { kAbsent, kDatabase, kText, kNoFolder };

struct ConnectCase {
    const char* label;
    FileBefore before;
    int create;
    // Expected both as the return value and as ca.sqlcode. Zero also selects the success checks in
    // the test body, anything else the message checks.
    int expected;
};

// The same starting state appears with create on and off where the answer differs: an existing
// database is refused for create and accepted for open, a missing file the other way round.
constexpr ConnectCase kConnectCases[] = {
    {"create a new file", FileBefore::kAbsent, 1, 0},
    {"create over an existing file", FileBefore::kDatabase, 1, DBCL_SQLCODE_DB_NOT_STARTED},
    {"open a missing file", FileBefore::kAbsent, 0, DBCL_SQLCODE_DB_NOT_FOUND},
    {"open an existing database", FileBefore::kDatabase, 0, 0},
    {"open a file that is not a database", FileBefore::kText, 0, DBCL_SQLCODE_DB_INVALID},
    {"create in a missing folder", FileBefore::kNoFolder, 1, DBCL_SQLCODE_DB_NOT_STARTED},
};

TEST(Connect, CreateAndOpenRules) {
    for (const ConnectCase& c : kConnectCases) {
        SCOPED_TRACE(c.label);
        dmtest::TempDir dir;
        std::string path =
            c.before == FileBefore::kNoFolder ? dir.File("missing/x.db") : dir.File("x.db");
        if (c.before == FileBefore::kDatabase) {
            // The database is made through an area of its own and disconnected, so the area under
            // test starts zeroed and the earlier connection is gone.
            SQLCA maker{};
            ASSERT_EQ(0, dbcl_connect(&maker, path.c_str(), 1));
            dbcl_disconnect(&maker);
        } else if (c.before == FileBefore::kText) {
            // The temporary stream is destroyed at the end of the statement, which flushes and
            // closes the file before the connect reads it.
            std::ofstream(path)
                << "this is a text file, long enough to be read as a database header..........\n";
        }
        SQLCA ca{};
        int code = dbcl_connect(&ca, path.c_str(), c.create);
        EXPECT_EQ(c.expected, code);
        EXPECT_EQ(c.expected, ca.sqlcode);
        EXPECT_EQ(c.expected == 0 ? 1 : 0, dbcl_is_connected(&ca));
        char buffer[512];
        if (c.expected != 0) {
            ASSERT_NE(nullptr, sqlerror_message(&ca, buffer, sizeof buffer));
            // A text file must be reported as no database. The other failures must name the file,
            // and "x.db" also matches the path inside the missing folder.
            EXPECT_NE(
                std::string(buffer).find(c.before == FileBefore::kText ? "not a database" : "x.db"),
                std::string::npos)
                << buffer;
        } else {
            EXPECT_EQ(nullptr, sqlerror_message(&ca, buffer, sizeof buffer));
            EXPECT_STREQ("sqlite", dbcl_engine_name(&ca));
            EXPECT_EQ(0, std::memcmp(ca.sqlcaid, "SQLCA", 5));
            EXPECT_EQ(136, ca.sqlcabc);
        }
        // An input stream does not create a file, so good() is true here just when the refused
        // open left one behind.
        if (c.before == FileBefore::kAbsent && c.create == 0) {
            EXPECT_FALSE(std::ifstream(path).good()) << "open must not create the file";
        }
        // Runs after refused connects too, so a disconnect has to accept an area that holds no
        // connection.
        dbcl_disconnect(&ca);
    }
}

TEST(Connect, EveryCallNeedsAConnection) {
    // A zeroed area that no connect has touched. The dbpp_ calls report through ca.sqlcode, while
    // dbcl_begin is checked by its return value.
    SQLCA ca{};
    char text[] = "SELECT 1";
    dbpp_prepare_exec_drop(&ca, text, nullptr, nullptr);
    EXPECT_EQ(DBCL_SQLCODE_NOT_CONNECTED, ca.sqlcode);
    dbpp_execute_imm(&ca, text, 1);
    EXPECT_EQ(DBCL_SQLCODE_NOT_CONNECTED, ca.sqlcode);
    EXPECT_EQ(DBCL_SQLCODE_NOT_CONNECTED, dbcl_begin(&ca));
    // A plain yes or no, so a missing connection reads as "no transaction" and not as an error
    // code.
    EXPECT_EQ(0, dbcl_in_transaction(&ca));
    EXPECT_EQ(nullptr, dbcl_engine_name(&ca));
}

class ConnectionTest : public ClientDb {};

TEST_F(ConnectionTest, SecondConnectOnTheSameAreaIsRefused) {
    EXPECT_EQ(DBCL_SQLCODE_DB_NOT_STARTED, dbcl_connect(&ca_, path_.c_str(), 0));
    // The refused connect must leave the first connection usable, not half replaced.
    EXPECT_EQ(1, dbcl_is_connected(&ca_));
    dbcl_disconnect(&ca_);
    EXPECT_EQ(0, dbcl_is_connected(&ca_));
    EXPECT_EQ(0, dbcl_connect(&ca_, path_.c_str(), 0))
        << "the area connects again after a disconnect";
}

TEST_F(ConnectionTest, FileIsInWalMode) {
    DMTEST_SKIP_ON_POSTGRES("a file's journal mode");
    // SQLite records WAL mode in the database file, so a second connection that did not set it
    // still reads it.
    dmtest::RawDb raw(path_);
    EXPECT_EQ("wal", raw.Query("PRAGMA journal_mode")[0][0].value());
}

TEST_F(ConnectionTest, TransactionsCommitRollbackAndAutocommit) {
    ASSERT_EQ(0, Imm("CREATE TABLE t (v INTEGER)"));
    // A second connection as the observer: it sees what has been committed, not what ca_ still
    // holds open.
    dmtest::RawDb raw(path_);

    EXPECT_EQ(0, dbcl_in_transaction(&ca_));
    ASSERT_EQ(0, Exec("INSERT INTO t (v) VALUES (1)"));
    EXPECT_EQ(1, raw.Scalar("SELECT COUNT(*) FROM t"))
        << "outside a transaction a statement commits";

    ASSERT_EQ(0, dbcl_begin(&ca_));
    EXPECT_EQ(1, dbcl_in_transaction(&ca_));
    ASSERT_EQ(0, Exec("INSERT INTO t (v) VALUES (2)"));
    // Row 2 is pending in the open transaction, so the observer still counts row 1 alone.
    EXPECT_EQ(1, raw.Scalar("SELECT COUNT(*) FROM t"));
    ASSERT_EQ(0, dbcl_rollback(&ca_));
    EXPECT_EQ(0, dbcl_in_transaction(&ca_));
    EXPECT_EQ(1, raw.Scalar("SELECT COUNT(*) FROM t"));

    ASSERT_EQ(0, dbcl_begin(&ca_));
    ASSERT_EQ(0, Exec("INSERT INTO t (v) VALUES (3)"));
    ASSERT_EQ(0, dbcl_commit(&ca_));
    // Rows 1 and 3; row 2 went with the rollback.
    EXPECT_EQ(2, raw.Scalar("SELECT COUNT(*) FROM t"));

    // The expected value comes first, so this asks for a negative code, whichever one it is.
    EXPECT_GT(0, dbcl_commit(&ca_)) << "commit without a transaction is an error";
}

// Marks nest; undoing one keeps what came before it, also after a statement
// that failed inside it (which on a server aborts the transaction unless the
// client undoes it); a mark is refused where there is none to set or end.
TEST_F(ConnectionTest, SavepointsUndoOnlyWhatFollowedThem) {
    // NOT NULL gives the test a statement that the database refuses inside a mark.
    ASSERT_EQ(0, Imm("CREATE TABLE t (v INTEGER NOT NULL)"));
    dmtest::RawDb raw(path_);
    EXPECT_EQ(DBCL_SQLCODE_RUNTIME, dbcl_savepoint(&ca_)) << "no transaction to mark";
    EXPECT_EQ(0, dbcl_in_transaction(&ca_));

    ASSERT_EQ(0, dbcl_begin(&ca_));
    EXPECT_EQ(DBCL_SQLCODE_RUNTIME, dbcl_release_savepoint(&ca_)) << "no mark to release";
    EXPECT_EQ(DBCL_SQLCODE_RUNTIME, dbcl_rollback_to_savepoint(&ca_)) << "no mark to go back to";
    ASSERT_EQ(0, Exec("INSERT INTO t (v) VALUES (1)"));
    // The outer mark, set after row 1. The next one is set after row 2, so going back once may
    // undo row 3 but not row 2.
    ASSERT_EQ(0, dbcl_savepoint(&ca_));
    ASSERT_EQ(0, Exec("INSERT INTO t (v) VALUES (2)"));
    ASSERT_EQ(0, dbcl_savepoint(&ca_));
    ASSERT_EQ(0, Exec("INSERT INTO t (v) VALUES (3)"));
    EXPECT_EQ(DBCL_SQLCODE_NOT_NULL, Exec("INSERT INTO t (v) VALUES (NULL)"));
    ASSERT_EQ(0, dbcl_rollback_to_savepoint(&ca_));  // 3 goes
    ASSERT_EQ(0, dbcl_release_savepoint(&ca_));      // 2 stays
    // Two marks were set, one rolled back to and one released, and none is left. Going back to a
    // mark therefore also ends it, unlike plain SQL, where ROLLBACK TO keeps the savepoint.
    EXPECT_EQ(DBCL_SQLCODE_RUNTIME, dbcl_release_savepoint(&ca_)) << "both marks are gone";
    ASSERT_EQ(0, dbcl_savepoint(&ca_));
    ASSERT_EQ(0, Exec("INSERT INTO t (v) VALUES (4)"));
    ASSERT_EQ(0, dbcl_rollback_to_savepoint(&ca_));  // 4 goes
    ASSERT_EQ(0, dbcl_savepoint(&ca_));              // left open: the commit ends it
    ASSERT_EQ(0, Exec("INSERT INTO t (v) VALUES (5)"));
    ASSERT_EQ(0, dbcl_commit(&ca_));
    EXPECT_EQ((std::vector<dmtest::Row>{{"1"}, {"2"}, {"5"}}),
              raw.Query("SELECT v FROM t ORDER BY v"));

    ASSERT_EQ(0, dbcl_begin(&ca_));
    // Needs the fresh transaction: outside one a mark call is refused anyway, which would prove
    // nothing about the leftover mark.
    EXPECT_EQ(DBCL_SQLCODE_RUNTIME, dbcl_release_savepoint(&ca_))
        << "the commit removed the mark left open";
    ASSERT_EQ(0, dbcl_rollback(&ca_));
}

TEST_F(ConnectionTest, WriterBeyondTheBusyTimeoutGetsLocked) {
    ASSERT_EQ(0, Imm("CREATE TABLE t (v INTEGER)"));
    // A second connection to the same database, which holds the lock that ca_ runs into.
    SQLCA other{};
    ASSERT_EQ(0, dbcl_connect(&other, path_.c_str(), 0));
    ASSERT_EQ(0, dbcl_begin(&other));
    // Holds the write lock (a server transaction takes it with its first
    // statement).
    EXPECT_EQ(0, Scalar("SELECT COUNT(*) FROM t", &other));

    // With no waiting time the lock conflict comes back at once instead of stalling the test.
    dbcl_set_busy_timeout(&ca_, 0);
    if (dmtest::OnPostgres()) {
        // The wait comes with the first statement, which fails as the begin
        // would have, and leaves the transaction as the begin did.
        ASSERT_EQ(0, dbcl_begin(&ca_));
        EXPECT_EQ(DBCL_SQLCODE_LOCKED, Exec("SELECT COUNT(*) FROM t"));
        EXPECT_NE(std::string::npos, Message(&ca_).find("locked")) << Message(&ca_);
        // The begin itself succeeded, so the failed statement leaves a transaction open that the
        // rollback below has to end.
        EXPECT_EQ(1, dbcl_in_transaction(&ca_));
        EXPECT_EQ(DBCL_SQLCODE_LOCKED, Exec("INSERT INTO t (v) VALUES (1)"));
        EXPECT_EQ(0, dbcl_rollback(&ca_));
    } else {
        // On a file the begin already asks for the write lock. It fails and opens no transaction,
        // so there is nothing to roll back.
        EXPECT_EQ(DBCL_SQLCODE_LOCKED, dbcl_begin(&ca_));
    }
    // Both branches arrive here with no transaction open on ca_, so this insert is an autocommit
    // write that meets the same lock.
    EXPECT_EQ(DBCL_SQLCODE_LOCKED, Exec("INSERT INTO t (v) VALUES (1)"));
    EXPECT_NE(std::string::npos, Message(&ca_).find("locked")) << Message(&ca_);
    EXPECT_EQ(0, Scalar("SELECT COUNT(*) FROM t")) << "readers are not blocked";

    ASSERT_EQ(0, dbcl_commit(&other));
    // The timeout is still zero, so this passes just because the commit above released the lock.
    EXPECT_EQ(0, Exec("INSERT INTO t (v) VALUES (1)"));
    dbcl_disconnect(&other);
}

TEST_F(ConnectionTest, DisconnectRollsBackAnOpenTransaction) {
    ASSERT_EQ(0, Imm("CREATE TABLE t (v INTEGER)"));
    ASSERT_EQ(0, dbcl_begin(&ca_));
    ASSERT_EQ(0, Exec("INSERT INTO t (v) VALUES (1)"));
    dbcl_disconnect(&ca_);
    // Opened after the disconnect, so the count shows what the database kept and not a pending
    // state.
    dmtest::RawDb raw(path_);
    EXPECT_EQ(0, raw.Scalar("SELECT COUNT(*) FROM t"));
}

}  // namespace
}  // namespace sqltest
