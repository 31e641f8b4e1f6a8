// The seam between the SQL client and its PostgreSQL engine, which is built
// as a module of its own (libpq and its Kerberos, LDAP and TLS libraries come
// with it) so that a process that only ever opens company files never loads
// any of them. The client loads the module the first time a location could
// name a server (server_loader.cpp), from the folder its own library sits in
// (module.h), and reaches the engine only through this table.
//
// The table passes C++ objects (strings, engine connections) across: the
// module and the client come from one build, which the version checks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine.h"

namespace dbcl {

// Changes whenever the table or anything it passes changes its form.
inline constexpr int kServerModuleVersion = 2;

struct ServerModule {
    int version;
    bool (*location_has_password)(const char* location);
    std::string (*display_location)(const char* location);
    std::unique_ptr<EngineConnection> (*open)(const char* location, OpenMode mode,
                                              std::int32_t* sqlcode, std::string* message);
    void (*set_server_timeouts)(int connect_ms, int statement_ms);
};

}  // namespace dbcl

// The one symbol the module exports.
#define DBCL_SERVER_MODULE_ENTRY "dbcl_server_module"
extern "C" {
using DbclServerModuleEntry = const dbcl::ServerModule* (*)();
}
