// MERGE through BEGIN ... END batches, as the bulk write sends them: the
// effect on the preference tables for each shape of source, the rule for
// several source rows on one target row, atomicity, and index use.
#include <algorithm>
#include <filesystem>

#include "client_support.h"

namespace sqltest {
namespace {

// A row of the temporary table; id 0 stands for "the id of ALPHA", -1 for none.
struct TempRow {
    int id;
    const char* name;
    const char* value;  // null: NULL
};

class MergeTest : public ClientDb {
protected:
    void SetUp() override {
        ClientDb::SetUp();
        CreateSchema();
        alpha_ = AddDefinition("ALPHA");
        beta_ = AddDefinition("BETA");
        AddValue(alpha_, nullptr, "a0");
        AddValue(alpha_, "bob", "a1");
    }
    // Empties and fills the temporary table the way the bulk write does.
    void FillTemp(const std::vector<TempRow>& rows) {
        Exec("DELETE FROM ZelmoAdminGroup.temp_pref_attribute");
        std::int16_t number = 0;
        std::string insert =
            "INSERT INTO ZelmoAdminGroup.temp_pref_attribute (preference_id, preference_name, "
            "preference_value, "
            "attr_abm_id, value_abm_id) VALUES (:preference_id, :preference_name, "
            ":preference_value, :attr_abm_id, "
            ":value_abm_id)";
        dbpp_prepare_describe_16(&ca_, nullptr, "DMSQLPrefAttributeBatch", &number, insert.data(),
                                 nullptr, nullptr, 3, 0, 2);
        ASSERT_EQ(0, ca_.sqlcode) << Message(&ca_);
        int k = 0;
        for (const TempRow& r : rows) {
            std::int32_t id = r.id == 0 ? alpha_ : r.id;
            char name[48];
            char value[256];
            char attr[17];
            char val[17];
            std::snprintf(name, sizeof name, "%s", r.name);
            std::snprintf(value, sizeof value, "%s", r.value == nullptr ? "" : r.value);
            std::snprintf(attr, sizeof attr, "attr%d", k);
            std::snprintf(val, sizeof val, "val%d", k);
            ++k;
            std::int16_t ind = r.value == nullptr ? -1 : 0;
            Descriptor in(5);
            in.Int(&id).Str(name, 48).Str(value, 256, &ind).Str(attr, 17).Str(val, 17);
            dbpp_execute_array(&ca_, nullptr, "DMSQLPrefAttributeBatch", &number, in, nullptr, 1);
            ASSERT_EQ(0, ca_.sqlcode) << Message(&ca_);
        }
        dbpp_dropstmt(&ca_, nullptr, "DMSQLPrefAttributeBatch", &number);
    }
    // Every row of `sql` as "a|b|c" lines, sorted.
    std::vector<std::string> Rows(const std::string& sql) {
        dmtest::RawDb raw(path_);
        std::vector<std::string> out;
        for (const dmtest::Row& row : raw.Query(sql)) {
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (i > 0) line += "|";
                line += row[i].value_or("NULL");
            }
            out.push_back(line);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> Definitions() {
        return Rows(
            "SELECT preference_name, COALESCE(abm_id, '-'), company_id FROM cf_pref_attribute");
    }
    std::vector<std::string> Values() {
        return Rows(
            "SELECT a.preference_name, COALESCE(v.user_name, '-'), COALESCE(v.preference_value, "
            "'NULL'), "
            "COALESCE(v.abm_id, '-') FROM cf_pref_attribute_value v JOIN cf_pref_attribute a USING "
            "(preference_id)");
    }

    std::int32_t alpha_ = 0;
    std::int32_t beta_ = 0;
};

struct MergeCase {
    const char* label;
    std::vector<TempRow> source;
    int code;
    int rows;
    std::vector<std::string> expected;
};

TEST_F(MergeTest, DefinitionMerge) {
    const MergeCase cases[] = {
        {"matched renames in upper case",
         {{0, "alpha-renamed", "x"}},
         0,
         1,
         {"ALPHA-RENAMED|-|0", "BETA|-|0"}},
        {"not matched inserts",
         {{-1, "gamma", "x"}},
         0,
         1,
         {"ALPHA|-|0", "BETA|-|0", "GAMMA|attr0|0"}},
        {"both",
         {{-1, "delta", "x"}, {0, "alpha2", "x"}},
         0,
         2,
         {"ALPHA2|-|0", "BETA|-|0", "DELTA|attr0|0"}},
        {"empty source", {}, DBCL_SQLCODE_NOT_FOUND, 0, {"ALPHA|-|0", "BETA|-|0"}},
        {"the last of several source rows wins",
         {{0, "first", "x"}, {0, "second", "x"}, {0, "third", "x"}},
         0,
         1,
         {"BETA|-|0", "THIRD|-|0"}},
        {"the unchanged name, then a new one: the last wins",
         {{0, "alpha", "x"}, {0, "omega", "x"}},
         0,
         1,
         {"BETA|-|0", "OMEGA|-|0"}},
        {"unmatched duplicates are each inserted",
         {{-1, "twin", "x"}, {-7, "twin", "x"}},
         0,
         2,
         {"ALPHA|-|0", "BETA|-|0", "TWIN|attr0|0", "TWIN|attr1|0"}},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from the two definitions.
        ASSERT_EQ(0, dbcl_begin(&ca_));
        FillTemp(c.source);
        EXPECT_EQ(c.code, Imm(kDefinitionMerge)) << Message(&ca_);
        EXPECT_EQ(c.rows, ca_.sqlerrd[2]);
        ASSERT_EQ(0, dbcl_commit(&ca_));
        EXPECT_EQ(c.expected, Definitions());
        ASSERT_EQ(0, dbcl_begin(&ca_));
        Exec("DELETE FROM cf_pref_attribute_value WHERE preference_id NOT IN (" +
             std::to_string(alpha_) + ")");
        Exec("DELETE FROM cf_pref_attribute WHERE preference_id NOT IN (" + std::to_string(alpha_) +
             ", " + std::to_string(beta_) + ")");
        Exec("UPDATE cf_pref_attribute SET preference_name = 'ALPHA' WHERE preference_id = " +
             std::to_string(alpha_));
        ASSERT_EQ(0, dbcl_commit(&ca_));
    }
}

TEST_F(MergeTest, ValueMerge) {
    const MergeCase cases[] = {
        {"matched: every value row of the preference",
         {{-1, "alpha", "new"}},
         0,
         2,
         {"ALPHA|-|new|-", "ALPHA|bob|new|-"}},
        {"not matched: a company row",
         {{-1, "Beta", "b"}},
         0,
         1,
         {"ALPHA|-|a0|-", "ALPHA|bob|a1|-", "BETA|-|b|val0"}},
        {"both, and an unknown name joins nothing",
         {{-1, "beta", "b"}, {-1, "alpha", "n"}, {-1, "nobody", "z"}},
         0,
         3,
         {"ALPHA|-|n|-", "ALPHA|bob|n|-", "BETA|-|b|val0"}},
        {"empty source", {}, DBCL_SQLCODE_NOT_FOUND, 0, {"ALPHA|-|a0|-", "ALPHA|bob|a1|-"}},
        {"the last of several source rows wins",
         {{-1, "alpha", "x"}, {-1, "ALPHA", "y"}},
         0,
         2,
         {"ALPHA|-|y|-", "ALPHA|bob|y|-"}},
        // Whether a row changes is the last source row's verdict, not the first's.
        {"a row's own value, then another: the last wins",
         {{-1, "alpha", "a0"}, {-1, "alpha", "z"}},
         0,
         2,
         {"ALPHA|-|z|-", "ALPHA|bob|z|-"}},
        {"another value, then a row's own: the last wins",
         {{-1, "alpha", "z"}, {-1, "alpha", "a0"}},
         0,
         2,
         {"ALPHA|-|a0|-", "ALPHA|bob|a0|-"}},
        {"an empty value writes NULL",
         {{-1, "alpha", nullptr}},
         0,
         2,
         {"ALPHA|-|NULL|-", "ALPHA|bob|NULL|-"}},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(0, dbcl_begin(&ca_));
        FillTemp(c.source);
        EXPECT_EQ(c.code, Imm(kValueMerge)) << Message(&ca_);
        EXPECT_EQ(c.rows, ca_.sqlerrd[2]);
        ASSERT_EQ(0, dbcl_commit(&ca_));
        EXPECT_EQ(c.expected, Values());
        Exec("DELETE FROM cf_pref_attribute_value WHERE preference_id = " + std::to_string(beta_));
        Exec(
            "UPDATE cf_pref_attribute_value SET preference_value = CASE WHEN user_name IS NULL "
            "THEN 'a0' ELSE 'a1' "
            "END");
    }
}

TEST_F(MergeTest, BothMergesUseIndexes) {
    DMTEST_SKIP_ON_POSTGRES("the lines of SQLite's query plans");
    FillTemp({{0, "alpha", "v"}, {-1, "new", "w"}});
    ASSERT_EQ(0, Imm(kDefinitionMerge)) << Message(&ca_);
    ASSERT_EQ(0, Imm(kValueMerge)) << Message(&ca_);
    struct Seen {
        std::vector<std::string> lines;
    } seen;
    auto collect = [](const char* statement, const char* line, void* context) {
        static_cast<Seen*>(context)->lines.push_back(std::string(line) + "   <- " + statement);
    };
    for (const std::string* merge : {&kDefinitionMerge, &kValueMerge}) {
        seen.lines.clear();
        ASSERT_EQ(0, TEST_dbcl_explain(&ca_, merge->c_str(), collect, &seen)) << Message(&ca_);
        std::string all;
        for (const std::string& l : seen.lines) {
            all += l + "\n";
            bool scans_target = l.rfind("SCAN cf_pref_attribute ", 0) == 0 ||
                                l == "SCAN cf_pref_attribute" ||
                                l.rfind("SCAN cf_pref_attribute_value", 0) == 0;
            bool setup = l.find("<- CREATE") != std::string::npos;
            EXPECT_FALSE(scans_target && !setup) << l;
        }
        if (merge == &kDefinitionMerge) {
            EXPECT_NE(std::string::npos,
                      all.find("SEARCH cf_pref_attribute USING INTEGER PRIMARY KEY"))
                << all;
        } else {
            EXPECT_NE(std::string::npos, all.find("INDEX cf_pref_attribute_upper_name")) << all;
            EXPECT_NE(std::string::npos, all.find("INDEX cf_pref_attribute_value_key")) << all;
        }
    }
}

TEST_F(MergeTest, MergeIsAtomicAndValuesStayParameters) {
    ASSERT_EQ(0, Imm("CREATE TABLE m (k INTEGER PRIMARY KEY, v VARCHAR(10) NOT NULL)"));
    ASSERT_EQ(0, Exec("INSERT INTO m (k, v) VALUES (1, 'one')"));
    // The update of k 1 runs before the insert of k 2 fails on NOT NULL.
    const std::string merge =
        "MERGE INTO m AS t USING (SELECT 1 AS k, 'uno' AS v UNION ALL SELECT 2, NULL) AS s ON t.k "
        "= s.k "
        "WHEN MATCHED THEN UPDATE SET t.v = s.v WHEN NOT MATCHED THEN INSERT (k, v) VALUES (s.k, "
        "s.v)";
    for (bool in_transaction : {false, true}) {
        SCOPED_TRACE(in_transaction ? "inside a transaction" : "autocommit");
        if (in_transaction) {
            ASSERT_EQ(0, dbcl_begin(&ca_));
        }
        EXPECT_EQ(DBCL_SQLCODE_NOT_NULL, Imm(merge));
        EXPECT_EQ(in_transaction ? 1 : 0, dbcl_in_transaction(&ca_));
        if (in_transaction) {
            ASSERT_EQ(0, dbcl_commit(&ca_));
        }
        EXPECT_EQ((std::vector<std::string>{"1|one"}), Rows("SELECT k, v FROM m"));
    }
    // A host variable inside a MERGE is bound, with quotes that stay data.
    char value[11] = "it's";
    Descriptor in(1);
    in.Str(value, sizeof value);
    ASSERT_EQ(0, Exec("MERGE INTO m USING (SELECT 1 AS k) AS s ON m.k = s.k WHEN MATCHED THEN "
                      "UPDATE SET v = :v",
                      in))
        << Message(&ca_);
    EXPECT_EQ(1, ca_.sqlerrd[2]);
    EXPECT_EQ((std::vector<std::string>{"1|it's"}), Rows("SELECT k, v FROM m"));
}

// Inside a transaction the work tables are filled before the MERGE's
// savepoint and emptied after it: a MERGE that failed must leave none of its
// work rows for the next one to take as its own source.
TEST_F(MergeTest, AFailedMergeInATransactionLeavesNoWorkRowsBehind) {
    ASSERT_EQ(0, Imm("CREATE TABLE m (k INTEGER PRIMARY KEY, v VARCHAR(10) NOT NULL)"));
    ASSERT_EQ(0, Exec("INSERT INTO m (k, v) VALUES (1, 'one')"));
    const std::string failing =
        "MERGE INTO m AS t USING (SELECT 1 AS k, 'uno' AS v UNION ALL SELECT 2, NULL) AS s ON t.k "
        "= s.k WHEN MATCHED THEN UPDATE SET t.v = s.v WHEN NOT MATCHED THEN INSERT (k, v) VALUES "
        "(s.k, s.v)";
    const std::string good =
        "MERGE INTO m AS t USING (SELECT 3 AS k, 'tres' AS v) AS s ON t.k = s.k WHEN MATCHED THEN "
        "UPDATE SET t.v = s.v WHEN NOT MATCHED THEN INSERT (k, v) VALUES (s.k, s.v)";
    ASSERT_EQ(0, dbcl_begin(&ca_));
    EXPECT_EQ(DBCL_SQLCODE_NOT_NULL, Imm(failing));
    EXPECT_EQ(0, Imm(good)) << Message(&ca_);
    EXPECT_EQ(1, ca_.sqlerrd[2]);
    ASSERT_EQ(0, dbcl_commit(&ca_));
    EXPECT_EQ((std::vector<std::string>{"1|one", "3|tres"}), Rows("SELECT k, v FROM m"));
}

// A bulk write of names that have not changed renames nothing: the matched
// rows still count, but nothing is written: no WAL frame on SQLite, no new
// row version (xmin) on a server. What counts as unchanged is the same
// bytes, even where the column's collation calls more values equal.
TEST_F(MergeTest, RowsThatAlreadyHoldTheirValuesCountButAreNotWritten) {
    auto written = [this]() -> std::string {
        if (dmtest::OnPostgres()) {
            std::string versions;
            for (const std::string& row : Rows("SELECT CAST(xmin AS TEXT) FROM cf_pref_attribute"))
                versions += row + " ";
            return versions;
        }
        dmtest::RawDb raw(path_);
        const std::int64_t page = raw.Scalar("PRAGMA page_size");
        std::error_code error;
        const auto size = std::filesystem::file_size(path_ + "-wal", error);
        if (error || size < 32) return "0 frames";
        return std::to_string((static_cast<std::int64_t>(size) - 32) / (24 + page)) + " frames";
    };
    if (!dmtest::OnPostgres()) {
        dmtest::RawDb raw(path_);
        raw.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const std::string before = written();
    ASSERT_EQ(0, dbcl_begin(&ca_));
    FillTemp({{0, "alpha", "x"}, {beta_, "Beta", "x"}});
    EXPECT_EQ(0, Imm(kDefinitionMerge)) << Message(&ca_);
    EXPECT_EQ(2, ca_.sqlerrd[2]);
    ASSERT_EQ(0, dbcl_commit(&ca_));
    EXPECT_EQ((std::vector<std::string>{"ALPHA|-|0", "BETA|-|0"}), Definitions());
    EXPECT_EQ(before, written()) << "unchanged rows were written";

    ASSERT_EQ(0, Imm("CREATE TABLE r (k INTEGER PRIMARY KEY, n VARCHAR(20) COLLATE RTRIM)"));
    ASSERT_EQ(0, Imm("INSERT INTO r VALUES (1, 'ab  ')"));
    ASSERT_EQ(0, Imm("INSERT INTO r VALUES (2, 'cd')"));
    ASSERT_EQ(0, Imm("MERGE INTO r USING (SELECT 1 AS k, 'ab' AS n UNION ALL SELECT 2, 'cd') AS s "
                     "ON r.k = s.k WHEN MATCHED THEN UPDATE SET r.n = s.n"))
        << Message(&ca_);
    EXPECT_EQ(2, ca_.sqlerrd[2]);
    EXPECT_EQ((std::vector<std::string>{"1|ab", "2|cd"}), Rows("SELECT k, n FROM r"));
}

}  // namespace
}  // namespace sqltest
