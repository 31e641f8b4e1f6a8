// Malformed import files through the tool: each must end in one line on
// stderr and exit 1, with the stored rows untouched. Two rows are kept finds
// of the JSON fuzz target: a number too large for a double (which once ended
// the tool with an uncaught exception) and an unsigned id above the 32-bit
// range (which once wrapped to -1 and created a preference).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "reliability_support.h"

namespace reliability {
namespace {

struct BadFile {
    const char* name;
    const char* extension;
    std::string text;
};

TEST(ToolInput, MalformedImportFilesFailInOneLine) {
    dmtest::TempDir dir;
    const std::string path = dir.File("company.db");
    ASSERT_TRUE(DBMgr::DBManager::CreateCompanyFile(path.c_str()).Succeeded());
    ASSERT_TRUE(DBMgr::DBManager::SignIn("alice").Succeeded());
    SeedThroughLibrary();
    DBMgr::DBManager::CloseCompanyFile();
    const std::vector<dmtest::Row> seed = Dump(path);

    const std::string header = "preference_id,preference_name,preference_value\r\n";
    const std::vector<BadFile> files = {
        {"json number overflow", "json",
         "[{\"preference_id\":1e99999,\"preference_name\":\"A\","
         "\"preference_value\":\"x\"}]"},
        {"json bare overflow", "json", "\n\n4444444444444444e44444444444444444N"},
        {"json unsigned id", "json",
         "[{\"preference_id\":18446744073709551615,"
         "\"preference_name\":\"A\",\"preference_value\":\"x\"}]"},
        {"json id out of range", "json",
         "[{\"preference_id\":2147483648,\"preference_name\":\"A\","
         "\"preference_value\":\"x\"}]"},
        {"json not utf-8", "json",
         "[{\"preference_id\":1,\"preference_name\":\"\xff\","
         "\"preference_value\":\"x\"}]"},
        {"json deep nesting", "json", std::string(5000, '[') + std::string(5000, ']')},
        {"csv open quote", "csv", header + ",A,\"never closed\r\n"},
        {"csv id overflow", "csv", header + "99999999999,A,x\r\n"},
        {"csv id not a number", "csv", header + "1; DROP TABLE cf_pref_attribute,A,x\r\n"},
        {"csv name too long", "csv", header + "," + std::string(48, 'N') + ",x\r\n"},
        {"csv value too long", "csv", header + ",A," + std::string(256, 'v') + "\r\n"},
        {"csv wrong header", "csv", "id,name\r\n1,A\r\n"},
    };
    for (const BadFile& f : files) {
        SCOPED_TRACE(f.name);
        const std::string input = dir.File(std::string("bad.") + f.extension);
        std::ofstream(input, std::ios::binary | std::ios::trunc) << f.text;
        const ToolResult r = RunTool(Args({"--db", path, "import", input}), dir.path());
        EXPECT_EQ(r.exit, 1) << r.err;
        // One line, or (for fields that do not fit) one per field and a summary.
        const std::vector<std::string> lines = Lines(r.err);
        ASSERT_FALSE(lines.empty());
        for (const std::string& line : lines) {
            EXPECT_EQ(line.rfind("dmtavlin: error", 0), 0u) << line;
        }
        if (std::string(f.name).find("too long") == std::string::npos) {
            EXPECT_EQ(lines.size(), 1u) << r.err;
        }
        EXPECT_EQ(Dump(path), seed);
    }
    EXPECT_EQ(IntegrityCheck(path), "ok");
}

}  // namespace
}  // namespace reliability
