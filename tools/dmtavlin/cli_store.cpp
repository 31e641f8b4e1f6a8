// The command line of the bulk transfer and of the operations on the whole
// store: export, import, info, serve, dump, restore, list, users and watch.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "Util/platform.h"
#include "cli.h"
#include "cli_commands.h"
#include "dump.h"
#include "result_json.h"
#include "serve.h"
#include "store.h"
#include "terminal.h"

namespace dmtavlin {

std::string TabField(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

using Json = nlohmann::ordered_json;

void AddFormat(CLI::App& command, std::string& format, const char* description) {
    command.add_option("--format", format, description)->check(CLI::IsMember({"csv", "json"}));
}

void AddOutput(CLI::App& command, std::string& output) {
    command.add_option("-o,--output", output, "write to FILE, not stdout")->type_name("FILE");
}

// "company", "user NAME" or "none", as every listing names a level.
std::string LevelText(const store::LevelCount& level) {
    return level.userName ? "user " + TabField(*level.userName) : std::string(LevelKind(level));
}

// The listing of `list`: NAME, the level and the count, tab-separated.
std::string ListText(const std::vector<store::LevelCount>& levels) {
    std::string out;
    for (const store::LevelCount& level : levels) {
        out += TabField(level.name.value_or("")) + '\t' + LevelText(level) + '\t' +
               std::to_string(level.values) + '\n';
    }
    return out;
}

// `list --values`: NAME, the level and one value (quoted and escaped, NULL
// for NULL), a line per value row; a definition without values once, (none).
std::string ValuesText(const std::vector<LevelContents>& levels) {
    std::string out;
    for (const LevelContents& contents : levels) {
        const std::string head =
            TabField(contents.level.name.value_or("")) + '\t' + LevelText(contents.level) + '\t';
        if (contents.rows.empty()) out += head + "(none)\n";
        for (const auto& value : contents.rows) out += head + store::Escaped(value) + '\n';
    }
    return out;
}

std::string UsersText(const std::vector<store::UserCount>& users) {
    std::string out;
    for (const store::UserCount& user : users) {
        out += TabField(user.userName) + "\t" + std::to_string(user.values) + "\n";
    }
    return out;
}

std::string Shown(const std::vector<std::optional<std::string>>& values) {
    if (values.empty()) return "(none)";
    if (values.size() == 1) return store::Escaped(values[0]);
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += (i > 0 ? ", " : "") + store::Escaped(values[i]);
    }
    return out + "]";
}

// The changes watch saw, a line each, written (and flushed) at once.
void PrintChanges(const std::vector<Change>& changes, bool json) {
    std::string out;
    for (const Change& change : changes) {
        if (json) {
            out += ChangeJson(change).dump(-1, ' ', false) + "\n";
        } else {
            out += TabField(change.name) + " " +
                   (change.user ? "user " + TabField(*change.user) : "company") + ": " +
                   Shown(change.before) + " -> " + Shown(change.after) + "\n";
        }
    }
    WriteStdout(out);
    if (std::fflush(stdout) != 0) {
        throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));
    }
}

// export and dump: --format and --output; the text goes to standard output
// unless --output names a file, which the operation writes.
// `more` (may be empty) adds the command's own options to the request.
template <typename Request>
Action DeclareWriter(CLI::App& command, const char* formats,
                     std::string (*operation)(Context&, const Request&),
                     const std::function<void(Request&)>& more = {}) {
    const auto request = std::make_shared<Request>();
    AddFormat(command, request->format, formats);
    AddOutput(command, request->output);
    if (more) more(*request);
    return [request, operation](Context& context) { WriteStdout(operation(context, *request)); };
}

// `list --values`: the text, or a JSON array of the levels as `list --json`
// gives them, each with its rows under "rows".
void PrintValues(const std::vector<LevelContents>& levels, bool json) {
    if (!json) {
        WriteStdout(ValuesText(levels));
        return;
    }
    Json array = Json::array();
    for (const LevelContents& contents : levels) {
        Json item = LevelJson(contents.level);
        Json rows = Json::array();
        for (const auto& value : contents.rows) rows.push_back(TextToJson(value));
        item["rows"] = std::move(rows);
        array.push_back(std::move(item));
    }
    WriteStdout(array.dump(2, ' ', false) + "\n");
}

