// The operations that see the whole store through the store module rather
// than the library: dump, restore, list, users, watch, and the page's views
// of every preference; see operations.h. The formats of dump files are
// dump.h's.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "Util/platform.h"
#include "dump.h"
#include "files.h"
#include "names.h"
#include "operation_support.h"
#include "operations.h"
#include "store.h"

namespace dmtavlin {

namespace {

using detail::Open;
using detail::Progress;

// A dump holds no NUL byte (the store cannot hold one); one stops the read.
class DumpGuard : public InputGuard {
public:
    // Pieces come one after another, so a hit is reported by its place in the whole dump: with
    // 4096 bytes seen and the NUL at index 10 of this piece, the message says offset 4106.
    void Feed(std::string_view piece) override {
        if (const void* nul = std::memchr(piece.data(), 0, piece.size()); nul != nullptr) {
            const auto at =
                seen_ + static_cast<std::size_t>(static_cast<const char*>(nul) - piece.data());
            throw Failure("the dump holds a NUL byte (at offset " + std::to_string(at) +
                          "), which no dump holds; nothing was restored");
        }
        // Added only after the check, so that inside the throw the count still covers just the
        // earlier pieces.
        seen_ += piece.size();
    }

private:
    std::size_t seen_ = 0;
};

// A glob on names, as the store matches them (DBMgr::store::NameMatches).
bool GlobMatch(std::string_view pattern, std::string_view name) {
    return DBMgr::store::NameMatches(pattern, name);
}

// Folds a null name into the empty string, because the glob takes text; to a pattern the two then
// look alike.
std::string NameText(const std::optional<std::string>& name) {
    return name.value_or("");
}

// The format a dump is written in: the one named, else the extension of the
// output's own name (read on the bytes: a UTF-8 name need not be the
// system's narrow encoding), else JSON.
DumpFormat DumpFormatOf(const DumpRequest& request, bool toStdout) {
    if (request.format == "csv") return DumpFormat::kCsv;
    // Any format but "csv" yields JSON without complaint, and standard output has no file name to
    // read an extension from.
    if (!request.format.empty() || toStdout) return DumpFormat::kJson;
    // Without a separator find_last_of gives npos, and adding 1 wraps it to 0, so the name starts
    // at the first character.
    const std::size_t name = request.output.find_last_of("/\\") + 1;
    const std::size_t dot = request.output.rfind('.');
    std::string lower;
    // The dot must come after the first character of the file name. For "out/.csv" name and dot
    // are both 4, and for "a.b/dump" the dot lies in the directory; both fall back to JSON.
    // "out/x.CSV" has its dot at 5 and becomes CSV.
    if (dot != std::string::npos && dot > name) {
        // The cast to unsigned char is needed because tolower is undefined for the negative values
        // a plain char can take from UTF-8 bytes.
        for (char c : request.output.substr(dot))
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower == ".csv" ? DumpFormat::kCsv : DumpFormat::kJson;
}

// Opens the company file at the location, or makes one when none is there.
Session OpenOrCreate(Context& context) {
    const GlobalOptions& options = context.options;
    // For a file, a look at the path tells whether to create it, so an existing file that fails to
    // open is never taken for a missing one. A server has no such test; there a failed open is the
    // only sign.
    if (!options.server) {
        if (!Util::platform::PathExists(options.location)) {
            Session::Create(options, context.diagnostics);
            context.feedback.Note("created the company file " + options.shown);
        }
        return Open(context);
    }
    try {
        return Open(context);
    } catch (const ToolError&) {
        // A schema without company tables: make them there; when that fails
        // too, the failure to open is the one to tell.
        const std::exception_ptr openFailure = std::current_exception();
        try {
            Session::Create(options, context.diagnostics);
        } catch (const ToolError&) {
            // The first error is kept as an exception_ptr because a plain rethrow here would pass
            // on the failure to create instead.
            std::rethrow_exception(openFailure);
        }
    }
    context.feedback.Note("created the company tables at " + options.shown);
    // Creating yields no session that is kept, so the new tables are opened like existing ones; an
    // error from this second open goes straight to the caller.
    return Open(context);
}

using LevelKey = std::pair<std::string, std::optional<std::string>>;  // name, user (null: company)
using LevelValues = std::map<LevelKey, std::vector<std::optional<std::string>>>;

// Joins the value rows to their definitions by id but keys the result by name, so definitions that
// share a name share their levels. An empty pattern takes every definition. Rows keep the
// snapshot's order within a level, which Changes relies on when it compares lists.
LevelValues ValuesByLevel(const store::Snapshot& snapshot, const std::string& pattern) {
    std::map<std::int32_t, std::string> nameOf;
    for (const store::Definition& def : snapshot.definitions) {
        if (pattern.empty() || GlobMatch(pattern, NameText(def.name))) {
            nameOf[def.id] = NameText(def.name);
        }
    }
    LevelValues levels;
    for (const store::ValueRow& row : snapshot.values) {
        const auto name = nameOf.find(row.preferenceId);
        // Drops the rows whose definition the pattern left out, as well as rows that point to no
        // definition in the snapshot.
        if (name == nameOf.end()) continue;
        levels[{name->second, row.userName}].push_back(row.value);
    }
    return levels;
}

// Compares the two states over the union of their keys, so a level found on one side only is
// measured against an empty list. If the company holds ["1"] in both and a user gains ["2"], the
// result is one Change with nothing as the old list and ["2"] as the new one.
std::vector<Change> Changes(const LevelValues& before, const LevelValues& after) {
    // A named constant lets the conditionals below bind references to it or to the map's list
    // without copying either.
    static const std::vector<std::optional<std::string>> kNone;
    // The set also fixes the order of the report: by name, then the company level before the
    // users, since a null optional sorts first.
    std::set<LevelKey> keys;
    for (const auto& [key, values] : before) keys.insert(key);
    for (const auto& [key, values] : after) keys.insert(key);
    std::vector<Change> changes;
    for (const LevelKey& key : keys) {
        const auto was = before.find(key);
        const auto is = after.find(key);
        const auto& old = was != before.end() ? was->second : kNone;
        const auto& now = is != after.end() ? is->second : kNone;
        // The lists are compared in order, so the same values in another sequence count as a
        // change.
        if (old != now) changes.push_back({key.first, key.second, old, now});
    }
    return changes;
}

// The definitions of `snapshot` whose names match `pattern`, with their
// value rows and the history of those names; the next record id stays.
void KeepMatching(store::Snapshot& snapshot, const std::string& pattern) {
    // Filled while the definitions are filtered and read when the values are, so the definitions
    // must go first.
    std::set<std::int32_t> kept;
    std::erase_if(snapshot.definitions, [&](const store::Definition& d) {
        if (!GlobMatch(pattern, NameText(d.name))) return true;
        kept.insert(d.id);
        return false;
    });
    std::erase_if(snapshot.values,
                  [&](const store::ValueRow& row) { return kept.count(row.preferenceId) == 0; });
    // Matched by the entry's own name rather than by the kept ids, so history stays even for a
    // matching name that has no definition in the snapshot.
    std::erase_if(snapshot.history, [&](const store::HistoryEntry& entry) {
        return !GlobMatch(pattern, NameText(entry.name));
    });
}

// The levels a listing keeps: its pattern and level options. Made before
// the file is opened (a named user is checked first), then told the
// signed-in user once it is.
class LevelFilter {
public:
    // Keeps a reference to the request, which must therefore outlive the filter. A bad --for name
    // throws from here, before the caller has opened anything.
    explicit LevelFilter(const ListRequest& request) : request_(request) {
        if (request.forUser) onlyUser_ = CheckedUser(*request.forUser, "--for");
    }
    // Must run after opening and before the first call of Keeps; until then a --user listing has
    // no user to compare with and would let other levels through.
    void SignedIn(const Session& session) {
        if (request_.user) onlyUser_ = SignedInUser(session, "list --user");
    }
    bool AnyLevel() const { return !request_.company && !request_.user && !request_.forUser; }
    // Whether the definitions that hold no value are listed too.
    bool WithEmpty() const { return AnyLevel() && request_.all; }
    bool Keeps(const store::LevelCount& level) const {
        if (!request_.pattern.empty() && !GlobMatch(request_.pattern, NameText(level.name)))
            return false;
        if (AnyLevel()) return true;
        // A definition without values also has no user name, so only the count of 0 tells it from
        // a real company level.
        if (request_.company && (level.values == 0 || level.userName)) return false;
        // With --company alone no user is set and the level passes. Otherwise the user must be
        // equal, which a company level's null never is.
        return !onlyUser_ || level.userName == onlyUser_;
    }

private:
    const ListRequest& request_;
    // Null unless --for or --user was given; then the one user whose levels are kept.
    std::optional<std::string> onlyUser_;
};

// Every level of the snapshot with its rows, ordered as ListLevels orders
// them; with `withEmpty`, each definition without values as a level of none.
std::vector<LevelContents> LevelsOf(const store::Snapshot& snapshot, bool withEmpty) {
    // Points into the snapshot's own definitions, so the snapshot must stay alive and unchanged
    // while the map is in use.
    std::map<std::int32_t, const store::Definition*> byId;
    for (const store::Definition& d : snapshot.definitions) byId[d.id] = &d;
    std::set<std::int32_t> holding;
    std::vector<LevelContents> levels;
    for (const store::ValueRow& row : snapshot.values) {
        const auto def = byId.find(row.preferenceId);
        if (def == byId.end()) continue;
        // A level ends as soon as the preference or the user differs from the row before.
        if (levels.empty() || levels.back().level.preferenceId != row.preferenceId ||
            levels.back().level.userName != row.userName) {
            levels.push_back({{row.preferenceId, def->second->name, row.userName, 0}, {}});
        }
        levels.back().rows.push_back(row.value);
        // Counts along with the rows, so level.values equals rows.size() for each entry; the
        // entries added below for empty definitions have 0 and no rows.
        ++levels.back().level.values;
        holding.insert(row.preferenceId);
    }
    for (const store::Definition& d : snapshot.definitions) {
        if (withEmpty && holding.count(d.id) == 0) levels.push_back({{d.id, d.name, {}, 0}, {}});
    }
    // The id stands between name and user so that two definitions of the same name are not
    // interleaved. Null names and the company level sort first.
    std::stable_sort(levels.begin(), levels.end(), [](const auto& a, const auto& b) {
        return std::tie(a.level.name, a.level.preferenceId, a.level.userName) <
               std::tie(b.level.name, b.level.preferenceId, b.level.userName);
    });
    return levels;
}

// Two lists are the same only if they have equal length, order, identity and row counts; the
// stored values themselves are not part of a LevelCount. Passing both end iterators makes
// std::equal return false for lists of different length.
bool SameLevels(const std::vector<store::LevelCount>& a, const std::vector<store::LevelCount>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return std::tie(x.preferenceId, x.name, x.userName, x.values) ==
               std::tie(y.preferenceId, y.name, y.userName, y.values);
    });
}

// Several levels of one preference count once, and a null name counts as a name of its own.
std::size_t CountNames(const std::vector<store::LevelCount>& levels) {
    std::set<std::optional<std::string>> names;
    for (const store::LevelCount& level : levels) names.insert(level.name);
    return names.size();
}

}  // namespace

