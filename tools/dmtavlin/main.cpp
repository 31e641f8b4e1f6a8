// dmtavlin: a command-line host program for the preference library. It opens
// a company file through the database manager, signs a user in, and reads
// or writes preference values through the library's exported interface.
//
// This file holds the command line (CLI11) and the exit statuses: 0 on
// success, 1 when the library, the database or a file answers a failure, 2
// for a usage error.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "DBMgr/location.h"
#include "Util/platform.h"
#include "Util/tstring.h"
#include "commands.h"
#include "help.h"
#include "serve.h"
#include "session.h"
#include "store_commands.h"
#include "terminal.h"

UTIL_DEFINE_MODULE_EMPTY_STRING()

namespace {

using dmtavlin::Level;

constexpr const char kDefaultLocation[] = "./company.db";

// The environment variable `name` in UTF-8 when it is set and not empty.
bool NonEmptyEnv(const char* name, std::string* value) {
    return Util::platform::GetEnvironment(name, value) && !value->empty();
}

// --company, --user and (where a named user's value exists) --for NAME.
struct LevelFlags {
    bool company = false;
    bool user = false;
    std::string forUser;
    CLI::Option* forOption = nullptr;

    Level Resolve() const {
        Level level;
        if (forOption != nullptr && forOption->count() > 0) {
            level.kind = Level::Kind::kNamedUser;
            level.userName = forUser;
        } else if (user) {
            level.kind = Level::Kind::kUser;
        }
        return level;
    }
};

void AddLevelFlags(CLI::App* command, LevelFlags& flags, bool withFor) {
    CLI::Option* company =
        command->add_flag("--company", flags.company, "the company-wide value (the default)");
    CLI::Option* user =
        command->add_flag("--user", flags.user, "the signed-in user's value (--as)");
    company->excludes(user);
    if (withFor) {
        flags.forOption =
            command->add_option("--for", flags.forUser, "the value of the user named NAME")
                ->type_name("NAME");
        flags.forOption->excludes(company)->excludes(user);
    }
}

CLI::App* AddCommand(CLI::App& app, const char* name, const char* description,
                     const char* footer = nullptr) {
    CLI::App* command = app.add_subcommand(name, description);
    command->fallthrough();  // global options may follow the command
    if (footer != nullptr) command->footer(footer);
    return command;
}

// CLI11 reports a word that names no command as a missing command; find it
// so that the message can name it. Answers "" when the first word that is not
// an option (or an option's value) names a command, or when there is none.
std::string UnknownCommand(int argc, char** argv, const CLI::App& app) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") return {};
        if (word == "--db" || word == "--as" || word == "--wait") {
            ++i;
            continue;
        }
        if (word.size() > 1 && word[0] == '-') continue;
        const auto named = app.get_subcommands(
            [&word](const CLI::App* command) { return command->get_name() == word; });
        return named.empty() ? word : std::string();
    }
    return {};
}

constexpr const char kToolFooter[] = R"(Environment:
  DMTAVLIN_DB     company file when --db is not given (else ./company.db)
  DMTAVLIN_USER   user to sign in as when --as is not given (else the login name)
  DMTAVLIN_WAIT   seconds to wait when --wait is not given (else 5)
  NO_COLOR        no colour on standard error

--wait: a call waits up to SECONDS for a file or server that another process
keeps busy (the write lock), then fails. A server that does not answer at all
gets SECONDS + 5 s to take the connection and SECONDS + 120 s to answer each
statement; the statement is then cancelled and the tool fails. Reading
commands (get, get-list, sticky-get, export, info, dump, list, users, watch)
open the file read-only: they never wait for a writer, and work on a file or
folder you may not write.

Exit status: 0 success, 1 the library or the database answered a failure
(printed as "dmtavlin: error CODE: MESSAGE"), 2 usage error.
The options above may also follow the command. Run 'dmtavlin COMMAND --help'
for the options of a command.)";

constexpr const char kSetFooter[] =
    R"(VALUE "-" reads the value from standard input, exactly as it comes: every byte,
