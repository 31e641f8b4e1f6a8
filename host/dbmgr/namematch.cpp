// The names' glob of the company store (DBMgr/companystore.h): the one
// pattern rule of every listing, the tool's and the history's.
#include <optional>
#include <string_view>

#include "DBMgr/companystore.h"

namespace DBMgr::store {

namespace {

char Folded(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The [...] class that starts at pattern[p] (its '['), matched against `c`;
// moves p past the class. nullopt when no ']' closes it: the '[' is then
// an ordinary byte.
std::optional<bool> MatchClass(std::string_view pattern, std::size_t& p, char c) {
    std::size_t i = p + 1;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
    }
    bool matched = false;
    bool first = true;
    while (i < pattern.size() && (first || pattern[i] != ']')) {
        first = false;
        const char low = Folded(pattern[i]);
        char high = low;
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            high = Folded(pattern[i + 2]);
            i += 2;
        }
        if (low <= c && c <= high) matched = true;
        ++i;
    }
    if (i >= pattern.size()) return std::nullopt;
    p = i + 1;
    return matched != negate;
}

// Whether pattern[p] (not a '*') matches the byte `c`; moves p past it.
bool MatchOne(std::string_view pattern, std::size_t& p, char c) {
    if (pattern[p] == '?') {
        ++p;
        return true;
    }
    if (pattern[p] == '[') {
        std::size_t next = p;
        if (const std::optional<bool> inClass = MatchClass(pattern, next, c)) {
            p = next;
            return *inClass;
        }
        ++p;
        return c == '[';
    }
    return Folded(pattern[p++]) == c;
}

}  // namespace

bool NameMatches(std::string_view pattern, std::string_view name) {
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starP = std::string_view::npos;
    std::size_t starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = ++p;
            starN = n;
            continue;
        }
        if (p < pattern.size()) {
            std::size_t next = p;
            if (MatchOne(pattern, next, Folded(name[n]))) {
                p = next;
                ++n;
                continue;
            }
        }
        if (starP == std::string_view::npos) return false;
        p = starP;
        n = ++starN;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace DBMgr::store
