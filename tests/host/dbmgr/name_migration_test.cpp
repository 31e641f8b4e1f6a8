// The open-time migration of company files written before names compared
// with trailing blanks insignificant: colliding and unreachable definitions
// are merged by the name rule, every removed value is reported, ids are kept,
// the migration runs once, and a failed migration leaves the file as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DBMgr/companyschema.h"
#include "DBMgr/companystore.h"
#include "DBMgr/dbmgr.h"
#include "SQLClient/sqlclient.h"
#include "support/fixtures.h"

namespace {

using DBMgr::DBManager;
using dmtest::RawDb;
using dmtest::Row;

// A read-only connection of its own that locks the preference tables before
// each transaction's snapshot, as every reader of a company file does.
class Reader {
public:
    explicit Reader(const std::string& location) {
        std::memset(&ca_, 0, sizeof ca_);
        std::memcpy(ca_.sqlcaid, "SQLCA", 5);
        ca_.sqlcabc = sizeof ca_;
        connected_ = dbcl_connect(&ca_, location.c_str(), DBCL_CONNECT_READ_ONLY) == 0;
        dbcl_set_reader_tables(&ca_, "cf_pref_attribute, cf_pref_attribute_value");
    }
    ~Reader() { dbcl_disconnect(&ca_); }

    // The value rows it sees in one transaction; a negative SQLCODE when a
    // statement failed. The statement stays prepared from one call to the
    // next, as a long-lived reader's do.
    std::int64_t ValueRows() {
        if (!connected_) return ca_.sqlcode;
        std::vector<SQLDA> storage(SQLDASIZE(1) / sizeof(SQLDA) + 1);
        SQLDA* out = storage.data();
        std::memcpy(out->sqldaid, "SQLDA   ", 8);
        out->sqldabc = static_cast<std::int32_t>(SQLDASIZE(1));
        out->sqln = out->sqld = 1;
        std::int64_t count = -1;
        std::int16_t indicator = 0;
        out->sqlvar[0].sqltype = DT_BIGINT + 1;
        out->sqlvar[0].sqllen = 8;
        out->sqlvar[0].sqldata = &count;
        out->sqlvar[0].sqlind = &indicator;
        std::string query = "SELECT COUNT(*) FROM cf_pref_attribute_value WHERE company_id = :p0";
        std::vector<SQLDA> inStorage(SQLDASIZE(1) / sizeof(SQLDA) + 1);
        SQLDA* in = inStorage.data();
        std::memcpy(in->sqldaid, "SQLDA   ", 8);
        in->sqldabc = static_cast<std::int32_t>(SQLDASIZE(1));
        in->sqln = in->sqld = 1;
        std::int32_t company = 0;
        std::int16_t inIndicator = 0;
        in->sqlvar[0].sqltype = DT_INT + 1;
        in->sqlvar[0].sqllen = 4;
        in->sqlvar[0].sqldata = &company;
        in->sqlvar[0].sqlind = &inIndicator;
        std::int64_t answer = dbcl_begin(&ca_);
        if (answer == 0) {
            dbpp_prepare_exec_drop(&ca_, query.data(), in, out);
            answer = ca_.sqlcode < 0 ? ca_.sqlcode : count;
            dbcl_commit(&ca_);
        }
        return answer;
    }

private:
    SQLCA ca_;
    bool connected_ = false;
};

class NameMigrationTest : public ::testing::Test {
protected:
    // The closes around the create keep DBManager off the file while MakeVersionOne rewrites its
    // schema from another connection. The create is checked with EXPECT because gtest's ASSERT
    // macros can't be used in a constructor.
    NameMigrationTest() : location_(dmtest::FreshLocation(dir_, "old.db")) {
        DBManager::CloseCompanyFile();
        EXPECT_TRUE(DBManager::CreateCompanyFile(location_.c_str()).Succeeded());
        DBManager::CloseCompanyFile();
        MakeVersionOne();
    }
    // Closes first because a failed ASSERT can leave a test body with the file still open. The
    // location is dropped here, before dir_ is destroyed.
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
    // Keeps only what the migration itself reported, in the order captured, so other messages from
    // an open can't upset the exact comparisons.
    std::vector<std::string> Messages(const dmtest::DiagnosticCapture& capture) {
        std::vector<std::string> out;
        for (const Util::Diagnostic& d : capture.OfKind(Util::Diagnostic::Kind::kMessage)) {
            if (d.function == "DBMgr::MigrateCompanyFile") out.push_back(d.text);
        }
        return out;
    }

