// The PostgreSQL same-statement floor: the library's own statements, as its
// SQL client renders them for PostgreSQL, in the library's order, sent
// straight through libpq. It is what the library's time on a server is
// measured against, beside the fastest libpq program (bench/pg_bench.cpp).
//
// Same statements means the texts the client sends (definition by name,
// value by id and user, the UPDATE of the whole value row, record ids from
// dm_abm_sequence, the counted bulk read, the work-table insert per record)
// on the client's own work table. Where the client emulates a statement
// PostgreSQL runs directly, the floor runs it directly: the two MERGE blocks
// become UPDATE ... FROM and INSERT ... SELECT, as the SQLite floor does.
// What the floor leaves out is everything between the caller and the
// server, and it takes the cheapest sound transport for those statements:
// each call in one transaction begun with its first statement, statements
// that do not wait for each other's answers pipelined together, no savepoint
// around each statement, the writers' advisory lock for writes only (it
// orders writers; a read needs none), and the ids of a bulk write reserved
// in one step.
//
// Failures throw std::runtime_error with the server's message, after
// rolling the call's transaction back.
#pragma once

#include <string>

#include "pg_connection.h"

namespace bench {

class PgBaseline {
public:
    // Opens `location` (a libpq connection string whose search_path names a
    // schema that DBManager::CreateCompanyFile made) and prepares every
    // statement once.
    explicit PgBaseline(const std::string& location);

    // `user` null addresses the company-wide value, otherwise the stored
    // user name. Throws when there is no value.
    std::string GetValue(const std::string& name, const char* user);
    // The company-wide value: overwritten, or created with its definition.
    void SetValue(const std::string& name, const std::string& value);
    // Appends one record per value row that has a definition.
    void BulkRead(TagVector& prefs);
    // Gives every record two new record ids, then renames or creates the
    // definitions and overwrites or creates the values, as the bulk write does.
    void BulkWrite(TagVector& prefs);

private:
    Pg pg_;
    std::string lock_;
};

}  // namespace bench
