// dump, restore, list, users and watch: the command line of the store module.
// Each opens the company file through the database manager (Session), reads
// or writes through store.h on the file's connection, and formats the
// answer; the formats of dump files are dump.h's.
#include "store_commands.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "Util/platform.h"
#include "commands.h"
#include "dump.h"
#include "files.h"
#include "names.h"
#include "store.h"
#include "terminal.h"

namespace dmtavlin {

namespace {

using Json = nlohmann::ordered_json;

// The footers are raw strings: line breaks and quotes print as typed, and a closing parenthesis
// directly followed by a double quote would end the literal. The rules stated here for choosing
// the format are those that RunDump applies, so change both together.
constexpr const char kDumpFooter[] =
    R"(Writes every definition (also those without values) and every value row with
its owner and exact bytes: both preference tables, column by column, and the
next record id. Restore it with 'dmtavlin restore'; unlike export, nothing is
cut and user names and list elements come back as they were.

JSON (the default, or when FILE ends in .json) is one object: "format",
"version", "next_record_id", then "definitions" and "values", one row a line,
and "end" with the number of rows of each. A text that is not valid UTF-8 is
written as {"base64": "..."}; null is NULL. CSV (--format csv, or FILE ending
in .csv) starts with the lines dmtavlin-dump,2 and next_record_id,N and a
header, and ends with end,DEFINITIONS,VALUES; an empty unquoted field is NULL
and "" the empty text. Restore refuses a dump whose end is missing or whose
counts differ, so a cut backup never restores in part.

The rows are read in one statement: one moment of the store, without holding
the write lock. --output replaces FILE only once the whole dump is written.)";

constexpr const char kRestoreFooter[] =
    R"(Writes the rows of a dump (either format, told apart by its content; FILE "-"
reads standard input) into the company file exactly, ids and record ids
included, in one transaction: all of it lands, or nothing. A location that
holds no company file yet gets a new one. A company file that holds any
preference is refused unless --replace, which removes every stored definition
and value first (in the same transaction). The definitions' id and the record
id sequence move past every restored id.

Names compare with trailing blanks insignificant: before writing, a
definition whose name is empty, null or all blanks is left out with its
values, definitions of one name but for trailing blanks are merged into the
oldest, and user names of one preference equal but for trailing blanks into
one; each row left out is named in a warning.)";

constexpr const char kListFooter[] =
    R"(Prints one line per stored name and level: NAME, the level ("company", or
"user NAME") and the number of value rows, tab-separated, by name. PATTERN is a
glob on names (* ? [...]), case-blind. Without a level option every level is
listed; --all adds the definitions that hold no value (level "none").
With --json, an array of objects: preference_id, name, level, user, values.)";

constexpr const char kUsersFooter[] =
    R"(Prints each user name that holds values, a tab, and how many value rows it
holds, by name. With --json, an array of objects: user, values.)";

// The default interval is stated here, in the help of --interval and in Options::interval; the
// three have to agree.
constexpr const char kWatchFooter[] =
    R"(Prints each change that other processes make, until interrupted (Ctrl-C):
NAME LEVEL: OLD -> NEW, where a value is shown quoted and escaped, a list as
[...], and a level without values as (none). With --json, one object a line:
name, level, user, old and new (arrays of values).

Cheap when nothing changes: every interval (default 1 s) it asks the database
one number and reads the store again only when it moved. On a company file
that number is the file's data version (SQLite's PRAGMA data_version), which
moves with each commit of another connection. On a PostgreSQL server it is the
server's next transaction id, which moves with any write on the server (so a
busy server is read each interval). A note on standard error says when
watching begins.)";

// The command line parser writes straight into these fields, because AddStoreCommands binds them
// by reference. The object must therefore stay alive and in place until parsing is over. The
// CLI::App and CLI::Option pointers are borrowed from the parser, which owns them, and serve
// afterwards to ask what was given.
struct Options {
    CLI::App* dump = nullptr;
    std::string dumpFormat;
    std::string dumpOutput;

