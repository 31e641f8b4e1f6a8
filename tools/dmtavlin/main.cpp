// dmtavlin: a command-line host program for the preference library. It opens
// a company file through the database manager, signs a user in, and reads
// or writes preference values through the library's exported interface.
//
// This file makes the command line (CLI11) from the command table
// (command_table.h), settles the global options and the environment, runs
// the command given and turns its end into an exit status: 0 on success, 1
// when the library, the database or a file answers a failure, 2 for a usage
// error.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "DBMgr/location.h"
#include "Util/platform.h"
#include "Util/tstring.h"
#include "cli.h"
#include "command_table.h"
#include "help.h"
#include "suggest.h"
#include "terminal.h"

// Binds the command line to local variables of main, parses it once, settles the global options,
// then runs the one command that was named. CLI11 keeps references to those variables and fills
// them during the parse, so they must outlive it and mean nothing before it. Location, waiting
// time and user each come from their option, else from an environment variable, else from a
// built-in default. Commands report trouble by throwing, and the handlers at the end of main turn
// that into a message and an exit status.
UTIL_DEFINE_MODULE_EMPTY_STRING()

namespace {

using namespace dmtavlin;

constexpr const char kDefaultLocation[] = "./company.db";
constexpr const char kUsageHint[] =
    "run 'dmtavlin --help' (or 'dmtavlin COMMAND --help') for usage";

// The environment variable `name` in UTF-8 when it is set and not empty.
bool NonEmptyEnv(const char* name, std::string* value) {
    // A variable set to nothing counts as unset, so DMTAVLIN_DB="" falls through to the default
    // location instead of naming an empty one. Callers read *value only after a true answer.
    return Util::platform::GetEnvironment(name, value) && !value->empty();
}

// The global options as given; what they leave open comes from the
// environment (Settle).
struct GlobalFlags {
    std::string location;
    std::string user;
    std::string waitText;
    bool quiet = false;
    CLI::Option* db = nullptr;
    CLI::Option* as = nullptr;
    CLI::Option* wait = nullptr;
};

void AddGlobalOptions(CLI::App& app, GlobalFlags& flags, GlobalOptions& options) {
    flags.db = app.add_option("--db", flags.location,
                              "the company file (default: $DMTAVLIN_DB, else ./company.db)")
                   ->type_name("LOCATION");
    flags.as = app.add_option("--as", flags.user,
                              "sign in as USER (default: $DMTAVLIN_USER, else the login name)")
                   ->type_name("USER");
    app.add_flag("-v,--verbose", options.verbose, "print every report of the library on stderr");
    app.add_flag("-q,--quiet", flags.quiet, "print no warnings or notes on stderr, only errors");
    // Checked in Settle, as DMTAVLIN_WAIT is, so that both say the same.
    flags.wait =
        app.add_option(
               "--wait", flags.waitText,
               "seconds to wait for a busy file or server (default: $DMTAVLIN_WAIT, else 5)")
            ->type_name("SECONDS");
}

// Every command of the table added to `app`, with the action that runs it.
std::vector<std::pair<CLI::App*, Action>> AddCommands(CLI::App& app) {
    std::vector<std::pair<CLI::App*, Action>> commands;
    for (const Command& command : Commands()) {
        if (command.name == nullptr) continue;
        CLI::App* sub = app.add_subcommand(command.name, command.summary);
        sub->fallthrough();  // global options may follow the command
        if (command.footer != nullptr) sub->footer(command.footer);
        commands.emplace_back(sub, command.declare(*sub));
    }
    return commands;
}

// The seconds `text` gives (`source` names it), from 0 to 86400; a usage
// error otherwise.
std::optional<std::string> ParseWait(const std::string& text, const char* source, double* seconds) {
    char* end = nullptr;
    *seconds = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != 0 || !(*seconds >= 0 && *seconds <= 86400)) {
        return std::string(source) + " must be a number of seconds from 0 to 86400, not '" + text +
               "'";
    }
    return std::nullopt;
}

// The location, its shown form, the wait and the user, from the options
// given, else the environment, else the defaults. Answers what is wrong with
// a DMTAVLIN_WAIT that is not a number of seconds, else nothing.
std::optional<std::string> Settle(GlobalFlags& flags, GlobalOptions& options) {
    std::string env;
    if (flags.db->count() > 0) {
        options.location = flags.location;
    } else {
        options.location = NonEmptyEnv("DMTAVLIN_DB", &env) ? env : kDefaultLocation;
    }
    options.shown = DBMgr::DisplayLocation(options.location);
    options.server = DBMgr::IsServerLocation(options.location);
    if (flags.db->count() > 0 && DBMgr::LocationHasPassword(options.location)) {
        PrintWarning(
            "the password given in --db is visible to every user of this machine (ps); use "
            "PGPASSWORD, ~/.pgpass or a service file instead");
    }
    double seconds = 5;
    std::optional<std::string> wrong;
    if (flags.wait->count() > 0) {
        wrong = ParseWait(flags.waitText, "--wait", &seconds);
    } else if (NonEmptyEnv("DMTAVLIN_WAIT", &env)) {
        wrong = ParseWait(env, "DMTAVLIN_WAIT", &seconds);
    }
    if (wrong) return wrong;
    options.waitMilliseconds = static_cast<int>(seconds * 1000 + 0.5);
    if (flags.as->count() > 0) {
        options.user = flags.user;
    } else {
        options.user = NonEmptyEnv("DMTAVLIN_USER", &env) ? env : Util::platform::LoginName();
    }
    return std::nullopt;
}

// Runs the parsed command; answers the exit status.
int Run(GlobalFlags& flags, GlobalOptions& options, const Action& action) {
    SetQuiet(flags.quiet);
    if (const std::optional<std::string> wrong = Settle(flags, options)) {
        PrintUsageNote(*wrong);
        return kExitUsage;
    }
    try {
        Diagnostics diagnostics(options.verbose);
        StderrFeedback feedback;
        Context context{options, diagnostics, feedback};
        action(context);
        if (std::fflush(stdout) != 0) {
            throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));
        }
    } catch (const ToolError& e) {
        std::fflush(stdout);
        if (e.exit_code() == kExitUsage) {
            PrintUsageNote(e.what());
            PrintUsageNote(kUsageHint);
        } else {
            PrintError(e.what());
        }
        return e.exit_code();
    } catch (const std::bad_alloc&) {
        PrintError("error: out of memory");
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Util::platform::PrepareConsoleProgram(&argc, &argv);
    CLI::App app{"Read and write the preference values kept in a company file.", "dmtavlin"};
    app.set_version_flag("--version", "dmtavlin " DMTAVLIN_VERSION);
    app.footer(kToolFooter);
    app.require_subcommand(1);
    GlobalFlags flags;
    GlobalOptions options;
    AddGlobalOptions(app, flags, options);
    const auto commands = AddCommands(app);
    // Last, once every command exists: each help page ends with the global options.
    AddGlobalHelp(app, kToolFooter);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        const std::optional<std::string> wrong =
            DiagnoseCommandLine(std::vector<std::string>(argv + 1, argv + argc), app);
        PrintUsageNote(wrong ? *wrong : std::string(e.what()));
        PrintUsageNote(kUsageHint);
        return kExitUsage;
    }
    for (const auto& [command, action] : commands) {
        if (command->parsed()) return Run(flags, options, action);
    }
    return kExitUsage;  // require_subcommand(1) leaves no other way
}
