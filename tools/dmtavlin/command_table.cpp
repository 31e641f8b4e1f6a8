// The table of the tool's commands; see command_table.h. The help texts
// live here, beside each command's name; the options are declared by each
// command's declare function (cli_*.cpp), the web requests by web_routes.h.
#include "command_table.h"

#include "cli_commands.h"
#include "cli_generate.h"
#include "web_routes.h"

namespace dmtavlin {

// Shown as the tool's own footer, and copied by DescribeCommandLine into the data that the manual
// page is written from. It is a raw string, so line breaks and indentation print as they stand,
// and the first closing parenthesis followed by a double quote would end it. The waits are sums on
// --wait: with the default of 5, a server gets 10 s to take the connection and 125 s for each
// statement. The numbers are plain text here, so a change to the real defaults or limits has to be
// made in this text as well.
const char kToolFooter[] = R"(Environment:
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

namespace {

// An ordinary literal, so its line break has to be written out as an escape. The limit of 31999
// bytes is spelled out here and again in the footer of set; both must change together. The advice
// about -- matters because the parser would take a value such as -5 for an option.
constexpr const char kSetListFooter[] =
    "Every value is stored as given, trailing spaces included; each holds at most 31999 "
    "bytes.\nPut -- before values that start with a dash.";

// Marks the limit of the command: purge goes by the owner of a value, so a preference that only
// USER had set keeps its definition, now without values.
constexpr const char kPurgeFooter[] =
    "Definitions, company-wide values and other users' values stay.";

// The advice to pipe in a lone "-" follows from DeclareSet, which compares the parsed word with
// "-": putting -- before it only stops option parsing, and the word would still mean standard
// input. The advice on printf has a reason too: echo adds a newline, and input is stored byte for
// byte, so that newline would become part of the value.
constexpr const char kSetFooter[] =
    R"(VALUE "-" reads the value from standard input, exactly as it comes: every byte,
a final newline included (use printf '%s' rather than echo). A NUL byte cannot
be stored and is refused. To store a value that starts with a dash, put --
before it; to store "-" itself, pipe it in: printf '%s' - | dmtavlin set PREF -

The database trims trailing spaces from single values when it writes them:
"a  " is stored as "a" (list elements keep theirs). A value holds at most
31999 bytes. Preference names are case-blind and stored upper-cased.)";

// Scripts may test the two error numbers, so they have to stay in step with what the library
// answers. By the rules for --type, a stored YES read as a bool prints true, and a stored 007 read
// as an int prints 7, while +7 fails because only a minus sign is allowed. With --json, DeclareGet
// prints such a typed result bare, without the quotes that a text value gets.
constexpr const char kGetFooter[] =
    R"(A level that holds no value fails (error -6018) unless --default gives the TEXT
to print instead; a level that holds a list fails (error -6218): use get-list.

--type is a convention over the stored text: a bool is true, false, yes, no, 1 or
0 (case-blind), printed as true or false; an int is a 32-bit signed decimal
number (an optional - and digits), printed without leading zeros. A stored text
of another kind fails. set --type refuses such a text and stores the printed
form.)";

// An example of the ambiguity: a list of two values, the first holding a, a newline and b, the
// second c, prints the same three lines as a list of a, b and c. JSON escapes the newline inside
// the string, and a NUL byte cannot occur in a stored value, so both other forms keep the two
// values apart.
constexpr const char kGetListFooter[] =
    R"(Plain output puts one value a line, which is ambiguous for values holding new
lines: use --json (a JSON array of strings) or -z (each value ended by a NUL
byte) for those. The order of the values is the database's.)";

// Used by both sticky-get and sticky-set, so every sentence has to be true for either command. The
// words SALES MONTHLY 2 name the preference REPORTS.STICKY.SALES.MONTHLY.2. Reading with --bool
// looks only at the first letter of the stored text, which fits the Y or N that sticky-set --bool
// writes.
constexpr const char kStickyFooter[] =
    R"(A sticky report setting belongs to the signed-in user (--as) and is stored as
the preference REPORTS.STICKY.FIRST.SECOND.NUMBER. A setting never stored reads
as an empty line, or as the --default with --bool (yes when the stored text
starts with "Y", otherwise no).)";

