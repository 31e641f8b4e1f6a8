// A fresh company-file location in a temporary folder, and the dmtavlin
// binary run against it with DMTAVLIN_DB and DMTAVLIN_USER set.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "tool_runner.h"

namespace dmtest {

class ToolTest : public ::testing::Test {
protected:
    // Runs the tool on this test's company file, signed in as `user`.
    ToolResult Run(std::vector<std::string> args, std::string input = {},
                   const std::string& user = "alice") const {
        ToolRun run;
        run.args = std::move(args);
        run.input = std::move(input);
        run.env = {{"DMTAVLIN_DB", db_}, {"DMTAVLIN_USER", user}};
        return RunTool(run);
    }

    // Runs the tool and expects exit status 0; answers standard output.
    std::string Ok(std::vector<std::string> args, std::string input = {},
                   const std::string& user = "alice") const {
        const ToolResult r = Run(args, std::move(input), user);
        std::string line;
        for (const std::string& a : args) line += a + " ";
        EXPECT_EQ(r.exit, 0) << line << "\nstderr: " << r.err;
        return r.out;
    }

    void Init() const {
        const ToolResult r = Run({"init"});
        ASSERT_EQ(r.exit, 0) << r.err;
    }

    // Takes this test's SQLite file back to before names ignored trailing
    // blanks, so it is an earlier file the next writing command migrates.
    void MakeEarlierFile() const { MakeSchemaOne(db_); }

    std::string File(const std::string& name) const { return dir_.File(name); }

    TempDir dir_;
    std::string db_ = dir_.File("company.db");
};

inline bool Matches(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

// Writes `text` to `path` exactly.
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

}  // namespace dmtest
