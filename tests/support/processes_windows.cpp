// Windows side of the tests' child processes (processes.h). There is no fork:
// RunInChildren starts the test program again, filtered to the current test,
// and tells the child through its environment which body to run; programs
// start with CreateProcessW, their standard streams in inheritable files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "Util/platform.h"
#include "support/processes.h"
#include "support/win32_text.h"

namespace dmtest {

namespace {

// RunInChildren sets these three variables for each child and reads them back when the child
// reaches the same call. The presence of the index is what marks a process as a child; the gate is
// the name of the event it waits on.
constexpr const char kChildIndex[] = "DMTEST_CHILD_INDEX";
constexpr const char kChildGate[] = "DMTEST_CHILD_GATE";
constexpr const char kChildShared[] = "DMTEST_CHILD_SHARED";
// The exit code of a process ended by KillThisProcess; no body answers it.
constexpr DWORD kKilledCode = 0xDEAD0009;

std::wstring RunningProgram() {
    // The call returns the length without the terminator, so the resize trims the buffer to the
    // path itself.
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// An inheritable handle on `file` for a child's standard stream.
HANDLE OpenForChild(const std::string& file, bool write) {
    // TRUE marks the handle inheritable; without it the child would receive a handle value that
    // means nothing in its own process.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return ::CreateFileW(win32::Wide(file).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                         write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE Inheritable(HANDLE handle) {
    HANDLE copy = nullptr;
    // Both forms of "no handle" become null, so INVALID_HANDLE_VALUE in StartChild can only come
    // from a file that failed to open.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS);
    return copy;
}

// The command line is taken by value because CreateProcessW may write into its buffer. The caller
// owns the returned process handle, which is null when the start failed.
HANDLE Start(const std::wstring& program, std::wstring commandLine, const std::wstring& environment,
             HANDLE in, HANDLE out, HANDLE err) {
    STARTUPINFOW startup = win32::StandardHandles(in, out, err);
    PROCESS_INFORMATION process{};
    const BOOL started =
        win32::StartProcess(program, &commandLine, environment, &startup, &process);
    if (!started) return nullptr;
    ::CloseHandle(process.hThread);
    return process.hProcess;
}

// In a child started by RunInChildren: waits for the gate, runs the body and
// ends the process with its answer (the test framework never sees it).
[[noreturn]] void RunAsChild(const std::string& index,
                             const std::function<int(int, const std::string&)>& body) {
    std::string gate, shared;
    Util::platform::GetEnvironment(kChildGate, &gate);
    Util::platform::GetEnvironment(kChildShared, &shared);
    HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, win32::Wide(gate).c_str());
    // Without the gate the body does not run, and the parent sees exit code 125.
    if (event == nullptr) ::ExitProcess(125);
    ::WaitForSingleObject(event, INFINITE);
    ::CloseHandle(event);
    const int code = body(std::atoi(index.c_str()), shared);
    // ExitProcess does not flush the C runtime's streams, so output the body left buffered would
    // be lost without this.
    std::fflush(nullptr);
    ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace

std::vector<int> RunInChildren(int count, const std::string& shared,
                               const std::function<int(int, const std::string&)>& body) {
    // A child runs the test from its start and turns off here; RunAsChild does not return, so a
    // child starts no children of its own.
    if (std::string index; Util::platform::GetEnvironment(kChildIndex, &index)) {
        RunAsChild(index, body);
    }
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) return std::vector<int>(count, -1);
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    // The process id and counter keep gate names apart between processes and between calls: the
    // second call in process 1234 makes "dmtest-gate-1234-2".
    static int gates = 0;
    const std::string gate =
        "dmtest-gate-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++gates);
    // Manual reset, initially unset: one SetEvent releases all the children, even one that starts
    // waiting later. The handle stays open until they have ended, because the name lasts only
    // while a handle to the event exists.
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, win32::Wide(gate).c_str());
    if (event == nullptr) return std::vector<int>(count, -1);

