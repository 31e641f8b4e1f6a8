// The operations on the change history (operations.h): listing, pruning and
// switching it, and undoing one change through the library. The store
// answers; nothing here knows a table.
#include <algorithm>
#include <cctype>

#include "names.h"
#include "operation_support.h"
#include "operations.h"
#include "store.h"

namespace dmtavlin {

namespace {

using detail::Open;

// A UTC time as the history writes it, or a leading part of one (its start):
// YYYY-MM-DD, then optionally THH, :MM, :SS and .mmm, in that order.
std::string CheckedTime(const std::string& time, const char* what) {
    // Each 'd' stands for one digit and every other character for itself, so one string covers the
    // full form and each shorter one as a prefix of it.
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddd";
    // A time may end only where a part ends: after the date (10), hour (13), minute (16), second
    // (19) or milliseconds (23). "2024-05-01T10" has 13 characters and fits; "2024-05-01T1" has 12
    // and does not. The lengths also keep the index into kShape in range.
    const bool fits = time.size() >= 10 && time.size() <= kShape.size() &&
                      (time.size() == 10 || time.size() == 13 || time.size() == 16 ||
                       time.size() == 19 || time.size() == 23);
    bool shaped = fits;
    for (std::size_t i = 0; shaped && i < time.size(); ++i) {
        // std::isdigit is undefined for a negative char, so the byte is made unsigned first.
        const unsigned char c = static_cast<unsigned char>(time[i]);
        shaped = kShape[i] == 'd' ? std::isdigit(c) != 0 : static_cast<char>(c) == kShape[i];
    }
    if (!shaped) {
        throw UsageError(std::string(what) + " '" + time +
                         "' is not a UTC time of the form YYYY-MM-DD[THH[:MM[:SS[.mmm]]]]");
    }
    return time;
}

// One level of one name that a change touched, with the change's rows of it
// in the order they were made.
struct Touched {
    std::string name;
    std::optional<std::string> level;  // stored user name; nullopt: the company
    // Points into the vector given to TouchedLevels, which must outlive this and stay unchanged.
    std::vector<const store::HistoryEntry*> rows;
};

std::string LevelText(const std::optional<std::string>& level) {
    return level ? "user '" + *level + "'" : std::string("company");
}

std::string Where(const Touched& t) {
    return "'" + t.name + "' (" + LevelText(t.level) + ")";
}

// Groups a transaction's changes by name and level, the groups in the order first touched and the
// rows within each in the order of `changes`, which RowsBefore needs to walk them backwards.
// Throws on a rename or a nameless definition, so a transaction holding one such change is refused
// whole.
std::vector<Touched> TouchedLevels(const std::vector<store::HistoryEntry>& changes,
                                   const std::string& what) {
    std::vector<Touched> touched;
    for (const store::HistoryEntry& e : changes) {
        if (e.action == "rename") {
            throw Failure(what + " renamed a definition, which revert does not undo; " +
                          "nothing was written");
        }
        if (!e.name) {
            throw Failure(what + " changed a value of a definition without a name, which the " +
                          "library cannot address; nothing was written");
        }
        // Two company levels compare equal here, since both are nullopt; a company level never
        // equals a user's.
        auto at = std::find_if(touched.begin(), touched.end(), [&](const Touched& t) {
            return t.name == *e.name && t.level == e.level;
        });
        // The insertion may move the vector's elements, so `at` is taken again from what insert
        // returns.
        if (at == touched.end()) at = touched.insert(touched.end(), Touched{*e.name, e.level, {}});
        at->rows.push_back(&e);
    }
    return touched;
}

// A rename concerns the definition with all its levels, so its level is not compared, and it
// counts whether it took the name away (old value) or gave it (name).
bool Touches(const store::HistoryEntry& later, const Touched& t) {
    if (later.action == "rename") return later.oldValue == t.name || later.name == t.name;
    return later.name == t.name && later.level == t.level;
}

// Refuses when a change recorded after `last` touched one of the levels.
void RefuseLaterChanges(Session& session, const std::vector<Touched>& touched, std::int64_t last,
                        const std::string& what) {
    store::HistoryFilter filter;
    // Limits the listing to changes after the reverted transaction's last one; no pattern is set,
    // as a rename may bring in a name from elsewhere.
    filter.after = last;
    // The oldest first, a few of them: the first one is what to look at.
    constexpr std::size_t kNamed = 5;
    std::vector<store::HistoryEntry> entries = store::ListHistory(session.file(), filter);
    std::reverse(entries.begin(), entries.end());
    std::string since;
    std::size_t found = 0;
    for (const store::HistoryEntry& later : entries) {
        const auto hit = std::find_if(touched.begin(), touched.end(),
                                      [&](const Touched& t) { return Touches(later, t); });
        // The order of the two tests matters: `found` rises only for a hit, and goes on rising
        // past kNamed so that the rest can be counted. With 7 hits, 5 are described and the
        // message ends in "and 2 more".
        if (hit == touched.end() || ++found > kNamed) continue;
        since += std::string(since.empty() ? "" : "; ") + Where(*hit) + " " + later.action +
                 " by " + (later.user.empty() ? "(unknown)" : later.user) + " at " + later.time +
                 " (change " + std::to_string(later.changeId) + ")";
    }
    if (found > kNamed) since += "; and " + std::to_string(found - kNamed) + " more";
    if (!since.empty()) {
        throw ToolError(ToolError::Kind::kConflict, std::nullopt,
                        "error: " + what + " cannot be reverted, its rows changed since: " + since +
                            "; nothing was written");
    }
}

using Rows = std::vector<std::optional<std::string>>;

// The level's rows before the change: the rows stored now with its rows
// taken back, last first. A removed row returns where a run of removals
// left off, so that a replaced list comes back in its order. nullopt when
// the rows stored now do not hold what the change left.
std::optional<Rows> RowsBefore(const Touched& t, Rows rows) {
    // Where the current run of removals puts its rows back. Example: [A, B] replaced by [C] is
    // recorded as delete A, delete B, insert C. Walking back from [C], C is erased, B goes in at
    // 0, then A at 0 before it, which gives [A, B].
    std::optional<std::size_t> removedAt;
    for (auto e = t.rows.rbegin(); e != t.rows.rend(); ++e) {
        const store::HistoryEntry& row = **e;
        if (row.action == "delete") {
            if (!removedAt) removedAt = rows.size();
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(*removedAt), row.oldValue);
            continue;
        }
        // Undoing an insert or update ends the run: the row count or contents may change, so the
        // next removal takes its position afresh from the end.
        removedAt.reset();
        // Searches from the back, so that among equal values the last one is taken as the row the
        // change wrote.
        const auto left = std::find(rows.rbegin(), rows.rend(), row.newValue);
        if (left == rows.rend()) return std::nullopt;
        if (row.action == "update") {
            *left = row.oldValue;
        } else {
            // A reverse iterator's base() is the element after the one it refers to; stepping on
            // first makes it the same element.
            rows.erase(std::next(left).base());
        }
    }
    return rows;
}

// The rows stored now at the level, of the first definition of its name.
Rows StoredRows(const store::Snapshot& snapshot, const Touched& t) {
    Rows rows;
    for (const store::Definition& definition : snapshot.definitions) {
        if (definition.name != t.name) continue;
        for (const store::ValueRow& row : snapshot.values) {
            if (row.preferenceId == definition.id && row.userName == t.level) {
                rows.push_back(row.value);
            }
        }
        // Stops at the first definition of the name even when it holds no rows at this level, so
        // that rows of a second definition with the same name are never mixed in.
        break;
    }
    return rows;
}

// The values to write back, refused when the library could not write them
// at that level.
std::vector<std::string> Writable(const Touched& t, const Rows& rows, const std::string& what) {
    // Always throws, so the code after a call to it may rely on the condition having been false,
    // as the dereference of `row` below does.
    const auto refuse = [&](const std::string& why) {
        throw Failure(what + " cannot be reverted: " + Where(t) + " " + why +
                      "; nothing was written");
    };
    // The library upper-cases each name it is given, so writing back "Abc" would land on "ABC"
    // instead.
    if (UpperName(t.name) != t.name) refuse("is not an upper-case name, as the library writes");
    if (t.level && (t.level->empty() || CheckedUser(*t.level, "the level's user") != *t.level)) {
        refuse("is not a user name in its stored form, which the library addresses");
    }
    std::vector<std::string> values;
    for (const auto& row : rows) {
        if (!row) refuse("held a NULL value, which the library cannot write");
        values.push_back(*row);
    }
    return values;
}

}  // namespace