    // Must stay declared before location_: members are initialized in declaration order, and the
    // initializer of location_ uses dir_.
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
                  std::stoi(DBMgr::schema::kSchemaVersion));
    }
}

// Rows the current tables cannot take (a value of no definition, texts wider
// than their columns) go aside whole, each reported, and the file can be
// written and read whole again.
TEST_F(NameMigrationTest, RowsTheTablesCannotTakeAreSetAsideWholeAndReported) {
    const std::string wide(32500, 'x');
    const std::string description(3000, 'd');
    std::vector<std::string> seed;
    if (dmtest::OnPostgres()) {
        // An earlier database whose columns took longer texts and whose
        // foreign key was not enforced when these rows came in.
        seed = {"SET session_replication_role = replica",
                "ALTER TABLE cf_pref_attribute_value ALTER COLUMN preference_value TYPE TEXT",
                "ALTER TABLE cf_pref_attribute ALTER COLUMN description TYPE TEXT"};
    } else {
        seed = {"PRAGMA ignore_check_constraints = ON"};
    }
    seed.push_back(
        "INSERT INTO cf_pref_attribute (preference_id, abm_id, preference_name, description, "
        "company_id) VALUES (1, '0000000000000001', 'A', NULL, 0), (2, '0000000000000002', 'B', '" +
        description + "', 0), (3, '0000000000000003', 'A ', NULL, 0)");
    seed.push_back(
        "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, preference_value, "
        "company_id) VALUES (1, '0000000000000011', NULL, 'a1', 0), "
        "(1, '0000000000000012', 'bob', 'b1', 0), (1, '0000000000000013', 'bob', '" +
        wide +
        "', 0), (1, '0000000000000014', 'bob', 'b3', 0), (2, '0000000000000015', NULL, 'b', 0), "
        "(9, '0000000000000016', NULL, 'o1', 0), (9, '0000000000000017', 'eve', 'o2', 0), "
        "(3, '0000000000000018', NULL, 'a3', 0)");
    Seed(seed);

    dmtest::DiagnosticCapture capture;
    const Util::Status opened = DBManager::OpenCompanyFile(location_.c_str());
    ASSERT_TRUE(opened.Succeeded()) << opened.GetMessage();
    const std::string wideLevel =
        "definition id 1: a value row holds a preference_value of 32500 bytes, wider than its "
        "column (31999); set aside user \"bob\" value ";
    const std::string kept = " (kept in dm_set_aside_value)";
    const std::vector<std::string> expected = {
        wideLevel + "\"b1\"" + kept,
        wideLevel + "of 32500 bytes" + kept,
        wideLevel + "\"b3\"" + kept,
        "definition id 2 holds a description of 3000 bytes, wider than its column (2047); set "
        "aside company value \"b\"" +
            kept,
        "preference id 9 has no definition; set aside company value \"o1\"" + kept,
        "preference id 9 has no definition; set aside user \"eve\" value \"o2\"" + kept,
        "merged definitions of \"A\" (ids 1, 3) into id 1; removed company value \"a1\" "
        "(superseded by id 3)",
    };
    EXPECT_EQ(Messages(capture), expected);

    // What the file reads now, whole: a dump's snapshot, which a restore takes.
    DBMgr::store::Snapshot snapshot;
    const Util::Status read = DBMgr::store::ReadSnapshot(*DBManager::GetActiveFileMgr(), &snapshot);
    ASSERT_TRUE(read.Succeeded()) << DBMgr::store::FailureText(read);
    EXPECT_TRUE(DBMgr::store::CheckSnapshot(snapshot).Succeeded());
    EXPECT_EQ(snapshot.definitions.size(), 1u);
    ASSERT_EQ(snapshot.values.size(), 1u);
    EXPECT_EQ(snapshot.values[0].value, "a3");
    DBManager::CloseCompanyFile();

    const std::string level = "a row of its level was set aside";
    EXPECT_EQ(Rows("SELECT preference_id, abm_id, user_name, preference_value, reason FROM "
                   "dm_set_aside_value ORDER BY abm_id"),
              (std::vector<Row>{
                  {"1", "0000000000000012", "bob", "b1", level},
                  {"1", "0000000000000013", "bob", wide,
                   "preference_value of 32500 bytes, wider than its column (31999)"},
                  {"1", "0000000000000014", "bob", "b3", level},
                  {"2", "0000000000000015", std::nullopt, "b", "its definition was set aside"},
                  {"9", "0000000000000016", std::nullopt, "o1", "no definition"},
                  {"9", "0000000000000017", "eve", "o2", "no definition"}}));
    EXPECT_EQ(Rows("SELECT preference_id, preference_name, description, reason FROM "
                   "dm_set_aside_attribute"),
              (std::vector<Row>{{"2", "B", description,
                                 "description of 3000 bytes, wider than its column (2047)"}}));
    // Writable again: the next writing open and a write of the library's own.
    ASSERT_TRUE(DBManager::OpenCompanyFile(location_.c_str()).Succeeded());
    DBManager::CloseCompanyFile();
    RawDb db(location_);
    db.Exec(
        "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, preference_value, "
        "company_id) VALUES (1, '0000000000000020', 'new', 0)");
}