// Two properties make an export unfit as a backup. A value of 300 bytes comes out as 255, and rows
// carry no user name, so a company value and a user's value of one preference look alike apart
// from their text. The dump command keeps both.
constexpr const char kExportFooter[] =
    R"(Writes every stored value row (company-wide and per-user, lists included) with
its preference's id and name, sorted by id: CSV (RFC 4180, header
preference_id,preference_name,preference_value) or a JSON array of objects with
those keys. The format defaults to the output's extension (.json), else CSV.

The bulk read carries names of at most 47 bytes and values of at most 255:
longer texts arrive cut, and a warning names each preference concerned. The
rows carry no user name. JSON cannot carry bytes that are not UTF-8; CSV
carries any bytes.)";

// The rule behind the refusals is that the bulk write gives one value to every row of a
// preference. Take a company value 1 and a user's value 2 of one name: export writes two rows,
// import refuses them, and with --merge the last row wins, so both levels end up holding 2. Each
// refusal has its own flag in DeclareImport (--truncate, --merge, --force), and --dry-run does the
// writes and rolls them back, so it meets the same errors as a real run.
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
    R"(Removes every value of PATTERN at one level (a list's elements included); the
definitions and the other levels stay. A PATTERN without * ? or [ is one name:
its values go by writing the empty list through the library, and with --for
NAME the tool signs in as NAME, as --as does. When the level holds nothing,
nothing is written (no definition is created) and a note says so; the exit
status is 0 either way.

Otherwise PATTERN is a glob on the stored (upper-cased) names, case-blind, and
every matching name's values at the level go, or with --all-levels at every
level, in one transaction. --dry-run prints what would go (NAME, level, value
rows, as list prints them) and removes nothing. When more than one preference
matches, the tool asks on a terminal first; --yes answers for you, and without
a terminal and --yes it refuses (exit 2). What goes is read again under the
write lock: when it changed meanwhile, nothing is removed.)";

// The two counts differ on purpose: a preference with a company value and values for two users
// adds 1 to definitions and 3 to values. A definition without values adds nothing to either and is
// seen with list --all.
constexpr const char kInfoFooter[] =
    R"(definitions counts the preferences that hold at least one value (those the
bulk read sees); values counts the stored value rows.)";

// Programs that start the server may read the URL from the first line of standard output, so
// nothing may be printed there before it. The default address is repeated here in words, while the
// help of --listen takes it from ServeOptions; a new default has to be changed in both places.
constexpr const char kServeFooter[] =
    R"(Prints, as the first line of standard output, the URL to open: it carries a
random access token, which the page then keeps in a cookie. Without it every
request is refused. Serves until interrupted (Ctrl-C).

By default only this machine can connect (127.0.0.1, a free port). Another
address warns: anyone who can reach it and learns the URL can change the
company file, and the connection is not encrypted.)";

// The end record is what lets restore notice a dump that was cut off. Three definitions and five
// values end a CSV dump with end,3,5, and seven changes added by --history make it end,3,5,7. In
// CSV the quotes carry meaning: nothing between two commas is NULL, and a pair of quotes is the
// empty text, so a tool that rewrites the file without them changes the data. The format names and
// version numbers here must follow the writer and the reader of dumps.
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

PATTERN (a glob on names, case-blind) keeps only the matching definitions and
their values. The rows are read in one statement: one moment of the store,
without holding the write lock. --output replaces FILE only once the whole dump
is written.

--history adds the change history (a dump of version 3): in JSON the array
"history" and its count in "end"; in CSV a second header and a change record
a row before the end record end,DEFINITIONS,VALUES,CHANGES.)";

// Moving the record id sequence past the restored ids is needed because they are kept as they
// were: if the highest restored id is 40 and the sequence still stood at 10, later inserts would
// run into rows that exist. --replace removes the old rows in the same transaction as it writes
// the new ones, so a failure in between leaves the old contents in place. As trailing blanks do
// not count in names, a definition A and another A with a blank after it are one preference and
// are merged into the older.
constexpr const char kRestoreFooter[] =
    R"(Writes the rows of a dump (either format, told apart by its content; FILE "-"
reads standard input) into the company file exactly, ids and record ids
included, in one transaction: all of it lands, or nothing. A location that
holds no company file yet gets a new one. A company file that holds any
preference is refused unless --replace, which removes every stored definition
and value first (in the same transaction). The definitions' id and the record
id sequence move past every restored id. A dump made with --history replaces
the file's change history with its own and records nothing of its own; any
other restore is recorded in the history as one change.

