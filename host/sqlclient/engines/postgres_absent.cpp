// The SQL client's answer to a PostgreSQL server location in a build without
// the PostgreSQL engine (the Windows build, which has no libpq): the location
// is still recognised as a server location, so that it is never taken for a
// file name (nor made into one), and connecting to it fails with a message
// that says why. Takes the place of postgres_engine.cpp, its translator and
// its watchdog behind engine.h.
#include <cctype>
#include <string_view>
#include <vector>

#include "SQLClient/sqlclient.h"
#include "engine.h"

namespace dbcl {

namespace {

// libpq's connection keywords (PostgreSQL 15).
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

bool IsKeyword(std::string_view key) {
    for (std::string_view keyword : kKeywords) {
        if (key == keyword) return true;
    }
    return false;
}

bool Space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The keys of a key-value location, read by libpq's grammar (key = value
// pairs; a value bare up to a blank, or quoted with '' and \ escapes). False
// when it does not parse or names a key libpq does not know.
bool ParseKeyValues(std::string_view l, std::vector<std::string_view>* keys) {
    std::size_t i = 0;
    for (;;) {
        while (i < l.size() && Space(l[i])) ++i;
        if (i == l.size()) return !keys->empty();
        const std::size_t start = i;
        while (i < l.size() && !Space(l[i]) && l[i] != '=') ++i;
        const std::string_view key = l.substr(start, i - start);
        while (i < l.size() && Space(l[i])) ++i;
        if (key.empty() || i == l.size() || l[i] != '=' || !IsKeyword(key)) return false;
        ++i;
        while (i < l.size() && Space(l[i])) ++i;
        if (i < l.size() && l[i] == '\'') {
            for (++i; i < l.size() && l[i] != '\''; ++i) {
                if (l[i] == '\\') ++i;
            }
            if (i >= l.size()) return false;  // an unterminated quote
            ++i;
        } else {
            while (i < l.size() && !Space(l[i])) {
                if (l[i] == '\\') ++i;
                ++i;
            }
        }
        keys->push_back(key);
    }
}

bool IsUri(std::string_view l) {
    return l.starts_with("postgresql://") || l.starts_with("postgres://");
}

}  // namespace

bool PostgresParsesLocation(const char* location) {
    const std::string_view l(location);
    if (IsUri(l)) return true;
    std::vector<std::string_view> keys;
    return ParseKeyValues(l, &keys);
}

bool PostgresLocationHasPassword(const char* location) {
    const std::string_view l(location);
    if (IsUri(l)) {
        // postgresql://user:secret@host/db or ...?password=secret
        const std::size_t from = l.find("://") + 3;
        const std::size_t end = l.find_first_of("/?", from);
        const std::string_view authority = l.substr(from, end - from);
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos &&
            authority.substr(0, at).find(':') != std::string_view::npos) {
            return true;
        }
        return end != std::string_view::npos && l[end] == '?' &&
               (l.find("?password=", end) != std::string_view::npos ||
                l.find("&password=", end) != std::string_view::npos);
    }
    std::vector<std::string_view> keys;
    if (!ParseKeyValues(l, &keys)) return false;
    for (std::string_view key : keys) {
        if (key == "password") return true;
    }
    return false;
}

std::string DisplayPostgresLocation(const char*) {
    // Nothing of the location is shown: without libpq's parser no form of it
    // is sure to have every password masked.
    return "(PostgreSQL server location)";
}

std::unique_ptr<EngineConnection> OpenPostgresEngine(const char*, OpenMode, std::int32_t* sqlcode,
                                                     std::string* message) {
    *sqlcode = DBCL_SQLCODE_DB_NOT_STARTED;
    *message =
        "this build of the SQL client has no PostgreSQL engine: server locations are not "
        "supported on this platform; give the path of a company file";
    return nullptr;
}

void SetServerTimeouts(int, int) {}

}  // namespace dbcl
