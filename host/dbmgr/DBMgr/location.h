// Locations of company files as a host program meets them: a path, or a
// database server named by a settings string or URI. Hosts ask here rather
// than the SQL client, which stays beneath the database manager.
#pragma once

#include <string>

#include "DBMgr/dbmgr.h"

namespace DBMgr {

// `location` as it may be shown to a person: any password in it masked.
DBMGR_API std::string DisplayLocation(const std::string& location);

// Whether `location` names a database server rather than a file.
DBMGR_API bool IsServerLocation(const std::string& location);

// Whether `location` is a server location that carries a password (which
// then shows in the process list of the machine).
DBMGR_API bool LocationHasPassword(const std::string& location);

// The engine behind the open file's connection ("sqlite", "postgresql"), for
// diagnostics only; null when it is not connected.
DBMGR_API const char* EngineName(IDBFileMgr& file);

}  // namespace DBMgr