a final newline included (use printf '%s' rather than echo). A NUL byte cannot
be stored and is refused. To store a value that starts with a dash, put --
before it; to store "-" itself, pipe it in: printf '%s' - | dmtavlin set PREF -

The database trims trailing spaces from single values when it writes them:
"a  " is stored as "a" (list elements keep theirs). A value holds at most
31999 bytes. Preference names are case-blind and stored upper-cased.)";

constexpr const char kGetListFooter[] =
    R"(Plain output puts one value a line, which is ambiguous for values holding new
lines: use --json (a JSON array of strings) or -z (each value ended by a NUL
byte) for those. The order of the values is the database's.)";

constexpr const char kStickyFooter[] =
    R"(A sticky report setting belongs to the signed-in user (--as) and is stored as
the preference REPORTS.STICKY.FIRST.SECOND.NUMBER. A setting never stored reads
as an empty line, or as the --default with --bool (yes when the stored text
starts with "Y", otherwise no).)";

constexpr const char kExportFooter[] =
    R"(Writes every stored value row (company-wide and per-user, lists included) with
its preference's id and name, sorted by id: CSV (RFC 4180, header
preference_id,preference_name,preference_value) or a JSON array of objects with
those keys. The format defaults to the output's extension (.json), else CSV.

The bulk read carries names of at most 47 bytes and values of at most 255:
longer texts arrive cut, and a warning names each preference concerned. The
rows carry no user name. JSON cannot carry bytes that are not UTF-8; CSV
carries any bytes.)";

constexpr const char kImportFooter[] =
    R"(The bulk write, in one transaction (it lands entirely or not at all):
  - a row whose preference_id matches a definition renames that definition
    to the row's name (upper-cased), with a warning;
  - a row whose id matches none (empty or -1: new) creates a definition,
    unless the company file holds one of that name already: the tool then
    gives the row that definition's id, so that no name is defined twice;
  - every value row of each imported preference, matched by name, takes the
    row's value: the company-wide value AND EVERY PER-USER VALUE, list
    elements included; a preference with no value row gets a company-wide one.
Names hold at most 47 bytes and values 255 (the bulk record): longer fields
are refused unless --truncate cuts them, and reading stops at the first byte
that cannot be stored (a NUL byte, a field too long).
Several rows of one preference (what export writes for a list or for per-user
values) are refused: the bulk write would make them one value, so use
'dmtavlin dump' and 'dmtavlin restore' to move every value. --merge merges
them instead, the last row winning (with a warning).
A row whose id names a definition that holds no value (which no export shows)
would rename it: refused unless --force.
FILE "-" is standard input; the format defaults to the file's extension
(.json), else CSV.)";

constexpr const char kUnsetFooter[] =
    R"(Removes every value of PREF at one level (a list's elements included) by
writing the empty list through the library; the definition and the other
levels stay. With --for NAME the tool signs in as NAME, as --as does. When the
level holds nothing, nothing is written (no definition is created) and a note
says so; the exit status is 0 either way.)";

constexpr const char kInfoFooter[] =
    R"(definitions counts the preferences that hold at least one value (those the
bulk read sees); values counts the stored value rows.)";

constexpr const char kServeFooter[] =
    R"(Prints, as the first line of standard output, the URL to open: it carries a
random access token, which the page then keeps in a cookie. Without it every
request is refused. Serves until interrupted (Ctrl-C).

By default only this machine can connect (127.0.0.1, a free port). Another
address warns: anyone who can reach it and learns the URL can change the
company file, and the connection is not encrypted.)";

}  // namespace

