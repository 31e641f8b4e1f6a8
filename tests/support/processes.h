// Child processes for the tests: bodies that run in several processes at
// once (tests of several processes sharing one company file), and programs
// (the dmtavlin tool) started with their standard streams in files. One file
// per platform implements it: processes_posix.cpp forks, processes_windows.cpp
// starts the test program itself again (there is no fork on Windows).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dmtest {

// Runs body(index, shared) in `count` child processes that start together and
// answers their exit codes (-1 for a child that did not exit normally). A
// child reports through its exit code only (0 for success), so it never
// touches the parent's test state; the parent must hold no open company file.
//
// The body may use nothing of the parent's but `shared` (a location, a
// folder): on Windows each child is the test program run again with a filter
// for the current test, which runs the test from its start up to this call,
// runs the body with the parent's `shared`, and exits.
std::vector<int> RunInChildren(
    int count, const std::string& shared,
    const std::function<int(int index, const std::string& shared)>& body);

// Ends the calling process at once, as SIGKILL does: no destructor, no
// flush. A child of RunInChildren that ends so answers -1.
[[noreturn]] void KillThisProcess();

// A program run as a child, its standard streams in files (an empty name
// leaves the stream as the parent's).
struct ChildCommand {
    std::string program;
    std::vector<std::string> args;
    std::string stdinFile;
    std::string stdoutFile;
    std::string stderrFile;
    std::vector<std::string> unsetEnv;
    std::vector<std::pair<std::string, std::string>> setEnv;
    // POSIX only: runs in the child after fork, before exec (setrlimit,
    // setuid...). Windows has no such point: a command with one is not
    // started there.
    std::function<void()> inChild;
};
// A started child; 0 when it could not be started.
using ChildId = std::intptr_t;
ChildId StartChild(const ChildCommand& command);
// Waits for the child: its exit status (128 + signal when a signal ended it;
// -1 when it cannot be waited for).
int WaitChild(ChildId child);
// True once the child has ended (it may still be waited for).
bool ChildEnded(ChildId child);
// Ends the child at once, as SIGKILL does (TerminateProcess on Windows); its
// exit status is then KilledStatus().
void KillChild(ChildId child);
int KilledStatus();

// The program `name` in folder `dir` (".exe" appended on Windows).
std::string ProgramPath(const std::string& dir, const std::string& name);
// The folder of the running program.
std::string RunningProgramFolder();

}  // namespace dmtest
