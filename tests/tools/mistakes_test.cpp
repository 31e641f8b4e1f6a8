// What the tool says to a person who got a command line wrong: each mistake
// with the exit status and the message it must draw (a mistyped command or
// option with the nearest name, a value that begins with a dash, a wrong
// wait, a folder as the company file, a single read or write of a list, a
// missing value, a text that is not of the type asked for); and the choice
// of the nearest name itself.
#include <gtest/gtest.h>

#include "engine_tool_fixture.h"
#include "suggest.h"

namespace dmtest {
namespace {

struct Mistake {
    const char* what;
    std::vector<std::string> args;
    int exit;
    const char* err;  // a pattern the whole of standard error must match
};

constexpr const char kHint[] =
    "dmtavlin: run 'dmtavlin --help' \\(or 'dmtavlin COMMAND --help'\\) for usage\n";

// clang-format off
const Mistake kMistakes[] = {
    {"a swapped command", {"gte", "theme"}, 2, "^dmtavlin: unknown command 'gte' \\(did you mean 'get'\\?\\)\n"},
    {"a command a letter short", {"get-lis", "colours"}, 2, "^dmtavlin: unknown command 'get-lis' \\(did you mean 'get-list'\\?\\)\n"},
    {"a word near no command", {"frobnicate"}, 2, "^dmtavlin: unknown command 'frobnicate'\n"},
    {"a mistyped option", {"get", "--usr", "theme"}, 2, "^dmtavlin: unknown option '--usr' of 'get' \\(did you mean '--user'\\?\\)\n"},
    {"a mistyped global option after the command", {"get", "theme", "--wiat", "3"}, 2, "^dmtavlin: unknown option '--wiat' of 'get' \\(did you mean '--wait'\\?\\)\n"},
    {"a mistyped short flag in a group", {"get", "-zx", "theme"}, 2, "^dmtavlin: unknown option '-x' of 'get'\n"},
    {"a value that begins with two dashes", {"set", "a.b", "--x"}, 2, "^dmtavlin: unknown option '--x' of 'set'; a VALUE that begins with a dash goes after --, as in: dmtavlin set a\\.b -- --x\n"},
    {"a value that begins with a dash", {"set-list", "a.b", "one", "-x"}, 2, "^dmtavlin: unknown option '-x' of 'set-list'; a VALUE that begins with a dash goes after --, as in: dmtavlin set-list a\\.b one -- -x\n"},
    {"the value of --for is not taken for a name", {"get-list", "--for", "bob", "--jsn", "l.x"}, 2, "^dmtavlin: unknown option '--jsn' of 'get-list' \\(did you mean '--json'\\?\\)\n"},
    {"help of a mistyped command", {"help", "sett"}, 2, "^dmtavlin: unknown command 'sett' \\(did you mean 'set'\\?\\)\n"},
    {"--wait that is not a number", {"--wait", "abc", "get", "theme"}, 2, "^dmtavlin: --wait must be a number of seconds from 0 to 86400, not 'abc'\n$"},
    {"--wait beyond a day", {"get", "theme", "--wait", "90000"}, 2, "^dmtavlin: --wait must be a number of seconds from 0 to 86400, not '90000'\n$"},
    {"a type that does not exist", {"get", "--type", "float", "theme"}, 2, "^dmtavlin: --type: must be bool, int or text, not 'float'\n"},
    {"a bool that is not one", {"set", "--type", "bool", "flag", "maybe"}, 2, "^dmtavlin: VALUE 'maybe' is not of type bool: a bool is true, false, yes, no, 1 or 0\n"},
    {"an int beyond 32 bits", {"set", "--type", "int", "count", "2147483648"}, 2, "^dmtavlin: VALUE '2147483648' is not of type int: an int is a 32-bit signed decimal number, from -2147483648 to 2147483647\n"},
    {"an int with a plus sign", {"set", "--type", "int", "count", "+5"}, 2, "is not of type int"},
    {"a default that is not of the type", {"get", "--type", "int", "--default", "ten", "never.stored"}, 2, "^dmtavlin: the default 'ten' is not of type int: "},
    {"a stored text that is not of the type", {"get", "--type", "int", "theme"}, 1, "^dmtavlin: error: 'THEME' holds 'dark' at the company level, which is not of type int \\(an int is a 32-bit signed decimal number, from -2147483648 to 2147483647\\)\n$"},
    {"a stored text that is not a bool", {"get", "--type", "bool", "--user", "count"}, 1, "^dmtavlin: error: 'COUNT' holds '12' at the level of user 'alice', which is not of type bool "},
    {"a single read of a list", {"get", "colours"}, 1, "^dmtavlin: error -6218: Too many rows returned\\. .*\\('COLOURS' holds 3 values at the company level: use get-list / set-list, or unset it first\\)\n$"},
    {"a single write over a named user's list", {"set", "--for", "bob", "colours", "red"}, 1, "^dmtavlin: error -6218: .*\\('COLOURS' holds 2 values at the level of user 'bob': use get-list / set-list, or unset it first\\)\n$"},
    {"a missing value names its level", {"get", "--for", "bob", "theme"}, 1, "^dmtavlin: error -6018: No Rows were returned from the query\\. \\('THEME' holds no value at the level of user 'bob'\\)\n$"},
    {"a missing user value", {"get", "--user", "theme"}, 1, "^dmtavlin: error -6018: .*\\('THEME' holds no value at the level of user 'alice'\\)\n$"},
    {"-z and --json together", {"get", "-z", "--json", "theme"}, 2, "excludes"},
    {"--raw and -z together", {"get", "--raw", "-z", "theme"}, 2, "excludes"},
};
// clang-format on

TEST_F(EngineToolTest, EachMistakeDrawsItsMessage) {
    Init();
    Ok({"set", "theme", "dark"});
    Ok({"set", "--user", "count", "12"});
    Ok({"set-list", "colours", "red", "green", "blue"});
    Ok({"set-list", "--for", "bob", "colours", "cyan", "teal"});
    for (const Mistake& m : kMistakes) {
        std::string line;
        for (const std::string& a : m.args) line += " " + a;
        SCOPED_TRACE(std::string(m.what) + ": dmtavlin" + line);
        const ToolResult r = Run(m.args);
        EXPECT_EQ(r.exit, m.exit);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(Matches(r.err, m.err)) << "stderr: " << r.err;
        // A usage error ends with the pointer to the help, except the wait's,
        // which reads as DMTAVLIN_WAIT's does.
        if (m.exit == 2 && std::string(m.args[0]) != "--wait" && m.args.back() != "90000") {
            EXPECT_TRUE(Matches(r.err, std::string(kHint) + "$")) << r.err;
        }
    }
    // Nothing of the refused writes landed.
    EXPECT_EQ(Ok({"get-list", "--for", "bob", "colours"}), "cyan\nteal\n");
    EXPECT_EQ(Run({"get", "flag"}).exit, 1);
}

TEST_F(ToolTest, AFolderAsTheCompanyFileIsNamedAsOne) {
    const std::string folder = dir_.path();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--db", folder, "get", "theme"},
          std::vector<std::string>{"--db", folder, "init"},
          std::vector<std::string>{"--db", folder, "set", "theme", "dark"}}) {
        SCOPED_TRACE(args[2]);
        const ToolResult r = Run(args);
        EXPECT_EQ(r.exit, 1);
        EXPECT_TRUE(Matches(r.err,
                            "^dmtavlin: error: .+ is a directory, not a company file; "
                            "give the path of a file \\(for example .+company\\.db\\)\n$"))
            << r.err;
    }
}

