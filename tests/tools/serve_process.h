// What the web server's tests (serve_test.cpp) need of the platform: the tool
// as a child process with its output on pipes, interrupted as Ctrl+C would,
// and a plain TCP connection to it. One file per platform implements it
// (serve_process_posix.cpp, serve_process_windows.cpp).
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dmtest {

// `dmtavlin` (tool_runner.h's ToolPath) with `args`, standard input empty,
// standard output and error on pipes, in the test's environment without
// DMTAVLIN_DB, DMTAVLIN_USER and NO_COLOR, then with `env` set.
class ChildTool {
public:
    ChildTool(const std::vector<std::pair<std::string, std::string>>& env,
              const std::vector<std::string>& args);
    ~ChildTool();  // interrupts the child if it still runs
    ChildTool(const ChildTool&) = delete;
    ChildTool& operator=(const ChildTool&) = delete;

    // The first line of standard output with its line end, waiting at most
    // `seconds` for it; what came when it did not come whole.
    std::string FirstLine(int seconds);
    // Interrupts the child as Ctrl+C on its console would (POSIX: SIGINT)
    // and waits for it to end; answers its exit status (128 + the signal
    // when a signal ended it). Once only; later calls answer the same.
    int Interrupt();
    // Appends what the child wrote on standard error so far to `into`,
    // without waiting.
    void ReadErr(std::string& into);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The test's side of a TCP connection to 127.0.0.1.
namespace test_socket {
// A connected socket, or INVALID_SOCKET.
socket_t Connect(int port);
// One receive: the bytes read, 0 at the end, negative on an error.
long Receive(socket_t sock, char* into, std::size_t size);
// One send that raises no signal: the bytes sent, or negative.
long Send(socket_t sock, std::string_view bytes);
// Ends both directions (a receive waiting on another thread returns).
void Shutdown(socket_t sock);
void Close(socket_t sock);
}  // namespace test_socket

}  // namespace dmtest
