// The command line of the bulk transfer and of the operations on the whole
// store: export, import, info, serve, dump, restore, list, users and watch.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli.h"
#include "cli_commands.h"
#include "dump.h"
#include "result_json.h"
#include "serve.h"
#include "store.h"
#include "terminal.h"

namespace dmtavlin {

namespace {

using Json = nlohmann::ordered_json;

// Binds --format to a field of the caller's request, which must outlive the parse. The check sees
// only a word the user gives: without --format the field keeps what the request starts with. The
// match is case-sensitive, so json passes and JSON is refused.
void AddFormat(CLI::App& command, std::string& format, const char* description) {
    command.add_option("--format", format, description)->check(CLI::IsMember({"csv", "json"}));
}

void AddOutput(CLI::App& command, std::string& output) {
    command.add_option("-o,--output", output, "write to FILE, not stdout")->type_name("FILE");
}

// The listing of `list`: NAME, the level and the count, tab-separated.
std::string ListText(const std::vector<store::LevelCount>& levels) {
    std::string out;
    for (const store::LevelCount& level : levels) {
        // A null name leaves the first column empty, so the line still has its three fields.
        out += level.name.value_or("");
        out += '\t';
        // A level that carries a user name prints as that user's; LevelKind words the others. Two
        // rows of A.B for ann give A.B, a tab, "user ann", a tab and 2.
        out += level.userName ? "user " + *level.userName : std::string(LevelKind(level));
        out += '\t';
        out += std::to_string(level.values);
        out += '\n';
    }
    return out;
}

std::string UsersText(const std::vector<store::UserCount>& users) {
    std::string out;
    for (const store::UserCount& user : users) {
        out += user.userName + "\t" + std::to_string(user.values) + "\n";
    }
    return out;
}

// Words one side of a change by its number of rows: none gives (none), one gives the escaped value
// alone, and two or more give the escaped values in brackets with a comma and a blank between
// them. A list of one element therefore looks like a single value.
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
            out += change.name + " " + (change.user ? "user " + *change.user : "company") + ": " +
                   Shown(change.before) + " -> " + Shown(change.after) + "\n";
        }
    }
    WriteStdout(out);
    // WriteStdout may only have filled stdio's buffer. The flush hands the lines to a reader on a
    // pipe before the next look, and brings out a write error, such as a full disk, while it can
    // still be reported.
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
    // The options write into this request during the parse, and the returned action reads it
    // later. The action's copy of the pointer keeps the request alive once this function returns,
    // so the caller must hold the action from the parse until it runs. The other declare functions
    // that take options share their arguments the same way.
    const auto request = std::make_shared<Request>();
    AddFormat(command, request->format, formats);
    AddOutput(command, request->output);
    // Calling an empty std::function would throw. This runs during the declaration, so the added
    // options exist before parsing starts.
    if (more) more(*request);
    return [request, operation](Context& context) { WriteStdout(operation(context, *request)); };
}

}  // namespace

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
        // Both output forms come from this one object, so a field added to InfoJson shows in each;
        // the ordered JSON type keeps the fields in the order they were added.
        const Json info = InfoJson(Info(context));
        if (*json) {
            // The replace handler puts U+FFFD for bytes that are not UTF-8, where the default
            // handler would throw and print nothing.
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
    // capture_default_str copies what the field holds at this moment into the help, so the default
    // address must already be set in ServeOptions.
    command.add_option("--listen", serve->listen, "listen on ADDRESS:PORT (port 0: a free one)")
        ->type_name("ADDRESS:PORT")
        ->capture_default_str();
    command.add_flag("--open", serve->open, "also start the desktop's browser on the URL");
    return [serve](Context& context) { RunServe(context.options, context.diagnostics, *serve); };
}

Action DeclareDump(CLI::App& command) {
    return DeclareWriter<DumpRequest>(
        command, "json (the default) or csv", Dump, [&command](DumpRequest& request) {
            // The captured reference to the command is enough because DeclareWriter calls this
            // function before it returns and does not keep it.
            command.add_flag("--history", request.history,
                             "also the change history, which a restore then puts in place");
        });
}

Action DeclareRestore(CLI::App& command) {
    const auto request = std::make_shared<RestoreRequest>();
    command.add_flag("--replace", request->replace,
                     "replace everything the company file holds (in the same transaction)");
    command.add_option("FILE", request->input.path, "the dump; \"-\" is standard input")
        ->required();
    return [request](Context& context) { Restore(context, *request); };
}

Action DeclareList(CLI::App& command) {
    struct Args {
        ListRequest request;
        std::string forUser;
        // Kept for its count, which tells --for with an empty NAME from no --for at all; forUser
        // is empty in both cases.
        CLI::Option* forOption = nullptr;
        bool json = false;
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
    // excludes returns the option it is called on and holds in both directions, so each chain
    // names only the options after it: three, two and one make up the six pairs of four options.
    // Two of them together fail in the parser, before the action runs.
    company->excludes(user)->excludes(args->forOption)->excludes(all);
    user->excludes(args->forOption)->excludes(all);
    args->forOption->excludes(all);
    command.add_flag("--json", args->json, "print a JSON array");
    return [args](Context& context) {
        // A copy, so that filling in forUser leaves the parsed arguments as they were.
        ListRequest request = args->request;
        if (args->forOption->count() > 0) request.forUser = args->forUser;
        const std::vector<store::LevelCount> levels = List(context, request);
        if (!args->json) {
            WriteStdout(ListText(levels));
            return;
        }
        // Starting from an explicit array makes an empty result print as [] and not as null.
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
    // The range refuses zero and negative numbers, which would leave no pause between looks.
    command.add_option("--interval", args->request.interval, "seconds between looks (default 1)")
        ->check(CLI::Range(0.01, 86400.0))
        ->type_name("SECONDS");
    command.add_flag("--json", args->json, "print one JSON object per change");
    return [args](Context& context) {
        // Made before the watch starts and destroyed after it returns, since the stop callback
        // refers to it. Watch learns of an interrupt by asking that callback, so it can end by an
        // ordinary return.
        const InterruptCatcher stop;
        Watch(
            context, args->request, [&stop] { return stop.requested(); },
            [&args](const std::vector<Change>& changes) { PrintChanges(changes, args->json); });
    };
}

}  // namespace dmtavlin
