// The PostgreSQL engine is a module that the SQL client loads only for a
// location that could name a server: everything about a plain path, telling
// a URI from a file, the client's server timeouts and opening a company file
// leave it unloaded, and so does telling settings from a file; the first
// settings string shown loads it, from beside the client's own library.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "SQLClient/sqlclient.h"
#include "loaded_module.h"
#include "support/fixtures.h"

namespace sqltest {
namespace {

// The path of the engine module when this process has it loaded, else empty.
std::string LoadedEngine() {
    return LoadedModulePath(DBCL_POSTGRES_MODULE_FILE);
}

TEST(EngineModule, LoadedOnlyForALocationThatCouldNameAServer) {
    if (!LoadedEngine().empty()) GTEST_SKIP() << "an earlier test of this process loaded it";
    dmtest::TempDir dir;
    const std::string file = dir.File("company.db");
    SQLCA ca{};
    ASSERT_EQ(dbcl_connect(&ca, file.c_str(), DBCL_CONNECT_CREATE), 0);
    dbcl_disconnect(&ca);
    for (const char* location : {"./company.db", "company files/my books.db", "", "   "}) {
        SCOPED_TRACE(location);
        char shown[256];
        EXPECT_EQ(dbcl_location_is_server(location), 0);
        EXPECT_EQ(dbcl_location_has_password(location), 0);
        EXPECT_GE(dbcl_display_location(location, shown, sizeof shown), 0);
    }
    // A URI and settings are a server at sight (showing one takes the
    // engine's parser).
    EXPECT_EQ(dbcl_location_is_server("postgresql:///books?host=/run/postgresql"), 1);
    EXPECT_EQ(dbcl_location_is_server("host=/run/pg dbname=books"), 1);
    dbcl_set_server_timeouts(1000, 1000);
    EXPECT_EQ(LoadedEngine(), "") << "loaded without need";

    char shown[256];
    EXPECT_GT(dbcl_display_location("host=/run/pg dbname=books", shown, sizeof shown), 0);
    const std::string loaded = LoadedEngine();
    ASSERT_NE(loaded, "");
    // From the client library's folder, not from wherever a search finds one.
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(loaded).parent_path(),
                                            DBCL_CLIENT_LIBRARY_DIR))
        << loaded;
}

}  // namespace
}  // namespace sqltest
