// The tool's reading commands open the company file read-only: behind a
// writer that holds the write lock they still answer at once with what was
// committed, while a writing command waits --wait seconds and fails. Runs on
// SQLite files and on the PostgreSQL test server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "tool_runner.h"

namespace dmtest {
namespace {

class ReadOnlyToolTest : public ::testing::Test {
protected:
    ReadOnlyToolTest() : location_(FreshLocation(dir_, "company.db")) {}
    ~ReadOnlyToolTest() override { DropLocation(location_); }

    ToolResult Run(std::vector<std::string> args) const {
        ToolRun run;
        run.args = std::move(args);
        run.env = {{"DMTAVLIN_DB", location_}, {"DMTAVLIN_USER", "alice"}};
        return RunTool(run);
    }
    void Ok(std::vector<std::string> args) const {
        const ToolResult r = Run(args);
        ASSERT_EQ(r.exit, 0) << args[0] << ": " << r.err;
    }

    TempDir dir_;
    std::string location_;
};

TEST_F(ReadOnlyToolTest, ReadingCommandsAnswerBehindAWriter) {
    Ok({"init"});
    Ok({"set", "invoice.footer", "committed"});
    Ok({"set-list", "print.queues", "front", "back"});
    Ok({"sticky-set", "aging", "summary", "3", "kept"});

    RawDb writer(location_);
    if (OnPostgres()) {
        writer.Exec("BEGIN");
        writer.Exec("SELECT pg_advisory_xact_lock(1145918540, hashtext(current_schema()))");
    } else {
        writer.Exec("BEGIN IMMEDIATE");
    }
    writer.Exec("UPDATE cf_pref_attribute_value SET preference_value = 'uncommitted'");

    struct Read {
        std::vector<std::string> args;
        const char* expected;  // in standard output
    };
    const Read reads[] = {
        {{"get", "invoice.footer"}, "committed\n"},
        {{"get-list", "print.queues"}, "front\nback\n"},
        {{"sticky-get", "aging", "summary", "3"}, "kept\n"},
        {{"export", "--format", "csv"}, "INVOICE.FOOTER,committed"},
        {{"info"}, "values: 4"},
    };
    for (const Read& read : reads) {
        SCOPED_TRACE(read.args[0]);
        std::vector<std::string> args = {"--wait", "30"};
        args.insert(args.end(), read.args.begin(), read.args.end());
        const auto start = std::chrono::steady_clock::now();
        const ToolResult r = Run(args);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.out.find(read.expected), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("uncommitted"), std::string::npos) << r.out;
        // Far below the 30 s a writer would wait.
        EXPECT_LT(waited, std::chrono::seconds(15));
    }

    // A writer waits --wait seconds (here from the environment), then fails
    // and says so, whichever statement of its transaction did the waiting (on
    // a server the first; the library's own code and text stay).
    const std::vector<std::vector<std::string>> writes = {
        {"set", "invoice.footer", "new"},
        {"set", "brand.new", "x"},
        {"set-list", "print.queues", "side"},
        {"unset", "invoice.footer"},
        {"sticky-set", "aging", "summary", "3", "other"},
    };
    for (const std::vector<std::string>& write : writes) {
        SCOPED_TRACE(write[0] + " " + write[1]);
        ToolRun set;
        set.args = write;
        set.env = {
            {"DMTAVLIN_DB", location_}, {"DMTAVLIN_USER", "alice"}, {"DMTAVLIN_WAIT", "0.2"}};
        const ToolResult r = RunTool(set);
        EXPECT_EQ(r.exit, 1) << r.err;
        EXPECT_NE(r.err.find("cannot be written now: another writer held it for longer than the "
                             "wait in force (--wait 0.2)"),
                  std::string::npos)
            << r.err;
    }
    writer.Exec("ROLLBACK");
    const ToolResult after = Run({"get", "invoice.footer"});
    EXPECT_EQ(after.out, "committed\n");
}

// On a server a read waits behind a schema migration's last step, which
// locks the preference tables. A read that waits in vain says that it is a
// read that could not be made, through the library and through the store.
TEST_F(ReadOnlyToolTest, AReadThatWaitsInVainSaysItCouldNotRead) {
    if (!OnPostgres()) GTEST_SKIP() << "a reader of a SQLite file never waits for a writer";
    Ok({"init"});
    Ok({"set", "invoice.footer", "committed"});
    RawDb migration(location_);
    migration.Exec("BEGIN");
    migration.Exec(
        "LOCK TABLE cf_pref_attribute, cf_pref_attribute_value IN ACCESS EXCLUSIVE MODE");
    const std::vector<std::vector<std::string>> reads = {
        {"get", "invoice.footer"}, {"list"}, {"export", "--format", "csv"}};
    for (const std::vector<std::string>& read : reads) {
        SCOPED_TRACE(read[0]);
        std::vector<std::string> args = {"--wait", "0.2"};
        args.insert(args.end(), read.begin(), read.end());
        const ToolResult r = Run(args);
        EXPECT_EQ(r.exit, 1) << r.err;
        EXPECT_NE(r.err.find("the company file cannot be read now: a writer held it for longer "
                             "than the wait in force (--wait 0.2)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("written"), std::string::npos) << r.err;
    }
    migration.Exec("ROLLBACK");
}

TEST_F(ReadOnlyToolTest, WaitMustBeANumberOfSeconds) {
    for (const char* bad : {"-1", "soon", "1e9"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Run({"--wait", bad, "info"}).exit, 2);
        ToolRun run;
        run.args = {"info"};
        run.env = {{"DMTAVLIN_DB", location_}, {"DMTAVLIN_WAIT", bad}};
        const ToolResult r = RunTool(run);
        EXPECT_EQ(r.exit, 2);
        EXPECT_NE(r.err.find("DMTAVLIN_WAIT"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace dmtest
