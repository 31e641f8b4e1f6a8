// Crash safety: the tool is killed with SIGKILL while it imports 100,000
// rows. Afterwards the file holds all of the import or none of it, the rows
// stored before are unchanged, the change history holds exactly the rows
// that landed, PRAGMA integrity_check answers ok, and the library reads the
// file again. On Windows the kill is TerminateProcess,
// which ends the process as abruptly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "DBMgr/companyschema.h"
#include "DBMgr/dbmgr.h"
#include "DMTavlin/dbpreferences.h"
#include "reliability_support.h"

namespace reliability {
namespace {

constexpr int kRows = 100000;

std::uintmax_t SizeOr0(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

TEST(CrashSafety, KilledImportLandsWholeOrNotAtAll) {
    dmtest::TempDir dir;
    const std::string seedPath = dir.File("seed.db");
    ASSERT_TRUE(DBMgr::DBManager::CreateCompanyFile(seedPath.c_str()).Succeeded());
    ASSERT_TRUE(DBMgr::DBManager::SignIn("alice").Succeeded());
    SeedThroughLibrary();
    DBMgr::DBManager::CloseCompanyFile();
    const std::vector<dmtest::Row> seed = Dump(seedPath);
    std::int64_t seedValues = 0;
    std::int64_t seedHistory = 0;
    {
        dmtest::RawDb db(seedPath);
        seedValues = db.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value");
        seedHistory = db.Scalar("SELECT COUNT(*) FROM dm_pref_history");
    }

    std::string csv = "preference_id,preference_name,preference_value\r\n";
    for (int i = 0; i < kRows; ++i) {
        csv += ",CRASH." + std::to_string(i) + ",value of row " + std::to_string(i) + "\r\n";
    }
    const std::string input = dir.File("import.csv");
    std::ofstream(input, std::ios::binary) << csv;

    // Kill points: once the WAL has grown past this many bytes (0: let it finish).
    const std::uintmax_t kKillAt[] = {1, 256 << 10, 4 << 20, 0};
    int killed = 0;
    int whole = 0;
    int none = 0;
    for (std::uintmax_t at : kKillAt) {
        SCOPED_TRACE("kill at WAL size " + std::to_string(at));
        dmtest::TempDir work;
        const std::string path = work.File("company.db");
        CopyCompanyFile(seedPath, path);
        const dmtest::ChildId child =
            StartTool(Args({"--db", path, "--as", "importer", "import", input}), work.path());
        ASSERT_NE(child, 0);
        bool sent = false;
        if (at > 0) {
            for (;;) {
                // A run that finished before the kill point is collected
                // below like any other.
                if (dmtest::ChildEnded(child)) break;
                if (SizeOr0(path + "-wal") >= at) {
                    dmtest::KillChild(child);
                    sent = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        const ToolResult r = FinishTool(child, work.path());
        if (sent) {
            EXPECT_EQ(r.exit, dmtest::KilledStatus());
            ++killed;
        } else if (at == 0) {
            EXPECT_EQ(r.exit, 0) << r.err;
        }
        EXPECT_EQ(IntegrityCheck(path), "ok");
        dmtest::RawDb db(path);
        const std::int64_t values = db.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value");
        const std::int64_t imported = db.Scalar(
            "SELECT COUNT(*) FROM cf_pref_attribute WHERE preference_name LIKE 'CRASH.%'");
        if (imported == 0) {
            ++none;
            EXPECT_EQ(values, seedValues);
            EXPECT_EQ(Dump(path), seed);
        } else {
            ++whole;
            EXPECT_EQ(imported, kRows) << "a part of the import landed";
            EXPECT_EQ(values, seedValues + kRows);
        }
        if (at == 0) {
            EXPECT_EQ(imported, kRows);
        }
        // The history went with the rows: one row per value the import
        // added, all one change of its writer's.
        EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM dm_pref_history"), seedHistory + imported);
        EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM dm_pref_history WHERE preference_name LIKE "
                            "'CRASH.%' AND action = 'insert' AND user_name = 'importer'"),
                  imported);
        EXPECT_EQ(
            db.Scalar(std::string("SELECT COUNT(DISTINCT ") + DBMgr::schema::kTransactionIdSql +
                      ") FROM dm_pref_history WHERE preference_name LIKE 'CRASH.%'"),
            imported == 0 ? 0 : 1);
        // The library opens and reads the file again.
        ASSERT_TRUE(DBMgr::DBManager::OpenCompanyFile(path.c_str()).Succeeded());
        Util::TString<> value;
        EXPECT_TRUE(DBPreferences::GetCompanyDBPreference(T("seed.single"), value).Succeeded());
        EXPECT_EQ(S(value), "company-one");
        DBMgr::DBManager::CloseCompanyFile();
    }
    std::cout << "[ figures  ] crash: " << killed << " imports of " << kRows
              << " rows killed mid-way, " << whole << " landed whole, " << none
              << " left nothing\n";
    EXPECT_GT(killed, 0) << "no run was killed before it finished";
}

}  // namespace
}  // namespace reliability
