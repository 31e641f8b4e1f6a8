// What the operations' own files share (operations*.cpp): opening the
// company file for one operation, and a progress bar only where the caller
// shows one. Not for callers of the operations.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "operations.h"
#include "terminal.h"

namespace dmtavlin::detail {

// The company file opened for one operation; what a migration on this open
// removed goes to the caller's feedback as warnings.
inline Session Open(Context& context, Access access = Access::kReadWrite) {
    return Session(context.options, context.diagnostics, access,
                   [&context](const std::string& text) { context.feedback.Warning(text); });
}

// A bar that stays silent unless the caller shows progress (a bar of no
// rows never draws).
inline ProgressBar Progress(const Context& context, std::string label, std::size_t total) {
    return ProgressBar(std::move(label), context.feedback.ShowsProgress() ? total : 0);
}

// The rows of the level of `name` (`storedUser` nullopt: the company's), of
// the first definition of the name, as ShowPreference orders them.
LevelRows StoredRows(Session& session, const std::string& name,
                     const std::optional<std::string>& storedUser);

// Throws the ConflictError when `expected` is given and the level of `name`
// (`storedUser` nullopt: the company's) holds other rows. Call it inside the
// write's transaction, before the write, so that no writer comes between.
void CheckExpected(Session& session, const std::string& name,
                   const std::optional<std::string>& storedUser, const Expected& expected);

// Writes `values` as the whole level of `name` through the library's list
// write, in the transaction the caller holds (an empty list removes the
// level's values). A user's level (`storedUser`, in its stored form) is
// written on the signed-in user's behalf: the history names the signed-in
// user as the writer. Answers the library's status.
Util::Status WriteLevel(Session& session, const std::string& name,
                        const std::optional<std::string>& storedUser,
                        const std::vector<std::string>& values);

// Reads an input file whole, feeding `guard` as it comes.
std::string ReadWhole(const InputFile& input, InputGuard& guard);

}  // namespace dmtavlin::detail