    CLI::App* restore = nullptr;
    std::string restoreInput;
    bool replace = false;

    CLI::App* list = nullptr;
    std::string listPattern;
    bool listCompany = false;
    bool listUser = false;
    bool listAll = false;
    std::string listFor;
    // Kept because its count tells a missing --for from one given with an empty name; listFor is
    // empty in both cases.
    CLI::Option* listForOption = nullptr;
    bool listJson = false;

    CLI::App* users = nullptr;
    bool usersJson = false;

    CLI::App* watch = nullptr;
    std::string watchPattern;
    double interval = 1.0;
    bool watchJson = false;
};

}  // namespace

// Gives the options a type outside the unnamed namespace. The Run functions take the base, so a
// StoreCommands passes to them without conversion code.
struct StoreCommands : Options {};

namespace {

CLI::App* AddCommand(CLI::App& app, const char* name, const char* description, const char* footer) {
    CLI::App* command = app.add_subcommand(name, description);
    command->fallthrough();  // global options may follow the command
    command->footer(footer);
    return command;
}

// A dump holds no NUL byte (the store cannot hold one); one stops the read.
class DumpGuard : public InputGuard {
public:
    // The input arrives in pieces, so the reported offset is the bytes of the earlier pieces plus
    // the position in this one. With a first piece of 4096 bytes and a NUL at index 10 of the
    // second, the message says 4106. Throwing here ends the read before RunRestore has opened the
    // company file.
    void Feed(std::string_view piece) override {
        if (const void* nul = std::memchr(piece.data(), 0, piece.size()); nul != nullptr) {
            const auto at =
                seen_ + static_cast<std::size_t>(static_cast<const char*>(nul) - piece.data());
            throw Failure("the dump holds a NUL byte (at offset " + std::to_string(at) +
                          "), which no dump holds; nothing was restored");
        }
        // Added after the check, so that `at` counts from zero at the start of the input.
        seen_ += piece.size();
    }

private:
    std::size_t seen_ = 0;
};

// Folds a to z and nothing else, whatever the locale. Bytes of multi-byte UTF-8 characters pass
// unchanged, so letters such as é compare exactly.
char Folded(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The [...] class that starts at pattern[p] (its '['), matched against `c`;
// moves p past the class. nullopt when no ']' closes it: the '[' is then
// an ordinary byte.
std::optional<bool> MatchClass(std::string_view pattern, std::size_t& p, char c) {
    // `c` must already be folded, as GlobMatch does; only the pattern's side is folded here. `p`
    // is written just before a successful return, so on nullopt the caller still stands at the
    // '['.
    std::size_t i = p + 1;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
    }
    bool matched = false;
    // A ']' in first place, also after '!' or '^', is a member and not the end: []a] matches ']'
    // or 'a'.
    bool first = true;
    while (i < pattern.size() && (first || pattern[i] != ']')) {
        first = false;
        const char low = Folded(pattern[i]);
        char high = low;
        // A '-' makes a range only with a byte after it that is not the closing ']'. In [a-c] the
        // bounds become 'A' and 'C', and the extra step of 2 plus the ++i below passes all three
        // bytes. In [a-] both 'a' and '-' are plain members.
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            high = Folded(pattern[i + 2]);
            i += 2;
        }
        // A single member is a range with equal bounds. The scan goes on after a hit because the
        // closing ']' still has to be found.
        if (low <= c && c <= high) matched = true;
        ++i;
    }
    if (i >= pattern.size()) return std::nullopt;
    p = i + 1;
    return matched != negate;
}

