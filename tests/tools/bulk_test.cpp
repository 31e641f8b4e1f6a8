// The import's code path called in-process, as another host of the tool's code
// would call it, on a real company file (or a schema on the test server): a
// read-back that fails is reported with its real cause, and everything is
// rolled back. The SQL client's fault hook makes the connection fail at the
// read-back, which no real file can be made to do on cue.
#include "bulk.h"

#include <gtest/gtest.h>

#include "SQLClient/sqlclient.h"
#include "in_process_fixture.h"
#include "terminal.h"

namespace dmtest {
namespace {

std::vector<dmtavlin::TransferRow> Rows(int count) {
    std::vector<dmtavlin::TransferRow> rows;
    for (int i = 0; i < count; ++i) {
        dmtavlin::TransferRow row;
        row.name = "bulk." + std::to_string(i);
        row.value = "value " + std::to_string(i);
        row.line = static_cast<std::size_t>(i) + 2;
        rows.push_back(row);
    }
    return rows;
}

class BulkImportTest : public InProcessToolTest {
protected:
    ~BulkImportTest() override { TEST_dbcl_clear_faults(); }
};

TEST_F(BulkImportTest, ALostConnectionAtTheReadBackIsReportedAsSuch) {
    dmtavlin::Diagnostics diagnostics(false);
    std::vector<std::string> warnings;
    std::string error;
    {
        dmtavlin::Session session(options_, diagnostics);
        dmtavlin::ProgressBar progress("importing", 0);
        // The bulk read's fetch: after the write, the only one of the import.
        TEST_dbcl_inject_fault("dbpp_fetch_array", "LoadLineSnCursor", 1, -308, -1, 1, 0);
        try {
            dmtavlin::ImportRows(
                session, diagnostics, Rows(50), {},
                [&warnings](const std::string& w) { warnings.push_back(w); }, progress);
            ADD_FAILURE() << "the import succeeded";
        } catch (const dmtavlin::ToolError& e) {
            EXPECT_EQ(e.exit_code(), dmtavlin::kExitFailure);
            error = e.what();
        }
    }
    EXPECT_NE(error.find("(SQLCODE -308: injected fault)"), std::string::npos) << error;
    EXPECT_NE(error.find("[reading the imported rows back after the bulk write; nothing was "
                         "imported]"),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find("no value"), std::string::npos) << "blames no missing value: " << error;
    EXPECT_TRUE(warnings.empty());
    RawDb raw(location_);
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute"), 0);
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value"), 0);
}

TEST_F(BulkImportTest, TheReadBackIsOneBulkRead) {
    dmtavlin::Diagnostics diagnostics(false);
    ClientTrace trace;
    {
        dmtavlin::Session session(options_, diagnostics);
        dmtavlin::ProgressBar progress("importing", 0);
        const dmtavlin::ImportOutcome outcome = dmtavlin::ImportRows(
            session, diagnostics, Rows(300), {}, [](const std::string&) {}, progress);
        EXPECT_EQ(outcome.preferences, 300u);
    }
    // The definitions before the write, then one bulk read (its count and its rows), not a
    // read per preference.
    std::vector<std::string> cursors;
    for (const TracedCall& call : trace.Entries("dbpp_open"))
        cursors.push_back(call.cursor.value_or(""));
    EXPECT_EQ(cursors,
              (std::vector<std::string>{"DefinitionsCursor", "CountCursor", "LoadLineSnCursor"}));
    RawDb raw(location_);
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value"), 300);
}

}  // namespace
}  // namespace dmtest