bool HasWildcard(std::string_view pattern) {
    return pattern.find_first_of("*?[") != std::string_view::npos;
}

void detail::NoteWholeNames(Context& context, const std::string& pattern, DBMgr::IDBFileMgr& file) {
    // A pattern with wildcards already says how far it reaches, so the hint is meant for plain
    // text only. It also means the "?*" added below is the only wildcard in the glob.
    if (pattern.empty() || HasWildcard(pattern)) return;
    // A set, since ListLevels gives a name once per level: a name with a company level and two
    // user levels must count as 1.
    std::set<std::string> names;
    for (const store::LevelCount& level : store::ListLevels(file, true)) {
        // Longer names only: the name itself is what the pattern matched.
        if (GlobMatch(pattern + "?*", NameText(level.name))) names.insert(NameText(level.name));
    }
    if (names.empty()) return;
    context.feedback.Note("a pattern is matched against whole names: '" + pattern + "*' matches " +
                          std::to_string(names.size()) + " name(s) that start with '" + pattern +
                          "'");
}

// Meant for callers whose result came out empty. Without a pattern there is nothing to explain, so
// it stays silent.
void detail::NoteUnmatched(Context& context, const std::string& pattern, DBMgr::IDBFileMgr& file) {
    if (pattern.empty()) return;
    context.feedback.Note("nothing matches '" + pattern + "'");
    NoteWholeNames(context, pattern, file);
}

