// The fixtures' connection to the PostgreSQL test server, through libpq
// (see server_access.h).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "support/server_access.h"

namespace dmtest::server {

// Runs plain SQL for the fixtures over libpq connections and copies each result into Row values
// before freeing it. A failed connect is recorded as a test failure, yet the connection object is
// still returned, so Close has to follow Connect either way. Query appends to the caller's rows
// and sets the error text only when it returns false. DropSchema opens and ends a short-lived
// connection of its own.
pg_conn* Connect(const std::string& location) {
    PGconn* conn = PQconnectdb(location.c_str());
    if (PQstatus(conn) != CONNECTION_OK)
        ADD_FAILURE() << "cannot connect: " << PQerrorMessage(conn);
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    // PostgreSQL enforces foreign keys with triggers, and the replica role keeps those from firing
    // in this session.
    PQclear(PQexec(conn, "SET session_replication_role = replica"));
    return conn;
}

void Close(pg_conn* conn) {
    PQfinish(conn);
}

bool Query(pg_conn* conn, const std::string& sql, std::vector<Row>* rows, std::string* error) {
    PGresult* r = PQexec(conn, sql.c_str());
    // A statement that returns no rows answers PGRES_COMMAND_OK; PQntuples is then 0 and nothing
    // is appended.
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) {
        *error = PQresultErrorMessage(r);
    } else {
        for (int i = 0; i < PQntuples(r); ++i) {
            Row row;
            for (int c = 0; c < PQnfields(r); ++c) {
                if (PQgetisnull(r, i, c) != 0) {
                    row.emplace_back(std::nullopt);
                } else {
                    row.emplace_back(std::string(PQgetvalue(r, i, c), PQgetlength(r, i, c)));
                }
            }
            rows->push_back(std::move(row));
        }
    }
    PQclear(r);
    return ok;
}

void DropSchema(const std::string& location, const std::string& schema) {
    PGconn* conn = PQconnectdb(location.c_str());
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    if (PQstatus(conn) == CONNECTION_OK) {
        PQclear(PQexec(conn, ("DROP SCHEMA IF EXISTS " + schema + " CASCADE").c_str()));
    }
    PQfinish(conn);
}

}  // namespace dmtest::server
