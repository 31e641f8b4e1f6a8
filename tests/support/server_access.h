// The fixtures' own connection to the PostgreSQL test server, kept apart so
// that a build without the PostgreSQL engine (no libpq: the Windows build)
// links the fixtures all the same: fixtures_with_postgres.cpp talks to the
// server through libpq, fixtures_no_postgres.cpp fails every call with the
// reason.
#pragma once

#include <string>
#include <vector>

#include "support/fixtures.h"

namespace dmtest::server {

// A connection to `location`, which checks no foreign keys (like a plain
// SQLite connection: tests store what the library would refuse). Fails the
// test when it cannot connect.
pg_conn* Connect(const std::string& location);
void Close(pg_conn* conn);
// Every row of `sql`, each column as text (nullopt for NULL).
bool Query(pg_conn* conn, const std::string& sql, std::vector<Row>* rows, std::string* error);
// Drops `schema` with everything in it, on the server at `location`.
void DropSchema(const std::string& location, const std::string& schema);

}  // namespace dmtest::server