TEST(SuggestTest, NamesTheNearestOnlyWhenItIsASlip) {
    const std::vector<std::string> commands = {"get",  "set",  "get-list", "set-list",
                                               "list", "dump", "users",    "unset"};
    const std::vector<std::string> options = {"--user", "--users", "--company", "--for", "-z"};
    const std::vector<std::string> listOptions = {"--all", "--as", "--json"};
    struct Case {
        const char* word;
        const std::vector<std::string>& candidates;
        const char* nearest;  // nullptr: none
    };
    const Case cases[] = {
        {"gte", commands, "get"},  // two letters swapped
        {"ste", commands, "set"},
        {"lsit", commands, "list"},
        {"dmup", commands, "dump"},
        {"get-lst", commands, "get-list"},
        {"xet", commands, nullptr},  // as near to get as to set
        {"xyz", commands, nullptr},
        {"get", commands, nullptr},  // a name itself is no slip
        {"gt", commands, "get"},
        {"--usr", options, "--user"},
        {"--compnay", options, "--company"},
        {"--fro", options, "--for"},
        {"--x", options, nullptr},
        {"--usera", options, nullptr},   // as near to --user as to --users
        {"--al", listOptions, "--all"},  // as near to --as, but only --all begins so
        {"--j", listOptions, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const std::optional<std::string> near = dmtavlin::Nearest(c.word, c.candidates);
        if (c.nearest == nullptr) {
            EXPECT_FALSE(near) << *near;
        } else {
            EXPECT_EQ(near.value_or("(none)"), c.nearest);
        }
    }
}

}  // namespace
}  // namespace dmtest
