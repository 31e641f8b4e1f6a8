// The SQL client's answer to a PostgreSQL server location in a build without
// the PostgreSQL engine (the Windows build, which has no libpq): the location
// is still recognised as a server location, so that it is never taken for a
// file name (nor made into one), and connecting to it fails with a message
// that says why. Takes the place of postgres_engine.cpp and
// postgres_translator.cpp behind engine.h.
#include <cctype>
#include <string_view>

#include "SQLClient/sqlclient.h"
#include "engine.h"

namespace dbcl {

namespace {

// libpq's connection keywords (PostgreSQL 15): a key-value location starts
// with one of them and '='.
constexpr std::string_view kKeywords[] = {
    "host",
    "hostaddr",
    "port",
    "dbname",
    "user",
    "password",
    "passfile",
    "channel_binding",
    "connect_timeout",
    "client_encoding",
    "options",
    "application_name",
    "fallback_application_name",
    "keepalives",
    "keepalives_idle",
    "keepalives_interval",
    "keepalives_count",
    "tcp_user_timeout",
    "replication",
    "gssencmode",
    "sslmode",
    "requiressl",
    "sslcompression",
    "sslcert",
    "sslkey",
    "sslpassword",
    "sslrootcert",
    "sslcrl",
    "sslcrldir",
    "sslsni",
    "requirepeer",
    "ssl_min_protocol_version",
    "ssl_max_protocol_version",
    "krbsrvname",
    "gsslib",
    "service",
    "target_session_attrs",
};

}  // namespace

bool IsPostgresLocation(const char* location) {
    if (location == nullptr) return false;
    std::string_view l(location);
    if (l.starts_with("postgresql://") || l.starts_with("postgres://")) return true;
    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.front())) != 0)
        l.remove_prefix(1);
    std::size_t end = 0;
    while (end < l.size() &&
           (std::isalnum(static_cast<unsigned char>(l[end])) != 0 || l[end] == '_'))
        ++end;
    const std::string_view key = l.substr(0, end);
    std::string_view rest = l.substr(end);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())) != 0)
        rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') return false;
    for (std::string_view keyword : kKeywords) {
        if (key == keyword) return true;
    }
    return false;
}

std::string DisplayPostgresLocation(const char*) {
    // Nothing of the location is shown: without libpq's parser there is no
    // sure way to find and mask every password it may carry.
    return "(PostgreSQL server location)";
}

std::unique_ptr<EngineConnection> OpenPostgresEngine(const char*, bool, std::int32_t* sqlcode,
                                                     std::string* message) {
    *sqlcode = DBCL_SQLCODE_DB_NOT_STARTED;
    *message =
        "this build of the SQL client has no PostgreSQL engine: server locations are not "
        "supported on this platform; give the path of a company file";
    return nullptr;
}

}  // namespace dbcl
