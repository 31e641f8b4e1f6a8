// The command line of `history` (the listing, and --prune, --off and --on)
// and of `revert`.
#include <nlohmann/json.hpp>

#include "Util/platform.h"
#include "cli.h"
#include "cli_commands.h"
#include "dump.h"
#include "result_json.h"
#include "store.h"

namespace dmtavlin {

namespace {

using Json = nlohmann::ordered_json;

// Values longer than this are cut on a terminal, where a line is read.
constexpr std::size_t kShownBytes = 40;

// An absent value prints as "(none)", while an empty one goes through the escaping like other
// text, so the two take separate paths.
std::string Shown(const std::optional<std::string>& value, bool shorten) {
    if (!value) return "(none)";
    if (!shorten || value->size() <= kShownBytes) return store::Escaped(value);
    // The cut comes before the escaping, so it counts stored bytes and cannot split an escape
    // sequence: a value of 41 bytes shows its first 40, then "...".
    return store::Escaped(value->substr(0, kShownBytes)) + "...";
}

// Each change becomes one line of five TAB-separated fields, the last holding the action and both
// values. A missing name leaves its field empty rather than dropping it, so the later columns keep
// their places.
std::string HistoryText(const std::vector<store::HistoryEntry>& entries, bool shorten) {
    std::string out;
    for (const store::HistoryEntry& e : entries) {
        out += e.time + "\t" + (e.user.empty() ? "(unknown)" : e.user) + "\t" +
               e.name.value_or("") + "\t" + (e.level ? "user " + *e.level : "company") + "\t" +
               e.action + " " + Shown(e.oldValue, shorten) + " -> " + Shown(e.newValue, shorten) +
               "\n";
    }
    return out;
}

}  // namespace

Action DeclareHistory(CLI::App& command) {
    struct Args {
        HistoryRequest request;
        std::string forUser;
        std::string by;
        bool json = false;
        bool prune = false;
        std::string before;
        bool off = false;
        bool on = false;
    };
    // CLI11 writes the parsed options into these fields after this function has returned, and the
    // action reads them later still; the action's copy of the pointer keeps them alive.
    const auto args = std::make_shared<Args>();
    command.add_option("PATTERN", args->request.pattern, "a glob on names (case-blind)");
    auto* forUser =
        command.add_option("--for", args->forUser, "only USER's level")->type_name("USER");
    command.add_flag("--company", args->request.company, "only the company level")
        ->excludes(forUser);
    auto* by = command
                   .add_option("--by", args->by,
                               "only the changes USER made ('' for writers "
                               "outside our host)")
                   ->type_name("USER");
    command.add_option("--since", args->request.since, "only changes at or after TIME (UTC)")
        ->type_name("TIME");
    command.add_option("--limit", args->request.limit, "at most N changes, the newest")
        ->type_name("N");
    command.add_flag("--json", args->json, "print a JSON array, values exact");
    auto* prune = command.add_flag("--prune", args->prune, "remove the changes before --before");
    // CLI11 refuses --before without --prune here; the opposite case, --prune without a time, is
    // caught when the action runs.
    command.add_option("--before", args->before, "with --prune: the time (UTC)")
        ->type_name("TIME")
        ->needs(prune);
    auto* off = command.add_flag("--off", args->off, "stop recording changes, for every writer");
    auto* on = command.add_flag("--on", args->on, "record changes again");
    off->excludes(on)->excludes(prune);
    on->excludes(prune);
    return [args, forUser, by](Context& context) {
        if (args->prune) {
            if (args->before.empty()) throw UsageError("history --prune needs --before TIME");
            PruneHistory(context, args->before);
            return;
        }
        // --off and --on exclude each other, so here a false `on` means that --off was given.
        if (args->off || args->on) {
            SwitchHistory(context, args->on);
            return;
        }
        HistoryRequest request = args->request;
        // The option's count, not an empty string, tells whether it was given: --by '' is a real
        // filter and must differ from no --by.
        if (forUser->count() > 0) request.forUser = args->forUser;
        if (by->count() > 0) request.by = args->by;
        const std::vector<store::HistoryEntry> entries = History(context, request);
        WriteStdout(args->json ? HistoryJson(entries).dump(2, ' ', false) + "\n"
                               : HistoryText(entries, Util::platform::StandardOutputIsTerminal()));
    };
}

Action DeclareRevert(CLI::App& command) {
    // The 0 never reaches Revert as a default, because the option is required.
    const auto change = std::make_shared<std::int64_t>(0);
    command.add_option("CHANGE", *change, "a change id, as history shows it (--json: change)")
        ->required();
    return [change](Context& context) { Revert(context, *change); };
}

}  // namespace dmtavlin
