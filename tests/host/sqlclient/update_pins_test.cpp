// UPDATE assignments the SQLite translation leaves out because the WHERE
// already pins them: the single value write then touches only its row's page,
// and every statement still changes exactly the rows and columns it names
// (a non-NULL host variable where the WHERE says IS NULL, a column that does
// not compare byte for byte, an OR, a trigger). SQLite only: the server's
// translation sends the statement whole.
#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "client_support.h"

namespace sqltest {
namespace {

// The single value writes, byte for byte as the library sends them.
constexpr const char kUpdateCompany[] =
    "UPDATE\n cf_pref_attribute_value SET\n preference_id = :h_preference_id,\n user_name = "
    ":h_user_name,\n preference_value = :h_preference_value,\n company_id = :h_company_id\n WHERE "
    "preference_id = :h_preference_id and user_name is null";
constexpr const char kUpdateUser[] =
    "UPDATE\n cf_pref_attribute_value SET\n preference_id = :h_preference_id,\n user_name = "
    ":h_user_name,\n preference_value = :h_preference_value,\n company_id = :h_company_id\n WHERE "
    "preference_id = :h_preference_id and user_name = :h_user_name and user_name is not null";

class UpdatePinsTest : public ClientDb {
protected:
    void SetUp() override {
        if (dmtest::OnPostgres()) GTEST_SKIP() << "the trimming is SQLite's";
        ClientDb::SetUp();
    }