namespace {

// The merging restore, in one transaction; see store::MergeSnapshot.
RestoreResult Merge(Context& context, Session& session, const store::Snapshot& snapshot,
                    bool dryRun) {
    if (snapshot.withHistory) {
        context.feedback.Warning("a merge leaves the file's history as it is: the dump's " +
                                 std::to_string(snapshot.history.size()) +
                                 " recorded change(s) are not written");
    }
    // Opened for a dry run too: MergeSnapshot then works out its changes under the same
    // transaction, which is abandoned instead of committed.
    WriteTransaction transaction(session);
    RestoreResult result;
    result.changes = store::MergeSnapshot(session.file(), snapshot, dryRun);
    // One name can have several changes, one per level. With A at the company (2 rows after), A at
    // a user (1) and B at the company (1), the note speaks of 3 levels of 2 preferences and 4
    // value rows.
    std::set<std::string> names;
    for (const store::MergeChange& change : result.changes) {
        names.insert(change.name);
        result.values += change.after;
    }
    result.definitions = names.size();
    const std::string counts = std::to_string(result.changes.size()) + " level(s) of " +
                               std::to_string(result.definitions) + " preference(s) (" +
                               std::to_string(result.values) + " value row(s))";
    if (dryRun) {
        transaction.Abandon();
        context.feedback.Note("dry run: a merge would write " + counts + " into " +
                              context.options.shown + "; nothing was written");
        // The planned changes are returned just as real ones are, so the caller can show them.
        return result;
    }
    transaction.Commit();
    context.feedback.Note("merged " + counts + " into " + context.options.shown);
    return result;
}

}  // namespace

