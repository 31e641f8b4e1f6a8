// `dmtavlin unset` at each level, and the words the tool finds for names too
// long and files that are not company files; every help page carries the
// global options.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_tool_fixture.h"

namespace dmtest {
namespace {

using UnsetTest = EngineToolTest;

// The steps run in order against one database, so left is the state after this step and every step
// before it. Adding, dropping or moving a step means updating the left lists that follow.
struct UnsetStep {
    const char* what;
    std::vector<std::string> args;
    const char* err;  // a pattern; nullptr: empty
    // The value rows left, as "NAME user value" (user "-" for company-wide).
    std::vector<std::string> left;
};

// Column 2 is the user and may be null, which marks a company-wide value: THEME with a null user
// and the value plain becomes "THEME - plain". Columns 1 and 3 are dereferenced unchecked, so they
// must not be null.
std::vector<std::string> Left(const std::vector<Row>& rows) {
    std::vector<std::string> left;
    for (const Row& row : rows)
        left.push_back(*row[1] + " " + row[2].value_or("-") + " " + *row[3]);
    return left;
}

TEST_F(UnsetTest, RemovesOneLevelAndWritesNothingWhenItIsEmpty) {
    Init();
    Ok({"set", "theme", "plain"});
    Ok({"set", "--user", "theme", "dark"});
    Ok({"set", "--for", "bob", "theme", "light"});
    // The repeated a is deliberate: a list keeps duplicates, so it must show up as two rows in the
    // expected state.
    Ok({"set-list", "queues", "a", "b", "a"});
    // Without values this still creates the definition, giving a name that exists but has nothing
    // to remove.
    Ok({"set-list", "defined.only"});
    // Names were given in lower case but are expected in upper case, because that is how they are
    // stored. The later unset of THEME reaches the same name.
    const std::vector<std::string> all = {"THEME - plain", "THEME alice dark", "THEME bob light",
                                          "QUEUES - a",    "QUEUES - a",       "QUEUES - b"};
    // clang-format off
    const UnsetStep steps[] = {
        {"nothing at a level of a defined name", {"unset", "--for", "carol", "theme"},
         "^dmtavlin: 'theme' holds no value for 'carol'; nothing was removed\n$", all},
        {"a name never defined", {"unset", "never.defined"},
         "^dmtavlin: 'never.defined' holds no company-wide value; nothing was removed\n$", all},
        {"a user's value of a name never defined", {"unset", "--user", "nor.this"},
         "^dmtavlin: 'nor.this' holds no value for 'alice'; nothing was removed\n$", all},
        {"a definition without values", {"unset", "defined.only"}, "holds no company-wide value", all},
        {"the company value", {"unset", "THEME"}, nullptr,
         {"THEME alice dark", "THEME bob light", "QUEUES - a", "QUEUES - a", "QUEUES - b"}},
        {"again: nothing left there", {"unset", "--company", "theme"}, "holds no company-wide value",
         {"THEME alice dark", "THEME bob light", "QUEUES - a", "QUEUES - a", "QUEUES - b"}},
        {"the signed-in user's value", {"unset", "--user", "theme"}, nullptr,
         {"THEME bob light", "QUEUES - a", "QUEUES - a", "QUEUES - b"}},
        {"a named user's value", {"unset", "--for", " Bob ", "theme"}, nullptr,
         {"QUEUES - a", "QUEUES - a", "QUEUES - b"}},
        {"a whole list, duplicates included", {"unset", "queues"}, nullptr, {}},
    };
    // clang-format on
    const std::int64_t definitions = Count("SELECT COUNT(*) FROM cf_pref_attribute");
    // The definition count was taken before the loop, so it also shows that unset on never.defined
    // or nor.this does not define those names on the way.
    for (const UnsetStep& step : steps) {
        SCOPED_TRACE(step.what);
        const ToolResult r = Run(step.args);
        // Removing nothing still counts as success: the exit code is 0 for every step, and the
        // text on standard error is what tells the two outcomes apart.
        EXPECT_EQ(r.exit, 0) << r.err;
        if (step.err == nullptr) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(Matches(r.err, step.err)) << r.err;
        }
        std::vector<std::string> left = Left(ValueRows());
        std::vector<std::string> expected = step.left;
        // Row order is not part of the check, and the expected lists are not written in sorted
        // order. Sorting both vectors keeps duplicates, so a lost second "QUEUES - a" would still
        // fail, which comparing sets would not show.
        std::sort(left.begin(), left.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM cf_pref_attribute"), definitions)
            << "no definition is created or removed";
    }
    // The definitions outlive their values, and the two readers differ on that: get exits with 1
    // when no level holds a value, while get-list prints an empty list.
    EXPECT_EQ(Run({"get", "theme"}).exit, 1);
    EXPECT_EQ(Ok({"get-list", "queues"}), "");
}

TEST_F(UnsetTest, RefusalsAndFailures) {
    Init();
    Ok({"set", "--user", "theme", "dark"});
    // An empty --as leaves no signed-in user for --user to mean. This and the next two refusals
    // exit with 2, unlike the failing delete further down, which exits with 1.
    ToolResult r = Run({"--as", "", "unset", "--user", "theme"});
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(Matches(r.err, "unset --user needs a signed-in user")) << r.err;
    // --user and --for each name a level, so giving both is refused.
    r = Run({"unset", "--user", "--for", "bob", "theme"});
    EXPECT_EQ(r.exit, 2);
    // User names are trimmed before use, as " Bob " reaching bob shows in the test above, so a
    // single space ends up as an empty name.
    r = Run({"unset", "--for", " ", "theme"});
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(Matches(r.err, "empty once stored")) << r.err;

    if (OnPostgres()) return;  // the refusing trigger below is SQLite's
    {
        // The inner block ends the lifetime of raw before the tool runs on the same file.
        RawDb raw(db_);
        // An SQLite trigger fires once per row, so it needs the value dark stored above: with no
        // row to delete, unset would not run into it. RAISE(ABORT) fails the statement and passes
        // on the text that the pattern below looks for.
        raw.Exec(
            "CREATE TRIGGER keep BEFORE DELETE ON cf_pref_attribute_value "
            "BEGIN SELECT RAISE(ABORT, 'deletes refused'); END");
    }
    r = Run({"unset", "--user", "theme"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Matches(r.err, "^dmtavlin: error -[0-9]+: .*deletes refused.*nothing was removed"))
        << r.err;
    // The failed delete must leave the value readable, which bears out "nothing was removed".
    EXPECT_EQ(Ok({"get", "--user", "theme"}), "dark\n");
}

using MessagesTest = EngineToolTest;

TEST_F(MessagesTest, NamesTooLongSayWhatIsWrong) {
    Init();
    // The lengths come in pairs on either side of each limit: 2047 and 127 bytes are accepted,
    // 2048 and 128 are refused.
    const std::string name2047(2047, 'N');
    const std::string name2048(2048, 'N');
    const std::string user127(127, 'u');
    const std::string user128(128, 'U');  // folds to 128 lower-case letters
    Ok({"set", name2047, "fits"});
    Ok({"set", "--for", user127, "p", "fits"});
    Ok({"set", "c", "company"});
    // Messages quote the first 40 characters of a long name followed by three dots. These are
    // regular expressions, hence the escaped dots and N{40}.
    const std::string name =
        "^dmtavlin: error: the preference name 'N{40}\\.\\.\\.' is 2048 bytes "
        "long; a preference name holds at most 2047 bytes\\. Nothing was "
        "read or stored\n$";
    // It starts with a space and has no ^ because the cases below put their own beginning in
    // front, "--for" or "purge: the user". The lower-case u shows that the name is folded before
    // it is measured and quoted.
    const std::string user =
        " 'u{40}\\.\\.\\.' is 128 bytes long once stored; a user name "
        "holds at most 127 bytes\\. Nothing was read or stored\n$";
    const std::string signedIn =
        "^dmtavlin: error: the signed-in user 'u{40}\\.\\.\\.' \\(--as or DMTAVLIN_USER\\) is 128 "
        "bytes long; a user name holds at most 127 bytes";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The sticky case measures the composed name, not the argument: the prefix REPORTS.STICKY. has
    // 15 bytes, so 2040 letters already make 2055 of the 2059 reported. Of the 40 characters
    // quoted, the prefix takes 15 and leaves 25 for f.
    const Case cases[] = {
        {{"set", name2048, "x"}, name},
        {{"get", name2048}, name},
        {{"get-list", name2048}, name},
        {{"set-list", name2048, "x"}, name},
        {{"unset", name2048}, name},
        {{"sticky-get", std::string(2040, 'f'), "s", "1"},
         "^dmtavlin: error: the sticky setting's name 'REPORTS\\.STICKY\\.f{25}\\.\\.\\.' is 2059 "
         "bytes long"},
        {{"set", "--for", user128, "p", "x"}, "^dmtavlin: error: --for" + user},
        {{"get", "--for", user128, "p"}, "^dmtavlin: error: --for" + user},
        {{"purge", user128}, "^dmtavlin: error: purge: the user" + user},
        {{"--as", user128, "set", "--user", "p", "x"}, signedIn},
        {{"--as", user128, "get-list", "--user", "p"}, signedIn},
        {{"--as", user128, "sticky-set", "a", "b", "1", "x"}, signedIn},
    };
    for (const Case& c : cases) {
        // The trace reads args[1], so every case needs at least two arguments.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ToolResult r = Run(c.args);
        EXPECT_EQ(r.exit, 1);
        EXPECT_TRUE(Matches(r.err, c.err)) << r.err;
    }
    // The three definitions are the 2047-byte name, p and c, all set before the loop.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM cf_pref_attribute"), 3) << "nothing more was stored";
    // A long --as does not matter where no user value is involved.
    EXPECT_EQ(Ok({"--as", user128, "get", "c"}), "company\n");
}

// Init is not called here, since it would create the very tables whose absence is tested.
TEST_F(MessagesTest, AFileThatIsNotACompanyFileIsCalledSo) {
    if (OnPostgres()) {
        // A schema of another program's tables.
        const std::size_t at = db_.find("search_path=") + 12;
        // The schema name runs from just after "search_path=", which is 12 characters, up to the
        // closing single quote, so db_ must hold both.
        const std::string schema = db_.substr(at, db_.find('\'', at) - at);
        {
            RawDb raw(db_);
            raw.Exec("CREATE SCHEMA " + schema);
            raw.Exec("CREATE TABLE " + schema + ".orders (id INTEGER)");
        }
        const ToolResult r = Run({"get", "x"});
        EXPECT_EQ(r.exit, 1);
        EXPECT_TRUE(Matches(r.err,
                            "^dmtavlin: error: .* is not a company file: its schema holds "
                            "none of the company tables\\. Create a company file with "
                            "'dmtavlin init'"))
            << r.err;
        return;
    }
    // Besides SQL and "", setup may be "-", which makes the loop write plain text instead of a
    // database.
    struct Case {
        const char* what;
        std::string setup;  // SQL for a plain SQLite file; "" for an empty file
        const char* why;
    };
    // The texts in why are spliced into a regular expression, so special characters in a new one
    // would need escaping.
    const Case cases[] = {
        {"an empty file", "", "it is a database, but holds none of the company tables"},
        {"another program's database", "CREATE TABLE orders (id INTEGER)",
         "it is a database, but holds none of the company tables"},
        {"a file of text", "-", "it is not a database"},
        {"a company table without the format mark",
         "CREATE TABLE dm_company_file (property VARCHAR(64), property_value VARCHAR(256))",
         "it does not carry this system's format mark"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = File(std::string(c.what) + ".db");
        if (c.setup == "-") {
            WriteFile(path, "just text, not a database");
        } else {
            // SQLite takes a file of zero bytes as a valid, empty database, so this is enough for
            // the first case and a base for the ones that run SQL.
            WriteFile(path, "");
            if (!c.setup.empty()) {
                RawDb raw(path);
                raw.Exec(c.setup);
            }
        }
        for (const char* command : {"get", "export", "unset"}) {
            std::vector<std::string> args = {"--db", path, command};
            // get and unset need a preference name, while export is run without one.
            if (std::string(command) != "export") args.push_back("x");
            const ToolResult r = Run(args);
            EXPECT_EQ(r.exit, 1);
            EXPECT_TRUE(Matches(
                r.err, "^dmtavlin: error: .*\\.db is not a company file: " + std::string(c.why) +
                           "\\. Create a company file with 'dmtavlin init', or "
                           "give another --db\n$"))
                << r.err;
        }
    }
}

TEST_F(MessagesTest, EveryHelpPageListsTheGlobalOptionsAndTheEnvironment) {
    const ToolResult tool = Run({"--help"});
    ASSERT_EQ(tool.exit, 0);
    // Every command the tool lists, whoever added it.
    std::vector<std::string> commands;
    const std::size_t start = tool.out.find("Subcommands:\n");
    ASSERT_NE(start, std::string::npos) << tool.out;
    // The heading with its newline is 13 characters, so at starts on the first entry. The loop
    // ends at the first line not indented by two spaces.
    std::size_t at = start + 13;
    while (at < tool.out.size() && tool.out.compare(at, 2, "  ") == 0) {
        const std::size_t end = tool.out.find(' ', at + 2);
        // The name lies between the indent and the next space: with at = 100 and "  serve " there,
        // end is 107 and the length 107 - 100 - 2 = 5.
        commands.push_back(tool.out.substr(at + 2, end - at - 2));
        // Each entry must fit on one line, as an indented continuation line would be read as
        // another command.
        at = tool.out.find('\n', at) + 1;
    }
    // Without a lower bound, a changed help layout could leave the list short or empty and the
    // loop below would pass having checked little.
    EXPECT_GE(commands.size(), 12u) << tool.out;
    // The web page is part of every build, the Windows one too.
    EXPECT_NE(std::find(commands.begin(), commands.end(), "serve"), commands.end()) << tool.out;
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const ToolResult r = Run({command, "--help"});
        EXPECT_EQ(r.exit, 0);
        // These are plain substrings, not patterns. The leading newline and indent require an
        // option to start its own line, so a mention inside a sentence does not count.
        for (const char* expected :
             {"Global options (before or after the command):\n", "\n  --db LOCATION ",
              "\n  --as USER ", "\n  -v,--verbose ", "\n  --wait SECONDS", "\nEnvironment:\n",
              "\n  DMTAVLIN_DB ", "\n  DMTAVLIN_USER ", "\n  DMTAVLIN_WAIT ", "\n  NO_COLOR "}) {
            EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
        }
    }
    const std::string unset = Run({"unset", "--help"}).out;
    EXPECT_TRUE(Matches(unset, "--for NAME")) << unset;
    EXPECT_TRUE(Matches(unset, "nothing is written")) << unset;
    const std::string import = Run({"import", "--help"}).out;
    for (const char* expected : {"--merge", "--force", "'dmtavlin dump' and 'dmtavlin restore'"}) {
        EXPECT_NE(import.find(expected), std::string::npos) << expected << "\n" << import;
    }
}

}  // namespace
}  // namespace dmtest