Names compare with trailing blanks insignificant: before writing, a
definition whose name is empty, null or all blanks is left out with its
values, definitions of one name but for trailing blanks are merged into the
oldest, and user names of one preference equal but for trailing blanks into
one; each row left out is named in a warning.

--merge writes into a company file that holds preferences, in one transaction:
a preference the file lacks is created; at each level the dump holds (the
company's, or a user's) the file's rows are replaced by the dump's, in the
dump's order; the levels the dump does not hold, and the descriptions of
existing definitions, stay. Names match case-blind, trailing blanks aside.
New rows take ids of the file's own, never the dump's. With --dry-run it
prints what would change, a line per level: NAME, the level, create or
replace, the value rows before and after; and writes nothing.)";

// The three columns are those that ListText writes, so a change there has to be made here too. The
// pattern covers the whole name: report.* finds REPORT.FONT but not REPORTS, as the dot stands for
// itself, and report alone finds only that one name. The quotes in the example keep the shell from
// expanding the star to file names.
constexpr const char kListFooter[] =
    R"(Prints one line per stored name and level: NAME, the level ("company", or
"user NAME") and the number of value rows, tab-separated, by name. PATTERN is a
glob on the whole name (* ? [...]), case-blind: 'report.*' for a prefix.
Without a level option every level is listed; --all adds the definitions that
hold no value (level "none"). A name or user name holding a control byte or a
backslash is escaped (\t, \n, \r, \\, \xNN), so a line is one record.
With --json, an array of objects: preference_id, name, level, user, values.

--values prints a line per value row instead: NAME, the level and the value in
double quotes, escaped (NULL for NULL), a list's elements in their order, a
definition without values once as (none). With --json each object also holds
"rows", the level's values exactly.)";

// Company-wide rows have no user and are not counted here, so the numbers need not add up to the
// values that info prints. A user whose last value is removed no longer appears.
constexpr const char kUsersFooter[] =
    R"(Prints each user name that holds values, a tab, and how many value rows it
holds, by name. With --json, an array of objects: user, values.)";

// Worth knowing before removing something private: unset and purge take values out of the store,
// but their old text stays in the history until --prune removes it. --off is different again, as
// it stops new records and leaves the old ones. The parts of TIME after the day are optional from
// the right, so a day, a day with T13 and a day with T13:30 are all accepted.
constexpr const char kHistoryFooter[] =
    R"(Every value row inserted, changed or removed, and every definition renamed, is
recorded by the database itself, whoever writes: this tool, the page, the
library in another program, or a program outside them (recorded without a
user). Prints the changes newest first, a line each: the time (UTC), the
writer, the name, the level and old -> new, values escaped (and shortened on a
terminal). With --json, an array of objects with the values exact.
TIME is UTC: YYYY-MM-DD, optionally followed by THH, :MM, :SS and .mmm.
The history keeps values as they were written, also values since removed:
--prune --before TIME removes what is older, in one transaction; --off stops
the recording for every writer (the rows kept stay), --on starts it again.)";

// Since set-list is one transaction, reverting any one of its changes brings back the whole former
// list. The refusal protects later work: if one change sets A to 1 and the next sets it to 2,
// undoing the first would silently drop the 2, so the later one must be reverted first.
constexpr const char kRevertFooter[] =
    R"(Undoes the whole transaction that CHANGE belongs to (a list write, a purge
or a bulk write is one): each level it touched gets back the rows it held
before, written through the library as one transaction, which the history
records as a change of its own (so a revert can be reverted). It refuses, and
writes nothing, when a later change touched one of those levels (it names
them), when the rows no longer hold what the change left, or for a rename.)";

// The line format is that of PrintChanges, and the default interval is named again in the help of
// --interval in DeclareWatch, so these texts change together. The number asked for only says that
// something may have changed: on a busy PostgreSQL server it moves with writes to other data, and
// the store is then read again although there may be nothing to print.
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

