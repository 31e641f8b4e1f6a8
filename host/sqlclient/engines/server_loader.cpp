// The SQL client's side of the PostgreSQL engine module (server_module.h):
// engine.h's server functions, answered by the module, which is loaded at the
// first call that needs it. location.cpp tells a file from a server without
// the module, so deciding that a plain path is a file, and opening it, never
// loads the module, nor libpq behind it.
//
// A module that cannot be loaded (missing, or of another build) is reported
// where a server location is opened, with the reason, as the SQLCODE of a
// server that cannot be reached.
#include <mutex>
#include <string>

#include "SQLClient/sqlclient.h"
#include "engine.h"
#include "module.h"
#include "server_module.h"

namespace dbcl {
namespace {

struct Loader {
    std::mutex mutex;
    bool tried = false;
    const ServerModule* module = nullptr;
    std::string error;  // why it is not loaded
    // The client's waits, kept until the module is there to take them.
    bool timeouts_set = false;
    int connect_ms = 0;
    int statement_ms = 0;
};

Loader& TheLoader() {
    static Loader* loader = new Loader;  // outlives every connection's teardown
    return *loader;
}

const ServerModule* LoadLocked(Loader& l) {
    if (l.tried) return l.module;
    l.tried = true;
    void* entry =
        LoadSiblingModuleSymbol(DBCL_POSTGRES_MODULE_FILE, DBCL_SERVER_MODULE_ENTRY, &l.error);
    if (entry == nullptr) return nullptr;
    const ServerModule* m = reinterpret_cast<DbclServerModuleEntry>(entry)();
    if (m == nullptr || m->version != kServerModuleVersion) {
        l.error =
            std::string(DBCL_POSTGRES_MODULE_FILE) + " belongs to another build of the SQL client";
        return nullptr;
    }
    if (l.timeouts_set) m->set_server_timeouts(l.connect_ms, l.statement_ms);
    l.module = m;
    return m;
}

const ServerModule* Module() {
    Loader& l = TheLoader();
    std::lock_guard<std::mutex> lock(l.mutex);
    return LoadLocked(l);
}

}  // namespace

bool PostgresLocationHasPassword(const char* location) {
    const ServerModule* m = Module();
    return m != nullptr && m->location_has_password(location);
}

std::string DisplayPostgresLocation(const char* location) {
    const ServerModule* m = Module();
    // Without the module's parser no form of the location is sure to have
    // every password masked: nothing of it is shown.
    return m != nullptr ? m->display_location(location) : "(PostgreSQL server location)";
}

std::unique_ptr<EngineConnection> OpenPostgresEngine(const char* location, OpenMode mode,
                                                     std::int32_t* sqlcode, std::string* message) {
    Loader& l = TheLoader();
    const ServerModule* m = nullptr;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        m = LoadLocked(l);
        if (m == nullptr) {
            *sqlcode = DBCL_SQLCODE_DB_NOT_STARTED;
            *message = "cannot load the SQL client's PostgreSQL engine: " + l.error;
            return nullptr;
        }
    }
    return m->open(location, mode, sqlcode, message);
}

void SetServerTimeouts(int connect_ms, int statement_ms) {
    Loader& l = TheLoader();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.timeouts_set = true;
    l.connect_ms = connect_ms;
    l.statement_ms = statement_ms;
    if (l.module != nullptr) l.module->set_server_timeouts(connect_ms, statement_ms);
}

}  // namespace dbcl