// A glob on names: * any run, ? one byte, [...] a class; ASCII letters
// compare case-blind, as preference names do.
bool GlobMatch(std::string_view pattern, std::string_view name) {
    // Walks both texts once and remembers just the latest '*': starP is the pattern position after
    // it, starN where the name's rest begins after the run it has swallowed. Going back to earlier
    // stars is not needed, since a later star can take up whatever an earlier one left. For *.b on
    // A.A.B, the first dot matches but 'A' is not 'B'; the run then grows until it covers "A.A",
    // and ".B" matches to the end.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starP = std::string_view::npos;
    std::size_t starN = 0;
    while (n < name.size()) {
        // Tested before the literal comparison, so a star in the pattern is a wildcard even when
        // the name holds a star at that place; [*] matches a literal one. The run starts empty and
        // grows only on a mismatch.
        if (p < pattern.size() && pattern[p] == '*') {
            starP = ++p;
            starN = n;
            continue;
        }
        if (p < pattern.size()) {
            const char c = Folded(name[n]);
            std::size_t next = p + 1;
            bool ok;
            // One byte, not one character: é in UTF-8 takes two question marks.
            if (pattern[p] == '?') {
                ok = true;
            } else if (pattern[p] == '[') {
                next = p;
                const std::optional<bool> inClass = MatchClass(pattern, next, c);
                if (inClass) {
                    ok = *inClass;
                } else {
                    // The class is not closed, so the '[' stands for itself and the pattern moves
                    // on by that one byte.
                    ok = c == '[';
                    next = p + 1;
                }
            } else {
                ok = Folded(pattern[p]) == c;
            }
            if (ok) {
                p = next;
                ++n;
                continue;
            }
        }
        // Reached on a mismatch and also when the pattern ran out before the name. Without a star
        // there is no other way to match; with one, its run takes one more byte of the name and
        // the rest of the pattern starts again.
        if (starP == std::string_view::npos) return false;
        p = starP;
        n = ++starN;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up, so what was left of the pattern may have been nothing but stars, which
    // match the empty run.
    return p == pattern.size();
}

// Lets a NULL name take part in matching and text output as the empty text. The JSON of `list`
// passes the optional itself to TextToJson instead of using this.
std::string NameText(const std::optional<std::string>& name) {
    return name.value_or("");
}

// --- dump and restore ------------------------------------------------------------

void RunDump(const Options& o, const GlobalOptions& options, Diagnostics& diagnostics) {
    const bool toStdout = o.dumpOutput.empty() || o.dumpOutput == "-";
    DumpFormat format = DumpFormat::kJson;
    // An explicit --format wins over the extension: --format json with -o x.csv writes JSON.
    if (o.dumpFormat == "csv") {
        format = DumpFormat::kCsv;
    } else if (o.dumpFormat.empty() && !toStdout) {
        // The extension of the file's own name, read on the bytes (a UTF-8
        // name need not be the system's narrow encoding).
        const std::size_t name = o.dumpOutput.find_last_of("/\\") + 1;
        // Without a separator find_last_of gives npos, and adding 1 wraps it to 0, the start of
        // the whole text.
        const std::size_t dot = o.dumpOutput.rfind('.');
        std::string lower;
        // The dot must lie inside the file's own name and not begin it. In dir.csv/dump the name
        // starts at 8 and the dot is at 3, so there is no extension; a file called just .csv has
        // both at 0 and gets JSON as well.
        if (dot != std::string::npos && dot > name) {
            for (char c : o.dumpOutput.substr(dot))
                lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (lower == ".csv") format = DumpFormat::kCsv;
    }
    Session session(options, diagnostics, Access::kReadOnly);
    const store::Snapshot snapshot = store::ReadSnapshot(session.file());
    // The whole text is built in memory before any output starts, so a failed read or format
    // leaves an existing output file untouched.
    const std::string text = FormatDump(snapshot, format);
    if (toStdout) {
        WriteStdout(text);
    } else {
        WriteOutputFile(o.dumpOutput, text);
    }
}

// Opens the company file at the location, or makes one when none is there.
void OpenOrCreate(std::optional<Session>& session, const GlobalOptions& options,
                  Diagnostics& diagnostics) {
    if (!options.server) {
        // Creation depends on the path being free. Whatever exists there goes to the Session as it
        // is, and a failure to open it reaches the user instead of leading to a new file.
        if (!Util::platform::PathExists(options.location)) {
            Session::Create(options, diagnostics);
            PrintNote("created the company file " + options.shown);
        }
        session.emplace(options, diagnostics);
        return;
    }
    try {
        // On a server there is no path to test, so opening is tried first and its failure is what
        // leads to creation. If the constructor throws, the optional stays empty and can be filled
        // again below.
        session.emplace(options, diagnostics);
    } catch (const ToolError& openFailure) {
        // A schema without company tables: make them there.
        try {
            Session::Create(options, diagnostics);
        } catch (const ToolError&) {
            // When creating fails too, the first error is reported: it tells why the location
            // could not be opened, which is what the user asked for.
            throw openFailure;
        }
        PrintNote("created the company tables at " + options.shown);
        // Create leaves no session behind in the optional, so the new tables are opened as any
        // others would be.
        session.emplace(options, diagnostics);
    }
}

void RunRestore(const Options& o, const GlobalOptions& options, Diagnostics& diagnostics) {
    DumpGuard guard;
    std::vector<std::string> warnings;
    // The dump is read, parsed and put through the name rule before the location is touched. A
    // damaged dump thus ends the command without having created a company file.
    store::Snapshot snapshot = ParseDump(ReadInput(o.restoreInput, guard), warnings);
    for (const std::string& line : warnings) PrintWarning(line);
    for (const std::string& line : store::ApplyNameRule(snapshot)) PrintWarning(line);

    std::optional<Session> session;
    OpenOrCreate(session, options, diagnostics);
    DBMgr::IDBFileMgr& file = session->file();
    // With --replace the store is not asked at all, since its rows are to be removed anyway.
    if (!o.replace && store::HoldsAnyRow(file)) {
        throw Failure("the company file " + options.shown +
                      " holds preferences already; restore writes into an empty one, or give "
                      "--replace to replace everything it holds. Nothing was restored");
    }
    // Counted after ApplyNameRule, so the bar's total and the closing note speak of the rows that
    // are written, not of those in the dump.
    const std::size_t rows = snapshot.definitions.size() + snapshot.values.size();
    // Declared after the session, so it is destroyed first, while the connection is still open.
    // Nothing is kept by a way out that skips Commit, such as an exception from WriteSnapshot.
    WriteTransaction transaction(*session);
    {
        // The inner block ends the progress bar before the note below is printed. Commit lies
        // inside it, so that the bar can still show the last phase.
        ProgressBar progress("restoring", rows);
        store::WriteSnapshot(file, snapshot, o.replace,
                             [&](std::size_t done, std::size_t) { progress.Update(done); });
        progress.Phase("committing...");
        transaction.Commit();
    }
    PrintNote("restored " + std::to_string(snapshot.definitions.size()) + " definition(s) and " +
              std::to_string(snapshot.values.size()) + " value row(s) into " + options.shown);
}

// --- list and users ----------------------------------------------------------------

void RunList(const Options& o, const GlobalOptions& options, Diagnostics& diagnostics) {
    std::optional<std::string> onlyUser;
    const bool forUser = o.listForOption->count() > 0;
    // The name from --for is checked before the file is opened; --user has to wait, because
    // SignedInUser needs the open session.
    if (forUser) onlyUser = CheckedUser(o.listFor, "--for");
    Session session(options, diagnostics, Access::kReadOnly);
    if (o.listUser) onlyUser = SignedInUser(session, "list --user");
    // True when no level option was given. Definitions without values are asked for only then and
    // with --all, as they belong to no level.
    const bool anyLevel = !o.listCompany && !o.listUser && !forUser;
    std::vector<store::LevelCount> levels =
        store::ListLevels(session.file(), anyLevel && o.listAll);

    Json array = Json::array();
    std::string out;
    for (const store::LevelCount& level : levels) {
        if (!o.listPattern.empty() && !GlobMatch(o.listPattern, NameText(level.name))) continue;
        const bool none = level.values == 0;
        if (!anyLevel) {
            // A company row is one that holds values and has no user name; the test on `none`
            // keeps empty definitions from passing as company-wide.
            if (o.listCompany && (none || level.userName)) continue;
            // Compares two optionals: a company row has no user name, which differs from any name,
            // so it is skipped along with the rows of other users. The names are compared byte for
            // byte.
            if (onlyUser && level.userName != onlyUser) continue;
        }
        const char* kind = none ? "none" : level.userName ? "user" : "company";
        if (o.listJson) {
            Json item;
            item["preference_id"] = level.preferenceId;
            item["name"] = TextToJson(level.name);
            item["level"] = kind;
            item["user"] = TextToJson(level.userName);
            item["values"] = level.values;
            array.push_back(std::move(item));
        } else {
            out += NameText(level.name);
            out += '\t';
            out += level.userName ? "user " + *level.userName : std::string(kind);
            out += '\t';
            out += std::to_string(level.values);
            out += '\n';
        }
    }
    WriteStdout(o.listJson ? array.dump(2, ' ', false) + "\n" : out);
}

void RunUsers(const Options& o, const GlobalOptions& options, Diagnostics& diagnostics) {
    Session session(options, diagnostics, Access::kReadOnly);
    const std::vector<store::UserCount> users = store::ListUsers(session.file());
    if (o.usersJson) {
        Json array = Json::array();
        for (const store::UserCount& user : users) {
            Json item;
            item["user"] = TextToJson(user.userName);
            item["values"] = user.values;
            array.push_back(std::move(item));
        }
        // Printed even without users, as an empty array, so that the output stays valid JSON.
        WriteStdout(array.dump(2, ' ', false) + "\n");
        return;
    }
    std::string out;
    for (const store::UserCount& user : users) {
        out += user.userName + "\t" + std::to_string(user.values) + "\n";
    }
    WriteStdout(out);
}

// --- watch ---------------------------------------------------------------------------

volatile std::sig_atomic_t g_stop = 0;

// A signal handler may do very little, so it just sets the flag; RunWatch polls it and ends in the
// ordinary way, with its destructors run.
extern "C" void OnStopSignal(int) {
    g_stop = 1;
}

using LevelKey = std::pair<std::string, std::optional<std::string>>;  // name, user (null: company)
using LevelValues = std::map<LevelKey, std::vector<std::optional<std::string>>>;

// Turns a snapshot into a map that two readings can be compared by: name and user to the values in
// snapshot order. The pattern is applied to the definitions, and rows whose definition was not
// kept fall out with it. Keys hold the name and not the id, so a definition stored again under a
// new id with equal values is no change.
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
        if (name == nameOf.end()) continue;
        // An entry comes into being with its first row, so a level in the map has at least one
        // value, and one whose rows were all removed is simply absent.
        levels[{name->second, row.userName}].push_back(row.value);
    }
    return levels;
}