// Returns the text itself when it is bound for standard output, and an empty string once it has
// been written to a file.
std::string Dump(Context& context, const DumpRequest& request) {
    const bool toStdout = request.output.empty() || request.output == "-";
    const DumpFormat format = DumpFormatOf(request, toStdout);
    Session session = Open(context, Access::kReadOnly);
    // An empty history in the dump would be false: its restore would replace
    // the history of the file it goes to and record nothing of its own.
    if (request.history && !store::KeepsHistory(session.file())) {
        throw Failure(
            detail::NoHistoryYet(context) +
            "; dump it without --history (its restore then records itself as one change), or start "
            "its history with 'dmtavlin history --on'. Nothing was written");
    }
    store::Snapshot snapshot = store::ReadSnapshot(session.file(), request.history);
    if (!request.pattern.empty()) {
        KeepMatching(snapshot, request.pattern);
        // A pattern that matches nothing is not an error: the note is given and a dump without
        // definitions is still produced.
        if (snapshot.definitions.empty())
            detail::NoteUnmatched(context, request.pattern, session.file());
    }
    std::string text = FormatDump(snapshot, format);
    if (toStdout) return text;
    WriteOutputFile(request.output, text);
    return {};
}

RestoreResult Restore(Context& context, const RestoreRequest& request) {
    DumpGuard guard;
    std::vector<std::string> warnings;
    // The whole dump is read and parsed before OpenOrCreate, so a NUL byte or a parse error ends
    // the restore before a company file has been made for it.
    store::Snapshot snapshot = ParseDump(detail::ReadWhole(request.input, guard), warnings);
    for (const std::string& line : warnings) context.feedback.Warning(line);
    for (const std::string& line : store::ApplyNameRule(snapshot)) context.feedback.Warning(line);

    Session session = OpenOrCreate(context);
    DBMgr::IDBFileMgr& file = session.file();
    // A merge is meant to go into a file that holds data, so it branches off ahead of the check
    // for an empty one.
    if (request.merge) return Merge(context, session, snapshot, request.dryRun);
    if (!request.replace && store::HoldsAnyRow(file)) {
        throw Failure("the company file " + context.options.shown +
                      " holds preferences already; restore writes into an empty one, or give "
                      "--replace to replace everything it holds. Nothing was restored");
    }
    // The bar's total covers definitions and values; history entries are not counted in it.
    const std::size_t rows = snapshot.definitions.size() + snapshot.values.size();
    WriteTransaction transaction(session);
    {
        // The inner block ends the bar after the commit and before the closing note, while the
        // transaction, declared outside, outlives it.
        ProgressBar progress = Progress(context, "restoring", rows);
        store::WriteSnapshot(file, snapshot, request.replace,
                             [&](std::size_t done, std::size_t) { progress.Update(done); });
        progress.Phase("committing...");
        transaction.Commit();
    }
    // The third field, the list of changes, is filled only by a merge.
    const RestoreResult result{snapshot.definitions.size(), snapshot.values.size(), {}};
    context.feedback.Note(
        "restored " + std::to_string(result.definitions) + " definition(s) and " +
        std::to_string(result.values) + " value row(s)" +
        (snapshot.withHistory
             ? " and the history's " + std::to_string(snapshot.history.size()) + " change(s)"
             : std::string()) +
        " into " + context.options.shown);
    return result;
}

