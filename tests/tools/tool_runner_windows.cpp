// Child-process runner for the tool's tests on Windows: anonymous pipes for
// the three standard streams, one thread feeding standard input and one
// draining standard error while this one drains standard output, so that a
// child writing a lot never blocks on a full pipe.
#include <thread>

#include "Util/platform.h"
#include "support/win32_text.h"
#include "tool_runner.h"

namespace dmtest {

namespace {

void Drain(HANDLE from, std::string* into) {
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(from, buffer, sizeof buffer, &n, nullptr) && n > 0) into->append(buffer, n);
}

// A pipe whose child end is inheritable and whose own end is not.
bool MakePipe(HANDLE* read, HANDLE* write, bool childReads) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!::CreatePipe(read, write, &inherit, 0)) return false;
    return ::SetHandleInformation(childReads ? *write : *read, HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace

std::string ToolPath() {
    std::string dir;
    if (Util::platform::GetEnvironment("DMTAVLIN_BIN_DIR", &dir) && !dir.empty()) {
        return dir + "\\dmtavlin.exe";
    }
    std::wstring self(32768, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return win32::Utf8(self.substr(0, self.find_last_of(L"\\/"))) + "\\dmtavlin.exe";
}

bool CanRunOnTerminal() {
    return false;
}

bool ArgumentsCarryAnyBytes() {
    return false;
}

ToolResult RunTool(const ToolRun& run) {
    ToolResult result;
    if (run.stderrIsTerminal) {
        result.err = "no pseudo-terminal on Windows";
        return result;
    }
    HANDLE inRead, inWrite, outRead, outWrite, errRead, errWrite;
    if (!MakePipe(&inRead, &inWrite, true)) return result;
    if (!run.inputFile.empty()) {
        // The child reads the file itself; the pipe's end stays unused.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE file = ::CreateFileW(win32::Wide(run.inputFile).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            result.err = "cannot open " + run.inputFile;
            return result;
        }
        ::CloseHandle(inRead);
        inRead = file;
    }
    if (!MakePipe(&outRead, &outWrite, false) || !MakePipe(&errRead, &errWrite, false)) {
        return result;
    }
    const std::string path = ToolPath();
    std::wstring commandLine = win32::CommandLine(path, run.args);
    const std::wstring environment =
        win32::EnvironmentBlock({"DMTAVLIN_DB", "DMTAVLIN_USER", "NO_COLOR"}, run.env);
    STARTUPINFOW startup = win32::StandardHandles(inRead, outWrite, errWrite);
    PROCESS_INFORMATION process{};
    const BOOL started =
        win32::StartProcess(win32::Wide(path), &commandLine, environment, &startup, &process);
    // Only the child holds these ends now: the pipes end when it does.
    for (HANDLE h : {inRead, outWrite, errWrite}) ::CloseHandle(h);
    if (!started) {
        for (HANDLE h : {inWrite, outRead, errRead}) ::CloseHandle(h);
        result.err = "cannot start " + path;
        return result;
    }
    ::CloseHandle(process.hThread);
    std::thread feeder([&run, inWrite] {
        std::size_t written = 0;
        while (written < run.input.size()) {
            DWORD n = 0;
            const DWORD chunk =
                static_cast<DWORD>(std::min<std::size_t>(run.input.size() - written, 1 << 20));
            // A child that stops reading early ends the feed (broken pipe).
            if (!::WriteFile(inWrite, run.input.data() + written, chunk, &n, nullptr) || n == 0) {
                break;
            }
            written += n;
        }
        ::CloseHandle(inWrite);
    });
    std::thread errors(Drain, errRead, &result.err);
    Drain(outRead, &result.out);
    errors.join();
    feeder.join();
    ::CloseHandle(outRead);
    ::CloseHandle(errRead);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    result.exit = ::GetExitCodeProcess(process.hProcess, &code) ? static_cast<int>(code) : -1;
    ::CloseHandle(process.hProcess);
    return result;
}

}  // namespace dmtest