std::vector<store::HistoryEntry> History(Context& context, const HistoryRequest& request) {
    store::HistoryFilter filter;
    filter.pattern = request.pattern;
    if (request.company) filter.level = store::HistoryFilter::Level::kCompany;
    // Comes after the company test, so a named user wins when a request sets both.
    if (request.forUser) {
        filter.level = store::HistoryFilter::Level::kUser;
        filter.levelUser = CheckedUser(*request.forUser, "--for");
    }
    // An empty writer bypasses CheckedUser and goes to the filter as an empty name.
    if (request.by) filter.by = request.by->empty() ? "" : CheckedUser(*request.by, "--by");
    if (!request.since.empty()) filter.since = CheckedTime(request.since, "--since");
    filter.limit = request.limit;
    Session session = Open(context, Access::kReadOnly);
    if (!store::KeepsHistory(session.file())) {
        context.feedback.Note(detail::NoHistoryYet(context));
        return {};
    }
    std::vector<store::HistoryEntry> entries = store::ListHistory(session.file(), filter);
    if (entries.empty()) detail::NoteUnmatched(context, request.pattern, session.file());
    return entries;
}

std::int64_t PruneHistory(Context& context, const std::string& before) {
    // Checked before the file is opened, so a malformed time removes nothing.
    const std::string time = CheckedTime(before, "--before");
    Session session = Open(context);
    const std::int64_t removed = store::PruneHistory(session.file(), time);
    context.feedback.Note("removed " + std::to_string(removed) + " change(s) recorded before " +
                          time + " from " + context.options.shown);
    return removed;
}