std::vector<store::LevelCount> List(Context& context, const ListRequest& request) {
    // The three steps have a fixed order: the filter checks a named user, the file is opened, and
    // the filter then learns the signed-in user from the session.
    LevelFilter filter(request);
    Session session = Open(context, Access::kReadOnly);
    filter.SignedIn(session);
    std::vector<store::LevelCount> levels;
    // Asks the store for definitions without values only when the filter would keep them.
    for (store::LevelCount& level : store::ListLevels(session.file(), filter.WithEmpty())) {
        if (filter.Keeps(level)) levels.push_back(std::move(level));
    }
    if (levels.empty()) detail::NoteUnmatched(context, request.pattern, session.file());
    return levels;
}

std::vector<LevelContents> ListValues(Context& context, const ListRequest& request) {
    LevelFilter filter(request);
    Session session = Open(context, Access::kReadOnly);
    filter.SignedIn(session);
    // Unlike List this needs the values themselves, so it reads a full snapshot, builds every
    // level and filters afterwards by the same rules.
    std::vector<LevelContents> levels =
        LevelsOf(store::ReadSnapshot(session.file()), filter.WithEmpty());
    std::erase_if(levels, [&](const LevelContents& l) { return !filter.Keeps(l.level); });
    if (levels.empty()) detail::NoteUnmatched(context, request.pattern, session.file());
    return levels;
}

// Plans the removal, asks if it spans several names, then plans again inside the write transaction
// and removes only if both plans agree. Returns the planned levels, also for a dry run, and an
// empty list when nothing matched or the user declined.
std::vector<store::LevelCount> UnsetMatching(Context& context, const UnsetRequest& request) {
    const Level& level = request.level;
    const bool named = !request.allLevels && level.kind == Level::Kind::kNamedUser;
    // Stays null for the company level, which is how the store marks it; with allLevels it is not
    // looked at.
    std::optional<std::string> user;
    if (named) user = CheckedUser(level.userName, "--for");
    Session session = Open(context);
    if (!request.allLevels && level.kind == Level::Kind::kUser) {
        user = SignedInUser(session, "unset --user");
    }
    // A lambda because it runs twice, before the question and inside the transaction, and both
    // runs must select by identical rules.
    const auto matching = [&] {
        std::vector<store::LevelCount> levels = store::ListLevels(session.file(), false);
        std::erase_if(levels, [&](const store::LevelCount& l) {
            return !GlobMatch(request.pattern, NameText(l.name)) ||
                   (!request.allLevels && l.userName != user);
        });
        return levels;
    };
    const std::vector<store::LevelCount> planned = matching();
    if (planned.empty()) {
        detail::NoteUnmatched(context, request.pattern, session.file());
        return {};
    }
    if (request.dryRun) return planned;
    // The question depends on names, not levels: one preference set for three users goes without
    // asking, two preferences do not. A missing confirm callback counts as a refusal. It is asked
    // before the transaction starts, so no write transaction is held while someone thinks.
    if (CountNames(planned) > 1 && (!request.confirm || !request.confirm(planned))) {
        context.feedback.Note("nothing was removed");
        return {};
    }
    WriteTransaction transaction(session);
    // Other sessions may have written while the question stood open; this ensures that the levels
    // and counts removed are those that were agreed to.
    if (!SameLevels(matching(), planned)) {
        throw Failure("the values matching '" + request.pattern +
                      "' changed while the removal waited; nothing was removed (run it again)");
    }
    store::RemoveLevels(session.file(), planned);
    transaction.Commit();
    std::int64_t rows = 0;
    for (const store::LevelCount& l : planned) rows += l.values;
    context.feedback.Note("removed " + std::to_string(rows) + " value row(s) at " +
                          std::to_string(planned.size()) + " level(s) of " +
                          std::to_string(CountNames(planned)) + " preference(s)");
    return planned;
}