int main(int argc, char** argv) {
    Util::platform::PrepareConsoleProgram(&argc, &argv);
    CLI::App app{"Read and write the preference values kept in a company file.", "dmtavlin"};
    app.set_version_flag("--version", "dmtavlin " DMTAVLIN_VERSION);
    app.footer(kToolFooter);
    app.require_subcommand(1);

    dmtavlin::GlobalOptions options;
    std::string location;
    std::string user;
    CLI::Option* dbOption =
        app.add_option("--db", location,
                       "the company file (default: $DMTAVLIN_DB, else ./company.db)")
            ->type_name("LOCATION");
    CLI::Option* asOption =
        app.add_option("--as", user,
                       "sign in as USER (default: $DMTAVLIN_USER, else the login name)")
            ->type_name("USER");
    app.add_flag("-v,--verbose", options.verbose, "print every report of the library on stderr");
    double waitSeconds = 5;
    CLI::Option* waitOption =
        app.add_option(
               "--wait", waitSeconds,
               "seconds to wait for a busy file or server (default: $DMTAVLIN_WAIT, else 5)")
            ->type_name("SECONDS")
            ->check(CLI::Range(0.0, 86400.0));

    CLI::App* init =
        AddCommand(app, "init", "create a new, empty company file (fails if it exists)");

    LevelFlags getLevel;
    std::string getName;
    CLI::App* get = AddCommand(app, "get", "print a single value and a newline");
    AddLevelFlags(get, getLevel, true);
    get->add_option("PREF", getName, "preference name (case-blind)")->required();

    LevelFlags setLevel;
    std::string setName;
    std::string setValue;
    CLI::App* set = AddCommand(app, "set", "store a single value", kSetFooter);
    AddLevelFlags(set, setLevel, true);
    set->add_option("PREF", setName, "preference name (case-blind)")->required();
    set->add_option("VALUE", setValue, "the value; \"-\" reads standard input")->required();

    LevelFlags getListLevel;
    std::string getListName;
    bool listJson = false;
    bool listNul = false;
    CLI::App* getList =
        AddCommand(app, "get-list", "print every value of a list, one a line", kGetListFooter);
    AddLevelFlags(getList, getListLevel, false);
    CLI::Option* jsonFlag = getList->add_flag("--json", listJson, "print a JSON array of strings");
    getList->add_flag("-z,--null", listNul, "end each value with a NUL byte instead of a newline")
        ->excludes(jsonFlag);
    getList->add_option("PREF", getListName, "preference name (case-blind)")->required();

    LevelFlags setListLevel;
    std::string setListName;
    std::vector<std::string> setListValues;
    CLI::App* setList = AddCommand(
        app, "set-list", "replace a whole list (no VALUE stores the empty list)",
        "Every value is stored as given, trailing spaces included; each holds at most 31999 "
        "bytes.\nPut -- before values that start with a dash.");
    AddLevelFlags(setList, setListLevel, false);
    setList->add_option("PREF", setListName, "preference name (case-blind)")->required();
    setList->add_option("VALUE", setListValues, "the elements, in order");

    LevelFlags unsetLevel;
    std::string unsetName;
    CLI::App* unset = AddCommand(app, "unset", "remove the value(s) of one preference at one level",
                                 kUnsetFooter);
    AddLevelFlags(unset, unsetLevel, true);
    unset->add_option("PREF", unsetName, "preference name (case-blind)")->required();

    std::string purgeUser;
    CLI::App* purge = AddCommand(app, "purge", "remove every value stored for USER",
                                 "Definitions, company-wide values and other users' values stay.");
    purge->add_option("USER", purgeUser, "the user whose values go")->required();

    dmtavlin::StickyId stickyGetId;
    bool stickyGetBool = false;
    std::string stickyDefault = "no";
    CLI::App* stickyGet = AddCommand(
        app, "sticky-get", "print a sticky report setting of the signed-in user", kStickyFooter);
    CLI::Option* stickyBool =
        stickyGet->add_flag("--bool", stickyGetBool, "print the setting as yes or no");
    stickyGet->add_option("--default", stickyDefault, "answer with --bool when nothing is stored")
        ->check(CLI::IsMember({"yes", "no"}, CLI::ignore_case))
        ->needs(stickyBool);
    stickyGet->add_option("FIRST", stickyGetId.first, "first part of the report's identity")
        ->required();
    stickyGet->add_option("SECOND", stickyGetId.second, "second part of the report's identity")
        ->required();
    stickyGet->add_option("NUMBER", stickyGetId.number, "the setting's number")->required();

    dmtavlin::StickyId stickySetId;
    bool stickySetBool = false;
    std::string stickyValue;
    CLI::App* stickySet = AddCommand(
        app, "sticky-set", "store a sticky report setting of the signed-in user", kStickyFooter);
    stickySet->add_flag("--bool", stickySetBool, "VALUE is yes or no, stored as Y or N");
    stickySet->add_option("FIRST", stickySetId.first, "first part of the report's identity")
        ->required();
    stickySet->add_option("SECOND", stickySetId.second, "second part of the report's identity")
        ->required();
    stickySet->add_option("NUMBER", stickySetId.number, "the setting's number")->required();
    stickySet->add_option("VALUE", stickyValue, "the value (yes or no with --bool)")->required();

    dmtavlin::ExportOptions exportOptions;
    CLI::App* exportCommand =
        AddCommand(app, "export", "write every stored row (the bulk read)", kExportFooter);
    exportCommand->add_option("--format", exportOptions.format, "csv or json")
        ->check(CLI::IsMember({"csv", "json"}));
    exportCommand->add_option("-o,--output", exportOptions.output, "write to FILE, not stdout")
        ->type_name("FILE");

    dmtavlin::ImportOptions importOptions;
    CLI::App* importCommand =
        AddCommand(app, "import", "write rows with the bulk write (overwrites per-user values too)",
                   kImportFooter);
    importCommand->add_option("--format", importOptions.format, "csv or json")
        ->check(CLI::IsMember({"csv", "json"}));
    importCommand->add_flag("--truncate", importOptions.truncate,
                            "cut names and values that do not fit the bulk record, with a warning");
    importCommand->add_flag("--merge", importOptions.merge,
                            "merge several rows of one preference, the last one winning");
    importCommand->add_flag("--force", importOptions.force,
                            "rename definitions that hold no value");
    importCommand->add_flag(
        "--dry-run", importOptions.dryRun,
        "write everything, then roll back: checks the file against the database");
    importCommand->add_option("FILE", importOptions.input, "the file; \"-\" is standard input")
        ->required();

    bool infoJson = false;
    CLI::App* info =
        AddCommand(app, "info", "print the location, engine, and counts of definitions and values",
                   kInfoFooter);
    info->add_flag("--json", infoJson, "print a JSON object");

    dmtavlin::ServeOptions serveOptions;
    CLI::App* serve = AddCommand(
        app, "serve", "serve a local web page to look after the preferences", kServeFooter);
    serve
        ->add_option("--listen", serveOptions.listen, "listen on ADDRESS:PORT (port 0: a free one)")
        ->type_name("ADDRESS:PORT")
        ->capture_default_str();
    serve->add_flag("--open", serveOptions.open, "also start the desktop's browser on the URL");

    const auto storeCommands = dmtavlin::AddStoreCommands(app);
    // Last, once every command exists: each help page ends with the global options.
    dmtavlin::AddGlobalHelp(app, kToolFooter);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        const std::string unknown = UnknownCommand(argc, argv, app);
        dmtavlin::PrintNote(unknown.empty() ? std::string(e.what())
                                            : "unknown command '" + unknown + "'");
        dmtavlin::PrintNote("run 'dmtavlin --help' (or 'dmtavlin COMMAND --help') for usage");
        return dmtavlin::kExitUsage;
    }

    if (dbOption->count() > 0) {
        options.location = location;
    } else if (std::string env; NonEmptyEnv("DMTAVLIN_DB", &env)) {
        options.location = env;
    } else {
        options.location = kDefaultLocation;
    }
    options.shown = DBMgr::DisplayLocation(options.location);
    options.server = DBMgr::IsServerLocation(options.location);
    if (dbOption->count() > 0 && DBMgr::LocationHasPassword(options.location)) {
        dmtavlin::PrintWarning(
            "the password given in --db is visible to every user of this machine (ps); use "
            "PGPASSWORD, ~/.pgpass or a service file instead");
    }
    if (waitOption->count() == 0) {
        if (std::string value; NonEmptyEnv("DMTAVLIN_WAIT", &value)) {
            const char* env = value.c_str();
            char* end = nullptr;
            waitSeconds = std::strtod(env, &end);
            if (end == env || *end != 0 || !(waitSeconds >= 0 && waitSeconds <= 86400)) {
                dmtavlin::PrintNote(std::string("DMTAVLIN_WAIT must be a number of seconds from 0 "
                                                "to 86400, not '") +
                                    env + "'");
                return dmtavlin::kExitUsage;
            }
        }
    }
    options.waitMilliseconds = static_cast<int>(waitSeconds * 1000 + 0.5);
    if (asOption->count() > 0) {
        options.user = user;
    } else if (std::string env; NonEmptyEnv("DMTAVLIN_USER", &env)) {
        options.user = env;
    } else {
        options.user = Util::platform::LoginName();
    }

    dmtavlin::Diagnostics diagnostics(options.verbose);
    try {
        if (init->parsed()) {
            dmtavlin::RunInit(options, diagnostics);
        } else if (get->parsed()) {
            dmtavlin::RunGet(options, diagnostics, getLevel.Resolve(), getName);
        } else if (set->parsed()) {
            dmtavlin::RunSet(options, diagnostics, setLevel.Resolve(), setName, setValue);
        } else if (getList->parsed()) {
            const dmtavlin::ListOutput output = listJson  ? dmtavlin::ListOutput::kJson
                                                : listNul ? dmtavlin::ListOutput::kNul
                                                          : dmtavlin::ListOutput::kLines;
            dmtavlin::RunGetList(options, diagnostics, getListLevel.Resolve(), output, getListName);
        } else if (setList->parsed()) {
            dmtavlin::RunSetList(options, diagnostics, setListLevel.Resolve(), setListName,
                                 setListValues);
        } else if (unset->parsed()) {
            dmtavlin::RunUnset(options, diagnostics, unsetLevel.Resolve(), unsetName);
        } else if (purge->parsed()) {
            dmtavlin::RunPurge(options, diagnostics, purgeUser);
        } else if (stickyGet->parsed()) {
            dmtavlin::RunStickyGet(options, diagnostics, stickyGetId, stickyGetBool,
                                   CLI::detail::to_lower(stickyDefault) == "yes");
        } else if (stickySet->parsed()) {
            bool boolValue = false;
            if (stickySetBool) {
                const std::string answer = CLI::detail::to_lower(stickyValue);
                if (answer != "yes" && answer != "no") {
                    throw dmtavlin::UsageError("sticky-set --bool: VALUE must be yes or no, not '" +
                                               stickyValue + "'");
                }
                boolValue = answer == "yes";
            }
            dmtavlin::RunStickySet(options, diagnostics, stickySetId, stickySetBool, boolValue,
                                   stickyValue);
        } else if (exportCommand->parsed()) {
            dmtavlin::RunExport(options, diagnostics, exportOptions);
        } else if (importCommand->parsed()) {
            dmtavlin::RunImport(options, diagnostics, importOptions);
        } else if (info->parsed()) {
            dmtavlin::RunInfo(options, diagnostics, infoJson);
        } else if (serve->parsed()) {
            dmtavlin::RunServe(options, diagnostics, serveOptions);
        } else {
            dmtavlin::RunStoreCommand(*storeCommands, options, diagnostics);
        }
        if (std::fflush(stdout) != 0) {
            throw dmtavlin::Failure(std::string("cannot write to standard output: ") +
                                    std::strerror(errno));
        }
    } catch (const dmtavlin::ToolError& e) {
        std::fflush(stdout);
        if (e.exit_code() == dmtavlin::kExitUsage) {
            dmtavlin::PrintNote(e.what());
            dmtavlin::PrintNote("run 'dmtavlin --help' (or 'dmtavlin COMMAND --help') for usage");
        } else {
            dmtavlin::PrintError(e.what());
        }
        return e.exit_code();
    } catch (const std::bad_alloc&) {
        dmtavlin::PrintError("error: out of memory");
        return dmtavlin::kExitFailure;
    }
    return dmtavlin::kExitOk;
}
