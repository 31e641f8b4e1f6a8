// Shared pieces of the reliability tests: a seeded company file that each
// case works on a fresh copy of, a dump of both preference tables to show
// that nothing was lost, the set of statuses the library can answer, and
// child processes for the tool (with a hook that runs in the child before
// exec, to drop privileges or limit the file size).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Util/status.h"
#include "Util/tstring.h"
#include "support/fixtures.h"
#include "support/processes.h"

namespace reliability {

inline Util::TString<> T(const std::string& text) {
    return Util::TString<>(text.c_str(), text.size());
}
inline std::string S(const Util::TString<>& text) {
    return std::string(text.c_str(), text.length());
}

// Every row of both preference tables, ordered, each column as text.
std::vector<dmtest::Row> Dump(const std::string& path);
// The answer of PRAGMA integrity_check, joined ("ok" for a sound file).
std::string IntegrityCheck(const std::string& path);

// Writes, through the library, the rows that the operations under test find:
// company, user and named-user values, lists and a sticky setting of "alice".
// The file must be the active one with alice signed in.
void SeedThroughLibrary();

// Copies a closed company file (and its WAL, when one is left).
void CopyCompanyFile(const std::string& from, const std::string& to);

// True when `code` is one that the library's status tables or the host's
// shared statuses can answer.
bool IsMappedStatus(std::int32_t code);

// The tool, run as a child process.
struct ToolResult {
    int exit = -1;    // exit status; 128 + signal when killed by one
    std::string out;  // standard output
    std::string err;  // standard error
};
struct ToolCommand {
    std::vector<std::string> args;
    std::string input;  // standard input (a file the child reads)
    // Runs in the child after fork, before exec (setrlimit, setuid...); POSIX
    // only (see dmtest::ChildCommand).
    std::function<void()> inChild;
};
inline ToolCommand Args(std::vector<std::string> args) {
    return ToolCommand{std::move(args), std::string(), std::function<void()>()};
}
std::string ToolPath();
// Starts the tool; 0 when it could not be started. Output goes to files
// under `dir`.
dmtest::ChildId StartTool(const ToolCommand& command, const std::string& dir);
// Waits for a tool started by StartTool and collects what it printed.
ToolResult FinishTool(dmtest::ChildId child, const std::string& dir);
inline ToolResult RunTool(const ToolCommand& command, const std::string& dir) {
    return FinishTool(StartTool(command, dir), dir);
}

// Non-empty lines of `text`.
std::vector<std::string> Lines(const std::string& text);

}  // namespace reliability
