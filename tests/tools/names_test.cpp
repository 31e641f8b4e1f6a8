// Preference names in the tool: a blank name is refused with a clear line
// and exit 1, a name with trailing blanks is the name without them, and the
// merge that brings an earlier company file to the current schema prints
// each value it removed as a warning.
#include <gtest/gtest.h>

#include "tool_fixture.h"

namespace dmtest {
namespace {

TEST_F(ToolTest, BlankNamesAreRefusedWithAClearLine) {
    Init();
    for (const char* name : {"", " ", "   "}) {
        SCOPED_TRACE(std::string("\"") + name + "\"");
        for (const std::vector<std::string>& args : {std::vector<std::string>{"set", name, "v"},
                                                     {"get", name},
                                                     {"set-list", name, "a", "b"},
                                                     {"get-list", name}}) {
            const ToolResult r = Run(args);
            EXPECT_EQ(r.exit, 1) << args[0];
            EXPECT_TRUE(Matches(r.err, "^dmtavlin: .*empty or all blanks")) << r.err;
        }
    }
    RawDb raw(db_);
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute"), 0);
}

TEST_F(ToolTest, TrailingBlanksDoNotMakeASecondDefinition) {
    Init();
    Ok({"set", "theme ", "dark"});
    Ok({"set", "theme ", "darker"});
    EXPECT_EQ(Ok({"get", "theme"}), "darker\n");
    Ok({"set", "theme", "x"});
    EXPECT_EQ(Ok({"get", "THEME  "}), "x\n");
    // An imported name with trailing blanks is the same preference too.
    Ok({"import", "-"}, "preference_id,preference_name,preference_value\n,\"Theme  \",bulk\n");
    EXPECT_EQ(Ok({"get", "theme"}), "bulk\n");
    RawDb raw(db_);
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute"), 1);
}

TEST_F(ToolTest, TheMigrationOfAnEarlierFilePrintsWhatItRemoved) {
    DMTEST_SKIP_ON_POSTGRES("rewrites the SQLite schema to make an earlier file");
    Init();
    MakeEarlierFile();
    {
        RawDb raw(db_);
        raw.Exec(
            "INSERT INTO cf_pref_attribute (preference_id, preference_name, company_id) "
            "VALUES (1, 'THEME', 0), (2, 'THEME ', 0)");
        raw.Exec(
            "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, preference_value, "
            "company_id) VALUES (1, 'a', 'light', 0), (2, 'b', 'dark', 0)");
    }
    // A reading command opens read-only and leaves the file as it is.
    EXPECT_EQ(Run({"get", "theme"}).err, "");
    // The first writing one migrates it.
    const ToolResult r = Run({"set", "other", "x"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Ok({"get", "theme "}), "dark\n");
    EXPECT_TRUE(Matches(r.err,
                        "warning: merged definitions of \"THEME\" \\(ids 1, 2\\) into id 1; "
                        "removed company value \"light\" \\(superseded by id 2\\)"))
        << r.err;
    EXPECT_EQ(Run({"set", "other", "y"}).err, "");
}

}  // namespace
}  // namespace dmtest
