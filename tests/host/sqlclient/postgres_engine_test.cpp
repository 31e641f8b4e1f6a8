// The SQL client's PostgreSQL engine: locations, the company schema on a
// server, identities, statement failures inside transactions, and writers of
// several processes. Tests that need a server run when DMTAVLIN_TEST_PG
// names one and skip otherwise; the rest of the client's tests run on the
// server too (see tests/support/fixtures.h).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "client_support.h"
#include "support/fixtures.h"
#include "support/processes.h"

namespace sqltest {
namespace {

std::string MessageOf(SQLCA* ca) {
    char buffer[512];
    const char* m = sqlerror_message(ca, buffer, sizeof buffer);
    return m == nullptr ? std::string() : std::string(m);
}

// No server listens at these; the password must not come back in any form.
TEST(PostgresLocation, AFailedConnectNeverShowsThePassword) {
    dmtest::TempDir dir;
    const std::string socket = dir.path() + "/nothing-here";
    const std::string locations[] = {
        "host=" + socket + " dbname=company user=u password=s3cretPW",
        "postgresql://u:s3cretPW@/company?host=" + socket,
        "host=" + socket + " password='s3cretPW",  // malformed: unterminated quote
        "postgresql://u:s3cretPW@/company?host=" + socket + "&bogus%zz=1",
    };
    for (const std::string& location : locations) {
        SCOPED_TRACE(location);
        SQLCA ca{};
        int code = dbcl_connect(&ca, location.c_str(), 0);
        EXPECT_TRUE(code == DBCL_SQLCODE_DB_NOT_STARTED || code == DBCL_SQLCODE_DB_NOT_FOUND)
            << code;
        std::string message = MessageOf(&ca);
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(std::string::npos, message.find("s3cret")) << message;
        EXPECT_EQ(nullptr, dbcl_engine_name(&ca));
        EXPECT_FALSE(std::filesystem::exists(location)) << "no SQLite file was made";
    }
}

std::string Shown(const std::string& location) {
    char buffer[1024];
    const int n = dbcl_display_location(location.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string("(failed)") : std::string(buffer, static_cast<std::size_t>(n));
}

// Secrets are what libpq marks as such, not a list of names: sslpassword as
// much as password, in settings, in a URI, and in settings or a URI given as
// the value of dbname (which libpq expands).
TEST(PostgresLocation, EverySecretLibpqMarksIsMaskedAndWarnedOf) {
    const std::string locations[] = {
        "host=/run/pg sslpassword=s3cret dbname=books",
        "host=/run/pg sslpassword='s3 cret' password=s3cret dbname=books",
        "postgresql://alice@db.example/books?sslpassword=s3cret",
        "postgresql://alice:s3cret@db.example/books?sslpassword=s3cret",
        "dbname=postgresql://alice:s3cret@db.example/books",
        "dbname='host=/run/pg password=s3cret' user=alice",
        "dbname='host=/run/pg sslpassword=s3cret'",
    };
    for (const std::string& location : locations) {
        SCOPED_TRACE(location);
        EXPECT_EQ(dbcl_location_is_server(location.c_str()), 1);
        EXPECT_EQ(dbcl_location_has_password(location.c_str()), 1);
        const std::string shown = Shown(location);
        EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("s3 cret"), std::string::npos) << shown;
        EXPECT_NE(shown.find("********"), std::string::npos) << shown;
    }
    EXPECT_EQ(dbcl_location_has_password("host=/run/pg dbname=books sslmode=disable"), 0);
    EXPECT_EQ(Shown("host=/run/pg dbname=books"), "dbname=books host=/run/pg");
}

// Settings libpq refuses never become a file (nor a file name carrying the
// secret): the connect fails with libpq's reason, anything it quotes that
// may belong to a value masked, and says how to name a file that holds '='.
TEST(PostgresLocation, SettingsLibpqRefusesAreRefusedWithItsReason) {
    struct Case {
        const char* location;
        const char* reason;
    };
    const Case kCases[] = {
        {"pasword=s3cret host=x dbname=y", "invalid connection option \"pasword\""},
        {"Password=s3cret host=x", "invalid connection option \"Password\""},
        {"hostname=x password=s3cret", "invalid connection option \"hostname\""},
        {"host=x password='s3cret", "unterminated quoted string"},
        {"host=x password=s3 cret", "missing \"=\" after \"********\""},
        {"my=s3cret.db", "invalid connection option \"my\""},
        {"postgresql://alice:s3cret@[::1/books", "\"********\""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(dbcl_location_is_server(c.location), 1);
        SQLCA ca{};
        EXPECT_EQ(dbcl_connect(&ca, c.location, DBCL_CONNECT_CREATE), DBCL_SQLCODE_DB_NOT_STARTED);
        const std::string message = MessageOf(&ca);
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
        EXPECT_EQ(message.find("cret"), std::string::npos) << message;
        if (std::string_view(c.location).starts_with("postgresql:")) {
            EXPECT_EQ(message.find("./NAME"), std::string::npos) << message;
        } else {
            EXPECT_NE(message.find("./NAME"), std::string::npos) << message;
        }
        EXPECT_FALSE(std::filesystem::exists(c.location)) << "no SQLite file was made";
        EXPECT_EQ(Shown(c.location).find("cret"), std::string::npos) << Shown(c.location);
    }
}

class PostgresEngineTest : public ClientDb {
protected:
    void SetUp() override {
        if (!dmtest::OnPostgres()) GTEST_SKIP() << "needs DMTAVLIN_TEST_PG";
        ClientDb::SetUp();
    }
};

TEST_F(PostgresEngineTest, CreateNeedsAnEmptySchemaAndOpenAnExistingOne) {
    EXPECT_STREQ("postgresql", dbcl_engine_name(&ca_));
    CreateSchema();
    SQLCA again{};
    EXPECT_EQ(DBCL_SQLCODE_DB_NOT_STARTED, dbcl_connect(&again, path_.c_str(), 1));
    EXPECT_NE(std::string::npos, MessageOf(&again).find("already exists")) << MessageOf(&again);
    ASSERT_EQ(0, dbcl_connect(&again, path_.c_str(), 0)) << MessageOf(&again);
    EXPECT_EQ(1, Scalar("SELECT COUNT(*) FROM dm_company_file", &again));
    dbcl_disconnect(&again);

    std::string missing = dmtest::FreshLocation(dir_, "unused");
    EXPECT_EQ(DBCL_SQLCODE_DB_NOT_FOUND, dbcl_connect(&again, missing.c_str(), 0));
    EXPECT_EQ(0, dbcl_is_connected(&again));
}

TEST_F(PostgresEngineTest, NullIdentityIsAssignedAndExplicitOnesAreSkippedLater) {
    CreateSchema();
    std::int32_t first = AddDefinition("A");
    EXPECT_GT(first, 0);
    // The library's insert names the identity column and sends NULL.
    std::int32_t id = 0;
    std::int16_t null_ind = -1;
    char name[8] = "B";
    Descriptor in(2);
    in.Int(&id, &null_ind).Str(name, sizeof name);
    ASSERT_EQ(0, Exec("INSERT INTO cf_pref_attribute (preference_id, preference_name, company_id) "
                      "VALUES (:id, :name, 0)",
                      in))
        << Message(&ca_);
    EXPECT_EQ(first + 1, Scalar("SELECT @@identity"));
    ASSERT_EQ(0, Exec("INSERT INTO cf_pref_attribute (preference_id, preference_name) VALUES (50, "
                      "'C')"));
    EXPECT_EQ(51, AddDefinition("D")) << "the next identity follows the largest one given";
    AddValue(51, nullptr, "v");
    EXPECT_EQ(0, Scalar("SELECT @@identity")) << "the value table has no identity";
}

TEST_F(PostgresEngineTest, AFailedStatementLeavesTheTransactionUsable) {
    CreateSchema();
    ASSERT_EQ(0, dbcl_begin(&ca_));
    ASSERT_EQ(0, Exec("INSERT INTO dm_company_file (property, property_value) VALUES ('a', '1')"));
    EXPECT_EQ(DBCL_SQLCODE_UNIQUE,
              Exec("INSERT INTO dm_company_file (property, property_value) VALUES ('a', '2')"));
    EXPECT_EQ(DBCL_SQLCODE_SYNTAX, Exec("SELEC 1"));
    EXPECT_EQ(DBCL_SQLCODE_TABLE_NOT_FOUND, Exec("SELECT x FROM missing_table"));
    ASSERT_EQ(0, Exec("INSERT INTO dm_company_file (property, property_value) VALUES ('b', '3')"));
    ASSERT_EQ(0, dbcl_commit(&ca_)) << Message(&ca_);
    EXPECT_EQ(3, Scalar("SELECT COUNT(*) FROM dm_company_file"));
}

// What the server says this connection's backend is doing ("idle", "idle
// in transaction", ...), asked on another connection.
std::string BackendState(SQLCA* other, std::int64_t pid) {
    char state[64] = "";
    std::int16_t ind = 0;
    Descriptor out(1);
    out.Str(state, sizeof state, &ind);
    std::string text = "SELECT state FROM pg_stat_activity WHERE pid = " + std::to_string(pid);
    dbpp_prepare_exec_drop(other, text.data(), nullptr, out);
    return other->sqlcode == 0 && ind >= 0 ? std::string(state) : "(gone)";
}

TEST_F(PostgresEngineTest, ATransactionThatRunsNoStatementSendsNothing) {
    CreateSchema();
    const std::int64_t pid = Scalar("SELECT pg_backend_pid()");
    SQLCA other{};
    ASSERT_EQ(0, dbcl_connect(&other, path_.c_str(), 0)) << Message(&other);
    // Another writer holds the lock: a begin that took it would fail.
    ASSERT_EQ(0, dbcl_begin(&other));
    ASSERT_EQ(1, Scalar("SELECT COUNT(*) FROM dm_company_file WHERE property = 'format'", &other));
    dbcl_set_busy_timeout(&ca_, 0);
    for (int (*end)(SQLCA*) : {&dbcl_commit, &dbcl_rollback}) {
        ASSERT_EQ(0, dbcl_begin(&ca_)) << Message(&ca_);
        EXPECT_EQ(1, dbcl_in_transaction(&ca_));
        dbcl_set_busy_timeout(&ca_, 1);
        EXPECT_EQ("idle", BackendState(&other, pid));
        EXPECT_EQ(0, end(&ca_)) << Message(&ca_);
        EXPECT_EQ(0, dbcl_in_transaction(&ca_));
    }
    EXPECT_EQ(DBCL_SQLCODE_RUNTIME, dbcl_commit(&ca_)) << "no transaction is open";
    ASSERT_EQ(0, dbcl_commit(&other));
    ASSERT_EQ(0, dbcl_begin(&ca_));
    EXPECT_EQ(1, Scalar("SELECT COUNT(*) FROM dm_company_file WHERE property = 'format'"));
    EXPECT_EQ("idle in transaction", BackendState(&other, pid));
    EXPECT_EQ(0, dbcl_commit(&ca_));
    dbcl_disconnect(&other);
}

// Reads share one savepoint and the first statement has none: every failure
// must still leave the transaction as it was before the failed statement,
// the writers' lock and the earlier writes included. A step is r (a read), R
// (a read that fails as it runs), w (an insert) or W (an insert that fails).
TEST_F(PostgresEngineTest, AFailedStatementUndoesOnlyItself) {
    CreateSchema();
    ASSERT_EQ(0, Imm("CREATE TABLE t (v INTEGER NOT NULL PRIMARY KEY)"));
    ASSERT_EQ(0, Exec("INSERT INTO t (v) VALUES (0)"));
    SQLCA other{};
    ASSERT_EQ(0, dbcl_connect(&other, path_.c_str(), 0)) << Message(&other);
    dbcl_set_busy_timeout(&other, 1);
    const char* kCases[] = {"R",   "Rw",    "RRrw", "rR",     "rRw", "rRRrw", "wR",
                            "wRw", "wWRrw", "rwRW", "rwrRwW", "WR",  "WwR"};
    for (const char* steps : kCases) {
        SCOPED_TRACE(steps);
        ASSERT_LE(0, Exec("DELETE FROM t WHERE v > 0")) << Message(&ca_);
        ASSERT_EQ(0, dbcl_begin(&ca_));
        int rows = 1;
        bool begun = false;  // a statement has succeeded: the lock is held
        for (const char* step = steps; *step != 0; ++step) {
            switch (*step) {
                case 'r':
                    EXPECT_EQ(rows, Scalar("SELECT COUNT(*) FROM t"));
                    begun = true;
                    break;
                case 'R':
                    EXPECT_GT(0, Exec("SELECT 10 / (v - v) FROM t"));
                    break;
                case 'w':
                    ASSERT_EQ(0, Exec("INSERT INTO t (v) VALUES (" + std::to_string(rows) + ")"))
                        << Message(&ca_);
                    ++rows;
                    begun = true;
                    break;
                case 'W':
                    EXPECT_EQ(DBCL_SQLCODE_UNIQUE, Exec("INSERT INTO t (v) VALUES (0)"));
                    break;
            }
            if (begun) {
                EXPECT_EQ(DBCL_SQLCODE_LOCKED,
                          Exec("INSERT INTO t (v) VALUES (-1)", nullptr, nullptr, &other))
                    << "after " << *step << ", the lock must still be held";
            }
        }
        EXPECT_EQ(rows, Scalar("SELECT COUNT(*) FROM t"));
        ASSERT_EQ(0, dbcl_commit(&ca_)) << Message(&ca_);
        EXPECT_EQ(rows, Scalar("SELECT COUNT(*) FROM t", &other));
    }
    dbcl_disconnect(&other);
}

// A commit is left unwaited for only when the transaction wrote nothing;
// a lost connection must fail the commit of a write, and, after reads only,
// the commit or the next statement.
TEST_F(PostgresEngineTest, ALostConnectionFailsTheCommitOrTheNextCall) {
    CreateSchema();
    SQLCA killer{};
    ASSERT_EQ(0, dbcl_connect(&killer, path_.c_str(), 0)) << Message(&killer);
    for (bool writes : {true, false}) {
        SCOPED_TRACE(writes ? "after a write" : "after reads");
        const std::int64_t pid = Scalar("SELECT pg_backend_pid()");
        ASSERT_EQ(0, dbcl_begin(&ca_));
        if (writes) {
            ASSERT_EQ(0, Exec("INSERT INTO dm_company_file (property, property_value) VALUES "
                              "('lost', 'x')"));
        } else {
            EXPECT_EQ(1, Scalar("SELECT COUNT(*) FROM dm_company_file WHERE property = 'format'"));
        }
        EXPECT_EQ(1, Scalar("SELECT CASE WHEN pg_terminate_backend(" + std::to_string(pid) +
                                ") THEN 1 ELSE 0 END",
                            &killer));
        while (BackendState(&killer, pid) != "(gone)") {
        }
        const int commit = dbcl_commit(&ca_);
        if (writes) {
            EXPECT_GT(0, commit) << "a write's commit reports success only from the server";
        } else if (commit == 0) {
            // Collected with the next transaction's first statement.
            const int begin = dbcl_begin(&ca_);
            EXPECT_TRUE(begin < 0 ||
                        Exec("DELETE FROM dm_company_file WHERE property = 'lost'") < 0);
        }
        EXPECT_EQ(0,
                  Scalar("SELECT COUNT(*) FROM dm_company_file WHERE property = 'lost'", &killer));
        dbcl_disconnect(&ca_);
        ASSERT_EQ(0, dbcl_connect(&ca_, path_.c_str(), 0)) << Message(&ca_);
    }
    dbcl_disconnect(&killer);
}

TEST_F(PostgresEngineTest, EachDistinctTextIsPreparedOnce) {
    CreateSchema();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(1, Scalar("SELECT COUNT(*) FROM dm_company_file WHERE property = 'format'"));
    }
    EXPECT_EQ(1, Scalar("SELECT COUNT(*) FROM pg_prepared_statements WHERE statement LIKE "
                        "'%FROM dm_company_file WHERE property = ''format'''"));
}

// Eight processes read and then write under transactions: each increments
// its own counter and appends to a shared one. The writers' lock makes them
// take turns, so no increment and no append is lost; a process that cannot
// get the lock in time (which its first statement waits for) gets a failure
// status and tries again.
TEST_F(PostgresEngineTest, EightProcessesLoseNoUpdate) {
    CreateSchema();
    constexpr int kProcesses = 8;
    constexpr int kRounds = 25;
    ASSERT_EQ(0, Imm("CREATE TABLE counters (name VARCHAR(16) NOT NULL PRIMARY KEY, n INTEGER NOT "
                     "NULL, log VARCHAR(4000) NOT NULL)"));
    for (int p = 0; p <= kProcesses; ++p) {
        const std::string name =
            p == kProcesses ? "shared" : std::string("p").append(std::to_string(p));
        ASSERT_EQ(0, Exec("INSERT INTO counters (name, n, log) VALUES ('" + name + "', 0, '')"));
    }
    dbcl_disconnect(&ca_);
    const std::string location = path_;
    std::vector<int> codes =
        dmtest::RunInChildren(kProcesses, location, [](int index, const std::string& shared) {
            SQLCA ca{};
            if (dbcl_connect(&ca, shared.c_str(), 0) != 0) return 10;
            dbcl_set_busy_timeout(&ca, 50);  // short: some begins lose the race
            char own[16];
            std::snprintf(own, sizeof own, "p%d", index);
            char mark[2] = {static_cast<char>('a' + index), 0};
            int done = 0;
            int refused = 0;
            while (done < kRounds) {
                if (dbcl_begin(&ca) != 0) {
                    if (ca.sqlcode != DBCL_SQLCODE_LOCKED) return 11;
                    ++refused;
                    continue;
                }
                bool ok = true;
                bool locked = false;  // the first statement could not get the lock
                for (const char* name : {static_cast<const char*>(own), "shared"}) {
                    std::int32_t n = 0;
                    char log[4001] = "";
                    char key[16];
                    std::snprintf(key, sizeof key, "%s", name);
                    Descriptor in(1);
                    in.Str(key, sizeof key);
                    Descriptor out(2);
                    out.Int(&n).Str(log, sizeof log);
                    char select[] = "SELECT n, log FROM counters WHERE name = :name";
                    dbpp_prepare_exec_drop(&ca, select, in, out);
                    if (name == own && ca.sqlcode == DBCL_SQLCODE_LOCKED) {
                        locked = true;
                        break;
                    }
                    ok = ok && ca.sqlcode == 0;
                    ++n;
                    std::strncat(log, mark, sizeof log - std::strlen(log) - 1);
                    Descriptor change(3);
                    change.Int(&n).Str(log, sizeof log).Str(key, sizeof key);
                    char update[] = "UPDATE counters SET n = :n, log = :log WHERE name = :name";
                    dbpp_prepare_exec_drop(&ca, update, change, nullptr);
                    ok = ok && ca.sqlcode == 0;
                }
                if (locked) {
                    if (dbcl_rollback(&ca) != 0) return 14;
                    ++refused;
                    continue;
                }
                if (!ok) {
                    dbcl_rollback(&ca);
                    return 12;
                }
                if (dbcl_commit(&ca) != 0) return 13;
                ++done;
            }
            dbcl_disconnect(&ca);
            (void)refused;
            return 0;
        });
    for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(0, codes[p]) << "process " << p;

    ASSERT_EQ(0, dbcl_connect(&ca_, path_.c_str(), 0)) << Message(&ca_);
    for (int p = 0; p < kProcesses; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(kRounds,
                  Scalar("SELECT n FROM counters WHERE name = 'p" + std::to_string(p) + "'"));
        EXPECT_EQ(kRounds, Scalar("SELECT LENGTH(log) FROM counters WHERE name = 'p" +
                                  std::to_string(p) + "'"));
        // Every append of this process reached the shared log.
        std::string mark(1, static_cast<char>('a' + p));
        EXPECT_EQ(kRounds, Scalar("SELECT LENGTH(log) - LENGTH(REPLACE(log, '" + mark +
                                  "', '')) FROM counters WHERE name = 'shared'"));
    }
    EXPECT_EQ(kProcesses * kRounds, Scalar("SELECT n FROM counters WHERE name = 'shared'"));
    EXPECT_EQ(kProcesses * kRounds,
              Scalar("SELECT LENGTH(log) FROM counters WHERE name = 'shared'"));
}

}  // namespace
}  // namespace sqltest