std::vector<store::UserCount> Users(Context& context) {
    Session session = Open(context, Access::kReadOnly);
    return store::ListUsers(session.file());
}

// Polls the store's data version and reads a snapshot only when it has moved. The state at the
// start serves as the baseline and is not reported; several writes within one interval arrive as a
// single set of changes.
void Watch(Context& context, const WatchRequest& request, const std::function<bool()>& stop,
           const std::function<void(const std::vector<Change>&)>& changed) {
    Session session = Open(context, Access::kReadOnly);
    DBMgr::IDBFileMgr& file = session.file();
    // Read before the snapshot on purpose. A write that falls between the two then shows up as a
    // new version at the next poll, at worst costing a needless read; the other way round it could
    // be missed. The loop keeps the same order.
    std::int64_t version = store::DataVersion(file);
    LevelValues seen = ValuesByLevel(store::ReadSnapshot(file), request.pattern);
    context.feedback.Note("watching " + context.options.shown + " for changes (interrupt to stop)");
    const auto interval = std::chrono::duration<double>(request.interval);
    // The wait is cut into short sleeps so that stop is noticed within about 20 ms even when the
    // interval is many seconds.
    const auto slice = std::chrono::milliseconds(20);
    while (!stop()) {
        const auto wake = std::chrono::steady_clock::now() + interval;
        while (!stop() && std::chrono::steady_clock::now() < wake) {
            std::this_thread::sleep_for(slice);
        }
        // The wait also ends when stop turns true, and then the store should not be read once
        // more.
        if (stop()) break;
        const std::int64_t now = store::DataVersion(file);
        if (now == version) continue;
        version = now;
        LevelValues current = ValuesByLevel(store::ReadSnapshot(file), request.pattern);
        // Called whenever the version moved, so the list can be empty, for example when the write
        // concerned names outside the pattern.
        changed(Changes(seen, current));
        seen = std::move(current);
    }
}

std::vector<PreferenceLevels> Preferences(Context& context) {
    Session session = Open(context, Access::kReadOnly);
    std::vector<PreferenceLevels> prefs;
    for (const store::LevelCount& level : store::ListLevels(session.file(), true)) {
        // Starts a new preference when the id changes, which relies on ListLevels giving the
        // levels of one preference next to each other.
        if (prefs.empty() || prefs.back().id != level.preferenceId) {
            prefs.push_back({level.preferenceId, level.name, {}});
        }
        // A level of 0 rows stands for a definition without values; it leaves the preference in
        // the result with an empty list of levels.
        if (level.values != 0) prefs.back().levels.emplace_back(level.userName, level.values);
    }
    return prefs;
}

// The name must already be in upper case, since it is compared exactly below. Definitions that
// share the name each get an entry, and an unknown name gives an empty list.
std::vector<PreferenceDetail> ShowPreference(Context& context, const std::string& upperName) {
    Session session = Open(context, Access::kReadOnly);
    const store::Snapshot snapshot = store::ReadPreference(session.file(), upperName);
    std::vector<PreferenceDetail> found;
    for (const store::Definition& definition : snapshot.definitions) {
        if (definition.name != upperName) continue;
        PreferenceDetail detail{definition.id, definition.name, definition.description, {}};
        for (const store::ValueRow& row : snapshot.values) {
            if (row.preferenceId != definition.id) continue;
            // Rows of one user must be adjacent here, as a new level starts at each change of
            // user; a null user is the company.
            if (detail.levels.empty() || detail.levels.back().first != row.userName) {
                detail.levels.emplace_back(row.userName, std::vector<std::optional<std::string>>{});
            }
            detail.levels.back().second.push_back(row.value);
        }
        found.push_back(std::move(detail));
    }
    return found;
}

