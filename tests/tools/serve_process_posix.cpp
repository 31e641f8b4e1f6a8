// ChildTool and test_socket (serve_process.h) on POSIX: fork and exec with
// pipes, SIGINT, and BSD sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "serve_process.h"
#include "tool_runner.h"
#include "tool_spawn_posix.h"

namespace dmtest {

// Runs the tool as a child process with pipes on its output, and opens loopback TCP connections to
// talk to it. The constructor spawns the child and keeps the read ends in this state, which
// FirstLine and ReadErr drain and Interrupt completes with the exit status. The socket functions
// share nothing with it and hand the caller a descriptor to close.
struct ChildTool::State {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    bool ended = false;
    int exit = -1;
};

ChildTool::ChildTool(const std::vector<std::pair<std::string, std::string>>& env,
                     const std::vector<std::string>& args)
    : state_(std::make_unique<State>()) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    state_->pid = SpawnTool(args, env, null, out[1], err[1], {out[0], err[0]});
    if (null >= 0) close(null);
    // The parent must drop its write ends, or reads would never see end of file after the child
    // exits.
    close(out[1]);
    close(err[1]);
    state_->out = out[0];
    state_->err = err[0];
    // ReadErr loops until a read fails, so an empty pipe has to fail at once rather than block.
    fcntl(state_->err, F_SETFL, fcntl(state_->err, F_GETFL) | O_NONBLOCK);
}

ChildTool::~ChildTool() {
    Interrupt();
    for (int fd : {state_->out, state_->err}) {
        if (fd >= 0) close(fd);
    }
}

std::string ChildTool::FirstLine(int seconds) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{state_->out, POLLIN, 0};
        // Slices of 200 ms let the loop recheck the deadline while the child is silent.
        if (poll(&fd, 1, 200) <= 0) continue;
        char c;
        // One byte at a time leaves whatever follows the line end in the pipe.
        if (read(state_->out, &c, 1) <= 0) break;
        line += c;
    }
    return line;
}

int ChildTool::Interrupt() {
    // A pid of -1 would make kill signal every process it may, and a reaped pid may be reused.
    if (state_->pid > 0 && !state_->ended) {
        kill(state_->pid, SIGINT);
        int status = 0;
        while (waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by SIGINT (2) gives 130.
        state_->exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        state_->ended = true;
    }
    return state_->exit;
}

void ChildTool::ReadErr(std::string& into) {
    if (state_->err < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(state_->err, buffer, sizeof buffer);
        if (n <= 0) return;
        into.append(buffer, static_cast<std::size_t>(n));
    }
}

namespace test_socket {

socket_t Connect(int port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(sock);
        return INVALID_SOCKET;
    }
    return sock;
}

long Receive(socket_t sock, char* into, std::size_t size) {
    return static_cast<long>(recv(sock, into, size, 0));
}

long Send(socket_t sock, std::string_view bytes) {
    // Without the flag, a connection closed by the peer would raise SIGPIPE and end the test
    // process.
    return static_cast<long>(send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

void Shutdown(socket_t sock) {
    shutdown(sock, SHUT_RDWR);
}

void Close(socket_t sock) {
    close(sock);
}

}  // namespace test_socket

}  // namespace dmtest