// The table itself: a declaration a line or two per command.
const std::vector<Command> kCommands = {
    {"init", "create a new, empty company file (fails if it exists)", nullptr, DeclareInit, {}},
    {"get",
     "print a single value and a newline",
     kGetFooter,
     DeclareGet,
     {{"GET", "/api/value", WebGetValue, false}}},
    {"set",
     "store a single value",
     kSetFooter,
     DeclareSet,
     {{"POST", "/api/value", WebSetValue, true}}},
    {"get-list",
     "print every value of a list, one a line",
     kGetListFooter,
     DeclareGetList,
     {{"GET", "/api/list", WebGetList, false}}},
    {"set-list",
     "replace a whole list (no VALUE stores the empty list)",
     kSetListFooter,
     DeclareSetList,
     {{"POST", "/api/list", WebSetList, true}}},
    {"unset",
     "remove the values of one preference, or of the names a glob matches",
     kUnsetFooter,
     DeclareUnset,
     {{"POST", "/api/unset", WebUnset, true},
      {"POST", "/api/unset-matching", WebUnsetMatching, true}}},
    {"purge",
     "remove every value stored for USER",
     kPurgeFooter,
     DeclarePurge,
     {{"POST", "/api/purge", WebPurge, true}}},
    {"sticky-get",
     "print a sticky report setting of the signed-in user",
     kStickyFooter,
     DeclareStickyGet,
     {{"GET", "/api/sticky", WebGetSticky, false},
      {"GET", "/api/sticky-list", WebStickyList, false}}},
    {"sticky-set",
     "store a sticky report setting of the signed-in user",
     kStickyFooter,
     DeclareStickySet,
     {{"POST", "/api/sticky", WebSetSticky, true}}},
    {"export",
     "write every stored row (the bulk read)",
     kExportFooter,
     DeclareExport,
     {{"GET", "/api/export", WebExport, false}}},
    {"import",
     "write rows with the bulk write (overwrites per-user values too)",
     kImportFooter,
     DeclareImport,
     {{"POST", "/api/import", WebImport, false}}},
    {"info",
     "print the location, engine, and counts of definitions and values",
     kInfoFooter,
     DeclareInfo,
     {{"GET", "/api/info", WebInfo, false}}},
    {"serve",
     "serve a local web page to look after the preferences",
     kServeFooter,
     DeclareServe,
     {{"GET", "/api/session", WebSession, false}}},
    {"dump",
     "write every definition and value row exactly (a backup)",
     kDumpFooter,
     DeclareDump,
     {{"GET", "/api/dump", WebDump, false}}},
    {"restore",
     "write a dump back into a company file, exactly, or merge it",
     kRestoreFooter,
     DeclareRestore,
     {{"POST", "/api/restore", WebRestore, false}}},
    {"list",
     "list the stored names with their levels and value counts",
     kListFooter,
     DeclareList,
     {{"GET", "/api/prefs", WebPreferences, false},
      {"GET", "/api/pref", WebShowPreference, false},
      {"GET", "/api/browse", WebBrowse, false},
      {"GET", "/api/tree", WebTree, false}}},
    {"users",
     "list the users that hold values, with counts",
     kUsersFooter,
     DeclareUsers,
     {{"GET", "/api/users", WebUsers, false}}},
    {"history",
     "list who changed which preference when, from what to what",
     kHistoryFooter,
     DeclareHistory,
     {{"GET", "/api/history", WebHistory, false}}},
    {"revert",
     "undo a recorded change (its whole transaction)",
     kRevertFooter,
     DeclareRevert,
     {{"POST", "/api/revert", WebRevert, true}}},
    {"watch",
     "print each change other processes make, until interrupted",
     kWatchFooter,
     DeclareWatch,
     {}},
    {"help", "print the help of the tool, or of COMMAND", nullptr, DeclareHelp, {}},
    // Hidden: what the build installs beside the program.
    {"completion", "print a shell's completion script", nullptr, DeclareCompletion, {}},
    {"manpage", "print the manual page (troff)", nullptr, DeclareManPage, {}},
};

}  // namespace

// Gives out the table itself and not a copy, so callers may keep the reference. The vector is
// filled during static initialization, so initializers in other source files must not call this,
// as their order is not fixed. A row holds the name, summary, footer, declare function and web
// requests; the footer may be null, as for init, and readers such as OwnFooter have to test for
// that.
const std::vector<Command>& Commands() {
    return kCommands;
}

}  // namespace dmtavlin