    // The children's own test output would only repeat the test's name.
    HANDLE none = OpenForChild("NUL", true);
    // Children keep the parent's error stream, so what a body writes there stays visible while
    // standard output is discarded.
    HANDLE err = Inheritable(::GetStdHandle(STD_ERROR_HANDLE));
    const std::wstring program = RunningProgram();
    std::vector<HANDLE> children;
    for (int i = 0; i < count; ++i) {
        const std::wstring environment = win32::EnvironmentBlock(
            {}, {{kChildIndex, std::to_string(i)}, {kChildGate, gate}, {kChildShared, shared}});
        // A failed start is stored as null, which keeps the positions: the code at index i belongs
        // to child i.
        children.push_back(Start(program, win32::CommandLine(win32::Utf8(program), {filter}),
                                 environment, nullptr, none, err));
    }
    ::SetEvent(event);
    std::vector<int> codes;
    for (HANDLE child : children) {
        DWORD code = 0;
        if (child == nullptr || ::WaitForSingleObject(child, INFINITE) != WAIT_OBJECT_0 ||
            !::GetExitCodeProcess(child, &code)) {
            codes.push_back(-1);
        } else {
            // Maps KillThisProcess's code to the -1 promised for a child that did not exit
            // normally.
            codes.push_back(code == kKilledCode ? -1 : static_cast<int>(code));
        }
        if (child != nullptr) ::CloseHandle(child);
    }
    ::CloseHandle(none);
    if (err != nullptr) ::CloseHandle(err);
    ::CloseHandle(event);
    return codes;
}

void KillThisProcess() {
    ::TerminateProcess(::GetCurrentProcess(), kKilledCode);
    ::ExitProcess(kKilledCode);  // not reached
}

ChildId StartChild(const ChildCommand& command) {
    // Refused before any stream is opened, so an existing output file is not truncated by
    // CREATE_ALWAYS.
    if (command.inChild) return 0;
    HANDLE in = command.stdinFile.empty() ? Inheritable(::GetStdHandle(STD_INPUT_HANDLE))
                                          : OpenForChild(command.stdinFile, false);
    HANDLE out = command.stdoutFile.empty() ? Inheritable(::GetStdHandle(STD_OUTPUT_HANDLE))
                                            : OpenForChild(command.stdoutFile, true);
    HANDLE err = command.stderrFile.empty() ? Inheritable(::GetStdHandle(STD_ERROR_HANDLE))
                                            : OpenForChild(command.stderrFile, true);
    HANDLE child = nullptr;
    // A null handle is accepted, as the parent may have no such stream; only a file that could not
    // be opened stops the start.
    if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
        child =
            Start(win32::Wide(command.program), win32::CommandLine(command.program, command.args),
                  win32::EnvironmentBlock(command.unsetEnv, command.setEnv), in, out, err);
    }
    // The child has its own inherited copies, so the parent's are closed whether or not it
    // started. Left open, they would also pass to children started later.
    for (HANDLE h : {in, out, err}) {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
    return reinterpret_cast<ChildId>(child);
}

// A successful wait closes the handle, so the id must not be used again; ChildEnded and KillChild
// belong before it.
int WaitChild(ChildId child) {
    HANDLE process = reinterpret_cast<HANDLE>(child);
    DWORD code = 0;
    if (process == nullptr || ::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process, &code)) {
        return -1;
    }
    ::CloseHandle(process);
    return static_cast<int>(code);
}

bool ChildEnded(ChildId child) {
    // A timeout of 0 only polls, and the handle stays open for WaitChild.
    return ::WaitForSingleObject(reinterpret_cast<HANDLE>(child), 0) == WAIT_OBJECT_0;
}

// Does not wait for the end or close the handle; WaitChild does both and then answers 137.
void KillChild(ChildId child) {
    ::TerminateProcess(reinterpret_cast<HANDLE>(child), static_cast<UINT>(KilledStatus()));
}

int KilledStatus() {
    return 128 + 9;  // as a POSIX child ended by SIGKILL
}

std::string ProgramPath(const std::string& dir, const std::string& name) {
    return dir + "\\" + name + ".exe";
}

std::string RunningProgramFolder() {
    const std::wstring program = RunningProgram();
    // Cuts at the last separator and drops it: "C:\build\tests.exe" gives "C:\build", to which
    // ProgramPath adds its own backslash.
    return win32::Utf8(program.substr(0, program.find_last_of(L"\\/")));
}

}  // namespace dmtest
