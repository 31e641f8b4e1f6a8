// Failures the library answers only through diagnostics (purge, sticky
// settings) or in the middle of a write: the tool must say so, exit 1, and
// leave the company file as it was. The faults are real ones of the
// database: SQLite triggers that refuse a row, added behind the tool's back.
// Also the terminal-only output: progress bar and colour.
#include <gtest/gtest.h>

#include "tool_fixture.h"

namespace dmtest {
namespace {

// Each failure test builds a company file through the tool, then opens a raw connection that adds
// a refusing trigger or drops a table, and runs the tool again. The exit code, standard error and
// what the file still holds are then checked together. The raw connection that plants a fault sits
// in a block of its own, so it is gone before the tool runs. The last two tests fill in a ToolRun
// themselves, because they must choose whether standard error is a terminal.
constexpr const char kRefuseValueInserts[] =
    "CREATE TRIGGER refuse_values BEFORE INSERT ON cf_pref_attribute_value "
    "BEGIN SELECT RAISE(ABORT, 'values refused'); END";

// Counts definitions of every name, so a result of 0 proves a rollback only in a file that held
// none before; both callers run nothing but Init first.
std::int64_t Definitions(RawDb& raw) {
    return raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute");
}

TEST_F(ToolTest, AFailedSetLeavesNoDefinitionBehind) {
    Init();
    {
        RawDb raw(db_);
        raw.Exec(kRefuseValueInserts);
    }
    const ToolResult r = Run({"set", "new.pref", "x"});
    EXPECT_EQ(r.exit, 1);
    // The number is left open, but the trigger's own text is required, so a command that failed
    // for some other reason would not pass.
    EXPECT_TRUE(Matches(r.err, "^dmtavlin: error -[0-9]+: .*values refused")) << r.err;
    RawDb raw(db_);
    EXPECT_EQ(Definitions(raw), 0) << "the definition created before the failure is rolled back";
}

TEST_F(ToolTest, AFailedStickyWriteIsReported) {
    Init();
    {
        RawDb raw(db_);
        raw.Exec(kRefuseValueInserts);
    }
    const ToolResult r = Run({"sticky-set", "--bool", "aging", "summary", "1", "yes"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Matches(r.err, "^dmtavlin: error -[0-9]+: .*values refused")) << r.err;
    RawDb raw(db_);
    // A new sticky setting needs a definition as well as a value; the refused value must take the
    // definition with it.
    EXPECT_EQ(Definitions(raw), 0);
}

TEST_F(ToolTest, AFailedStickyReadIsReportedButAMissingSettingIsNot) {
    Init();
    // A setting nobody stored is an ordinary answer: the default is printed, not an error.
    EXPECT_EQ(Ok({"sticky-get", "--bool", "--default", "yes", "a", "b", "1"}), "yes\n");
    {
        RawDb raw(db_);
        raw.Exec("DROP TABLE cf_pref_attribute_value");
    }
    Ok({"sticky-get", "a", "b", "1"});  // no definition: the value table is never reached
    {
        RawDb raw(db_);
        // The arguments a, b and 1 are looked up as REPORTS.STICKY.A.B.1. With this definition
        // planted, the same read that succeeded above goes on to the dropped value table and fails
        // there.
        raw.Exec(
            "INSERT INTO cf_pref_attribute (preference_name, company_id) "
            "VALUES ('REPORTS.STICKY.A.B.1', 0)");
    }
    const ToolResult r = Run({"sticky-get", "a", "b", "1"});
    EXPECT_EQ(r.exit, 1);
    // A script reading standard output must not mistake the failure for an empty setting, so not
    // even a newline is printed.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Matches(r.err, "^dmtavlin: error -[0-9]+: ")) << r.err;
}

TEST_F(ToolTest, AFailedPurgeIsReportedThroughItsMessage) {
    Init();
    // SQLite fires a delete trigger once per row, so without a stored value for bob the purge
    // would meet no refusal.
    Ok({"set", "--for", "bob", "theme", "dark"});
    {
        RawDb raw(db_);
        raw.Exec(
            "CREATE TRIGGER keep_values BEFORE DELETE ON cf_pref_attribute_value "
            "BEGIN SELECT RAISE(ABORT, 'deletes refused'); END");
    }
    const ToolResult r = Run({"purge", "bob"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(
        Matches(r.err, "^dmtavlin: error -[0-9]+: .*\\(Delete Tavlin failed for user bob\\)"))
        << r.err;
    // The message checked above names the operation and the user; this one is the database's
    // reason, and both must reach the user.
    EXPECT_TRUE(Matches(r.err, "deletes refused")) << r.err;
    EXPECT_EQ(Ok({"get", "--for", "bob", "theme"}), "dark\n");
}

TEST_F(ToolTest, AnImportLandsEntirelyOrNotAtAll) {
    Init();
    Ok({"set", "existing", "before"});
    {
        RawDb raw(db_);
        // The WHEN clause lets the other rows through, so the import fails only after part of its
        // work is done. Inserts and updates are both covered, so the fault does not depend on how
        // the merge writes the row.
        raw.Exec(
            "CREATE TRIGGER refuse_boom_insert BEFORE INSERT ON cf_pref_attribute_value "
            "WHEN NEW.preference_value = 'boom' BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
        raw.Exec(
            "CREATE TRIGGER refuse_boom_update BEFORE UPDATE ON cf_pref_attribute_value "
            "WHEN NEW.preference_value = 'boom' BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
    }
    // The definitions merge runs first and succeeds; the values merge then fails.
    const ToolResult r = Run({"import", "-"},
                             "preference_id,preference_name,preference_value\n"
                             ",existing,after\n,created.first,fine\n,explodes,boom\n");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(
        Matches(r.err,
                "^dmtavlin: error -6131: Error in executing SQL statement \\(.*boom refused.*\\) "
                "\\[nothing was imported\\]\n$"))
        << r.err;
    RawDb raw(db_);
    // CREATED.FIRST and EXPLODES were added by the merge that succeeded, so their absence shows
    // that it was undone too.
    EXPECT_EQ(raw.Query("SELECT preference_name FROM cf_pref_attribute"),
              (std::vector<Row>{{"EXISTING"}}));
    // The import would have changed this value to "after"; the old text shows that updates are
    // rolled back as well as inserts.
    EXPECT_EQ(Ok({"get", "existing"}), "before\n");
}

TEST_F(ToolTest, ABrokenFileFailsTheExport) {
    Init();
    {
        RawDb raw(db_);
        // An export only reads, and no trigger fires on a SELECT, so the table itself has to go.
        raw.Exec("DROP TABLE cf_pref_attribute_value");
    }
    const ToolResult r = Run({"export"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Matches(r.err, "^dmtavlin: error -6062: Embedded SQL Prepare failed\\.")) << r.err;
}

// Many rows, as an import file.
std::string ManyRows(int count) {
    std::string text = "preference_id,preference_name,preference_value\n";
    for (int i = 0; i < count; ++i) {
        // The id is left empty and each name is unique, so count rows make count preferences:
        // ManyRows(2) ends with ",bulk.0,value 0" and ",bulk.1,value 1".
        text += ",bulk." + std::to_string(i) + ",value " + std::to_string(i) + "\n";
    }
    return text;
}

TEST_F(ToolTest, ProgressBarOnlyOnATerminal) {
    if (!dmtest::CanRunOnTerminal()) GTEST_SKIP() << "needs a pseudo-terminal for standard error";
    Init();
    WriteFile(File("many.csv"), ManyRows(2500));
    ToolRun run;
    run.env = {{"DMTAVLIN_DB", db_}, {"DMTAVLIN_USER", "alice"}};
    run.stderrIsTerminal = true;

    run.args = {"import", File("many.csv")};
    ToolResult r = RunTool(run);
    ASSERT_EQ(r.exit, 0) << r.err;
    // The import's time goes to steps that give no progress of their own: each shows its name.
    for (const char* phase :
         {"\rimporting: reading the definitions of the company file...",
          "\rimporting: writing 2500 preferences in one transaction (the bulk write)...",
          "\rimporting: reading the written rows back...", "\rimporting: committing..."}) {
        // Each phase starts with a carriage return and is drawn over the one before, but the
        // captured text keeps them all, so a plain search finds every one.
        EXPECT_NE(r.err.find(phase), std::string::npos) << phase << "\n" << r.err;
    }
    EXPECT_NE(r.err.find("imported 2500 row(s)"), std::string::npos) << r.err;

    run.args = {"export", "-o", File("out.csv")};
    r = RunTool(run);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("\rexporting: reading every stored row (the bulk read)..."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\rexporting ["), std::string::npos) << r.err;
    // The full count shows that the bar is drawn to its end, not just started.
    EXPECT_NE(r.err.find("2500/2500 rows"), std::string::npos) << r.err;

    // The same transfers into pipes show nothing extra.
    run.stderrIsTerminal = false;
    // The arguments are still those of the export, so this repeats it with only the terminal taken
    // away.
    r = RunTool(run);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, "");
    run.args = {"import", File("many.csv")};
    r = RunTool(run);
    EXPECT_TRUE(Matches(
        r.err, "^dmtavlin: imported 2500 row\\(s\\) as 2500 preference\\(s\\) into [^\n]*\n$"))
        << r.err;

    // Below the threshold even a terminal gets no bar.
    WriteFile(File("few.csv"), ManyRows(10));
    run.stderrIsTerminal = true;
    run.args = {"import", File("few.csv")};
    r = RunTool(run);
    // The opening bracket belongs to the bar; names of phases may still appear, so they are not
    // tested for.
    EXPECT_EQ(r.err.find('['), std::string::npos) << r.err;
}

TEST_F(ToolTest, ColourOnlyOnATerminalAndWithoutNoColor) {
    if (!dmtest::CanRunOnTerminal()) GTEST_SKIP() << "needs a pseudo-terminal for standard error";
    Init();
    ToolRun run;
    run.args = {"get", "missing"};
    run.env = {{"DMTAVLIN_DB", db_}, {"DMTAVLIN_USER", "alice"}, {"TERM", "xterm"}};
    run.stderrIsTerminal = true;
    ToolResult r = RunTool(run);
    EXPECT_EQ(r.exit, 1);
    // Only the word "error" is coloured: code 31 turns red on and code 0 resets it before the
    // number.
    EXPECT_NE(r.err.find("dmtavlin: \x1b[31merror\x1b[0m -6018: "), std::string::npos) << r.err;

    // Standard error is still a terminal here, so NO_COLOR alone must account for the missing
    // colour.
    run.env.push_back({"NO_COLOR", "1"});
    r = RunTool(run);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("dmtavlin: error -6018: "), std::string::npos) << r.err;

    // NO_COLOR was added last, so this removes exactly it, and the pipe becomes the only reason
    // for plain text.
    run.env.pop_back();
    run.stderrIsTerminal = false;
    r = RunTool(run);
    EXPECT_EQ(r.err,
              "dmtavlin: error -6018: No Rows were returned from the query. ('MISSING' holds no "
              "value at the company level)\n");
}

}  // namespace
}  // namespace dmtest
