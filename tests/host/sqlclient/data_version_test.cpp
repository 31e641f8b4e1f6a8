// dbcl_data_version: the cheap "has anyone else changed the database" number
// that a watcher polls before it reads anything.
#include "client_support.h"

namespace sqltest {
namespace {

class DataVersionTest : public ClientDb {
protected:
    std::int64_t Version(SQLCA* ca) {
        std::int64_t version = -1;
        EXPECT_EQ(0, dbcl_data_version(ca, &version)) << Message(ca);
        return version;
    }
};

TEST_F(DataVersionTest, MovesWhenAnotherConnectionCommits) {
    ASSERT_EQ(0, Imm("CREATE TABLE t (v INTEGER)"));
    SQLCA other{};
    ASSERT_EQ(0, dbcl_connect(&other, path_.c_str(), 0));
    const std::int64_t before = Version(&ca_);

    ASSERT_EQ(0, dbcl_begin(&other));
    char insert[] = "INSERT INTO t (v) VALUES (1)";
    dbpp_execute_imm(&other, insert, 1);
    ASSERT_EQ(0, other.sqlcode);
    ASSERT_EQ(0, dbcl_commit(&other));

    EXPECT_NE(before, Version(&ca_));
    dbcl_disconnect(&other);
}

TEST_F(DataVersionTest, StaysStillForReadsAndOwnWritesOnAFile) {
    // A server's number follows every write on the server, which the other
    // tests sharing it make all the time.
    DMTEST_SKIP_ON_POSTGRES("the server's transaction ids move with every client");
    ASSERT_EQ(0, Imm("CREATE TABLE t (v INTEGER)"));
    SQLCA other{};
    ASSERT_EQ(0, dbcl_connect(&other, path_.c_str(), 0));
    const std::int64_t before = Version(&other);
    ASSERT_EQ(0, Exec("INSERT INTO t (v) VALUES (1)"));
    const std::int64_t changed = Version(&other);
    EXPECT_NE(before, changed);

    EXPECT_EQ(1, Scalar("SELECT COUNT(*) FROM t"));
    EXPECT_EQ(changed, Version(&other)) << "a read of another connection moved it";
    std::int64_t own = Version(&ca_);
    ASSERT_EQ(0, Exec("INSERT INTO t (v) VALUES (2)"));
    EXPECT_EQ(own, Version(&ca_)) << "the connection's own commit moved it";
    dbcl_disconnect(&other);
}

TEST(DataVersion, NeedsAConnection) {
    SQLCA ca{};
    std::int64_t version = 42;
    EXPECT_EQ(DBCL_SQLCODE_NOT_CONNECTED, dbcl_data_version(&ca, &version));
    EXPECT_EQ(42, version);
}

}  // namespace
}  // namespace sqltest
