// Child-process runner for the tool's tests: pipes for standard input and
// output, a pipe or a pseudo-terminal for standard error, all served by one
// poll loop so that a child writing a lot never blocks on a full pipe.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "tool_runner.h"
#include "tool_spawn_posix.h"

namespace dmtest {

namespace {

// Starts the tool with fork and execv on redirected streams, then feeds its input and collects
// both outputs until they end, and only then reaps it for the exit status. The parent's pipe ends
// are non-blocking, because a read or write that waited on one stream would stall the other two.
// Setup failures in the parent return early with the exit status still at -1.
void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Appends what is there to read; answers false once the stream has ended
// (a pseudo-terminal answers EIO when the child is gone).
bool Drain(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nothing more for now, but the stream is still open: the caller polls again.
        if (n < 0 && errno == EAGAIN) return true;
        return false;
    }
}

// The child's environment: ours without the variables a test sets for
// itself, then the run's own.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& own) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool dropped = name == "DMTAVLIN_DB" || name == "DMTAVLIN_USER" || name == "NO_COLOR";
        for (const auto& [n, v] : own) dropped = dropped || n == name;
        if (!dropped) env.push_back(entry);
    }
    for (const auto& [n, v] : own) env.push_back(n + "=" + v);
    return env;
}

}  // namespace

std::string ToolPath() {
    if (const char* dir = std::getenv("DMTAVLIN_BIN_DIR"); dir != nullptr && *dir != 0) {
        return std::string(dir) + "/dmtavlin";
    }
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "dmtavlin").string();
}

pid_t SpawnTool(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& env, int in, int out,
                int err, const std::vector<int>& closeInChild) {
    const std::string path = ToolPath();
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> rawArgv;
    for (std::string& a : argv) rawArgv.push_back(a.data());
    rawArgv.push_back(nullptr);
    std::vector<std::string> environment = ChildEnvironment(env);
    std::vector<char*> rawEnv;
    for (std::string& e : environment) rawEnv.push_back(e.data());
    rawEnv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        for (int fd : {in, out, err}) {
            if (fd > STDERR_FILENO) close(fd);
        }
        for (int fd : closeInChild) close(fd);
        execve(path.c_str(), rawArgv.data(), rawEnv.data());
        _exit(127);
    }
    return pid;
}

bool CanRunOnTerminal() {
    return true;
}

bool ArgumentsCarryAnyBytes() {
    return true;
}

ToolResult RunTool(const ToolRun& run) {
    ToolResult result;
    int in[2], out[2], err[2];
    // A terminal's two ends: in[0] is the child's side, in[1] the typist's.
    if (run.stdinIsTerminal ? openpty(&in[1], &in[0], nullptr, nullptr, nullptr) != 0
                            : pipe(in) != 0)
        return result;
    if (pipe(out) != 0) return result;
    if (run.stderrIsTerminal) {
        if (openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0) return result;
    } else if (pipe(err) != 0) {
        return result;
    }
    const int file = run.inputFile.empty() ? -1 : open(run.inputFile.c_str(), O_RDONLY | O_CLOEXEC);
    const pid_t pid = run.inputFile.empty() || file >= 0
                          ? SpawnTool(run.args, run.env, file >= 0 ? file : in[0], out[1], err[1],
                                      {in[0], in[1], out[0], err[0]})
                          : -1;
    if (file >= 0) close(file);
    if (!run.inputFile.empty() && file < 0) result.exit = 126;
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0]}) close(fd);
        return result;
    }
    // A child that exits before reading all of its input must not kill us.
    signal(SIGPIPE, SIG_IGN);
    SetNonBlocking(in[1]);
    SetNonBlocking(out[0]);
    SetNonBlocking(err[0]);

    std::size_t written = 0;
    int inFd = in[1];
    int terminal = -1;
    if (run.stdinIsTerminal) {
        // Typed ahead: the terminal keeps the lines until the child reads them.
        if (!run.input.empty() && write(in[1], run.input.data(), run.input.size()) < 0) {
            result.err = "cannot type into the terminal";
        }
        terminal = in[1];
        inFd = -1;
    } else if (run.input.empty()) {
        close(inFd);
        inFd = -1;
    }
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen) {
        pollfd fds[3];
        nfds_t count = 0;
        int outAt = -1, errAt = -1, inAt = -1;
        if (outOpen) fds[outAt = static_cast<int>(count++)] = {out[0], POLLIN, 0};
        if (errOpen) fds[errAt = static_cast<int>(count++)] = {err[0], POLLIN, 0};
        if (inFd >= 0) fds[inAt = static_cast<int>(count++)] = {inFd, POLLOUT, 0};
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (outAt >= 0 && fds[outAt].revents != 0) outOpen = Drain(out[0], result.out);
        if (errAt >= 0 && fds[errAt].revents != 0) errOpen = Drain(err[0], result.err);
        if (inAt >= 0 && fds[inAt].revents != 0) {
            const ssize_t n = write(inFd, run.input.data() + written, run.input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == run.input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    if (terminal >= 0) close(terminal);
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace dmtest
