// The fixtures' side of the PostgreSQL test server in a build without the
// PostgreSQL engine (see server_access.h): a server given through
// DMTAVLIN_TEST_PG cannot be reached, and every test that would use it fails
// saying so, rather than running on something else.
#include <gtest/gtest.h>

#include "support/server_access.h"

namespace dmtest::server {

namespace {
constexpr const char kNoServer[] =
    "this build has no PostgreSQL engine; run the suite without DMTAVLIN_TEST_PG";
}  // namespace

pg_conn* Connect(const std::string&) {
    ADD_FAILURE() << kNoServer;
    return nullptr;
}

void Close(pg_conn*) {}

bool Query(pg_conn*, const std::string&, std::vector<Row>*, std::string* error) {
    *error = kNoServer;
    return false;
}

void DropSchema(const std::string&, const std::string&) {}

}  // namespace dmtest::server
