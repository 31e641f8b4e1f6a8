// Which engine a location names, and the form of a location that messages
// may show. The SQL client's core asks IsServerLocation before it opens an
// engine, and the host asks it (through dbcl_location_is_server) to tell a
// file from a server. Both are decided here without libpq: every string
// libpq parses as settings opens with a key and '=', so a string of that
// shape is a server location, and one libpq then refuses (`pasword=...`,
// `Password=...`, an unbalanced quote) fails to open with libpq's reason
// instead of becoming a file whose name carries the settings, secret and
// all. A file whose name opens that way is given with its folder (./a=b.db).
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

bool Space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Blanks, then a word of letters, digits and '_', blanks and '='.
bool OpensWithKey(std::string_view l) {
    std::size_t i = 0;
    while (i < l.size() && Space(l[i])) ++i;
    const std::size_t key = i;
    while (i < l.size() && (std::isalnum(static_cast<unsigned char>(l[i])) != 0 || l[i] == '_'))
        ++i;
    if (i == key) return false;
    while (i < l.size() && Space(l[i])) ++i;
    return i < l.size() && l[i] == '=';
}

// A path may still carry "password=..." in a folder's or file's name (settings
// given with a folder before them): the value is masked up to the next blank.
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
    return StartsWithUri(l) || OpensWithKey(l);
}

std::string DisplayLocation(const char* location) {
    if (location == nullptr) return std::string();
    if (IsServerLocation(location)) return DisplayPostgresLocation(location);
    return MaskPasswordsInPath(location);
}

}  // namespace dbcl
