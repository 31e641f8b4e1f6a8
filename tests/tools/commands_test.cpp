// The dmtavlin commands end to end: a session of command lines on one
// company file, each with the standard output, standard error and exit
// status it must give; what the tool stored, read with SQLite itself; help,
// version and usage errors.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "Util/platform.h"
#include "tool_fixture.h"

namespace dmtest {
namespace {

// One command line of the session and what it must give. The steps run in table order against one
// company file and build on each other, so moving, adding or removing a step can change what later
// ones see. For example, bob's report.theme is written by the --for step, read through --as,
// removed by "purge a user", and only then does the second purge have nothing to remove.
struct Step {
    const char* what;
    // The arguments after the program name. An empty vector is a case of its own: the tool run
    // with no command.
    std::vector<std::string> args;
    const char* user;  // DMTAVLIN_USER
    // Compared whole, so the closing newline counts: an empty stored value prints "\n", while an
    // empty list prints nothing at all.
    const char* out;   // standard output, exactly
    // The pattern is searched for anywhere in the text unless it is anchored: "error -6018: "
    // matches in the middle of a line, while "^dmtavlin: error" must stand at the start.
    const char* err;   // a pattern standard error must match; nullptr: it must be empty
    // In the table 0 is success, even when a warning or notice goes to standard error, 1 is a
    // command that failed, and 2 is a command line that was refused, such as levels that exclude
    // each other or a name that is empty once stored.
    int exit;
};

// clang-format off
const Step kSession[] = {
    {"init creates the file", {"init"}, "alice", "", "^dmtavlin: created the company file .*company\\.db\n$", 0},
    {"init refuses an existing file", {"init"}, "alice", "", "^dmtavlin: error: a file already exists at ", 1},
    {"a missing value fails with the library's code and message", {"get", "missing.pref"}, "alice", "", "^dmtavlin: error -6018: No Rows were returned from the query\\. \\('MISSING\\.PREF' holds no value at the company level\\)\n$", 1},
    {"set a company value", {"set", "invoice.footer", "Thanks, see you"}, "alice", "", nullptr, 0},
    {"names are case-blind", {"get", "INVOICE.Footer"}, "alice", "Thanks, see you\n", nullptr, 0},
    {"--company is the default", {"get", "--company", "invoice.footer"}, "alice", "Thanks, see you\n", nullptr, 0},
    {"no fallback from user to company", {"get", "--user", "invoice.footer"}, "alice", "", "error -6018: ", 1},
    {"set the signed-in user's value", {"set", "--user", "report.theme", "dark"}, "alice", "", nullptr, 0},
    {"read it back", {"get", "--user", "report.theme"}, "alice", "dark\n", nullptr, 0},
    {"another user does not see it", {"get", "--user", "report.theme"}, "bob", "", "error -6018: ", 1},
    {"--for reads a named user's value", {"get", "--for", " Alice ", "report.theme"}, "alice", "dark\n", nullptr, 0},
    {"--for writes a named user's value", {"set", "--for", "bob", "report.theme", "light"}, "alice", "", nullptr, 0},
    {"--as signs that user in", {"--as", "bob", "get", "--user", "report.theme"}, "alice", "light\n", nullptr, 0},
    {"global options may follow the command", {"get", "report.theme", "--user", "--as", "bob"}, "alice", "light\n", nullptr, 0},
    {"the company level stays apart", {"get", "report.theme"}, "alice", "", "error -6018: ", 1},
    {"a list of one", {"set-list", "print.queues", "front desk"}, "alice", "", nullptr, 0},
    {"reads back as a list", {"get-list", "print.queues"}, "alice", "front desk\n", nullptr, 0},
    {"and as a single value", {"get", "print.queues"}, "alice", "front desk\n", nullptr, 0},
    {"and as JSON", {"get-list", "--json", "print.queues"}, "alice", "[\"front desk\"]\n", nullptr, 0},
    {"a list of two", {"set-list", "print.queues", "a", "b"}, "alice", "", nullptr, 0},
    {"a single read of a list fails", {"get", "print.queues"}, "alice", "", "^dmtavlin: error -6218: Too many rows returned\\. .*\\('PRINT\\.QUEUES' holds 2 values at the company level: use get-list / set-list, or unset it first\\)\n$", 1},
    {"the empty list", {"set-list", "print.queues"}, "alice", "", nullptr, 0},
    {"reads back empty", {"get-list", "print.queues"}, "alice", "", nullptr, 0},
    {"a user's list", {"set-list", "--user", "recent", "x y"}, "alice", "", nullptr, 0},
    {"reads back for that user", {"get-list", "--user", "recent"}, "alice", "x y\n", nullptr, 0},
    {"a list of a name never written", {"get-list", "never.written"}, "alice", "", "error -6018: ", 1},
    {"purge a user", {"purge", "BOB"}, "alice", "", nullptr, 0},
    {"the purged value is gone", {"get", "--for", "bob", "report.theme"}, "alice", "", "error -6018: ", 1},
    {"other users keep theirs", {"get", "--user", "report.theme"}, "alice", "dark\n", nullptr, 0},
    {"-v traces every report of the library", {"-v", "get", "invoice.footer"}, "alice", "Thanks, see you\n", "dmtavlin: trace: report [^\n]*DBPreferences::GetDBPreference 0", 0},
    {"company values stay", {"get", "invoice.footer"}, "alice", "Thanks, see you\n", nullptr, 0},
    {"purging again finds nothing", {"purge", "bob"}, "alice", "", "nothing to purge\n$", 0},
    {"sticky yes", {"sticky-set", "--bool", "aging", "summary", "3", "yes"}, "alice", "", nullptr, 0},
    {"reads as yes, case-blind", {"sticky-get", "--bool", "AGING", "Summary", "3"}, "alice", "yes\n", nullptr, 0},
    {"stored as Y", {"sticky-get", "aging", "summary", "3"}, "alice", "Y\n", nullptr, 0},
    {"under the composed name", {"get", "--user", "reports.sticky.aging.summary.3"}, "alice", "Y\n", nullptr, 0},
    {"sticky settings are per user", {"sticky-get", "--bool", "aging", "summary", "3"}, "bob", "no\n", nullptr, 0},
    {"never stored reads empty", {"sticky-get", "aging", "summary", "4"}, "alice", "\n", nullptr, 0},
    {"never stored gives the default", {"sticky-get", "--bool", "--default", "yes", "aging", "summary", "4"}, "alice", "yes\n", nullptr, 0},
    {"sticky no", {"sticky-set", "--bool", "aging", "detail", "1", "NO"}, "alice", "", nullptr, 0},
    {"no is stored, not the default", {"sticky-get", "--bool", "--default", "yes", "aging", "detail", "1"}, "alice", "no\n", nullptr, 0},
    {"sticky text with a negative number", {"sticky-set", "aging", "detail", "-2", "wide"}, "alice", "", nullptr, 0},
    {"the number is written in decimal", {"get", "--user", "REPORTS.STICKY.AGING.DETAIL.-2"}, "alice", "wide\n", nullptr, 0},
    {"trailing spaces draw a warning", {"set", "pad", "a  "}, "alice", "", "^dmtavlin: warning: the value ends in spaces", 0},
    {"and are not stored", {"get", "pad"}, "alice", "a\n", nullptr, 0},
    {"an empty value", {"set", "empty", ""}, "alice", "", nullptr, 0},
    {"reads back empty", {"get", "empty"}, "alice", "\n", nullptr, 0},
    {"a value starting with a dash after --", {"set", "dash", "--", "-x"}, "alice", "", nullptr, 0},
    {"reads back", {"get", "dash"}, "alice", "-x\n", nullptr, 0},
    {"--user needs a signed-in user", {"--as", "", "get", "--user", "report.theme"}, "alice", "", "needs a signed-in user", 2},
    {"--for needs a real name", {"get", "--for", " \t", "report.theme"}, "alice", "", "empty once stored", 2},
    {"purge needs a real name", {"purge", " "}, "alice", "", "empty once stored", 2},
    {"no command", {}, "alice", "", "run 'dmtavlin --help'", 2},
    {"unknown command", {"--db", "x.db", "frobnicate", "get"}, "alice", "", "^dmtavlin: unknown command 'frobnicate'\n", 2},
    {"missing PREF", {"get"}, "alice", "", "PREF", 2},
    {"levels exclude each other", {"get", "--company", "--user", "x"}, "alice", "", "excludes", 2},
    {"--for excludes --user", {"set", "--user", "--for", "bob", "x", "y"}, "alice", "", "excludes", 2},
    {"NUMBER must be a number", {"sticky-get", "a", "b", "three"}, "alice", "", "NUMBER", 2},
    {"--bool takes yes or no", {"sticky-set", "--bool", "a", "b", "1", "maybe"}, "alice", "", "yes or no", 2},
    {"--default needs --bool", {"sticky-get", "--default", "yes", "a", "b", "1"}, "alice", "", "--bool", 2},
    {"unknown format", {"export", "--format", "xml"}, "alice", "", "xml", 2},
};
// clang-format on

TEST_F(ToolTest, SessionOfCommands) {
    // There is no Init() here because the first step is itself the init under test. The checks are
    // EXPECT, so the session goes on after a mismatch; since steps share the file, one broken
    // write can make later reads fail too, and the first failure reported is the one to look at.
    for (const Step& step : kSession) {
        std::string line;
        for (const std::string& a : step.args) line += " " + a;
        // Every step fails at the same source lines, so the trace, with the step's description and
        // its command line, is what tells them apart.
        SCOPED_TRACE(std::string(step.what) + ": dmtavlin" + line);
        // The second argument is standard input, empty for every step; the user varies so that one
        // session can show what alice and bob each see.
        const ToolResult r = Run(step.args, {}, step.user);
        EXPECT_EQ(r.exit, step.exit);
        EXPECT_EQ(r.out, step.out);
        // A null pattern is a check too: a step that succeeds but prints an unexpected warning
        // fails here.
        if (step.err == nullptr) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(Matches(r.err, step.err)) << "stderr: " << r.err;
        }
    }
}

// Checks the stored rows through a separate SQLite connection rather than through the tool's own
// reads, so a mistake that writing and reading share would still show.
TEST_F(ToolTest, StoresWhatTheLibraryStores) {
    Init();
    Ok({"set", "mixed.Case", "company"});
    Ok({"set", "--user", "mixed.case", "mine"});
    // The name is given with spaces and a capital to show that it is trimmed and lower-cased
    // before storing: "  Bob " must become "bob" in the rows below.
    Ok({"set", "--for", "  Bob ", "MIXED.CASE", "bobs"});
    Ok({"set", "blank", ""});
    RawDb raw(db_);
    // Four writes leave two definitions: the three spellings of mixed.case fold to one upper-case
    // name, and its values at all levels hang on that one row.
    EXPECT_EQ(raw.Query("SELECT preference_name FROM cf_pref_attribute ORDER BY preference_id"),
              (std::vector<Row>{{"MIXED.CASE"}, {"BLANK"}}));
    // Rows come in the order they were written. A null user_name marks the company level, and the
    // empty string given for "blank" is stored as a null value, not as a zero-length text.
    EXPECT_EQ(raw.Query("SELECT a.preference_name, v.user_name, v.preference_value "
                        "FROM cf_pref_attribute_value v JOIN cf_pref_attribute a "
                        "ON a.preference_id = v.preference_id ORDER BY v.rowid"),
              (std::vector<Row>{{"MIXED.CASE", std::nullopt, "company"},
                                {"MIXED.CASE", "alice", "mine"},
                                {"MIXED.CASE", "bob", "bobs"},
                                {"BLANK", std::nullopt, std::nullopt}}));
}

// The order under test is --db, then DMTAVLIN_DB, then company.db in the working folder. Each init
// uses a different file, because init refuses a path where a file already exists.
TEST_F(ToolTest, DefaultsComeFromTheEnvironmentThenTheWorkingFolder) {
    ToolRun run;
    run.args = {"init"};
    run.env = {{"DMTAVLIN_DB", File("from-env.db")}};
    EXPECT_EQ(RunTool(run).exit, 0);
    EXPECT_TRUE(std::filesystem::exists(File("from-env.db")));

    // --db wins over the environment.
    run.args = {"--db", File("from-option.db"), "init"};
    // The environment still names from-env.db, which now exists. Had it won over --db, init would
    // have refused and the exit status would not be 0.
    EXPECT_EQ(RunTool(run).exit, 0);
    EXPECT_TRUE(std::filesystem::exists(File("from-option.db")));

    // Without either, ./company.db of the working folder.
    const std::filesystem::path before = std::filesystem::current_path();
    // The working folder belongs to the whole test process and is inherited by the tool it starts.
    // It is put back right after the run, before any check, so that a failed check cannot leave
    // later tests in this test's folder.
    std::filesystem::current_path(dir_.path());
    run.args = {"init"};
    // Clears DMTAVLIN_DB left from the runs above, which would otherwise take precedence over the
    // working folder.
    run.env = {};
    const ToolResult r = RunTool(run);
    std::filesystem::current_path(before);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(File("company.db")));
}