// No values at all and a single NULL value are different cases: the first gives (none), the second
// goes through Escaped like any other value. Two or more values are listed in brackets, in stored
// order.
std::string Shown(const std::vector<std::optional<std::string>>& values) {
    if (values.empty()) return "(none)";
    if (values.size() == 1) return store::Escaped(values[0]);
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += (i > 0 ? ", " : "") + store::Escaped(values[i]);
    }
    return out + "]";
}

Json JsonValues(const std::vector<std::optional<std::string>>& values) {
    Json array = Json::array();
    for (const auto& value : values) array.push_back(TextToJson(value));
    return array;
}

// Takes the keys of both readings, so that levels that appeared and levels that vanished are found
// as well as changed ones. If X had the company value 1 and its row is now gone, `now` is kNone
// and the line ends in "-> (none)". The set sorts by name, and under one name the company level
// comes before the users, because an empty optional is less than any text.
void PrintChanges(const LevelValues& before, const LevelValues& after, bool json) {
    // Static and a real object, so `old` and `now` can refer to it or to a map entry without
    // copying the values.
    static const std::vector<std::optional<std::string>> kNone;
    std::set<LevelKey> keys;
    for (const auto& [key, values] : before) keys.insert(key);
    for (const auto& [key, values] : after) keys.insert(key);
    std::string out;
    for (const LevelKey& key : keys) {
        const auto was = before.find(key);
        const auto is = after.find(key);
        const auto& old = was != before.end() ? was->second : kNone;
        const auto& now = is != after.end() ? is->second : kNone;
        if (old == now) continue;
        if (json) {
            Json item;
            item["name"] = TextToJson(key.first);
            item["level"] = key.second ? "user" : "company";
            item["user"] = TextToJson(key.second);
            item["old"] = JsonValues(old);
            item["new"] = JsonValues(now);
            // An indent of -1 keeps the object on one line, which lets a reader split the stream
            // at line ends.
            out += item.dump(-1, ' ', false) + "\n";
        } else {
            out += key.first + " " + (key.second ? "user " + *key.second : "company") + ": " +
                   Shown(old) + " -> " + Shown(now) + "\n";
        }
    }
    WriteStdout(out);
    // Output to a pipe or file is buffered, so without the flush a reader would see a change much
    // later. A failed flush, as when the reader has gone, ends the watch with an error.
    if (std::fflush(stdout) != 0) {
        throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));
    }
}

