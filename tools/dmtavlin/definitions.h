// Every preference definition of the open company file, with the number of
// its value rows, from the company store.
//
// The library's bulk read sees only definitions that hold a value; the bulk
// write, though, matches its rows against every definition. The import needs
// the whole set to tell a rename of a definition nobody can see from a new
// name, and to give a row the id of a valueless definition of its name rather
// than define that name twice.
#pragma once

#include <vector>

#include "DBMgr/companystore.h"
#include "DBMgr/dbmgr.h"

namespace dmtavlin {

// id, name as stored (whole, no bulk-record cut), value rows at every level.
using Definition = DBMgr::store::DefinitionCount;

// Reads in the connection's current transaction (if any), sorted by id.
// Throws a failure carrying the SQLCODE and the engine's message.
std::vector<Definition> ReadDefinitions(DBMgr::IDBFileMgr& file);

}  // namespace dmtavlin