TEST_F(ToolTest, SignsInTheLoginNameByDefault) {
    Init();
    ToolRun run;
    run.args = {"info"};
    // Only the database is given; leaving DMTAVLIN_USER out is what makes the tool fall back to a
    // default user.
    run.env = {{"DMTAVLIN_DB", db_}};
    const ToolResult r = RunTool(run);
    ASSERT_EQ(r.exit, 0) << r.err;
    // The login name can differ between the system's answer and the environment, depending on the
    // machine, so each available source gives a candidate and a match with one of them is enough.
    std::vector<std::string> names{Util::platform::LoginName()};
    for (const char* variable : {"USER", "USERNAME"}) {
        if (std::string name; Util::platform::GetEnvironment(variable, &name))
            names.push_back(name);
    }
    bool found = false;
    for (std::string name : names) {
        // User names are shown in lower case, so the candidate is folded before comparing. The
        // cast to unsigned char is needed because std::tolower is undefined for negative char
        // values.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The newlines on both sides make the whole line match: a candidate "ali" is not found in
        // "user: alice".
        found = found || r.out.find("\nuser: " + name + "\n") != std::string::npos;
    }
    EXPECT_TRUE(found) << r.out;
}

TEST_F(ToolTest, NamesTheMissingCompanyFile) {
    const ToolResult r = Run({"--db", File("nowhere.db"), "get", "x"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(
        Matches(r.err, "^dmtavlin: error: no company file at .*nowhere\\.db .*dmtavlin init"))
        << r.err;
    // A read of a missing file must not leave an empty database behind, which SQLite's default way
    // of opening would create.
    EXPECT_FALSE(std::filesystem::exists(File("nowhere.db")));
}

TEST_F(ToolTest, RefusesAFileThatIsNotACompanyFile) {
    // Written in place of Init(), so the tool finds a file at the expected path whose content is
    // not a database.
    WriteFile(db_, "just text, not a database");
    const ToolResult r = Run({"get", "x"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Matches(r.err,
                        "^dmtavlin: error: .*company\\.db is not a company file: it is not a "
                        "database\\. Create a company file with 'dmtavlin init'"))
        << r.err;
}

// The five values are one company value and one of alice's for "a", plus three list elements for
// "b". Both output forms must give the same counts.
TEST_F(ToolTest, InfoCountsDefinitionsAndValues) {
    Init();
    Ok({"set", "a", "1"});
    Ok({"set", "--user", "a", "2"});
    Ok({"set-list", "b", "x", "y", "z"});
    Ok({"set-list", "c"});  // a definition without values: the bulk read does not see it
    const std::string out = Ok({"info"});
    // The location must be absolute even if the path was given otherwise: it starts with a slash,
    // or with a drive letter, colon and backslash on Windows.
    EXPECT_TRUE(Matches(out,
                        "^location: (/|[A-Z]:\\\\).*company\\.db\nengine: sqlite\nuser: alice\n"
                        "definitions: 2\nvalues: 5\n$"))
        << out;
    const std::string json = Ok({"info", "--json"});
    EXPECT_TRUE(Matches(json, "\"definitions\": 2")) << json;
    EXPECT_TRUE(Matches(json, "\"values\": 5")) << json;
    EXPECT_TRUE(Matches(json, "\"engine\": \"sqlite\"")) << json;
}

TEST_F(ToolTest, HelpForTheToolAndEveryCommand) {
    const ToolResult tool = Run({"--help"});
    EXPECT_EQ(tool.exit, 0);
    for (const char* command : {"init", "get", "set", "get-list", "set-list", "purge", "sticky-get",
                                "sticky-set", "export", "import", "info"}) {
        SCOPED_TRACE(command);
        // The space after the name matters: without it, "get" would also be satisfied by the line
        // for "get-list".
        EXPECT_TRUE(Matches(tool.out, std::string("\n  ") + command + " ")) << tool.out;
        const ToolResult r = Run({command, "--help"});
        EXPECT_EQ(r.exit, 0);
        EXPECT_TRUE(Matches(r.out, std::string("dmtavlin ") + command)) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // These phrases pin the effects a user could not guess from the syntax, such as trimmed spaces
    // and what an import renames or creates. Rewording the help means changing them here as well.
    const std::string set = Run({"set", "--help"}).out;
    EXPECT_TRUE(Matches(set, "trims trailing spaces")) << set;
    EXPECT_TRUE(Matches(set, "NUL byte")) << set;
    const std::string import = Run({"import", "--help"}).out;
    EXPECT_TRUE(Matches(import, "renames that definition")) << import;
    EXPECT_TRUE(Matches(import, "creates a definition")) << import;
    EXPECT_TRUE(Matches(import, "EVERY PER-USER VALUE")) << import;
    EXPECT_TRUE(Matches(import, "entirely or not at all")) << import;

    const ToolResult version = Run({"--version"});
    EXPECT_EQ(version.exit, 0);
    // Anchored at both ends, so the version line is the whole output, with three dotted numbers
    // and no suffix.
    EXPECT_TRUE(Matches(version.out, "^dmtavlin [0-9]+\\.[0-9]+\\.[0-9]+\n$")) << version.out;
}

}  // namespace
}  // namespace dmtest
