// Every preference definition of the open company file, read through the SQL
// client with the tool's own statement.
//
// The library's bulk read sees only definitions that hold a value; the bulk
// write, though, matches its rows against every definition. The import needs
// the whole set to tell a rename of a definition nobody can see from a new
// name, and to give a row the id of a valueless definition of its name rather
// than define that name twice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DBMgr/dbmgr.h"

namespace dmtavlin {

struct Definition {
    std::int32_t id = 0;
    std::string name;         // as stored, whole (no bulk-record cut)
    std::int64_t values = 0;  // value rows, at every level
};

// Reads in the connection's current transaction (if any), sorted by id.
// Throws a failure carrying the SQLCODE and the engine's message.
std::vector<Definition> ReadDefinitions(DBMgr::IDBFileMgr& file);

}  // namespace dmtavlin
