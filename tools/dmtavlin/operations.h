// The tool's operations: each command of dmtavlin as one call with typed
// inputs and a typed result, apart from any way of showing it. The command
// line (cli_*.cpp) formats the results as text or JSON; the web page's
// interface (web_routes.cpp) serialises the same results. Nothing here
// prints: warnings and notes go to the caller's Feedback as they come, in
// order, and a failure is thrown as a ToolError (errors.h): its kind, the
// library's code when the library answered it, its message and a hint.
//
// Every operation opens the company file at context.options.location for
// itself and closes it before it returns; writing operations hold one outer
// transaction, so that what they do lands entirely or not at all.
//
// Thread-safety: the library's active company file is process-wide state
// without a lock; call operations from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "session.h"
#include "store.h"
#include "value_types.h"

namespace dmtavlin {

// Where an operation's warnings and notes go, each one line without the
// "dmtavlin: " prefix (a warning also without its "warning: " word).
class Feedback {
public:
    virtual ~Feedback() = default;
    virtual void Warning(const std::string& text) = 0;
    virtual void Note(const std::string& text) = 0;
    // Whether a long transfer may draw its progress bar on standard error.
    virtual bool ShowsProgress() const = 0;
};

// What every operation works with.
struct Context {
    const GlobalOptions& options;
    Diagnostics& diagnostics;
    Feedback& feedback;
};

// The level a single-value or list operation addresses.
struct Level {
    enum class Kind { kCompany, kUser, kNamedUser };
    Kind kind = Kind::kCompany;
    std::string userName;  // kNamedUser only
};

struct StickyId {
    std::string first;
    std::string second;
    int number = 0;
};

// An input file: read from `path` ("-": standard input), or, when `bytes`
// holds them, those bytes (`path` then only names them, for the format its
// extension gives).
struct InputFile {
    std::string path;
    std::optional<std::string> bytes;
};

// Refuses a name or a named user that no operation on `level` could take,
// before anything is read (a value from standard input included).
void CheckTarget(const Level& level, const std::string& name);

// --- single values and lists ------------------------------------------------------

// The value rows of one preference at one level, in the database's order
// (nullopt: a NULL value), as ShowPreference answers them.
using LevelRows = std::vector<std::optional<std::string>>;

// What a writer that showed a level to someone expects to find there: the
// level's rows as it read them (an empty list: none). A write given one
// compares it, in its own transaction after it took the writers' lock, with
// the rows of the first definition of the name (as ShowPreference orders
// them); when they differ it writes nothing and throws a ConflictError
// carrying the stored rows. nullopt: write whatever is stored.
using Expected = std::optional<LevelRows>;

// Creates a new company file (fails when one exists).
void Init(Context& context);

// How a single read judges what it finds.
struct GetOptions {
    // The stored text must be a text of this type (value_types.h); it is
    // answered in the type's canonical form, and a text of another kind fails.
    ValueType type = ValueType::kText;
    // Answered (checked as `type`) when the level holds no value.
    std::optional<std::string> fallback;
};
// A level without a value fails with the library's code (-6018), a level
// holding a list with its code (-6218); both messages name the preference
// and the level, the second says what to do instead.
std::string GetValue(Context& context, const Level& level, const std::string& name,
                     const GetOptions& options = {});
// Stores `value` exactly as given ("-" is the value "-"); with a type, in
// that type's canonical form, and a text of another kind is refused.
void SetValue(Context& context, const Level& level, const std::string& name,
              const std::string& value, const Expected& expected = std::nullopt,
              ValueType type = ValueType::kText);
// The elements in the database's order. A named user's list is read (and
// written) on the signed-in user's behalf: the history names the signed-in
// user as the writer of a change at the named user's level.
std::vector<std::string> GetList(Context& context, const Level& level, const std::string& name);
void SetList(Context& context, const Level& level, const std::string& name,
             const std::vector<std::string>& values, const Expected& expected = std::nullopt);
// Removes the values of one preference at one level; a note says so, and
// nothing is written, when there are none. Answers the value rows removed.
std::size_t Unset(Context& context, const Level& level, const std::string& name,
                  const Expected& expected = std::nullopt);
// Removes every value stored for `user`; a note says so when there were none.
void Purge(Context& context, const std::string& user);

// The values of every preference whose name matches a glob, at one level or
// at every level, in one transaction.
struct UnsetRequest {
    std::string pattern;
    Level level;             // ignored with allLevels
    bool allLevels = false;  // the company's and every user's
    bool dryRun = false;     // answer what would go, write nothing
    // Asked, with what would go, before anything is written when more than
    // one preference matches; answering false ends the call with nothing
    // written (a UsageError it throws does too). Not asked on a dry run.
    std::function<bool(const std::vector<store::LevelCount>&)> confirm;
};
// The levels removed (or, for a dry run, to remove), as List orders them.
// What goes is read again under the writers' lock after the confirmation;
// when it differs from what was confirmed, nothing is written and the call
// fails. A pattern that matches nothing writes nothing, and a note says so.
std::vector<store::LevelCount> UnsetMatching(Context& context, const UnsetRequest& request);

// --- sticky report settings of the signed-in user ---------------------------------
// `forUser` names another user whose setting is read or written on the
// signed-in user's behalf (the history names the signed-in user as writer).

// A setting never stored reads as "".
std::string StickyGet(Context& context, const StickyId& id,
                      const std::optional<std::string>& forUser = std::nullopt);
// Yes when the stored text starts with "Y"; `defaultValue` when none is stored.
bool StickyGetBool(Context& context, const StickyId& id, bool defaultValue);
void StickySet(Context& context, const StickyId& id, const std::string& value,
               const std::optional<std::string>& forUser = std::nullopt);
void StickySetBool(Context& context, const StickyId& id, bool value);

// --- the bulk transfer -------------------------------------------------------------

struct ExportRequest {
    std::string format;  // "csv", "json" or empty (from the output's extension, else csv)
    std::string output;  // a file to write; empty or "-": the text is answered
};
// The file's text, or "" once it is written to request.output.
std::string Export(Context& context, const ExportRequest& request);

struct ImportRequest {
    std::string format;  // as for export, from the input's extension
    InputFile input;
    bool truncate = false;  // cut fields that do not fit the bulk record instead of refusing
    bool merge = false;     // several rows of one preference: the last one wins
    bool force = false;     // rename definitions that hold no value
    bool dryRun = false;    // do everything, then roll back
};
struct ImportResult {
    std::size_t rows = 0;         // rows of the file
    std::size_t preferences = 0;  // preferences written
};
// A note tells what was imported (or, for a dry run, checked).
ImportResult Import(Context& context, const ImportRequest& request);

// --- the whole store ------------------------------------------------------------------

struct InfoResult {
    std::string location;  // as messages show it; a file's full path
    std::string engine;
    std::string user;             // the signed-in user's stored name
    std::size_t definitions = 0;  // preferences that hold a value
    std::size_t values = 0;       // value rows
};
// Without `withCounts` the counts stay 0 and nothing but the file's own
// details is read (the bulk read that counts reads every row).
InfoResult Info(Context& context, bool withCounts = true);

struct DumpRequest {
    std::string format;    // "json", "csv" or empty (from the output's extension, else json)
    std::string output;    // as for export
    bool history = false;  // the change history too (a dump of version 3)
    std::string pattern;   // only the definitions whose names match, with their values (and
                           // the history of those names); "": all
};
// A pattern that matches nothing gives a dump of no rows, and a note says so.
std::string Dump(Context& context, const DumpRequest& request);

struct RestoreRequest {
    InputFile input;
    bool replace = false;  // replace everything the company file holds
    // Merge into what the company file holds instead (store::MergeSnapshot):
    // a preference it lacks is created, a level the dump holds replaces that
    // level's rows, every other level stays; ids are the file's own.
    bool merge = false;
    bool dryRun = false;  // with merge: answer the changes, write nothing
};
struct RestoreResult {
    std::size_t definitions = 0;
    std::size_t values = 0;
    std::vector<store::MergeChange> changes;  // a merge's: each level it writes (or would)
};
// Writes a dump into the company file (made when there is none), in one
// transaction; warnings name the rows the name rule leaves out, a note what
// was restored (or, for a dry run of a merge, what would change). A dump
// that carries the history replaces the file's with it and records nothing
// of its own (a merge leaves the file's history and records itself); any
// other is recorded in the history as one change.
RestoreResult Restore(Context& context, const RestoreRequest& request);

struct ListRequest {
    std::string pattern;                 // a glob on names, case-blind; empty: every name
    bool company = false;                // only company-wide values
    bool user = false;                   // only the signed-in user's
    std::optional<std::string> forUser;  // only this user's
    bool all = false;                    // also the definitions that hold no value
};
// A pattern that matches nothing at the levels asked for gives no levels,
// and a note says so (and, for a pattern without a wildcard, that it is
// matched against whole names).
std::vector<store::LevelCount> List(Context& context, const ListRequest& request);
// One level of one definition with its value rows in the database's order
// (a definition that holds no value, kept by `all`: no rows).
struct LevelContents {
    store::LevelCount level;
    LevelRows rows;
};
// The levels List answers, with their rows, read at one moment.
std::vector<LevelContents> ListValues(Context& context, const ListRequest& request);
std::vector<store::UserCount> Users(Context& context);

// --- the change history -------------------------------------------------------------
struct HistoryRequest {
    std::string pattern;                 // as for list
    bool company = false;                // only the company level
    std::optional<std::string> forUser;  // only this user's level
    std::optional<std::string> by;       // only this writer's changes
    std::string since;                   // only changes at or after this UTC time
    std::size_t limit = 0;               // at most this many, the newest; 0: all
};
// The changes, newest first. Times are UTC, "YYYY-MM-DD[THH[:MM[:SS[.mmm]]]]"
// (a shorter time is its start); any other form is refused.
std::vector<store::HistoryEntry> History(Context& context, const HistoryRequest& request);
// Removes the history recorded before `before` (a time as above) in one
// transaction; a note says how much. Answers the rows removed.
std::int64_t PruneHistory(Context& context, const std::string& before);
// Switches the file's history on or off (stored in the file; every writer
// follows it); a note says so.
void SwitchHistory(Context& context, bool on);

struct RevertResult {
    std::int64_t transaction = 0;  // the transaction undone (its first change id)
    std::size_t levels = 0;        // levels written back; 0 when each already held its old rows
};
// Undoes the transaction that change `change` belongs to: each level it
// touched gets back the rows it held before, through the library's list
// writes, as one transaction of its own that the history records (a revert
// can be reverted). Refuses, writing nothing, with a kConflict ToolError
// naming what changed since when a later change touched one of those levels,
// or when the rows stored no longer hold what the change left; and with a
// failure for a change that renamed a definition or that no longer is
// recorded. The check and the writes run in one transaction under the
// writers' lock. A note says what was written back.
RevertResult Revert(Context& context, std::int64_t change);

// One level of one name whose values another process changed.
struct Change {
    std::string name;
    std::optional<std::string> user;  // nullopt: the company level
    std::vector<std::optional<std::string>> before;
    std::vector<std::optional<std::string>> after;
};
struct WatchRequest {
    std::string pattern;    // as for list
    double interval = 1.0;  // seconds between looks
};
// Looks every interval until `stop` answers true; each look that finds
// changes hands them over, by name and level. A note says when watching begins.
void Watch(Context& context, const WatchRequest& request, const std::function<bool()>& stop,
           const std::function<void(const std::vector<Change>&)>& changed);

// Every definition, with the levels that hold values and how many.
struct PreferenceLevels {
    std::int32_t id = 0;
    std::optional<std::string> name;
    std::vector<std::pair<std::optional<std::string>, std::int64_t>> levels;  // user, values
};
std::vector<PreferenceLevels> Preferences(Context& context);

// Each definition of one name (upper-cased), with its values at every level.
struct PreferenceDetail {
    std::int32_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> description;
    // user (nullopt: company), its values in the database's order
    std::vector<std::pair<std::optional<std::string>, std::vector<std::optional<std::string>>>>
        levels;
};
std::vector<PreferenceDetail> ShowPreference(Context& context, const std::string& upperName);

// A page of the definitions a query matches (the listing of a large store,
// searched by name, value or user name), with their levels as Preferences
// gives them, and how many match in all.
struct BrowseResult {
    std::int64_t total = 0;
    std::int64_t before = 0;  // matches that sort before the query's seek
    std::int64_t values = 0;  // value rows of the matches, when the query counts them
    std::vector<PreferenceLevels> prefs;
};
BrowseResult Browse(Context& context, const store::NameQuery& query);
// The next dotted segments of the names below `prefix` ("" or ending in '.').
std::vector<store::NameSegment> NameTree(Context& context, const std::string& prefix);

// A user's sticky report settings (the REPORTS.STICKY.* names it holds).
struct StickySetting {
    std::optional<std::string> name;
    std::optional<std::string> value;
};
std::vector<StickySetting> StickySettings(Context& context, const std::string& storedUser);

// Whether a pattern holds a wildcard (* ? or [); without one it matches a
// whole name only.
bool HasWildcard(std::string_view pattern);

// Upper-cases a to z, as the library does with every preference name.
std::string UpperName(std::string name);

}  // namespace dmtavlin
