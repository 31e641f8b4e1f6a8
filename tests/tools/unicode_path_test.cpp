// The tool on a company file whose path holds spaces and non-ASCII
// characters, given with --db and through DMTAVLIN_DB, and an export and an
// import of files named so: every command finds the file under the name
// given and makes no other.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/utf8_paths.h"
#include "tool_fixture.h"

namespace dmtest {
namespace {

TEST_F(ToolTest, PathsWithSpacesAndNonAsciiLetters) {
    const std::string folder = File("r\xC3\xA9pertoire \xC3\xBCn\xC3\xAF \xE2\x9C\x93");
    MakeFolder(folder);
    const std::string db = Util::platform::JoinPath(folder, "soci\xC3\xA9t\xC3\xA9.db");
    const std::string backup = Util::platform::JoinPath(folder, "sauvegarde \xC3\xA9t\xC3\xA9.csv");

    ToolRun run;
    run.env = {{"DMTAVLIN_USER", "alice"}};
    auto tool = [&run](std::vector<std::string> args) {
        run.args = std::move(args);
        return RunTool(run);
    };
    ToolResult r = tool({"--db", db, "init"});
    ASSERT_EQ(r.exit, 0) << r.err;
    r = tool({"--db", db, "set", "invoice.footer", "merci"});
    ASSERT_EQ(r.exit, 0) << r.err;
    r = tool({"--db", db, "export", "--output", backup});
    ASSERT_EQ(r.exit, 0) << r.err;
    // The file, what SQLite keeps beside it, and the export: no other name.
    const std::set<std::string> expected{"soci\xC3\xA9t\xC3\xA9.db", "soci\xC3\xA9t\xC3\xA9.db-wal",
                                         "soci\xC3\xA9t\xC3\xA9.db-shm",
                                         "sauvegarde \xC3\xA9t\xC3\xA9.csv"};
    const std::set<std::string> names = NamesIn(folder);
    for (const std::string& name : names) EXPECT_EQ(expected.count(name), 1u) << name;
    EXPECT_EQ(names.count("soci\xC3\xA9t\xC3\xA9.db"), 1u);
    EXPECT_EQ(names.count("sauvegarde \xC3\xA9t\xC3\xA9.csv"), 1u);

    // The same file through the environment; the import reads the backup back.
    run.env.push_back({"DMTAVLIN_DB", db});
    r = tool({"set", "invoice.footer", "changed"});
    ASSERT_EQ(r.exit, 0) << r.err;
    r = tool({"import", backup});
    ASSERT_EQ(r.exit, 0) << r.err;
    r = tool({"get", "invoice.footer"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "merci\n");
    r = tool({"info"});
    EXPECT_NE(r.out.find("soci\xC3\xA9t\xC3\xA9.db"), std::string::npos) << r.out;
    EXPECT_EQ(NamesIn(folder).count("soci\xC3\xA9t\xC3\xA9.db"), 1u);
}

}  // namespace
}  // namespace dmtest