void RunWatch(const Options& o, const GlobalOptions& options, Diagnostics& diagnostics) {
    Session session(options, diagnostics, Access::kReadOnly);
    DBMgr::IDBFileMgr& file = session.file();
    // Cleared before the handlers are installed; clearing it afterwards could wipe out a signal
    // that had just come in.
    g_stop = 0;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    // Taken before the snapshot, and the loop keeps the same order. A commit that falls between
    // the two is then already in the snapshot and costs one more reading that finds no difference.
    // The other way round, its new number would be remembered with the old rows, and the change
    // would stay unseen until the next commit.
    std::int64_t version = store::DataVersion(file);
    LevelValues seen = ValuesByLevel(store::ReadSnapshot(file), o.watchPattern);
    PrintNote("watching " + options.shown + " for changes (interrupt to stop)");
    const auto interval = std::chrono::duration<double>(o.interval);
    // Waiting in short pieces bounds the delay after a stop signal, even with an interval of a
    // day. It also sets the shortest real wait: an interval of 0.01 s still sleeps one piece of 20
    // ms.
    const auto slice = std::chrono::milliseconds(20);
    while (g_stop == 0) {
        // The steady clock does not jump when the system time is set, so neither does the
        // interval.
        const auto wake = std::chrono::steady_clock::now() + interval;
        while (g_stop == 0 && std::chrono::steady_clock::now() < wake) {
            std::this_thread::sleep_for(slice);
        }
        if (g_stop != 0) break;
        const std::int64_t now = store::DataVersion(file);
        // Only equality counts; the number's direction and step mean nothing here. It can move
        // without any change to the watched names, in which case PrintChanges finds nothing to
        // print.
        if (now == version) continue;
        version = now;
        LevelValues current = ValuesByLevel(store::ReadSnapshot(file), o.watchPattern);
        PrintChanges(seen, current, o.watchJson);
        // The next comparison is with the state just reported, so changes within one interval
        // merge: 1 to 2 to 3 prints 1 -> 3, and 1 to 2 and back to 1 prints nothing.
        seen = std::move(current);
    }
    // Gives both signals their default action back, so that after the watch an interrupt ends the
    // process again rather than setting a flag that no loop reads.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

}  // namespace

