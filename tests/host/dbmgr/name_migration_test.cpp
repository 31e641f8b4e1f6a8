// The open-time migration of company files written before names compared
// with trailing blanks insignificant: colliding and unreachable definitions
// are merged by the name rule, every removed value is reported, ids are kept,
// the migration runs once, and a failed migration leaves the file as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "support/fixtures.h"

namespace {

using DBMgr::DBManager;
using dmtest::RawDb;
using dmtest::Row;

class NameMigrationTest : public ::testing::Test {
protected:
    NameMigrationTest() : location_(dmtest::FreshLocation(dir_, "old.db")) {
        DBManager::CloseCompanyFile();
        EXPECT_TRUE(DBManager::CreateCompanyFile(location_.c_str()).Succeeded());
        DBManager::CloseCompanyFile();
        MakeVersionOne();
    }
    ~NameMigrationTest() override {
        DBManager::CloseCompanyFile();
        dmtest::DropLocation(location_);
    }

    // Turns the new file into one as the earlier schema wrote it: exact name
    // comparisons and no schema version.
    void MakeVersionOne() { dmtest::MakeSchemaOne(location_); }
    void Seed(const std::vector<std::string>& statements) {
        RawDb db(location_);
        if (!dmtest::OnPostgres()) db.Exec("REINDEX");
        for (const std::string& s : statements) db.Exec(s);
    }

    std::vector<Row> Rows(const std::string& sql) {
        RawDb db(location_);
        return db.Query(sql);
    }
    std::vector<std::string> Messages(const dmtest::DiagnosticCapture& capture) {
        std::vector<std::string> out;
        for (const Util::Diagnostic& d : capture.OfKind(Util::Diagnostic::Kind::kMessage)) {
            if (d.function == "DBMgr::MigrateCompanyFile") out.push_back(d.text);
        }
        return out;
    }

    dmtest::TempDir dir_;
    std::string location_;
};

TEST_F(NameMigrationTest, CollidingNamesMergeByTheNameRuleAndEveryRemovedValueIsReported) {
    Seed({
        "INSERT INTO cf_pref_attribute (preference_id, abm_id, preference_name, company_id) "
        "VALUES (3, '0000000000000003', 'THEME', 0), (5, '0000000000000005', '   ', 0), "
        "(6, '0000000000000006', NULL, 0), (7, '0000000000000007', 'THEME ', 0), "
        "(8, '0000000000000008', 'SOLO  ', 0), (20, '0000000000000020', 'GONE', 0)",
        "DELETE FROM cf_pref_attribute WHERE preference_id = 20",
        "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, "
        "preference_value, company_id) VALUES "
        // THEME id 3: company "light", bob "b3", carol "c3"
        "(3, '0000000000000010', NULL, 'light', 0), (3, '0000000000000011', 'bob', 'b3', 0), "
        "(3, '0000000000000012', 'carol', 'c3', 0), "
        // THEME id 7 (newer): company "dark", bob twice spelled, bob  newest
        "(7, '0000000000000013', NULL, 'dark', 0), (7, '0000000000000014', 'bob', 'b7', 0), "
        "(7, '0000000000000015', 'bob  ', 'b7 newest', 0), "
        // blank names
        "(5, '0000000000000016', NULL, 'blank \"one\"', 0), "
        "(6, '0000000000000017', 'dave', 'null name', 0), "
        // SOLO: only a trailing blank to trim; a list at the company level
        "(8, '0000000000000018', NULL, 's1', 0), (8, '0000000000000019', NULL, 's2', 0)",
    });

    dmtest::DiagnosticCapture capture;
    const Util::Status opened = DBManager::OpenCompanyFile(location_.c_str());
    ASSERT_TRUE(opened.Succeeded()) << opened.GetMessage();
    DBManager::CloseCompanyFile();

    const std::vector<std::string> expected = {
        "removed definition id 5 with the blank name \"   \"; removed company value "
        "\"blank \\\"one\\\"\" (a blank name can never be read)",
        "removed definition id 6 with the blank name NULL; removed user \"dave\" value "
        "\"null name\" (a blank name can never be read)",
        "merged definitions of \"THEME\" (ids 3, 7) into id 3; removed company value \"light\" "
        "(superseded by id 7)",
        "merged definitions of \"THEME\" (ids 3, 7) into id 3; removed user \"bob\" value \"b3\" "
        "(superseded by id 7)",
        "merged definitions of \"THEME\" (ids 3, 7) into id 3; removed user \"bob\" value \"b7\" "
        "(superseded by the spelling \"bob  \")",
    };
    EXPECT_EQ(Messages(capture), expected);

    EXPECT_EQ(Rows("SELECT preference_id, preference_name FROM cf_pref_attribute ORDER BY "
                   "preference_id"),
              (std::vector<Row>{{"3", "THEME"}, {"8", "SOLO"}}));
    EXPECT_EQ(Rows("SELECT preference_id, abm_id, user_name, preference_value FROM "
                   "cf_pref_attribute_value ORDER BY abm_id"),
              (std::vector<Row>{{"3", "0000000000000012", "carol", "c3"},
                                {"3", "0000000000000013", std::nullopt, "dark"},
                                {"3", "0000000000000015", "bob", "b7 newest"},
                                {"8", "0000000000000018", std::nullopt, "s1"},
                                {"8", "0000000000000019", std::nullopt, "s2"}}));

    // Ids of definitions gone before (20) and removed now are never issued
    // again; names now compare without their trailing blanks.
    ASSERT_TRUE(DBManager::OpenCompanyFile(location_.c_str()).Succeeded());
    {
        RawDb db(location_);
        EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM cf_pref_attribute WHERE preference_name = "
                            "'THEME   '"),
                  1);
        EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value WHERE user_name = "
                            "'bob '"),
                  1);
        EXPECT_EQ(db.Scalar("SELECT property_value FROM dm_company_file WHERE property = "
                            "'schema'"),
                  2);
    }
}

