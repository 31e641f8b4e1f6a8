// Removing the values of one preference at one level, apart from the command
// line: `dmtavlin unset` and any other host of the tool's code call it on an
// open session.
//
// The library has no delete of one preference; writing the empty list at a
// level removes that level's values and keeps the definition. The library
// also creates the definition of a name it does not know before it writes,
// so the level is read first, in the same transaction, and nothing is
// written when it holds nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "session.h"

namespace dmtavlin {

struct UnsetOutcome {
    std::size_t removed = 0;  // value rows removed; 0: nothing was there, nothing was written
};

// Removes the company-wide values of `name`, or with `userLevel` the values of
// the user signed in to `session`. Lands entirely or not at all; throws the
// library's failure. `check` (may be empty) runs first inside the
// transaction, after it took the writers' lock; what it throws ends the call
// with nothing written.
UnsetOutcome UnsetPreference(Session& session, Diagnostics& diagnostics, bool userLevel,
                             const std::string& name, const std::function<void()>& check = {});

}  // namespace dmtavlin
