// Several `dmtavlin init` runs on one new location at once: exactly one makes
// the company file, the others fail in one line, and the file the winner made
// keeps what is written to it afterwards. Runs on SQLite files and on the
// PostgreSQL test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/fixtures.h"
#include "support/processes.h"
#include "tool_runner.h"

namespace dmtest {
namespace {

TEST(ToolInitRace, OneOfEightInitsMakesTheFile) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const std::string location = FreshLocation(dir, "company.db");
        const std::vector<int> codes =
            RunInChildren(8, location, [](int, const std::string& shared) {
                ToolRun run;
                run.args = {"--db", shared, "init"};
                const ToolResult r = RunTool(run);
                return r.exit;
            });
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), 7);
        ToolRun set;
        set.args = {"--db", location, "set", "race.kept", "yes"};
        ASSERT_EQ(RunTool(set).exit, 0);
        ToolRun get;
        get.args = {"--db", location, "get", "race.kept"};
        EXPECT_EQ(RunTool(get).out, "yes\n");
        DropLocation(location);
    }
}

}  // namespace
}  // namespace dmtest