// Gives the rows of one level in stored order, with a null storedUser meaning the company. The
// result is empty both when the name has no definition and when that level holds nothing.
LevelRows detail::StoredRows(Session& session, const std::string& name,
                             const std::optional<std::string>& storedUser) {
    const std::string upperName = UpperName(name);
    // The name's rows, as ShowPreference reads them, so that both pick the
    // same definition and see a NULL as a NULL.
    const store::Snapshot snapshot = store::ReadPreference(session.file(), upperName);
    LevelRows stored;
    for (const store::Definition& definition : snapshot.definitions) {
        if (definition.name != upperName) continue;
        for (const store::ValueRow& row : snapshot.values) {
            if (row.preferenceId == definition.id && row.userName == storedUser) {
                stored.push_back(row.value);
            }
        }
        // Stops at the first definition of that name, even if it has no rows for this level, so
        // rows of two definitions are never mixed.
        break;
    }
    return stored;
}

// Guards a write against values that changed after the caller read them. No expectation means no
// check, whereas an expected empty list demands that the level holds nothing.
void detail::CheckExpected(Session& session, const std::string& name,
                           const std::optional<std::string>& storedUser, const Expected& expected) {
    if (!expected) return;
    const std::string upperName = UpperName(name);
    LevelRows stored = StoredRows(session, name, storedUser);
    // Compares values and order, not just the count, so the message below can read "2 then, 2 now"
    // when one value was replaced.
    if (stored == *expected) return;
    const std::string level = storedUser ? "user '" + *storedUser + "'" : std::string("company");
    // The current rows travel with the error, so the caller can show them without reading again.
    throw ConflictError("error: the " + level + " values of '" + upperName + "' changed since " +
                            "they were read (" + std::to_string(expected->size()) + " then, " +
                            std::to_string(stored.size()) + " now); nothing was written",
                        std::move(stored));
}

BrowseResult Browse(Context& context, const store::NameQuery& query) {
    Session session = Open(context, Access::kReadOnly);
    store::NamePage page = store::FindNames(session.file(), query);
    // The three totals come from the page as the store computed them; only the levels are
    // regrouped by preference, in the way Preferences does it.
    BrowseResult result{page.total, page.before, page.values, {}};
    for (const store::LevelCount& level : page.levels) {
        if (result.prefs.empty() || result.prefs.back().id != level.preferenceId) {
            result.prefs.push_back({level.preferenceId, level.name, {}});
        }
        if (level.values != 0)
            result.prefs.back().levels.emplace_back(level.userName, level.values);
    }
    return result;
}

std::vector<store::NameSegment> NameTree(Context& context, const std::string& prefix) {
    Session session = Open(context, Access::kReadOnly);
    return store::ListSegments(session.file(), prefix);
}

std::vector<StickySetting> StickySettings(Context& context, const std::string& storedUser) {
    static constexpr std::string_view kPrefix = "REPORTS.STICKY.";
    Session session = Open(context, Access::kReadOnly);
    const store::Snapshot snapshot = store::ReadNamesBelow(session.file(), std::string(kPrefix));
    std::vector<StickySetting> settings;
    for (const store::Definition& definition : snapshot.definitions) {
        // Confirms the prefix on the name itself and skips null names. A name shorter than the
        // prefix compares unequal, so it needs no length check.
        if (!definition.name || definition.name->compare(0, kPrefix.size(), kPrefix) != 0) continue;
        for (const store::ValueRow& row : snapshot.values) {
            // Takes this user's own rows only; a company row has a null user, which never equals a
            // string. Each row becomes a setting under the full name, prefix included.
            if (row.preferenceId == definition.id && row.userName == storedUser) {
                settings.push_back({definition.name, row.value});
            }
        }
    }
    return settings;
}

}  // namespace dmtavlin
