// Runs the built dmtavlin binary as a child process with given arguments,
// standard input and environment, and collects its exit status and output.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dmtest {

struct ToolResult {
    int exit = -1;  // exit status; 128 + signal when killed by a signal
    std::string out;
    std::string err;
};

struct ToolRun {
    std::vector<std::string> args;
    std::string input;      // written to the child's standard input, which is then closed
    std::string inputFile;  // when set, the child's standard input is this file instead
    // Set in the child's environment. DMTAVLIN_DB, DMTAVLIN_USER and NO_COLOR
    // are removed first, so only what a test gives reaches the tool.
    std::vector<std::pair<std::string, std::string>> env;
    bool stderrIsTerminal = false;  // standard error on a pseudo-terminal
};

// Path of the dmtavlin binary: $DMTAVLIN_BIN_DIR/dmtavlin, else next to the
// running test program.
std::string ToolPath();

ToolResult RunTool(const ToolRun& run);

}  // namespace dmtest
