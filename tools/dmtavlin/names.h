// Checks the tool makes on names before the library sees them, and the words
// it finds for a file that will not open, so that a person reads what is
// wrong instead of the library's "error -1: The operation failed." or the
// engine's "no such table".
//
// The widths are those of the company schema's columns, which the library's
// records share: a preference name and a stored user name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "DBMgr/companyschema.h"
#include "session.h"

namespace dmtavlin {

inline constexpr std::size_t kMaxNameBytes = DBMgr::schema::kNameBytes;
inline constexpr std::size_t kMaxUserBytes = DBMgr::schema::kUserNameBytes;

// Throws a failure (exit 1) when `name` is empty or all blanks: the library
// refuses such a name, which could never be read back.
void RefuseBlankName(const std::string& name, std::string_view what);

// Refuses a blank name as above, and one wider than a preference name may be,
// naming `what` and the limit.
void CheckPreferenceName(const std::string& name, std::string_view what = "the preference name");

// The stored form of a user name (see EncodeUserOrThrow), refused as above
// when wider than a stored user name may be.
std::string CheckedUser(const std::string& name, std::string_view what);

// The signed-in user's stored name, for a command that works on it; throws
// as Session::RequireUser does, and as above for a name too wide.
std::string SignedInUser(const Session& session, std::string_view forWhat);

// Throws the failure for a company file that did not open: one that is not a
// company file at all (an empty file, another program's database, a schema
// without the company tables) says so; anything else keeps the status.
[[noreturn]] void ThrowOpenFailure(const Util::Status& status, const Diagnostics& diagnostics,
                                   const GlobalOptions& options);

}  // namespace dmtavlin
