// Name checks and open-failure messages of the tool; see names.h.
#include "names.h"

#include "DBMgr/dbmgr.h"
#include "terminal.h"

namespace dmtavlin {

namespace {

// Text of 40 bytes or fewer comes back whole; 41 bytes come back as the first 40 and "...". The
// callers print the real size beside it, so the cut hides nothing that matters.
std::string Shorten(const std::string& text) {
    constexpr std::size_t kShown = 40;
    return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
}

}  // namespace

void RefuseBlankName(const std::string& name, std::string_view what) {
    // The search answers npos for an empty string as well as for blanks alone, so one test covers
    // both. Only the space character counts as a blank here: a name that is a single tab passes.
    if (name.find_first_not_of(' ') == std::string::npos) {
        throw Failure(std::string(what) + " is empty or all blanks; give a real preference name");
    }
}

void CheckPreferenceName(const std::string& name, std::string_view what) {
    RefuseBlankName(name, what);
    // Blankness is judged first, so an overlong run of blanks is reported as blank. The size is in
    // bytes, and a name of exactly kMaxNameBytes passes.
    if (name.size() <= kMaxNameBytes) return;
    throw Failure(std::string(what) + " '" + Shorten(name) + "' is " + std::to_string(name.size()) +
                  " bytes long; a preference name holds at most " + std::to_string(kMaxNameBytes) +
                  " bytes. Nothing was read or stored");
}

std::string CheckedUser(const std::string& name, std::string_view what) {
    // The width is measured on the encoded form, not on what was typed, since the encoded form is
    // what the caller gets back and uses.
    std::string stored = EncodeUserOrThrow(name, what);
    if (stored.size() > kMaxUserBytes) {
        throw Failure(std::string(what) + " '" + Shorten(stored) + "' is " +
                      std::to_string(stored.size()) +
                      " bytes long once stored; a user name holds " + "at most " +
                      std::to_string(kMaxUserBytes) + " bytes. Nothing was read or stored");
    }
    return stored;
}

std::string SignedInUser(const Session& session, std::string_view forWhat) {
    // This throws first when nobody is signed in, so the width check below has a name to judge.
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
    // The engine's words ("no such table: ...") say less than this does.
    std::string why;
    // Two of the cases leave `why` empty on purpose: they fall through to ThrowStatus, which
    // reports the status itself instead of calling the file something other than a company file.
    switch (DBMgr::DBManager::GetOpenFailure(status)) {
        case DBMgr::OpenFailure::kNoCompanyTables:
            why = options.server ? "its schema holds none of the company tables"
                                 : "it is a database, but holds none of the company tables";
            break;
        case DBMgr::OpenFailure::kNotADatabase:
            why = "it is not a database";
            break;
        case DBMgr::OpenFailure::kNoFormatMark:
            why = "it does not carry this system's format mark";
            break;
        case DBMgr::OpenFailure::kNewerSchema:
        case DBMgr::OpenFailure::kNone:
            break;
    }
    if (!why.empty()) {
        throw Failure(options.shown + " is not a company file: " + why +
                      ". Create a company file with 'dmtavlin init', or give another --db");
    }
    ThrowStatus(status, diagnostics, options.shown);
}

}  // namespace dmtavlin