TEST_F(NameMigrationTest, TheMigrationRunsOnceAndKeepsTheNextId) {
    Seed(
        {"INSERT INTO cf_pref_attribute (preference_id, preference_name, company_id) VALUES "
         "(40, 'A', 0), (41, 'A ', 0)",
         "DELETE FROM cf_pref_attribute WHERE preference_id = 41"});
    {
        dmtest::DiagnosticCapture capture;
        ASSERT_TRUE(DBManager::OpenCompanyFile(location_.c_str()).Succeeded());
        DBManager::CloseCompanyFile();
        ASSERT_TRUE(DBManager::OpenCompanyFile(location_.c_str()).Succeeded());
        EXPECT_TRUE(Messages(capture).empty());
    }
    // A new definition gets an id past every one issued before.
    RawDb db(location_);
    db.Exec("INSERT INTO cf_pref_attribute (preference_name, company_id) VALUES ('NEW', 0)");
    EXPECT_GT(db.Scalar("SELECT preference_id FROM cf_pref_attribute WHERE preference_name = "
                        "'NEW'"),
              41);
}

TEST_F(NameMigrationTest, AFailedMigrationLeavesTheFileAsItWas) {
    Seed(
        {"INSERT INTO cf_pref_attribute (preference_id, preference_name, company_id) VALUES "
         "(1, 'X', 0), (2, 'X ', 0)",
         "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, preference_value, "
         "company_id) VALUES (1, 'a1', 'one', 0), (2, 'a2', 'two', 0)"});
    const std::vector<Row> before = Rows(
        "SELECT 'v', preference_id, preference_value FROM cf_pref_attribute_value UNION ALL "
        "SELECT 'a', preference_id, preference_name FROM cf_pref_attribute ORDER BY 1, 2");
    for (const char* step : {"DELETE FROM cf_pref_attribute_value", "DROP TABLE cf_pref_attribute",
                             "INSERT INTO cf_pref_attribute_value"}) {
        SCOPED_TRACE(step);
        {
            dmtest::ClientTrace trace;
            TEST_dbcl_inject_fault(nullptr, step, 1, -308, -1, 1, 0);
            const Util::Status opened = DBManager::OpenCompanyFile(location_.c_str());
            EXPECT_EQ(opened.GetStatusCode(), DBMgr::kFileOpenFailed);
        }
        EXPECT_EQ(DBManager::GetActiveFileMgr(), nullptr);
        EXPECT_EQ(Rows("SELECT 'v', preference_id, preference_value FROM cf_pref_attribute_value "
                       "UNION ALL SELECT 'a', preference_id, preference_name FROM "
                       "cf_pref_attribute ORDER BY 1, 2"),
                  before);
        EXPECT_EQ(Rows("SELECT property FROM dm_company_file WHERE property = 'schema'"),
                  std::vector<Row>{});
    }
    ASSERT_TRUE(DBManager::OpenCompanyFile(location_.c_str()).Succeeded());
    EXPECT_EQ(Rows("SELECT preference_id, preference_value FROM cf_pref_attribute_value"),
              (std::vector<Row>{{"1", "two"}}));
}

}  // namespace
