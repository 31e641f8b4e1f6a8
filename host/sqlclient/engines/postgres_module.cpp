// The entry point of the PostgreSQL engine module: the table through which
// the SQL client (server_loader.cpp) reaches the engine of
// postgres_engine.cpp. The module holds the engine, its translator and
// watchdog, and its own copy of the dialect code they share with the client.
#include "server_module.h"

namespace {

constexpr dbcl::ServerModule kModule = {
    .version = dbcl::kServerModuleVersion,
    .location_has_password = &dbcl::PostgresLocationHasPassword,
    .display_location = &dbcl::DisplayPostgresLocation,
    .open = &dbcl::OpenPostgresEngine,
    .set_server_timeouts = &dbcl::SetServerTimeouts,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const dbcl::ServerModule* dbcl_server_module() {
    return &kModule;
}
