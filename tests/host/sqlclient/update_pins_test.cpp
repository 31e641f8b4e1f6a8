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
    // Runs one of the single value writes in a transaction of its own on `ca`
    // (after a checkpoint); answers the WAL frames its commit wrote.
    std::int64_t FramesOfValueWrite(SQLCA* ca, const char* text, std::int32_t id, const char* as,
                                    const char* to) {
        Checkpoint();
        char user[128] = {};
        char value[32000] = {};
        std::int16_t user_ind = as == nullptr ? -1 : 0;
        std::int16_t id_ind = 0;
        std::int16_t value_ind = 0;
        std::int32_t company = 0;
        if (as != nullptr) std::snprintf(user, sizeof user, "%s", as);
        std::snprintf(value, sizeof value, "%s", to);
        Descriptor in(4);
        in.Int(&id, &id_ind).Str(user, sizeof user, &user_ind).Str(value, sizeof value, &value_ind);
        in.Int(&company);
        EXPECT_EQ(0, dbcl_begin(ca));
        EXPECT_EQ(0, Exec(text, in, nullptr, ca)) << Message(ca);
        EXPECT_EQ(1, ca->sqlerrd[2]);
        EXPECT_EQ(0, dbcl_commit(ca));
        return WalFrames();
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
        // The table's leaf page alone: the unchanged id and user name leave
        // both indexes of the value table as they were.
        EXPECT_EQ(1, FramesOfValueWrite(&ca_, c.text, id, c.user, "a new value"));
    }
    dmtest::RawDb raw(path_);
    EXPECT_EQ(2, raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value WHERE preference_value = "
                            "'a new value'"));
    EXPECT_EQ(1,
              raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value WHERE user_name IS NULL"));
    EXPECT_EQ("ok", raw.Query("PRAGMA integrity_check")[0][0].value());
}

// "v0", "v1", ...
std::string Value(int n) {
    std::string text = std::to_string(n);
    text.insert(text.begin(), 'v');
    return text;
}

// Triggers declared to act on changed values only (as the history's are)
// keep the write to its row's page and the page the trigger writes, and see
// the row as the full statement would have left it; any other trigger on the
// table brings the whole statement back.
TEST_F(UpdatePinsTest, TriggersThatActOnChangesOnlyKeepTheTrimming) {
    CreateSchema();
    std::int32_t id = AddDefinition("PINNED");
    AddValue(id, nullptr, "v0");
    ASSERT_EQ(0, Imm("CREATE TABLE changes (id INTEGER, user_name VARCHAR(20), old_value "
                     "VARCHAR(20), new_value VARCHAR(20))"));
    ASSERT_EQ(0, dbcl_execute_native(
                     &ca_,
                     "CREATE TRIGGER value_changed AFTER UPDATE ON cf_pref_attribute_value WHEN "
                     "OLD.preference_value IS NOT NEW.preference_value BEGIN INSERT INTO changes "
                     "VALUES (NEW.preference_id, NEW.user_name, OLD.preference_value, "
                     "NEW.preference_value); END"))
        << Message(&ca_);
    struct Case {
        const char* declared;  // dbcl_set_change_only_triggers
        const char* other;     // a further trigger made first, or null
        std::int64_t frames;   // the row's page and the trigger's, or also both indexes
    };
    const Case cases[] = {
        {"", nullptr, 4},
        {"other_one,VALUE_CHANGED", nullptr, 2},
        {"value_changed",
         "CREATE TRIGGER value_watched AFTER UPDATE OF user_name ON cf_pref_attribute_value BEGIN "
         "SELECT 1; END",
         4},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared);
        if (c.other != nullptr) {
            ASSERT_EQ(0, dbcl_execute_native(&ca_, c.other)) << Message(&ca_);
        }
        // A connection of its own, so that the statement is translated anew.
        SQLCA ca{};
        ASSERT_EQ(0, dbcl_connect(&ca, path_.c_str(), 0)) << Message(&ca);
        dbcl_set_change_only_triggers(&ca, c.declared);
        const std::string from = Value(n);
        const std::string to = Value(++n);
        EXPECT_EQ(c.frames, FramesOfValueWrite(&ca, kUpdateCompany, id, nullptr, to.c_str()));
        dbcl_disconnect(&ca);
        dmtest::RawDb raw(path_);
        EXPECT_EQ(
            std::vector<std::optional<std::string>>({std::to_string(id), std::nullopt, from, to}),
            raw.Query("SELECT id, user_name, old_value, new_value FROM changes ORDER BY "
                      "rowid DESC LIMIT 1")[0]);
    }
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

