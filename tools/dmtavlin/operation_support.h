// What the operations' own files share (operations*.cpp): opening the
// company file for one operation, and a progress bar only where the caller
// shows one. Not for callers of the operations.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// Says, for a pattern (not empty) that matched nothing, that nothing
// matched; and for one without a wildcard that the names of `file` starting
// with it hold, that a pattern is matched against whole names (so a prefix
// needs a '*'). What list, dump, unset and history say.
void NoteUnmatched(Context& context, const std::string& pattern, DBMgr::IDBFileMgr& file);
// The second half alone, for a caller that said nothing matched its own way.
void NoteWholeNames(Context& context, const std::string& pattern, DBMgr::IDBFileMgr& file);

// While it lives, the library's user-level calls on `session` address the
// values of `storedUser` (in its stored form) as the signed-in user's
// (DBManager::ActFor): a read or a write made on that user's behalf, which
// the change history records at that user's level with the signed-in user
// as its writer. The one way the operations reach another user's level;
// signing in as that user would record that user as the writer. End()
// addresses the signed-in user again and throws when that fails; without
// End (an exception on its way) the destructor does it and leaves that
// exception to report.
class ActingFor {
public:
    ActingFor(Session& session, const std::string& storedUser);
    ~ActingFor();
    ActingFor(const ActingFor&) = delete;
    ActingFor& operator=(const ActingFor&) = delete;
    void End();

private:
    Diagnostics& diagnostics_;
    std::string signedIn_;
    bool acting_ = false;
};

// Runs `call` as ActingFor does for `storedUser`, or just runs it for
// nullopt (the company level, which no user addresses); answers what it answers.
template <typename Call>
auto OnBehalfOf(Session& session, const std::optional<std::string>& storedUser, Call call)
    -> decltype(call()) {
    if (!storedUser) return call();
    ActingFor acting(session, *storedUser);
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        acting.End();
    } else {
        auto result = call();
        acting.End();
        return result;
    }
}

// Says that the company file keeps no change history yet: one of an earlier
// schema that only reading commands opened (the first writing one adds it).
std::string NoHistoryYet(const Context& context);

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