// Readers go on reading the old tables while the migration builds the new
// ones, on a server as in a SQLite file: only the last step, which gives the
// new tables their names, locks them out until the commit, and a reader that
// waited for it then reads what was committed, never the new tables empty.
TEST_F(NameMigrationTest, ReadersReadTheOldTablesUntilTheMigrationCommits) {
    Seed(
        {"INSERT INTO cf_pref_attribute (preference_id, preference_name, company_id) VALUES "
         "(1, 'A', 0)",
         "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, preference_value, "
         "company_id) VALUES (1, 'a1', 'old', 0)"});
    struct Probe {
        std::string location;
        bool building = false;  // the version row went in: every table is built
        bool swapping = false;
        std::vector<Row> seenWhileBuilding;
        std::thread waiter;
        Reader* reader = nullptr;
        std::int64_t seenAfterWaiting = -1;
    } probe;
    Reader reader(location_);
    ASSERT_EQ(reader.ValueRows(), 1);
    probe.reader = &reader;
    probe.location = location_;
    auto onCall = [](const dbcl_trace_event* e, void* context) {
        auto* p = static_cast<Probe*>(context);
        const std::string text = e->text != nullptr ? e->text : "";
        if (!p->building && text.starts_with("INSERT INTO dm_company_file")) {
            p->building = true;
            RawDb reader(p->location);
            if (dmtest::OnPostgres()) reader.Exec("SET lock_timeout = 100");
            p->seenWhileBuilding =
                reader.Query("SELECT preference_value FROM cf_pref_attribute_value");
        } else if (!p->swapping && text.starts_with("DROP TABLE cf_pref_attribute_value")) {
            // A reader that has to wait for the commit (on a server): it
            // begins while the old tables are locked, and reads after.
            p->swapping = true;
            p->waiter = std::thread([p] { p->seenAfterWaiting = p->reader->ValueRows(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    };
    TEST_dbcl_set_trace(onCall, &probe);
    const Util::Status opened = DBManager::OpenCompanyFile(location_.c_str());
    TEST_dbcl_set_trace(nullptr, nullptr);
    if (probe.waiter.joinable()) probe.waiter.join();
    ASSERT_TRUE(opened.Succeeded()) << opened.GetMessage();
    EXPECT_TRUE(probe.building && probe.swapping);
    EXPECT_EQ(probe.seenWhileBuilding, (std::vector<Row>{{"old"}}));
    EXPECT_EQ(probe.seenAfterWaiting, 1);
}

// Id 41 is deleted before the first open, so 'A' has no rival left and neither open has anything
// to report.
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
    // The highest id still stored is 40, so taking the maximum plus one would issue 41 again. Only
    // an id source that remembers the deleted row passes.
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
    for (const char* step : {
             "DELETE FROM dm_migrate_value",
             "INSERT INTO dm_new_value",
             "DROP TABLE cf_pref_attribute",
             "ALTER TABLE dm_new_value",
         }) {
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
