// Which engine a location names, and the form of a location that messages
// may show. The SQL client's core asks IsServerLocation before it opens an
// engine, and the host asks it (through dbcl_location_is_server) to tell a
// file from a server; only the answer "maybe a server" costs a call into
// libpq's parser, so a plain path never touches the PostgreSQL engine.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "engine.h"

namespace dbcl {
namespace {

bool StartsWithUri(std::string_view l) {
    return l.starts_with("postgresql://") || l.starts_with("postgres://");
}

bool Blank(std::string_view l) {
    for (char c : l) {
        if (std::isspace(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

// A path may still carry "password=..." (a mistyped server location taken as
// a path): the value is masked up to the next blank.
std::string MaskPasswordsInPath(std::string_view path) {
    static constexpr std::string_view kKey = "password";
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
        bool key = i + kKey.size() <= path.size();
        for (std::size_t k = 0; key && k < kKey.size(); ++k) {
            key = std::tolower(static_cast<unsigned char>(path[i + k])) == kKey[k];
        }
        if (!key) {
            out += path[i++];
            continue;
        }
        std::size_t j = i + kKey.size();
        while (j < path.size() && path[j] == ' ') ++j;
        if (j >= path.size() || path[j] != '=') {
            out += path[i++];
            continue;
        }
        out.append(path.substr(i, j + 1 - i));
        out += "********";
        ++j;
        while (j < path.size() && path[j] == ' ') ++j;
        if (j < path.size() && path[j] == '\'') {
            // A quoted value ends at the next quote that is not escaped.
            for (++j; j < path.size() && path[j] != '\''; ++j) {
                if (path[j] == '\\') ++j;
            }
            if (j < path.size()) ++j;
        } else {
            while (j < path.size() && std::isspace(static_cast<unsigned char>(path[j])) == 0) ++j;
        }
        i = j;
    }
    return out;
}

}  // namespace

bool IsServerLocation(const char* location) {
    if (location == nullptr) return false;
    const std::string_view l(location);
    if (StartsWithUri(l)) return true;
    if (l.find('=') == std::string_view::npos || Blank(l)) return false;
    return PostgresParsesLocation(location);
}

std::string DisplayLocation(const char* location) {
    if (location == nullptr) return std::string();
    if (IsServerLocation(location)) return DisplayPostgresLocation(location);
    return MaskPasswordsInPath(location);
}

}  // namespace dbcl
