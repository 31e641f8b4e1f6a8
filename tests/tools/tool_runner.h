// Runs the built dmtavlin binary as a child process with given arguments,
// standard input and environment, and collects its exit status and output.
// One file per platform: tool_runner_posix.cpp, tool_runner_windows.cpp.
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
    // Standard input on a pseudo-terminal, `input` typed into it (kept open
    // until the child ends).
    bool stdinIsTerminal = false;
};

// Path of the dmtavlin binary: $DMTAVLIN_BIN_DIR/dmtavlin, else next to the
// running test program (dmtavlin.exe on Windows).
std::string ToolPath();

// Whether RunTool can give the child a terminal for standard error (a
// pseudo-terminal; there is none to give on Windows).
bool CanRunOnTerminal();

// Whether an argument may hold any bytes. A Windows command line is UTF-16
// text: bytes that are not UTF-8 cannot travel in it (standard input and
// files carry them).
bool ArgumentsCarryAnyBytes();

// Whether `text` is valid UTF-8.
bool IsUtf8(const std::string& text);

ToolResult RunTool(const ToolRun& run);

}  // namespace dmtest
