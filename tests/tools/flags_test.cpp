// The options every reading and writing command shares: --for on lists,
// --json on single reads, get's --default, --type, -z and --raw, the global
// -q, and `help [COMMAND]`; each on the engine under test where it reads or
// writes.
#include <gtest/gtest.h>

#include "engine_tool_fixture.h"

namespace dmtest {
namespace {

TEST_F(EngineToolTest, ListsOfANamedUser) {
    Init();
    Ok({"set-list", "--for", " Bob ", "recent", "a", "b"});
    EXPECT_EQ(Ok({"get-list", "--for", "bob", "recent"}), "a\nb\n");
    EXPECT_EQ(Ok({"get-list", "--user", "recent"}, {}, "bob"), "a\nb\n");
    EXPECT_EQ(Ok({"get-list", "--for", "bob", "--json", "recent"}), "[\"a\",\"b\"]\n");
    // Neither the company's nor the signed-in user's level is touched.
    EXPECT_EQ(Ok({"get-list", "recent"}), "");
    EXPECT_EQ(Ok({"get-list", "--user", "recent"}), "");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM cf_pref_attribute_value WHERE user_name = 'bob'"), 2);
    Ok({"set-list", "--for", "bob", "recent"});
    EXPECT_EQ(Ok({"get-list", "--for", "bob", "recent"}), "");
}

TEST_F(EngineToolTest, SingleReadsInEveryForm) {
    Init();
    Ok({"set", "greeting", "say \"hi\"\nthen go"});
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"get", "greeting"}, "say \"hi\"\nthen go\n"},
        {{"get", "--json", "greeting"}, "\"say \\\"hi\\\"\\nthen go\"\n"},
        {{"get", "-z", "greeting"}, std::string("say \"hi\"\nthen go\0", 17)},
        {{"get", "--raw", "greeting"}, "say \"hi\"\nthen go"},
        {{"get", "--default", "none", "greeting"}, "say \"hi\"\nthen go\n"},
        {{"get", "--default", "none", "never.stored"}, "none\n"},
        {{"get", "--default", "", "--raw", "never.stored"}, ""},
        {{"get", "--default", "x y", "--json", "--for", "bob", "greeting"}, "\"x y\"\n"},
        {{"sticky-get", "--json", "a", "b", "1"}, "\"\"\n"},
        {{"sticky-get", "--json", "--bool", "--default", "yes", "a", "b", "1"}, "true\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.args[1]);
        EXPECT_EQ(Ok(c.args), c.out);
    }
    // A value JSON cannot carry is refused, not mangled.
    if (!CarriesAnyBytes(db_)) return;  // a UTF8 server database stores no such value
    Ok({"set", "latin", "-"}, "caf\xe9");
    const ToolResult r = Run({"get", "--json", "latin"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Matches(r.err, "not valid UTF-8, which JSON cannot carry; use --raw or -z"))
        << r.err;
    EXPECT_EQ(Ok({"get", "--raw", "latin"}), "caf\xe9");
}

TEST_F(EngineToolTest, TypedValuesAreCheckedOnWriteAndRead) {
    Init();
    struct Case {
        const char* type;
        const char* given;
        const char* stored;  // also what get --type prints, and --json
    };
    const Case cases[] = {
        {"bool", "true", "true"},
        {"bool", "YES", "true"},
        {"bool", "1", "true"},
        {"bool", "False", "false"},
        {"bool", "no", "false"},
        {"bool", "0", "false"},
        {"int", "0", "0"},
        {"int", "-0", "0"},
        {"int", "007", "7"},
        {"int", "2147483647", "2147483647"},
        {"int", "-2147483648", "-2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.given);
        Ok({"set", "--type", c.type, "typed", c.given});
        EXPECT_EQ(Ok({"get", "typed"}), std::string(c.stored) + "\n");
        EXPECT_EQ(Ok({"get", "--type", c.type, "typed"}), std::string(c.stored) + "\n");
        EXPECT_EQ(Ok({"get", "--type", c.type, "--json", "typed"}), std::string(c.stored) + "\n");
    }
    // A text another writer stored is read as the type when it is one.
    Ok({"set", "flag", "Yes"});
    EXPECT_EQ(Ok({"get", "--type", "bool", "flag"}), "true\n");
    EXPECT_EQ(Ok({"get", "--type", "text", "flag"}), "Yes\n");
    EXPECT_EQ(Ok({"get", "--type", "int", "--default", "-12", "never.stored"}), "-12\n");
    // A refused typed write stores nothing.
    EXPECT_EQ(Run({"set", "--type", "int", "flag", "12abc"}).exit, 2);
    EXPECT_EQ(Ok({"get", "flag"}), "Yes\n");
}

TEST_F(ToolTest, QuietLeavesOnlyErrors) {
    const ToolResult init = Run({"-q", "init"});
    EXPECT_EQ(init.exit, 0);
    EXPECT_EQ(init.err, "");  // no "created the company file" note
    const ToolResult padded = Run({"set", "--quiet", "pad", "a  "});
    EXPECT_EQ(padded.exit, 0);
    EXPECT_EQ(padded.err, "");  // no warning about the trailing spaces
    EXPECT_EQ(Run({"-q", "unset", "never.stored"}).err, "");
    const ToolResult failed = Run({"-q", "get", "never.stored"});
    EXPECT_EQ(failed.exit, 1);
    EXPECT_TRUE(Matches(failed.err, "^dmtavlin: error -6018: ")) << failed.err;
    const ToolResult usage = Run({"-q", "set", "--type", "int", "n", "x"});
    EXPECT_EQ(usage.exit, 2);
    EXPECT_TRUE(Matches(usage.err, "^dmtavlin: VALUE 'x' is not of type int")) << usage.err;
    // -v asks for the traces, which -q leaves.
    EXPECT_TRUE(Matches(Run({"-q", "-v", "get", "pad"}).err, "dmtavlin: trace: "));
}

TEST_F(ToolTest, HelpPrintsWhatHelpOptionsPrint) {
    EXPECT_EQ(Ok({"help"}), Ok({"--help"}));
    for (const char* command : {"get", "set-list", "help", "restore"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(Ok({"help", command}), Ok({command, "--help"}));
    }
    EXPECT_TRUE(Matches(Ok({"help"}), "\n  help +print the help of the tool, or of COMMAND\n"));
}

}  // namespace
}  // namespace dmtest