    // Frames in the WAL file (its 32-byte header, then a 24-byte header and a page each).
    std::int64_t WalFrames() {
        dmtest::RawDb raw(path_);
        const std::int64_t page = raw.Scalar("PRAGMA page_size");
        std::error_code error;
        const auto size = std::filesystem::file_size(path_ + "-wal", error);
        if (error || size < 32) return std::int64_t{0};
        return (static_cast<std::int64_t>(size) - 32) / (24 + page);
    }
    void Checkpoint() {
        dmtest::RawDb raw(path_);
        raw.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_EQ(0, WalFrames());
    }
};

TEST_F(UpdatePinsTest, AValueWriteRewritesOnlyItsRowsPage) {
    CreateSchema();
    std::int32_t id = AddDefinition("PINNED");
    AddValue(id, nullptr, "old company value");
    AddValue(id, "bob", "old user value");
    struct Case {
        const char* text;
        const char* user;  // null: the company-wide row
    };
    for (const Case& c : {Case{kUpdateCompany, nullptr}, Case{kUpdateUser, "bob"}}) {
        SCOPED_TRACE(c.text);
        Checkpoint();
        char user[128] = {};
        char value[32000] = "a new value";
        std::int16_t user_ind = c.user == nullptr ? -1 : 0;
        std::int16_t id_ind = 0;
        std::int16_t value_ind = 0;
        std::int32_t company = 0;
        if (c.user != nullptr) std::snprintf(user, sizeof user, "%s", c.user);
        Descriptor in(4);
        in.Int(&id, &id_ind).Str(user, sizeof user, &user_ind).Str(value, sizeof value, &value_ind);
        in.Int(&company);
        ASSERT_EQ(0, dbcl_begin(&ca_));
        ASSERT_EQ(0, Exec(c.text, in)) << Message(&ca_);
        EXPECT_EQ(1, ca_.sqlerrd[2]);
        ASSERT_EQ(0, dbcl_commit(&ca_));
        // The table's leaf page alone: the unchanged id and user name leave
        // both indexes of the value table as they were.
        EXPECT_EQ(1, WalFrames());
    }
    dmtest::RawDb raw(path_);
    EXPECT_EQ(2, raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value WHERE preference_value = "
                            "'a new value'"));
    EXPECT_EQ(1,
              raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value WHERE user_name IS NULL"));
    EXPECT_EQ("ok", raw.Query("PRAGMA integrity_check")[0][0].value());
}

TEST_F(UpdatePinsTest, OnlyAssignmentsThatCannotChangeARowAreLeftOut) {
    ASSERT_EQ(0, Imm("CREATE TABLE t (k INTEGER, u VARCHAR(20), n VARCHAR(20) COLLATE NOCASE, v "
                     "VARCHAR(20))"));
    ASSERT_EQ(0, Imm("CREATE INDEX t_u ON t (u)"));
    ASSERT_EQ(0, Imm("CREATE INDEX t_n ON t (n)"));
    ASSERT_EQ(0, Imm("CREATE TABLE log (what VARCHAR(20))"));
    struct Case {
        const char* name;
        const char* text;
        std::int32_t k;
        const char* u;  // null: a NULL host variable
        const char* n;
        std::int32_t sqlcode;
        const char* rows;  // every row of t afterwards, k|u|n|v, ordered by k
    };
    const Case cases[] = {
        {"a NULL user keeps the row's NULL",
         "UPDATE t SET k = :k, u = :u, v = 'x' WHERE k = :k AND u IS NULL", 1, nullptr, "", 0,
         "1|NULL|ABC|x;2|bob|abc|v2;"},
        {"a non-NULL user where the WHERE says IS NULL is written",
         "UPDATE t SET k = :k, u = :u, v = 'x' WHERE k = :k AND u IS NULL", 1, "carl", "", 0,
         "1|carl|ABC|x;2|bob|abc|v2;"},
        {"a column that compares without case keeps its assignment",
         "UPDATE t SET n = :n, v = 'x' WHERE n = :n AND k = :k", 1, nullptr, "abc", 0,
         "1|NULL|abc|x;2|bob|abc|v2;"},
        {"an OR makes the WHERE pin nothing", "UPDATE t SET u = :u, v = 'x' WHERE u = :u OR k = :k",
         1, "bob", "", 0, "1|bob|ABC|x;2|bob|abc|x;"},
        {"no row matched answers 100",
         "UPDATE t SET k = :k, u = :u, v = 'x' WHERE k = :k AND u IS NULL", 9, nullptr, "", 100,
         "1|NULL|ABC|v1;2|bob|abc|v2;"},
        {"every assignment pinned still runs and counts",
         "UPDATE t SET k = :k, u = :u WHERE k = :k AND u = :u", 2, "bob", "", 0,
         "1|NULL|ABC|v1;2|bob|abc|v2;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int emptied = Imm("DELETE FROM t");  // 100 the first time
        ASSERT_TRUE(emptied == 0 || emptied == 100) << Message(&ca_);
        ASSERT_EQ(0, Imm("INSERT INTO t VALUES (1, NULL, 'ABC', 'v1')"));
        ASSERT_EQ(0, Imm("INSERT INTO t VALUES (2, 'bob', 'abc', 'v2')"));
        std::int32_t k = c.k;
        char u[21] = {};
        char n[21] = {};
        std::int16_t u_ind = c.u == nullptr ? -1 : 0;
        std::snprintf(u, sizeof u, "%s", c.u == nullptr ? "" : c.u);
        std::snprintf(n, sizeof n, "%s", c.n);
        Descriptor in(3);
        // Each statement names its host variables in its own order.
        const std::string text = c.text;
        std::vector<std::pair<std::size_t, char>> order;
        for (char name : {'k', 'u', 'n'}) {
            const std::size_t at = text.find(std::string(":") + name);
            if (at != std::string::npos) order.emplace_back(at, name);
        }
        std::sort(order.begin(), order.end());
        for (const auto& [at, name] : order) {
            if (name == 'k') in.Int(&k);
            if (name == 'u') in.Str(u, sizeof u, &u_ind);
            if (name == 'n') in.Str(n, sizeof n);
        }
        EXPECT_EQ(c.sqlcode, Exec(c.text, in)) << Message(&ca_);
        dmtest::RawDb raw(path_);
        std::string rows;
        for (const auto& row : raw.Query("SELECT k, u, n, v FROM t ORDER BY k")) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                rows += (row[i] ? *row[i] : "NULL") + (i + 1 < row.size() ? "|" : ";");
            }
        }
        EXPECT_EQ(c.rows, rows);
    }

    // A trigger may watch a column: nothing is left out on its table.
    {
        dmtest::RawDb raw(path_);
        raw.Exec(
            "CREATE TRIGGER t_u_changed AFTER UPDATE OF u ON t BEGIN INSERT INTO log VALUES "
            "('u'); END");
    }
    char u[21] = "bob";
    Descriptor in(1);
    in.Str(u, sizeof u);
    ASSERT_EQ(0, Exec("UPDATE t SET u = :u, v = 'y' WHERE u = :u", in)) << Message(&ca_);
    EXPECT_EQ(1, Scalar("SELECT COUNT(*) FROM log"));
}

}  // namespace
}  // namespace sqltest
