// ChildTool and test_socket (serve_process.h) on Windows. The child gets a
// console of its own, without a window, so that Ctrl+C can reach it alone:
// the test attaches to that console for the moment it sends the event
// (GenerateConsoleCtrlEvent reaches every process on a console, and a
// process group of its own would take Ctrl+C from the child). Under ctest
// the test program has no console to lose; one it had is given up.
#include <chrono>
#include <mutex>

#include "serve_process.h"
#include "support/win32_text.h"
#include "tool_runner.h"

namespace dmtest {

namespace {

// The pipe's end this process keeps is not inherited; the child's is.
bool MakePipe(HANDLE* read, HANDLE* write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!::CreatePipe(read, write, &inherit, 0)) return false;
    return ::SetHandleInformation(*read, HANDLE_FLAG_INHERIT, 0) != 0;
}

// How many bytes wait in the pipe; -1 once it is broken (the child ended).
long Waiting(HANDLE pipe) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return -1;
    return static_cast<long>(available);
}

}  // namespace

struct ChildTool::State {
    PROCESS_INFORMATION process{};
    HANDLE out = nullptr;
    HANDLE err = nullptr;
    bool ended = false;
    int exit = -1;
};

ChildTool::ChildTool(const std::vector<std::pair<std::string, std::string>>& env,
                     const std::vector<std::string>& args)
    : state_(std::make_unique<State>()) {
    HANDLE outWrite = nullptr;
    HANDLE errWrite = nullptr;
    if (!MakePipe(&state_->out, &outWrite) || !MakePipe(&state_->err, &errWrite)) return;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup = win32::StandardHandles(null, outWrite, errWrite);
    std::wstring line = win32::CommandLine(ToolPath(), args);
    const std::wstring environment =
        win32::EnvironmentBlock({"DMTAVLIN_DB", "DMTAVLIN_USER", "NO_COLOR"}, env);
    if (!win32::StartProcess(win32::Wide(ToolPath()), &line, environment, &startup,
                             &state_->process, CREATE_NO_WINDOW)) {
        state_->process = PROCESS_INFORMATION{};
        state_->ended = true;
    }
    for (HANDLE handle : {null, outWrite, errWrite}) ::CloseHandle(handle);
}

ChildTool::~ChildTool() {
    Interrupt();
    for (HANDLE handle :
         {state_->out, state_->err, state_->process.hThread, state_->process.hProcess}) {
        if (handle != nullptr) ::CloseHandle(handle);
    }
}

std::string ChildTool::FirstLine(int seconds) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        const long waiting = Waiting(state_->out);
        if (waiting < 0) break;
        if (waiting == 0) {
            ::Sleep(20);
            continue;
        }
        char c;
        DWORD n = 0;
        if (!::ReadFile(state_->out, &c, 1, &n, nullptr) || n == 0) break;
        line += c;
    }
    return line;
}

int ChildTool::Interrupt() {
    if (state_->ended) return state_->exit;
    state_->ended = true;
    {
        static std::mutex consoles;
        std::lock_guard<std::mutex> lock(consoles);
        ::FreeConsole();
        if (::AttachConsole(state_->process.dwProcessId)) {
            ::SetConsoleCtrlHandler(nullptr, TRUE);  // not for this process
            ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
            ::FreeConsole();
            ::SetConsoleCtrlHandler(nullptr, FALSE);
        }
    }
    if (::WaitForSingleObject(state_->process.hProcess, 120000) != WAIT_OBJECT_0) {
        ::TerminateProcess(state_->process.hProcess, 99);
        ::WaitForSingleObject(state_->process.hProcess, 10000);
        return state_->exit;  // -1: it did not stop when asked
    }
    DWORD code = 0;
    ::GetExitCodeProcess(state_->process.hProcess, &code);
    state_->exit = static_cast<int>(code);
    return state_->exit;
}

void ChildTool::ReadErr(std::string& into) {
    if (state_->err == nullptr) return;
    char buffer[4096];
    for (long waiting = Waiting(state_->err); waiting > 0; waiting = Waiting(state_->err)) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(waiting < 4096 ? waiting : 4096);
        if (!::ReadFile(state_->err, buffer, want, &n, nullptr) || n == 0) return;
        into.append(buffer, n);
    }
}

namespace test_socket {

socket_t Connect(int port) {
    const SOCKET sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::closesocket(sock);
        return INVALID_SOCKET;
    }
    return sock;
}

long Receive(socket_t sock, char* into, std::size_t size) {
    return ::recv(sock, into, static_cast<int>(size), 0);
}

long Send(socket_t sock, std::string_view bytes) {
    return ::send(sock, bytes.data(), static_cast<int>(bytes.size()), 0);
}

void Shutdown(socket_t sock) {
    ::shutdown(sock, SD_BOTH);
}

void Close(socket_t sock) {
    ::closesocket(sock);
}

}  // namespace test_socket

}  // namespace dmtest
