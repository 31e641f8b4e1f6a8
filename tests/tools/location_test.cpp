// What the tool makes of a location: a libpq settings string is a server
// whatever its first keyword, a password in it is never printed (on either
// kind of location) and never ends up in a file name, and a password given
// with --db draws one warning that every user can see it in ps.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fixtures.h"
#include "tool_runner.h"

namespace dmtest {
namespace {

// A socket folder where no server listens: connecting fails at once.
std::string NoServer(const TempDir& dir, const std::string& first) {
    return first + " host=" + dir.File("nowhere") + " dbname=books password=s3cret";
}

TEST(ToolLocation, ASettingsStringIsAServerAndItsPasswordIsNeverShown) {
    TempDir dir;
    TempDir cwd;
    for (const char* first : {"keepalives=1", "target_session_attrs=any", "sslmode=disable"}) {
        SCOPED_TRACE(first);
        for (const char* command : {"init", "info", "get"}) {
            SCOPED_TRACE(command);
            ToolRun run;
            run.args = {"--db", NoServer(dir, first), command};
            if (std::string(command) == "get") run.args.push_back("x");
            const ToolResult r = RunTool(run);
            EXPECT_EQ(r.exit, 1) << r.err;
            EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
            EXPECT_NE(r.err.find("PostgreSQL"), std::string::npos) << "taken as a file: " << r.err;
        }
    }
    // No file anywhere took the location's name.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ToolLocation, APasswordInDbDrawsOneWarning) {
    TempDir dir;
    ToolRun run;
    run.args = {"--db", NoServer(dir, "dbname=books"), "info"};
    const ToolResult withPassword = RunTool(run);
    std::size_t warnings = 0;
    for (std::size_t at = withPassword.err.find("visible"); at != std::string::npos;
         at = withPassword.err.find("visible", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << withPassword.err;
    EXPECT_NE(withPassword.err.find("ps"), std::string::npos) << withPassword.err;

    // The environment is not shown to other users: no warning there.
    ToolRun fromEnv;
    fromEnv.args = {"info"};
    fromEnv.env = {{"DMTAVLIN_DB", NoServer(dir, "dbname=books")}};
    EXPECT_EQ(RunTool(fromEnv).err.find("visible"), std::string::npos);
    // Nor without a password.
    ToolRun plain;
    plain.args = {"--db", "host=" + dir.File("nowhere") + " dbname=books", "info"};
    EXPECT_EQ(RunTool(plain).err.find("visible"), std::string::npos);
}

TEST(ToolLocation, APathWithAPasswordInItIsShownMasked) {
    TempDir dir;
    const std::string path = dir.File("password=s3cret keepalivez=1");
    ToolRun run;
    run.args = {"--db", path, "get", "x"};
    const ToolResult r = RunTool(run);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no company file"), std::string::npos) << r.err;
    // Made on purpose, such a file still never shows the text after "password=".
    for (const char* command : {"init", "info"}) {
        SCOPED_TRACE(command);
        ToolRun made;
        made.args = {"--db", path, command};
        const ToolResult m = RunTool(made);
        EXPECT_EQ(m.exit, 0) << m.err;
        EXPECT_EQ(m.out.find("s3cret"), std::string::npos) << m.out;
        EXPECT_EQ(m.err.find("s3cret"), std::string::npos) << m.err;
    }
}

}  // namespace
}  // namespace dmtest
