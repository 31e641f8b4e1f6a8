// The PostgreSQL engine's held-back work-table rows: inside a transaction
// the bulk write's inserts into its temporary table wait client-side and go
// to the server in one COPY. These tests check that the rows land exactly as
// the single inserts land them (order, bytes, NULLs, the last record winning
// a merge), that a record the server would refuse fails at its own statement
// with the server's own answer, and that a failure only the COPY sees fails
// the statement that sends it and the whole transaction.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client_support.h"
#include "support/server_access.h"

namespace sqltest {
namespace {

constexpr char kModule[] = "DMSQLPrefAttributeBatch";
// The bulk write's own statement, byte for byte.
constexpr char kInsert[] =
    "INSERT INTO ZelmoAdminGroup.temp_pref_attribute (preference_id, preference_name, "
    "preference_value, attr_abm_id, value_abm_id) VALUES (:preference_id, :preference_name, "
    ":preference_value, :attr_abm_id, :value_abm_id)";

// prefix + number, without GCC 12's false -Wrestrict on the operator+ of a
// literal and a temporary.
std::string Numbered(const char* prefix, std::int64_t number) {
    std::string text(prefix);
    text.append(std::to_string(number));
    return text;
}

struct WorkRow {
    std::int32_t id;
    std::string name;
    std::optional<std::string> value;
};

// What one insert answered.
struct Answer {
    int sqlcode;
    int rows;
    std::string message;
};

class WorkTableBatchTest : public ClientDb {
protected:
    void SetUp() override {
        if (!dmtest::OnPostgres()) GTEST_SKIP() << "needs DMTAVLIN_TEST_PG";
        ClientDb::SetUp();
        CreateSchema();
    }

    // Inserts `rows` with the bulk write's statement, each its own
    // execution, with host variables wider than the library's so that the
    // server sees what the test sends. `one_by_one` reads after every row,
    // which sends each row before the next: the single inserts' behaviour.
    std::vector<Answer> Insert(const std::vector<WorkRow>& rows, bool one_by_one = false) {
        std::vector<Answer> answers;
        std::int16_t number = 0;
        std::string text = kInsert;
        dbpp_prepare_describe_16(&ca_, nullptr, kModule, &number, text.data(), nullptr, nullptr, 3,
                                 0, 2);
        EXPECT_EQ(0, ca_.sqlcode) << Message(&ca_);
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const WorkRow& r = rows[k];
            std::int32_t id = r.id;
            std::string name = r.name;
            std::string value = r.value.value_or("");
            std::string attr = Numbered("A", static_cast<std::int64_t>(k));
            std::string val = Numbered("V", static_cast<std::int64_t>(k));
            name.resize(400, '\0');
            value.resize(600, '\0');
            attr.resize(17, '\0');
            val.resize(17, '\0');
            std::int16_t ind = r.value ? 0 : -1;
            Descriptor in(5);
            in.Int(&id)
                .Str(name.data(), 400)
                .Str(value.data(), 600, &ind)
                .Str(attr.data(), 17)
                .Str(val.data(), 17);
            dbpp_execute_array(&ca_, nullptr, kModule, &number, in, nullptr, 1);
            answers.push_back({ca_.sqlcode, ca_.sqlerrd[2], ca_.sqlcode != 0 ? Message(&ca_) : ""});
            if (one_by_one) Scalar("SELECT 1");
        }
        dbpp_dropstmt(&ca_, nullptr, kModule, &number);
        return answers;
    }

    // The work table's rows in insert order, one line each (read on the
    // connection that owns them, which sends what it holds first).
    std::string WorkTable() {
        char buffer[32000] = {};
        std::int16_t ind = 0;
        Descriptor out(1);
        out.Str(buffer, sizeof buffer, &ind);
        const int code = Exec(
            "SELECT string_agg(concat_ws('|', preference_id, preference_name, "
            "coalesce(preference_value, '<NULL>'), attr_abm_id, value_abm_id), '/' ORDER BY "
            "dbcl_order) FROM ZelmoAdminGroup.temp_pref_attribute",
            nullptr, out);
        EXPECT_EQ(0, code) << Message(&ca_);
        return ind < 0 ? std::string() : std::string(buffer);
    }

