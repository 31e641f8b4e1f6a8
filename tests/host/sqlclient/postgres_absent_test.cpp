// A build without the PostgreSQL engine (the Windows build): a server
// location is still told apart from a file path, so that it never becomes a
// file of that name, and connecting to it fails with the reason; what is
// shown of it carries no password. Built only where the engine is absent.
#include "DBMgr/dbmgr.h"
#include "client_support.h"

namespace sqltest {
namespace {

constexpr const char* kServerLocations[] = {
    "postgresql://books@db.example/books?password=hunter2",
    "postgres:///books",
    "host=db.example dbname=books password=hunter2",
    "  dbname = books",
    "keepalives=1 host=db.example password=hunter2",
    // Settings libpq would refuse are refused all the same, never made a file.
    "pasword=hunter2 host=db.example",
    "a=b.db",
    "hostname=x",
};

TEST(NoPostgresEngine, ServerLocationsFailWithTheReasonAndMakeNoFile) {
    dmtest::TempDir dir;
    for (const char* location : kServerLocations) {
        SCOPED_TRACE(location);
        EXPECT_EQ(dbcl_location_is_server(location), 1);
        char shown[256];
        ASSERT_GT(dbcl_display_location(location, shown, sizeof shown), 0);
        EXPECT_EQ(std::string(shown).find("hunter2"), std::string::npos) << shown;

        for (int create : {0, 1}) {
            SQLCA ca{};
            EXPECT_EQ(dbcl_connect(&ca, location, create), DBCL_SQLCODE_DB_NOT_STARTED);
            EXPECT_EQ(dbcl_is_connected(&ca), 0);
            char message[512];
            const std::string why = sqlerror_message(&ca, message, sizeof message);
            EXPECT_NE(why.find("no PostgreSQL engine"), std::string::npos) << why;
            EXPECT_EQ(why.find("hunter2"), std::string::npos) << why;
        }
        const Util::Status created = DBMgr::DBManager::CreateCompanyFile(location);
        EXPECT_EQ(created.GetStatusCode(), DBMgr::kFileCreateFailed);
        EXPECT_EQ(DBMgr::DBManager::GetActiveFileMgr(), nullptr);
        EXPECT_FALSE(Util::platform::PathExists(location));
    }
}

TEST(NoPostgresEngine, FilePathsStayFilePaths) {
    for (const char* path :
         {"company.db", "C:\\books\\company.db", ".\\a=b.db", "./a=b.db", "host.db", "", "   "}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(dbcl_location_is_server(path), 0);
    }
}

}  // namespace
}  // namespace sqltest
