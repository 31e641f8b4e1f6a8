// The SQL client's test hooks: the trace of every entry point and injected
// faults (by call count, text, before or after the engine, with row counts).
#include "client_support.h"

namespace sqltest {
namespace {

class HooksTest : public ClientDb {
protected:
    void SetUp() override {
        ClientDb::SetUp();
        ASSERT_EQ(0, Imm("CREATE TABLE t (k INTEGER, v VARCHAR(10))"));
    }
    void TearDown() override {
        TEST_dbcl_clear_faults();
        ClientDb::TearDown();
    }
};

TEST_F(HooksTest, TraceShowsEveryCallWithItsShape) {
    dmtest::ClientTrace trace;
    std::int32_t k = 1;
    char v[10] = "x";
    std::int16_t null_ind = -1;
    Descriptor in(2);
    in.Int(&k).Str(v, sizeof v, &null_ind);
    ASSERT_EQ(0, Exec("INSERT INTO t (k, v) VALUES (:k, :v)", in));
    ASSERT_EQ(0, Exec("INSERT INTO t (k, v) VALUES (2, 'y')"));
    std::int16_t number = 0;
    std::string select = "SELECT k FROM t";
    dbpp_prepare_describe_16(&ca_, nullptr, "M", &number, select.data(), nullptr, nullptr, 3, 0, 2);
    dbpp_open(&ca_, "C", nullptr, "M", &number, nullptr, 0, 0, 0x4003);
    std::int32_t keys[3];
    std::int16_t inds[3];
    Descriptor out(3);
    for (int i = 0; i < 3; ++i) out.Int(&keys[i], &inds[i]);
    dbpp_fetch_array(&ca_, "C", 2, 1, out, 0, 0, 3);
    dbpp_close(&ca_, "C");
    dbpp_dropstmt(&ca_, nullptr, "M", &number);
    db_verify_version_17(&ca_);
    dbcl_begin(&ca_);
    dbcl_rollback(&ca_);

    std::vector<std::string> entries;
    for (const dmtest::TracedCall& c : trace.calls()) entries.push_back(c.entry);
    EXPECT_EQ((std::vector<std::string>{"dbpp_prepare_exec_drop", "dbpp_prepare_exec_drop",
                                        "dbpp_prepare_describe_16", "dbpp_open", "dbpp_fetch_array",
                                        "dbpp_close", "dbpp_dropstmt", "db_verify_version_17",
                                        "dbcl_begin", "dbcl_rollback"}),
              entries);
    const dmtest::TracedCall& insert = trace.calls()[0];
    EXPECT_EQ("INSERT INTO t (k, v) VALUES (:k, :v)", insert.text.value());
    ASSERT_EQ(2, insert.in_count);
    EXPECT_EQ(DT_INT, insert.in[0].sqltype);
    EXPECT_FALSE(insert.in[0].is_null);
    EXPECT_EQ(DT_STRING + 1, insert.in[1].sqltype);
    EXPECT_EQ(10, insert.in[1].sqllen);
    EXPECT_TRUE(insert.in[1].is_null);
    EXPECT_EQ(-1, insert.out_count);
    EXPECT_EQ(0, insert.sqlcode);
    EXPECT_EQ(1, insert.rows_done);

    const dmtest::TracedCall& open = trace.calls()[3];
    EXPECT_EQ("C", open.cursor.value());
    EXPECT_EQ("M", open.module.value());
    EXPECT_EQ(select, open.text.value()) << "calls on a prepared statement show its text";
    const dmtest::TracedCall& fetch = trace.calls()[4];
    EXPECT_EQ(3u, fetch.rows);
    EXPECT_EQ(3, fetch.out_count);
    EXPECT_EQ(0, fetch.sqlcode);
    EXPECT_EQ(2, fetch.rows_done);
    EXPECT_FALSE(fetch.out[1].is_null);
    EXPECT_TRUE(fetch.out[2].is_null) << "the row the cursor could not fill";
}

struct FaultCase {
    const char* label;
    const char* entry;
    const char* text;
    int nth;
    std::int32_t sqlcode;
    std::int32_t rows;
    int times;
    int run_first;
    // Codes and rows of five inserts "INSERT INTO t (k) VALUES (i)", i = 1..5.
    std::vector<int> codes;
    std::vector<int> rows_done;
    int rows_stored;
};

TEST_F(HooksTest, InjectedFaults) {
    const FaultCase cases[] = {
        {"every call, not run",
         nullptr,
         nullptr,
         0,
         -210,
         -1,
         0,
         0,
         {-210, -210, -210, -210, -210},
         {0, 0, 0, 0, 0},
         0},
        {"the third call once",
         "dbpp_prepare_exec_drop",
         nullptr,
         3,
         -194,
         -1,
         1,
         0,
         {0, 0, -194, 0, 0},
         {1, 1, 0, 1, 1},
         4},
        {"from the second call twice",
         nullptr,
         nullptr,
         2,
         -193,
         -1,
         2,
         0,
         {0, -193, -193, 0, 0},
         {1, 0, 0, 1, 1},
         3},
        {"text match",
         nullptr,
         "VALUES (4)",
         0,
         -131,
         -1,
         0,
         0,
         {0, 0, 0, -131, 0},
         {1, 1, 1, 0, 1},
         4},
        {"another entry point",
         "dbpp_execute_imm",
         nullptr,
         0,
         -131,
         -1,
         0,
         0,
         {0, 0, 0, 0, 0},
         {1, 1, 1, 1, 1},
         5},
        {"run first, then replaced",
         nullptr,
         "VALUES (2)",
         1,
         100,
         0,
         1,
         1,
         {0, 100, 0, 0, 0},
         {1, 0, 1, 1, 1},
         5},
        {"rows without running",
         nullptr,
         "VALUES (5)",
         1,
         0,
         42,
         1,
         0,
         {0, 0, 0, 0, 0},
         {1, 1, 1, 1, 42},
         4},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.label);
        Exec("DELETE FROM t");
        TEST_dbcl_inject_fault(c.entry, c.text, c.nth, c.sqlcode, c.rows, c.times, c.run_first);
        std::vector<int> codes;
        std::vector<int> rows;
        for (int i = 1; i <= 5; ++i) {
            codes.push_back(Exec("INSERT INTO t (k) VALUES (" + std::to_string(i) + ")"));
            rows.push_back(ca_.sqlerrd[2]);
            if (codes.back() != 0 && c.sqlcode != 0) {
                EXPECT_EQ("injected fault", Message(&ca_));
            }
        }
        TEST_dbcl_clear_faults();
        EXPECT_EQ(c.codes, codes);
        EXPECT_EQ(c.rows_done, rows);
        EXPECT_EQ(c.rows_stored, Scalar("SELECT COUNT(*) FROM t"));
    }
}

TEST_F(HooksTest, FaultOnACursorCallMatchesTheCursorName) {
    Exec("INSERT INTO t (k) VALUES (1)");
    std::int16_t number = 0;
    std::string select = "SELECT k FROM t";
    dbpp_prepare_describe_16(&ca_, nullptr, "M", &number, select.data(), nullptr, nullptr, 3, 0, 2);
    dbpp_open(&ca_, "Cur", nullptr, "M", &number, nullptr, 0, 0, 0x4003);
    TEST_dbcl_inject_fault("dbpp_fetch_array", "Cur", 1, -300, 0, 1, 0);
    std::int32_t k = 0;
    Descriptor out(1);
    out.Int(&k);
    dbpp_fetch_array(&ca_, "Cur", 2, 1, out, 0, 0, 1);
    EXPECT_EQ(-300, ca_.sqlcode);
    EXPECT_EQ(0, k) << "the fetch did not run";
    dbpp_fetch_array(&ca_, "Cur", 2, 1, out, 0, 0, 1);
    EXPECT_EQ(0, ca_.sqlcode);
    EXPECT_EQ(1, k) << "the cursor is still on its first row";
    dbpp_close(&ca_, "Cur");
    dbpp_dropstmt(&ca_, nullptr, "M", &number);

    TEST_dbcl_inject_fault("dbcl_commit", nullptr, 1, -210, -1, 1, 0);
    ASSERT_EQ(0, dbcl_begin(&ca_));
    EXPECT_EQ(-210, dbcl_commit(&ca_));
    EXPECT_EQ(1, dbcl_in_transaction(&ca_))
        << "a commit that did not run leaves the transaction open";
    EXPECT_EQ(0, dbcl_commit(&ca_));
}

}  // namespace
}  // namespace sqltest