    static std::string Expected(const std::vector<WorkRow>& rows) {
        std::string out;
        for (std::size_t k = 0; k < rows.size(); ++k) {
            if (k > 0) out += "/";
            out += std::to_string(rows[k].id) + "|" + rows[k].name + "|" +
                   rows[k].value.value_or("<NULL>") + Numbered("|A", static_cast<std::int64_t>(k)) +
                   Numbered("|V", static_cast<std::int64_t>(k));
        }
        return out;
    }

    std::vector<WorkRow> GoodRows() {
        std::vector<WorkRow> rows = {
            {1, "ALPHA", "first"},
            {2, "BETA", std::nullopt},
            {3, "GAMMA", ""},
            {4, "ESCAPES", "tab\there, line\nend, cr\rback\\slash \\N \\."},
            {5, "UTF8 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9"},
            {6, std::string(47, 'n'), std::string(255, 'v')},
            {7, "PADDED  ", "trailing  "},
            {-1, "ALPHA", "second"},
            {-2147483647 - 1, "ALPHA", "last"},
        };
        if (dmtest::CarriesAnyBytes(path_)) rows.push_back({9, "BYTES", "\xff\xfe\x80"});
        for (int i = 0; i < 300; ++i) rows.push_back({100 + i, Numbered("N", i), "x"});
        return rows;
    }
};

TEST_F(WorkTableBatchTest, HeldRowsLandAsTheSingleInsertsLandThem) {
    const std::vector<WorkRow> rows = GoodRows();
    const std::string expected = Expected(rows);
    for (bool one_by_one : {false, true}) {
        SCOPED_TRACE(one_by_one ? "one by one" : "held back");
        ASSERT_EQ(0, dbcl_begin(&ca_)) << Message(&ca_);
        for (const Answer& a : Insert(rows, one_by_one)) {
            EXPECT_EQ(0, a.sqlcode) << a.message;
            EXPECT_EQ(1, a.rows);
        }
        EXPECT_EQ(0, Scalar("SELECT @@identity")) << "the work table has no identity";
        EXPECT_EQ(expected, WorkTable());
        ASSERT_EQ(0, dbcl_rollback(&ca_)) << Message(&ca_);
        EXPECT_EQ(0, Scalar("SELECT COUNT(*) FROM ZelmoAdminGroup.temp_pref_attribute"));
    }
}

// Three records of one preference: the merge that follows sees them in
// insert order and the last one wins, as it does for single inserts.
TEST_F(WorkTableBatchTest, TheLastRecordOfAPreferenceWinsTheMerge) {
    const std::int32_t theme = AddDefinition("THEME");
    const std::int32_t other = AddDefinition("OTHER");
    AddValue(theme, nullptr, "old");
    AddValue(other, nullptr, "old");
    ASSERT_EQ(0, dbcl_begin(&ca_)) << Message(&ca_);
    std::vector<WorkRow> rows = {{theme, "theme", "red"},
                                 {other, "other", "o"},
                                 {theme, "THEME", "green"},
                                 {theme, "theme", "blue"}};
    for (int i = 0; i < 50; ++i) rows.push_back({-1, Numbered("filler", i), "f"});
    rows.push_back({other, "other", "last"});
    for (const Answer& a : Insert(rows)) ASSERT_EQ(0, a.sqlcode) << a.message;
    ASSERT_EQ(0, Imm(kDefinitionMerge)) << Message(&ca_);
    ASSERT_EQ(0, Imm(kValueMerge)) << Message(&ca_);
    ASSERT_EQ(0, dbcl_commit(&ca_)) << Message(&ca_);
    dmtest::RawDb raw(path_);
    const auto values = raw.Query(
        "SELECT a.preference_name, v.preference_value FROM cf_pref_attribute a JOIN "
        "cf_pref_attribute_value v USING (preference_id) WHERE a.preference_name IN ('THEME', "
        "'OTHER') ORDER BY 1");
    ASSERT_EQ(2u, values.size());
    EXPECT_EQ("last", values[0][1].value_or("NULL"));
    EXPECT_EQ("blue", values[1][1].value_or("NULL"));
    EXPECT_EQ(52, raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute"));
}

// Reads between the rows share one savepoint; a read that fails after the
// held rows were sent goes back only to a state that has them.
TEST_F(WorkTableBatchTest, AFailedReadAfterTheRowsWereSentKeepsThem) {
    // The work table's definition is read at its first row, here.
    ASSERT_EQ(0, dbcl_begin(&ca_)) << Message(&ca_);
    for (const Answer& a : Insert({{9, "W", "w"}})) ASSERT_EQ(0, a.sqlcode);
    ASSERT_EQ(0, dbcl_rollback(&ca_)) << Message(&ca_);

    ASSERT_EQ(0, dbcl_begin(&ca_)) << Message(&ca_);
    // The first begins the transaction, the second leaves the shared mark.
    EXPECT_EQ(1, Scalar("SELECT COUNT(*) FROM dm_company_file"));
    EXPECT_EQ(0, Scalar("SELECT COUNT(*) FROM cf_pref_attribute"));
    for (const Answer& a : Insert({{1, "A", "a"}, {2, "B", "b"}})) ASSERT_EQ(0, a.sqlcode);
    EXPECT_EQ(DBCL_SQLCODE_TABLE_NOT_FOUND, Exec("SELECT x FROM missing_table"));
    EXPECT_EQ(DBCL_SQLCODE_TABLE_NOT_FOUND, Exec("SELECT y FROM missing_table"));
    EXPECT_EQ(2, Scalar("SELECT COUNT(*) FROM ZelmoAdminGroup.temp_pref_attribute"));
    ASSERT_EQ(0, dbcl_commit(&ca_)) << Message(&ca_);
    EXPECT_EQ(2, Scalar("SELECT COUNT(*) FROM ZelmoAdminGroup.temp_pref_attribute"));
}

// A record the server would refuse is not held: the rows before it go
// first, then it runs alone and answers what the single insert answers.
TEST_F(WorkTableBatchTest, ARefusedRecordFailsAtItsOwnStatementWithTheServersAnswer) {
    const bool any_bytes = dmtest::CarriesAnyBytes(path_);
    struct Case {
        const char* what;
        WorkRow row;
        int sqlcode;
        const char* message;  // a part of it
    };
    const Case kCases[] = {
        {"a name of 48 characters", {1, std::string(48, 'n'), "v"}, -638, ""},
        {"a value of 256 characters", {1, "N", std::string(256, 'v')}, -638, ""},
        {"a value whose excess is blanks", {1, "N", std::string(255, 'v') + "   "}, 0, ""},
        {"bytes that are not UTF-8",
         {1, "N",
          "a\xff"
          "b"},
         any_bytes ? 0 : DBCL_SQLCODE_CONVERSION,
         any_bytes ? "" : "not valid in this database's encoding"},
        {"a truncated UTF-8 sequence",
         {1, "N\xe2\x82", "v"},
         any_bytes ? 0 : DBCL_SQLCODE_CONVERSION,
         ""},
        {"a surrogate in UTF-8",
         {1, "N", "\xed\xa0\x80"},
         any_bytes ? 0 : DBCL_SQLCODE_CONVERSION,
         ""},
    };
    const std::vector<WorkRow> before = {{1, "A", "a"}, {2, "B", "b"}, {3, "C", "c"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Today's answer: the record alone.
        ASSERT_EQ(0, dbcl_begin(&ca_)) << Message(&ca_);
        const Answer alone = Insert({c.row}).front();
        ASSERT_EQ(0, dbcl_rollback(&ca_));
        EXPECT_EQ(c.sqlcode, alone.sqlcode) << alone.message;
        EXPECT_NE(std::string::npos, alone.message.find(c.message)) << alone.message;

        ASSERT_EQ(0, dbcl_begin(&ca_)) << Message(&ca_);
        std::vector<WorkRow> rows = before;
        rows.push_back(c.row);
        rows.push_back({4, "D", "d"});
        const std::vector<Answer> answers = Insert(rows);
        for (std::size_t k = 0; k < before.size(); ++k) EXPECT_EQ(0, answers[k].sqlcode);
        EXPECT_EQ(alone.sqlcode, answers[3].sqlcode) << answers[3].message;
        EXPECT_EQ(alone.message, answers[3].message);
        EXPECT_EQ(0, answers[4].sqlcode) << answers[4].message;
        EXPECT_EQ(c.sqlcode == 0 ? 5 : 4,
                  Scalar("SELECT COUNT(*) FROM ZelmoAdminGroup.temp_pref_attribute"));
        ASSERT_EQ(0, dbcl_rollback(&ca_)) << Message(&ca_);
        EXPECT_EQ(0, Scalar("SELECT COUNT(*) FROM ZelmoAdminGroup.temp_pref_attribute"));
    }
}

// A work table of the test's own: NOT NULL and an integer column bound from
// text, which the server reads by its own rules.
TEST_F(WorkTableBatchTest, NotNullAndIntegersTheServerWouldRefuseRunAlone) {
    ASSERT_EQ(0, Imm("CREATE GLOBAL TEMPORARY TABLE ZelmoAdminGroup.work_b (n INTEGER NOT NULL, t "
                     "VARCHAR(8)) ON COMMIT PRESERVE ROWS"))
        << Message(&ca_);
    struct Case {
        const char* n;  // null: NULL
        int sqlcode;
    };
    const Case kCases[] = {
        {"7", 0},
        {nullptr, DBCL_SQLCODE_NOT_NULL},
        {"12x", DBCL_SQLCODE_CONVERSION},
        {" 12", 0},  // the server takes blanks around an integer
        {"2147483648", DBCL_SQLCODE_OVERFLOW},
        {"-2147483648", 0},
    };
    ASSERT_EQ(0, dbcl_begin(&ca_)) << Message(&ca_);
    std::int16_t number = 0;
    std::string text = "INSERT INTO ZelmoAdminGroup.work_b (t, n) VALUES (:t, :n)";
    dbpp_prepare_describe_16(&ca_, nullptr, kModule, &number, text.data(), nullptr, nullptr, 3, 0,
                             2);
    ASSERT_EQ(0, ca_.sqlcode) << Message(&ca_);
    int stored = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.n == nullptr ? "NULL" : c.n);
        char t[9] = "t";
        char n[16] = {};
        std::snprintf(n, sizeof n, "%s", c.n == nullptr ? "" : c.n);
        std::int16_t ind = c.n == nullptr ? -1 : 0;
        Descriptor in(2);
        in.Str(t, sizeof t).Str(n, sizeof n, &ind);
        dbpp_execute_array(&ca_, nullptr, kModule, &number, in, nullptr, 1);
        EXPECT_EQ(c.sqlcode, ca_.sqlcode) << Message(&ca_);
        if (c.sqlcode == 0) ++stored;
    }
    dbpp_dropstmt(&ca_, nullptr, kModule, &number);
    EXPECT_EQ(stored, Scalar("SELECT COUNT(*) FROM ZelmoAdminGroup.work_b"));
    EXPECT_EQ(7 + 12 - 2147483648LL, Scalar("SELECT SUM(n) FROM ZelmoAdminGroup.work_b"));
    ASSERT_EQ(0, dbcl_commit(&ca_)) << Message(&ca_);
}

// Another session locks the work table: the held rows cannot reach it. The
// inserts still answer at once (they are held, where single inserts would
// wait for the lock), the statement that sends them fails, and so does
// everything after it until the rollback: nothing of the transaction is
// stored, not even what went to the server before.
TEST_F(WorkTableBatchTest, ACopyThatFailsFailsItsStatementAndTheTransaction) {
    dbcl_set_busy_timeout(&ca_, 200);
    char schema[64] = {};
    Descriptor out(1);
    out.Str(schema, sizeof schema);
    ASSERT_EQ(
        0, Exec("SELECT nspname FROM pg_namespace WHERE oid = pg_my_temp_schema()", nullptr, out))
        << Message(&ca_);
    // Prepared before the transaction, which would otherwise keep the
    // table locked against the other session from then on.
    Insert({});
    ASSERT_EQ(0, dbcl_begin(&ca_)) << Message(&ca_);
    ASSERT_EQ(0, Exec("INSERT INTO dm_company_file (property, property_value) VALUES ('held', "
                      "'1')"));
    for (const Answer& a : Insert({{0, "W", "w"}})) ASSERT_EQ(0, a.sqlcode) << a.message;

    pg_conn* other = dmtest::server::Connect(dmtest::TestServer());
    std::vector<dmtest::Row> ignored;
    std::string error;
    // A lock it cannot get fails the test instead of hanging it.
    ASSERT_TRUE(dmtest::server::Query(other, "SET lock_timeout = 5000", &ignored, &error)) << error;
    ASSERT_TRUE(dmtest::server::Query(other, "BEGIN", &ignored, &error)) << error;
    ASSERT_TRUE(dmtest::server::Query(other,
                                      std::string("LOCK TABLE ")
                                          .append(schema)
                                          .append(".temp_pref_attribute IN ACCESS EXCLUSIVE MODE"),
                                      &ignored, &error))
        << error;
    for (const Answer& a : Insert({{1, "A", "a"}, {2, "B", "b"}, {3, "C", "c"}}))
        EXPECT_EQ(0, a.sqlcode) << a.message;
    EXPECT_EQ(DBCL_SQLCODE_LOCKED, Exec("SELECT COUNT(*) FROM dm_company_file"));
    EXPECT_NE(std::string::npos, Message(&ca_).find("rows held")) << Message(&ca_);
    ASSERT_TRUE(dmtest::server::Query(other, "COMMIT", &ignored, &error)) << error;
    dmtest::server::Close(other);

    EXPECT_EQ(DBCL_SQLCODE_LOCKED, Exec("SELECT COUNT(*) FROM dm_company_file"))
        << "the transaction stays failed";
    EXPECT_NE(0, dbcl_commit(&ca_));
    EXPECT_EQ(0, dbcl_in_transaction(&ca_));
    dmtest::RawDb raw(path_);
    EXPECT_EQ(0, raw.Scalar("SELECT COUNT(*) FROM dm_company_file WHERE property = 'held'"));

    // The next transaction starts clean.
    ASSERT_EQ(0, dbcl_begin(&ca_)) << Message(&ca_);
    for (const Answer& a : Insert({{1, "A", "a"}})) EXPECT_EQ(0, a.sqlcode) << a.message;
    EXPECT_EQ(1, Scalar("SELECT COUNT(*) FROM ZelmoAdminGroup.temp_pref_attribute"));
    ASSERT_EQ(0, dbcl_commit(&ca_)) << Message(&ca_);
}

// The server ends the session while rows are held: the commit that would
// send them fails, and nothing of the transaction is stored.
TEST_F(WorkTableBatchTest, ALostConnectionFailsTheCommitThatSendsTheRows) {
    const std::int64_t pid = Scalar("SELECT pg_backend_pid()");
    ASSERT_EQ(0, dbcl_begin(&ca_)) << Message(&ca_);
    ASSERT_EQ(0, Exec("INSERT INTO dm_company_file (property, property_value) VALUES ('held', "
                      "'1')"));
    for (const Answer& a : Insert({{1, "A", "a"}, {2, "B", "b"}})) EXPECT_EQ(0, a.sqlcode);
    dmtest::RawDb raw(path_);
    raw.Query(Numbered("SELECT pg_terminate_backend(", pid) + ")");
    EXPECT_GT(0, dbcl_commit(&ca_));
    EXPECT_FALSE(Message(&ca_).empty());
    EXPECT_EQ(0, raw.Scalar("SELECT COUNT(*) FROM dm_company_file WHERE property = 'held'"));
}

}  // namespace
}  // namespace sqltest
