// The location helpers of DBMgr/location.h: thin forwards to the SQL client,
// which alone knows how a location names its engine.
#include "DBMgr/location.h"

#include "SQLClient/sqlclient.h"

namespace DBMgr {

std::string DisplayLocation(const std::string& location) {
    // Room for a mask longer than what it hides.
    std::string shown(location.size() + 4096, '\0');
    shown.resize(static_cast<std::size_t>(
        dbcl_display_location(location.c_str(), shown.data(), static_cast<int>(shown.size()))));
    return shown;
}

bool IsServerLocation(const std::string& location) {
    return dbcl_location_is_server(location.c_str()) != 0;
}

bool LocationHasPassword(const std::string& location) {
    return dbcl_location_has_password(location.c_str()) != 0;
}

const char* EngineName(IDBFileMgr& file) {
    return dbcl_engine_name(file.GetSQLCA());
}

}  // namespace DBMgr