// A column that compares without trailing blanks (or case) pins no bytes: a
// row the WHERE matches may hold "bob " for "bob", which the assignment
// rewrites. In a writing transaction the assignment is left out when no matched
// row holds other bytes; otherwise, and without the write lock, the
// statement runs as written.
TEST_F(UpdatePinsTest, ABlankBlindColumnIsLeftOutOnlyWhenItsBytesAgree) {
    ASSERT_EQ(0, Imm("CREATE TABLE r (k INTEGER, u VARCHAR(20) COLLATE RTRIM, v VARCHAR(20) CHECK "
                     "(k <> 2 OR v <> 'refused'))"));
    ASSERT_EQ(0, Imm("CREATE INDEX r_u ON r (u)"));
    ASSERT_EQ(0, Imm("INSERT INTO r VALUES (1, 'bob', 'v1')"));
    ASSERT_EQ(0, Imm("INSERT INTO r VALUES (2, 'bob ', 'v2')"));
    ASSERT_EQ(0, Imm("INSERT INTO r VALUES (3, 'carl', 'v3')"));
    // The statement's code; `rows` the rows it counted.
    auto update = [&](const char* as, const char* to, bool transaction, std::int64_t* rows) {
        char u[21] = {};
        char v[21] = {};
        std::snprintf(u, sizeof u, "%s", as);
        std::snprintf(v, sizeof v, "%s", to);
        Descriptor in(3);
        in.Str(u, sizeof u).Str(v, sizeof v).Str(u, sizeof u);
        if (transaction) {
            EXPECT_EQ(0, dbcl_begin(&ca_));
        }
        const std::int32_t code = Exec("UPDATE r SET u = :u, v = :v WHERE u = :u", in);
        *rows = ca_.sqlerrd[2];
        if (transaction) {
            EXPECT_EQ(0, code < 0 ? dbcl_rollback(&ca_) : dbcl_commit(&ca_));
        }
        return code;
    };
    auto stored = [&] {
        dmtest::RawDb raw(path_);
        std::string all;
        for (const auto& row : raw.Query("SELECT k, '[' || u || ']', v FROM r ORDER BY k"))
            all += *row[0] + "|" + *row[1] + "|" + *row[2] + ";";
        return all;
    };
    std::int64_t rows = 0;
    EXPECT_GT(0, update("bob", "refused", true, &rows));
    EXPECT_EQ("1|[bob]|v1;2|[bob ]|v2;3|[carl]|v3;", stored());
    // "bob " takes the statement's bytes.
    ASSERT_EQ(0, update("bob", "x", true, &rows)) << Message(&ca_);
    EXPECT_EQ(2, rows);
    EXPECT_EQ("1|[bob]|x;2|[bob]|x;3|[carl]|v3;", stored());
    // Now every matched row holds the bytes: the index stays as it was.
    Checkpoint();
    ASSERT_EQ(0, update("bob", "y", true, &rows)) << Message(&ca_);
    EXPECT_EQ(2, rows);
    EXPECT_EQ(1, WalFrames());
    EXPECT_EQ(100, update("dave", "z", true, &rows));
    // Outside a transaction (no write lock) nothing is left out.
    ASSERT_EQ(0, Imm("INSERT INTO r VALUES (4, 'bob  ', 'v4')"));
    ASSERT_EQ(0, update("bob", "w", false, &rows)) << Message(&ca_);
    EXPECT_EQ(3, rows);
    EXPECT_EQ("1|[bob]|w;2|[bob]|w;3|[carl]|v3;4|[bob]|w;", stored());
    dmtest::RawDb raw(path_);
    EXPECT_EQ("ok", raw.Query("PRAGMA integrity_check")[0][0].value());
}

}  // namespace
}  // namespace sqltest