void SwitchHistory(Context& context, bool on) {
    Session session = Open(context);
    store::SetHistoryEnabled(session.file(), on);
    context.feedback.Note(std::string("the history of ") + context.options.shown + " is " +
                          (on ? "on" : "off: no writer's changes are recorded"));
}

RevertResult Revert(Context& context, std::int64_t change) {
    if (change <= 0) throw UsageError("revert: CHANGE is a change id (a whole number above 0)");
    const std::string what = "change " + std::to_string(change);
    Session session = Open(context);
    // Begun before the first read, so that the history, the stored rows and the writes all belong
    // to one state of the file.
    WriteTransaction transaction(session);
    const std::vector<store::HistoryEntry> changes =
        store::ReadTransactionOf(session.file(), change);
    if (changes.empty()) {
        throw Failure("no " + what + " is recorded in " + context.options.shown +
                      " (never made, or pruned)");
    }
    const std::vector<Touched> touched = TouchedLevels(changes, what);
    // Takes the last element's id as the transaction's end, so `changes` must be in ascending
    // order.
    RefuseLaterChanges(session, touched, changes.back().changeId, what);
    const store::Snapshot snapshot = store::ReadSnapshot(session.file());
    // Holds pointers into `touched`. Every level is checked and its values worked out before the
    // first write, so a refusal on the last level leaves the first untouched.
    std::vector<std::pair<const Touched*, std::vector<std::string>>> writes;
    for (const Touched& t : touched) {
        const Rows stored = StoredRows(snapshot, t);
        const std::optional<Rows> before = RowsBefore(t, stored);
        if (!before) {
            throw ToolError(ToolError::Kind::kConflict, std::nullopt,
                            "error: " + what + " cannot be reverted: " + Where(t) +
                                " no longer holds what it left, though no change since is " +
                                "recorded (made while the history was off?); nothing was written");
        }
        // A level already holding its old rows is skipped, and Writable with it, so its name or a
        // NULL value cannot cause a refusal. This happens when one transaction updated A to B and
        // then B to A.
        if (*before != stored) writes.emplace_back(&t, Writable(t, *before, what));
    }
    // Empties the diagnostics so that what ThrowStatus is given below comes from these writes and
    // not from earlier calls.
    context.diagnostics.Clear();
    for (const auto& [t, values] : writes) {
        const Util::Status status = detail::WriteLevel(session, t->name, t->level, values);
        if (status.Failed()) {
            // Given up before throwing, so levels written earlier in this loop do not stay.
            transaction.Abandon();
            ThrowStatus(status, context.diagnostics);
        }
    }
    transaction.Commit();
    context.feedback.Note("reverted " + what + " (" + std::to_string(changes.size()) +
                          " row change(s)): " + std::to_string(writes.size()) +
                          " level(s) written back in " + context.options.shown);
    return {changes.front().transactionId, writes.size()};
}

}  // namespace dmtavlin