// Asks on the terminal whether the levels listed may go: --yes answers for
// the user; without a terminal to ask on, the command is refused.
bool ConfirmRemoval(const std::vector<store::LevelCount>& levels, const std::string& pattern,
                    bool yes) {
    if (yes) return true;
    const std::string what = "'" + pattern + "' matches " + std::to_string(levels.size()) +
                             " level(s) of more than one preference";
    if (!Util::platform::StandardInputIsTerminal()) {
        throw UsageError("unset: " + what +
                         "; give --yes to remove them, or --dry-run to list them (standard "
                         "input is not a terminal to ask on); nothing was removed");
    }
    const std::string prompt = ListText(levels) + "dmtavlin: " + what + "; remove them? [y/N] ";
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    std::fflush(stderr);
    std::string answer;
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
        answer.push_back(static_cast<char>(c));
    }
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

}  // namespace

Action DeclareUnset(CLI::App& command) {
    struct Args {
        LevelFlags level;
        UnsetRequest request;
        bool yes = false;
    };
    const auto args = std::make_shared<Args>();
    AddLevelFlags(command, args->level, true);
    command
        .add_option("PATTERN", args->request.pattern,
                    "a preference name, or a glob on names (* ? [...], case-blind)")
        ->required();
    CLI::Option* all = command.add_flag("--all-levels", args->request.allLevels,
                                        "every level: the company's and every user's");
    for (const char* level : {"--company", "--user", "--for"}) all->excludes(level);
    command.add_flag("--dry-run", args->request.dryRun,
                     "print the levels that would go (NAME, level, value rows); remove nothing");
    command.add_flag("-y,--yes", args->yes,
                     "remove without asking when more than one preference matches");
    return [args](Context& context) {
        UnsetRequest request = args->request;
        request.level = args->level.Resolve();
        if (!HasWildcard(request.pattern) && !request.allLevels && !request.dryRun) {
            Unset(context, request.level, request.pattern);
            return;
        }
        request.confirm = [&](const std::vector<store::LevelCount>& levels) {
            return ConfirmRemoval(levels, request.pattern, args->yes);
        };
        const std::vector<store::LevelCount> levels = UnsetMatching(context, request);
        if (request.dryRun) WriteStdout(ListText(levels));
    };
}

Action DeclareExport(CLI::App& command) {
    return DeclareWriter<ExportRequest>(command, "csv or json", Export);
}

Action DeclareImport(CLI::App& command) {
    const auto request = std::make_shared<ImportRequest>();
    AddFormat(command, request->format, "csv or json");
    command.add_flag("--truncate", request->truncate,
                     "cut names and values that do not fit the bulk record, with a warning");
    command.add_flag("--merge", request->merge,
                     "merge several rows of one preference, the last one winning");
    command.add_flag("--force", request->force, "rename definitions that hold no value");
    command.add_flag("--dry-run", request->dryRun,
                     "write everything, then roll back: checks the file against the database");
    command.add_option("FILE", request->input.path, "the file; \"-\" is standard input")
        ->required();
    return [request](Context& context) { Import(context, *request); };
}