// The returned pointer owns the fields that the options are bound to, so the caller must keep it
// through parsing and up to RunStoreCommand.
std::shared_ptr<StoreCommands> AddStoreCommands(CLI::App& app) {
    auto c = std::make_shared<StoreCommands>();

    c->dump = AddCommand(app, "dump", "write every definition and value row exactly (a backup)",
                         kDumpFooter);
    // The check lets through just these two spellings, so RunDump can compare with "csv" alone.
    // Without the option the text stays empty, which is how RunDump knows to look at the
    // extension.
    c->dump->add_option("--format", c->dumpFormat, "json (the default) or csv")
        ->check(CLI::IsMember({"csv", "json"}));
    c->dump->add_option("-o,--output", c->dumpOutput, "write to FILE, not stdout")
        ->type_name("FILE");

    c->restore = AddCommand(app, "restore", "write a dump back into a company file, exactly",
                            kRestoreFooter);
    c->restore->add_flag("--replace", c->replace,
                         "replace everything the company file holds (in the same transaction)");
    c->restore->add_option("FILE", c->restoreInput, "the dump; \"-\" is standard input")
        ->required();

    c->list = AddCommand(app, "list", "list the stored names with their levels and value counts",
                         kListFooter);
    c->list->add_option("PATTERN", c->listPattern, "a glob on names (case-blind)");
    CLI::Option* company =
        c->list->add_flag("--company", c->listCompany, "only company-wide values");
    CLI::Option* user =
        c->list->add_flag("--user", c->listUser, "only the signed-in user's (--as)");
    c->listForOption = c->list->add_option("--for", c->listFor, "only the values of the user NAME")
                           ->type_name("NAME");
    CLI::Option* all =
        c->list->add_flag("--all", c->listAll,
                          "every level, and the definitions that hold no value (the default "
                          "lists every level)");
    // An exclusion works in both directions, so each pair is named once: four options make 3 + 2 +
    // 1 = 6 pairs. RunList relies on this, as it has a single onlyUser and no rule for combined
    // levels.
    company->excludes(user)->excludes(c->listForOption)->excludes(all);
    user->excludes(c->listForOption)->excludes(all);
    c->listForOption->excludes(all);
    c->list->add_flag("--json", c->listJson, "print a JSON array");

    c->users =
        AddCommand(app, "users", "list the users that hold values, with counts", kUsersFooter);
    c->users->add_flag("--json", c->usersJson, "print a JSON array");

    c->watch = AddCommand(app, "watch", "print each change other processes make, until interrupted",
                          kWatchFooter);
    c->watch->add_option("PATTERN", c->watchPattern, "a glob on names (case-blind)");
    // The lower bound keeps out zero and negative values, with which the wait would end at once
    // and the loop would query the database without pause.
    c->watch->add_option("--interval", c->interval, "seconds between looks (default 1)")
        ->check(CLI::Range(0.01, 86400.0))
        ->type_name("SECONDS");
    c->watch->add_flag("--json", c->watchJson, "print one JSON object per change");
    return c;
}

// Returns false when none of these commands was given, so the caller can tell that nothing was
// run. A command that fails leaves by exception, so true means that it ran to its end.
bool RunStoreCommand(const StoreCommands& commands, const GlobalOptions& options,
                     Diagnostics& diagnostics) {
    if (commands.dump->parsed()) {
        RunDump(commands, options, diagnostics);
    } else if (commands.restore->parsed()) {
        RunRestore(commands, options, diagnostics);
    } else if (commands.list->parsed()) {
        RunList(commands, options, diagnostics);
    } else if (commands.users->parsed()) {
        RunUsers(commands, options, diagnostics);
    } else if (commands.watch->parsed()) {
        RunWatch(commands, options, diagnostics);
    } else {
        return false;
    }
    return true;
}

}  // namespace dmtavlin
