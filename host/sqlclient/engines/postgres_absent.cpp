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

// libpq's connection keywords (PostgreSQL 15), and which of them it marks
// secret (a display character of '*'). Without libpq there is nothing to ask.
struct Keyword {
    std::string_view name;
    bool secret;
};
constexpr Keyword kKeywords[] = {
    {"host", false},
    {"hostaddr", false},
    {"port", false},
    {"dbname", false},
    {"user", false},
    {"password", true},
    {"passfile", false},
    {"channel_binding", false},
    {"connect_timeout", false},
    {"client_encoding", false},
    {"options", false},
    {"application_name", false},
    {"fallback_application_name", false},
    {"keepalives", false},
    {"keepalives_idle", false},
    {"keepalives_interval", false},
    {"keepalives_count", false},
    {"tcp_user_timeout", false},
    {"replication", false},
    {"gssencmode", false},
    {"sslmode", false},
    {"requiressl", false},
    {"sslcompression", false},
    {"sslcert", false},
    {"sslkey", false},
    {"sslpassword", true},
    {"sslrootcert", false},
    {"sslcrl", false},
    {"sslcrldir", false},
    {"sslsni", false},
    {"requirepeer", false},
    {"ssl_min_protocol_version", false},
    {"ssl_max_protocol_version", false},
    {"krbsrvname", false},
    {"gsslib", false},
    {"service", false},
    {"target_session_attrs", false},
};

const Keyword* FindKeyword(std::string_view key) {
    for (const Keyword& keyword : kKeywords) {
        if (key == keyword.name) return &keyword;
    }
    return nullptr;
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
        if (key.empty() || i == l.size() || l[i] != '=' || FindKeyword(key) == nullptr)
            return false;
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

bool PostgresLocationHasPassword(const char* location) {
    const std::string_view l(location);
    if (IsUri(l)) {
        // postgresql://user:secret@host/db, ...?password=secret or
        // ...&sslpassword=secret
        const std::size_t from = l.find("://") + 3;
        const std::size_t end = l.find_first_of("/?", from);
        const std::string_view authority = l.substr(from, end - from);
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos &&
            authority.substr(0, at).find(':') != std::string_view::npos) {
            return true;
        }
        return end != std::string_view::npos && l[end] == '?' &&
               l.find("password=", end) != std::string_view::npos;
    }
    std::vector<std::string_view> keys;
    if (!ParseKeyValues(l, &keys)) return false;
    for (std::string_view key : keys) {
        if (FindKeyword(key)->secret) return true;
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
