// What a PostgreSQL location may show of itself, decided by libpq's own
// parser and its own marks: an option whose display character holds '*'
// (PQconninfoParse, as PQconndefaults gives it) is a secret, whatever its
// name, so that a secret option a later libpq adds is masked too. A dbname
// whose value is itself a connection string or URI (libpq expands it) is
// masked the same way, one level down.
//
// libpq's complaints about a malformed location may quote pieces of it (a
// value cut at a blank, a whole URI): only a quoted word that is an option's
// name, or that the location writes as a key, is repeated.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "postgres_engine.h"

namespace dbcl {
namespace {

constexpr std::string_view kMask = "********";
// A dbname inside a dbname inside ... is not expanded by libpq; masking looks
// a few levels down all the same.
constexpr int kNestingLimit = 4;

struct OptionsDeleter {
    void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

bool Blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

Options Parse(const char* location, std::string* reason = nullptr) {
    char* error = nullptr;
    Options options(PQconninfoParse(location, &error));
    if (reason != nullptr) {
        *reason = error != nullptr ? error : "";
        while (!reason->empty() && Blank(reason->back())) reason->pop_back();
    }
    PQfreemem(error);
    return options;
}

bool IsSecret(const PQconninfoOption& o) {
    return o.dispchar != nullptr && std::strchr(o.dispchar, '*') != nullptr;
}

bool Set(const PQconninfoOption& o) {
    return o.val != nullptr && *o.val != 0;
}

// libpq's own test for a dbname it expands into settings.
bool IsConnectionString(std::string_view value) {
    return value.starts_with("postgresql://") || value.starts_with("postgres://") ||
           value.find('=') != std::string_view::npos;
}

bool NestedSettings(const PQconninfoOption& o) {
    return std::strcmp(o.keyword, "dbname") == 0 && Set(o) && IsConnectionString(o.val);
}

// The values that must never be shown: every secret option's, and a nested
// connection string that libpq cannot parse, whole. False when `location`
// does not parse.
bool CollectSecrets(const char* location, int depth, std::vector<std::string>* secrets) {
    Options options = Parse(location);
    if (!options) return false;
    for (PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
        if (!Set(*o)) continue;
        if (IsSecret(*o)) {
            secrets->emplace_back(o->val);
        } else if (NestedSettings(*o) &&
                   (depth >= kNestingLimit || !CollectSecrets(o->val, depth + 1, secrets))) {
            secrets->emplace_back(o->val);
        }
    }
    return true;
}

std::string Display(const char* location, int depth) {
    Options options = Parse(location);
    if (!options) return "(malformed PostgreSQL connection string)";
    std::string out;
    for (PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
        if (!Set(*o)) continue;
        if (!out.empty()) out += ' ';
        out.append(o->keyword).append("=");
        if (IsSecret(*o)) {
            out += kMask;
        } else if (NestedSettings(*o)) {
            std::vector<std::string> ignored;
            const bool parses =
                depth < kNestingLimit && CollectSecrets(o->val, depth + 1, &ignored);
            // Appended piece by piece: g++ 12 at -O2 takes chains of string
            // additions for overlapping copies (-Wrestrict).
            if (parses) {
                out.append("'").append(Display(o->val, depth + 1)).append("'");
            } else {
                out += kMask;
            }
        } else {
            out += o->val;
        }
    }
    return out;
}

bool IsOptionName(std::string_view word) {
    Options defaults(PQconndefaults());
    if (!defaults) return false;
    for (PQconninfoOption* o = defaults.get(); o->keyword != nullptr; ++o) {
        if (word == o->keyword) return true;
    }
    return false;
}

// True when `location` has `word` as a key: at its start or after a blank,
// followed by blanks and '='.
bool WrittenAsKey(std::string_view location, std::string_view word) {
    for (std::size_t at = location.find(word); !word.empty() && at != std::string_view::npos;
         at = location.find(word, at + 1)) {
        if (at > 0 && !Blank(location[at - 1])) continue;
        std::size_t i = at + word.size();
        while (i < location.size() && Blank(location[i])) ++i;
        if (i < location.size() && location[i] == '=') return true;
    }
    return false;
}

// libpq's reason with every quoted piece that could be part of a value
// masked.
std::string MaskedReason(const std::string& reason, std::string_view location) {
    std::string out;
    std::size_t i = 0;
    while (i < reason.size()) {
        const std::size_t open = reason.find('"', i);
        const std::size_t close =
            open == std::string::npos ? std::string::npos : reason.find('"', open + 1);
        if (close == std::string::npos) {
            out.append(reason, i, std::string::npos);
            break;
        }
        const std::string_view quoted(reason.data() + open + 1, close - open - 1);
        out.append(reason, i, open + 1 - i);
        const bool name = quoted == "=" || IsOptionName(quoted) || WrittenAsKey(location, quoted);
        out += name ? quoted : kMask;
        out += '"';
        i = close + 1;
    }
    return out;
}

}  // namespace

bool PostgresLocationHasPassword(const char* location) {
    std::vector<std::string> secrets;
    return CollectSecrets(location, 0, &secrets) && !secrets.empty();
}

std::string DisplayPostgresLocation(const char* location) {
    return Display(location, 0);
}

std::string PostgresLocationProblem(const char* location) {
    std::string reason;
    if (Parse(location, &reason)) return std::string();
    std::string problem = "malformed PostgreSQL connection string";
    if (!reason.empty()) problem += ": " + MaskedReason(reason, location);
    const std::string_view l(location);
    if (!l.starts_with("postgresql://") && !l.starts_with("postgres://")) {
        problem += " (a company file whose name holds '=' is given with its folder, as ./NAME)";
    }
    return problem;
}

std::string WithoutSecrets(std::string text, const char* location) {
    std::vector<std::string> secrets;
    CollectSecrets(location, 0, &secrets);
    for (const std::string& secret : secrets) {
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + kMask.size())) {
            text.replace(at, secret.size(), kMask);
        }
    }
    return text;
}

}  // namespace dbcl
