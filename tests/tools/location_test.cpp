// What the tool makes of a location: a settings string is a server whatever
// its first keyword (and refused when libpq refuses it, never made a file),
// a secret in it is never printed (on either kind of location) and never
// ends up in a file name, and a secret given with --db draws one warning
// that every user can see it in ps.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine_tool_fixture.h"
#include "support/fixtures.h"
#include "tool_runner.h"

namespace dmtest {
namespace {

// A socket folder where no server listens: connecting fails at once.
std::string NoServer(const TempDir& dir, const std::string& first,
                     const std::string& secret = "password") {
    return first + " host=" + dir.File("nowhere") + " dbname=books " + secret + "=s3cret";
}

TEST(ToolLocation, ASettingsStringIsAServerAndItsPasswordIsNeverShown) {
    TempDir dir;
    TempDir cwd;
    const std::string locations[] = {
        NoServer(dir, "keepalives=1"),
        NoServer(dir, "target_session_attrs=any"),
        NoServer(dir, "sslmode=disable"),
        NoServer(dir, "sslmode=disable", "sslpassword"),
        "postgresql://alice@/books?host=" + dir.File("nowhere") + "&sslpassword=s3cret",
        // Settings libpq refuses: refused, never a file.
        NoServer(dir, "pasword=s3cret"),
        NoServer(dir, "Password=s3cret"),
        NoServer(dir, "hostname=x"),
        NoServer(dir, "keepalives=1", "password='s3cret"),
    };
    for (const std::string& location : locations) {
        SCOPED_TRACE(location);
        for (const char* command : {"init", "info", "get"}) {
            SCOPED_TRACE(command);
            ToolRun run;
            run.args = {"--db", location, command};
            if (std::string(command) == "get") run.args.push_back("x");
            const ToolResult r = RunTool(run);
            EXPECT_EQ(r.exit, 1) << r.err;
            EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
            EXPECT_NE(r.err.find("PostgreSQL"), std::string::npos) << "taken as a file: " << r.err;
        }
        EXPECT_FALSE(std::filesystem::exists(location)) << "made a file of the settings";
    }
    // No file anywhere took the location's name.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ToolLocation, APasswordInDbDrawsOneWarning) {
    TempDir dir;
    for (const char* secret : {"password", "sslpassword"}) {
        SCOPED_TRACE(secret);
        ToolRun run;
        run.args = {"--db", NoServer(dir, "dbname=books", secret), "info"};
        const ToolResult withPassword = RunTool(run);
        std::size_t warnings = 0;
        for (std::size_t at = withPassword.err.find("visible"); at != std::string::npos;
             at = withPassword.err.find("visible", at + 1)) {
            ++warnings;
        }
        EXPECT_EQ(warnings, 1u) << withPassword.err;
        EXPECT_NE(withPassword.err.find("ps"), std::string::npos) << withPassword.err;
    }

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

// Every place the tool names the location it works on: the secrets libpq
// marks are masked in each, sslpassword as much as password. (The test
// server trusts its socket: the secrets are carried but unused.)
class ToolServerLocation : public EngineToolTest {};

TEST_F(ToolServerLocation, EverySecretIsMaskedWhereTheLocationIsShown) {
    if (!OnPostgres()) GTEST_SKIP() << "a secret option belongs to a server location";
    Init();
    ASSERT_EQ(Run({"set", "p", "v"}).exit, 0);
    const std::string file = dir_.File("import.txt");
    {
        const ToolResult exported = Run({"export", "--output", file});
        ASSERT_EQ(exported.exit, 0) << exported.err;
    }
    for (const char* secret : {" sslpassword=s3cret", " password=s3cret sslpassword=s3cret"}) {
        const std::string location = db_ + secret;
        SCOPED_TRACE(location);
        for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                 {"info"}, {"info", "--json"}, {"import", file}}) {
            SCOPED_TRACE(command.front());
            ToolRun run;
            run.args = {"--db", location};
            run.args.insert(run.args.end(), command.begin(), command.end());
            run.env = {{"DMTAVLIN_USER", "alice"}};
            const ToolResult r = RunTool(run);
            EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
            EXPECT_NE((r.out + r.err).find("sslpassword=********"), std::string::npos)
                << r.out << r.err;
            EXPECT_NE(r.err.find("visible"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace dmtest
