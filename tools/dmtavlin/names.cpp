// Name checks and open-failure messages of the tool; see names.h.
#include "names.h"

#include "DBMgr/dbmgr.h"
#include "SQLClient/sqlclient.h"
#include "terminal.h"

namespace dmtavlin {

namespace {

// Turns unusable names and failed opens into messages a person can act on, thrown as Failure. The
// preference check looks for a blank name first and then for the width; user names are measured in
// their stored form. Long names are cut to 40 bytes in a message, which still gives the full size.
// An open failure is explained from the attributes of its status, and one that fits no known case
// is passed to ThrowStatus.
std::string Shorten(const std::string& text) {
    constexpr std::size_t kShown = 40;
    return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
}

}  // namespace

void RefuseBlankName(const std::string& name, std::string_view what) {
    // An empty name gives npos as well, so one test covers both cases. Only the space character
    // counts as a blank.
    if (name.find_first_not_of(' ') == std::string::npos) {
        throw Failure(std::string(what) + " is empty or all blanks; give a real preference name");
    }
}

void CheckPreferenceName(const std::string& name, std::string_view what) {
    RefuseBlankName(name, what);
    // The limit is inclusive and counts bytes, not characters: 2047 passes, 2048 is refused.
    if (name.size() <= kMaxNameBytes) return;
    throw Failure(std::string(what) + " '" + Shorten(name) + "' is " + std::to_string(name.size()) +
                  " bytes long; a preference name holds at most " + std::to_string(kMaxNameBytes) +
                  " bytes. Nothing was read or stored");
}

std::string CheckedUser(const std::string& name, std::string_view what) {
    std::string stored = EncodeUserOrThrow(name, what);
    // Measured after encoding, because the stored form is what must fit and its length can differ
    // from the name as typed.
    if (stored.size() > kMaxUserBytes) {
        throw Failure(std::string(what) + " '" + Shorten(stored) + "' is " +
                      std::to_string(stored.size()) +
                      " bytes long once stored; a user name holds " + "at most " +
                      std::to_string(kMaxUserBytes) + " bytes. Nothing was read or stored");
    }
    return stored;
}

std::string SignedInUser(const Session& session, std::string_view forWhat) {
    const std::string user = session.RequireUser(forWhat);
    if (user.size() > kMaxUserBytes) {
        throw Failure("the signed-in user '" + Shorten(user) + "' (--as or DMTAVLIN_USER) is " +
                      std::to_string(user.size()) + " bytes long; a user name holds at most " +
                      std::to_string(kMaxUserBytes) + " bytes. Nothing was read or stored");
    }
    return user;
}

void ThrowOpenFailure(const Util::Status& status, const Diagnostics& diagnostics,
                      const GlobalOptions& options) {
    if (status.GetStatusCode() == DBMgr::kFileOpenFailed) {
        // Stays 0 when the status has no code or holds it as text, which lets the test on the
        // wording below apply.
        std::int64_t sqlcode = 0;
        if (const auto* c = status.FindAttribute("DMExtendedError");
            c != nullptr && c->kind != Util::Status::AttributeKind::kText) {
            sqlcode = c->number;
        }
        // The engine's words ("no such table: ...") say less than this does.
        const auto* text = status.FindAttribute("DMExtendedErrorString");
        const std::string reason = text != nullptr ? text->text : std::string();
        std::string why;
        if (sqlcode == DBCL_SQLCODE_TABLE_NOT_FOUND || sqlcode == DBCL_SQLCODE_COLUMN_NOT_FOUND) {
            why = options.server ? "its schema holds none of the company tables"
                                 : "it is a database, but holds none of the company tables";
        } else if (sqlcode == DBCL_SQLCODE_DB_INVALID) {
            // The wording is searched only when there is no code, so a known code takes precedence
            // over the text.
            why = "it is not a database";
        } else if (sqlcode == 0 && reason.find("not a company file") != std::string::npos) {
            why = "it does not carry this system's format mark";
        }
        if (!why.empty()) {
            throw Failure(options.shown + " is not a company file: " + why +
                          ". Create a company file with 'dmtavlin init', or give another --db");
        }
    }
    // Reached for other status codes and for open failures without a match, so their original
    // status is what gets reported.
    ThrowStatus(status, diagnostics, options.shown);
}

}  // namespace dmtavlin
