// Which engine a location names, and what of it a message may show: a
// location is a server exactly when it is a postgresql:// or postgres:// URI
// or opens like settings (a key and '='), as every string libpq parses as
// settings does; every other string is a file path, and no form of either
// kind ever shows its password.
#include <gtest/gtest.h>

#include <string>

#include "SQLClient/sqlclient.h"
#include "support/fixtures.h"

namespace sqltest {
namespace {

struct LocationCase {
    const char* location;
    bool server;
    bool password;  // a server location carrying one
};

constexpr LocationCase kLocations[] = {
    {"postgresql:///books?host=/run/postgresql", true, false},
    {"postgres://alice:s3cret@db.example/books", true, true},
    {"host=/run/pg dbname=books", true, false},
    // First keywords that no short list of "usual first keys" holds.
    {"keepalives=1 host=/run/pg password=s3cret", true, true},
    {"target_session_attrs=any dbname=books", true, false},
    {"  sslmode = disable dbname=books password='s3 cret'", true, true},
    {"service=books", true, false},
    {"./company.db", false, false},
    {"/srv/books/company.db", false, false},
    {"company files/my books.db", false, false},
    // Settings libpq refuses are still a server location (refused when
    // opened), never a file: a file whose name opens like settings is given
    // with its folder.
    {"my=file.db", true, false},
    {"./my=file.db", false, false},
    {"password=s3cret keepalivez=1", true, false},
    {"pasword=s3cret host=x dbname=y", true, false},
    {"host=x password='s3cret", true, false},
    {"a = b = c", true, false},
    {"= b", false, false},
    {"company files/a=b.db", false, false},
    {"", false, false},
    {"   ", false, false},
};

TEST(Location, ServerExactlyWhenItIsAUriOrOpensLikeSettings) {
    for (const LocationCase& c : kLocations) {
        SCOPED_TRACE(std::string("location: [") + c.location + "]");
        EXPECT_EQ(dbcl_location_is_server(c.location), c.server ? 1 : 0);
        EXPECT_EQ(dbcl_location_has_password(c.location), c.password ? 1 : 0);
    }
    EXPECT_EQ(dbcl_location_is_server(nullptr), 0);
}

TEST(Location, NoShownFormCarriesAPassword) {
    for (const LocationCase& c : kLocations) {
        SCOPED_TRACE(std::string("location: [") + c.location + "]");
        char buffer[512];
        const int n = dbcl_display_location(c.location, buffer, sizeof buffer);
        ASSERT_GE(n, 0);
        const std::string shown(buffer, static_cast<std::size_t>(n));
        EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("s3 cret"), std::string::npos) << shown;
        if (!c.server && std::string(c.location).find("password") == std::string::npos) {
            EXPECT_EQ(shown, c.location) << "a plain path is shown as given";
        }
    }
}

// A location that is not a server is a file: connecting to one that does not
// exist names it (masked) and makes nothing.
TEST(Location, AFileLocationWithAPasswordInItIsNeverShownOrMade) {
    dmtest::TempDir dir;
    const std::string path = dir.File("password=s3cret keepalivez=1");
    SQLCA ca{};
    EXPECT_EQ(dbcl_connect(&ca, path.c_str(), DBCL_CONNECT_OPEN), DBCL_SQLCODE_DB_NOT_FOUND);
    char buffer[512];
    ASSERT_NE(sqlerror_message(&ca, buffer, sizeof buffer), nullptr);
    EXPECT_EQ(std::string(buffer).find("s3cret"), std::string::npos) << buffer;
    EXPECT_NE(std::string(buffer).find("password=********"), std::string::npos) << buffer;
}

}  // namespace
}  // namespace sqltest