Action DeclareInfo(CLI::App& command) {
    const auto json = std::make_shared<bool>(false);
    command.add_flag("--json", *json, "print a JSON object");
    return [json](Context& context) {
        const Json info = InfoJson(Info(context));
        if (*json) {
            WriteStdout(info.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
            return;
        }
        std::string out;
        for (const auto& [key, item] : info.items()) {
            out += key + ": " + (item.is_string() ? item.get<std::string>() : item.dump()) + "\n";
        }
        WriteStdout(out);
    };
}

Action DeclareServe(CLI::App& command) {
    const auto serve = std::make_shared<ServeOptions>();
    command.add_option("--listen", serve->listen, "listen on ADDRESS:PORT (port 0: a free one)")
        ->type_name("ADDRESS:PORT")
        ->capture_default_str();
    command.add_flag("--open", serve->open, "also start the desktop's browser on the URL");
    return [serve](Context& context) { RunServe(context.options, context.diagnostics, *serve); };
}

Action DeclareDump(CLI::App& command) {
    return DeclareWriter<DumpRequest>(
        command, "json (the default) or csv", Dump, [&command](DumpRequest& request) {
            command.add_option("PATTERN", request.pattern,
                               "only the preferences whose names match this glob (case-blind)");
            command.add_flag("--history", request.history,
                             "also the change history, which a restore then puts in place");
        });
}

// What a merge writes (or would): NAME, the level, what happens to it, and
// the value rows before and after, tab-separated.
std::string MergeText(const std::vector<store::MergeChange>& changes) {
    std::string out;
    for (const store::MergeChange& change : changes) {
        const std::string level =
            change.user ? "user " + TabField(*change.user) : std::string(MergeLevelKind(change));
        out += TabField(change.name) + '\t' + level + '\t' + MergeAction(change) + '\t' +
               std::to_string(change.before) + '\t' + std::to_string(change.after) + '\n';
    }
    return out;
}

Action DeclareRestore(CLI::App& command) {
    const auto request = std::make_shared<RestoreRequest>();
    CLI::Option* replace =
        command.add_flag("--replace", request->replace,
                         "replace everything the company file holds (in the same transaction)");
    CLI::Option* merge = command.add_flag(
        "--merge", request->merge,
        "merge into what the company file holds: the dump's levels replace the file's");
    merge->excludes(replace);
    command.add_flag("--dry-run", request->dryRun, "with --merge: print what would change")
        ->needs(merge);
    command.add_option("FILE", request->input.path, "the dump; \"-\" is standard input")
        ->required();
    return [request](Context& context) {
        const RestoreResult result = Restore(context, *request);
        if (request->dryRun) WriteStdout(MergeText(result.changes));
    };
}

Action DeclareList(CLI::App& command) {
    struct Args {
        ListRequest request;
        std::string forUser;
        CLI::Option* forOption = nullptr;
        bool json = false;
        bool values = false;
    };
    const auto args = std::make_shared<Args>();
    ListRequest& request = args->request;
    command.add_option("PATTERN", request.pattern, "a glob on names (case-blind)");
    CLI::Option* company =
        command.add_flag("--company", request.company, "only company-wide values");
    CLI::Option* user =
        command.add_flag("--user", request.user, "only the signed-in user's (--as)");
    args->forOption =
        command.add_option("--for", args->forUser, "only the values of the user NAME")
            ->type_name("NAME");
    CLI::Option* all = command.add_flag("--all", request.all,
                                        "every level, and the definitions that hold no value (the "
                                        "default lists every level)");
    company->excludes(user)->excludes(args->forOption)->excludes(all);
    user->excludes(args->forOption)->excludes(all);
    args->forOption->excludes(all);
    command.add_flag("--values", args->values,
                     "print each value row: NAME, level and the value, escaped");
    command.add_flag("--json", args->json, "print a JSON array");
    return [args](Context& context) {
        ListRequest request = args->request;
        if (args->forOption->count() > 0) request.forUser = args->forUser;
        if (args->values) {
            PrintValues(ListValues(context, request), args->json);
            return;
        }
        const std::vector<store::LevelCount> levels = List(context, request);
        if (!args->json) {
            WriteStdout(ListText(levels));
            return;
        }
        Json array = Json::array();
        for (const store::LevelCount& level : levels) array.push_back(LevelJson(level));
        WriteStdout(array.dump(2, ' ', false) + "\n");
    };
}

Action DeclareUsers(CLI::App& command) {
    const auto json = std::make_shared<bool>(false);
    command.add_flag("--json", *json, "print a JSON array");
    return [json](Context& context) {
        const std::vector<store::UserCount> users = Users(context);
        WriteStdout(*json ? UsersJson(users).dump(2, ' ', false) + "\n" : UsersText(users));
    };
}

Action DeclareWatch(CLI::App& command) {
    struct Args {
        WatchRequest request;
        bool json = false;
    };
    const auto args = std::make_shared<Args>();
    command.add_option("PATTERN", args->request.pattern, "a glob on names (case-blind)");
    command.add_option("--interval", args->request.interval, "seconds between looks (default 1)")
        ->check(CLI::Range(0.01, 86400.0))
        ->type_name("SECONDS");
    command.add_flag("--json", args->json, "print one JSON object per change");
    return [args](Context& context) {
        const InterruptCatcher stop;
        Watch(
            context, args->request, [&stop] { return stop.requested(); },
            [&args](const std::vector<Change>& changes) { PrintChanges(changes, args->json); });
    };
}

}  // namespace dmtavlin
