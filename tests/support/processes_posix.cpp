// POSIX side of the tests' child processes (processes.h): fork, and exec for
// programs.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/processes.h"

namespace dmtest {

// Forks children for test bodies and for programs, and turns their wait statuses into plain
// numbers. RunInChildren holds its children at a pipe until the parent closes the write end, then
// reaps them in index order. StartChild hands out the pid as the ChildId; WaitChild reaps it, so
// it works once per child, while ChildEnded only peeks. Call KillChild before WaitChild, since a
// reaped pid can be given to another process.
std::vector<int> RunInChildren(int count, const std::string& shared,
                               const std::function<int(int, const std::string&)>& body) {
    int gate[2];
    if (::pipe(gate) != 0) return std::vector<int>(count, -1);
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        // Each child inherits a copy of the write end and must close it, or the reads below would
        // never see end of file.
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            // Blocks until the parent closes its end: every child starts together.
            while (::read(gate[0], &byte, 1) > 0) {
            }
            ::close(gate[0]);
            ::_exit(body(i, shared));
        }
        // A failed fork is stored too, as -1, so the answers stay aligned with the child indexes.
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    std::vector<int> codes;
    for (pid_t pid : children) {
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            codes.push_back(-1);
        } else {
            codes.push_back(WEXITSTATUS(status));
        }
    }
    return codes;
}

void KillThisProcess() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);  // not reached
}

ChildId StartChild(const ChildCommand& command) {
    std::vector<std::string> args{command.program};
    args.insert(args.end(), command.args.begin(), command.args.end());
    // These pointers refer into the strings of args, which must not change or go away before
    // execv.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto redirect = [](const std::string& file, int flags, int fd) {
            if (file.empty()) return;
            const int opened = ::open(file.c_str(), flags, 0666);
            // Exit status 120 marks a stream file that could not be opened, 127 a program that
            // could not be executed.
            if (opened < 0) ::_exit(120);
            ::dup2(opened, fd);
            ::close(opened);
        };
        redirect(command.stdinFile, O_RDONLY, 0);
        redirect(command.stdoutFile, O_WRONLY | O_CREAT | O_TRUNC, 1);
        redirect(command.stderrFile, O_WRONLY | O_CREAT | O_TRUNC, 2);
        for (const std::string& name : command.unsetEnv) ::unsetenv(name.c_str());
        for (const auto& [name, value] : command.setEnv) ::setenv(name.c_str(), value.c_str(), 1);
        // Runs after the redirections and environment changes, so limits or a user set here do not
        // affect them.
        if (command.inChild) command.inChild();
        ::execv(command.program.c_str(), argv.data());
        ::_exit(127);
    }
    return pid > 0 ? static_cast<ChildId>(pid) : 0;
}

int WaitChild(ChildId child) {
    int status = 0;
    if (child <= 0 || ::waitpid(static_cast<pid_t>(child), &status, 0) != child) return -1;
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 137, which equals KilledStatus().
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ChildEnded(ChildId child) {
    // Peek without reaping: WaitChild still collects the status.
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 for a child still running, but leaves si_pid at 0, hence
    // the second test.
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child;
}

void KillChild(ChildId child) {
    ::kill(static_cast<pid_t>(child), SIGKILL);
}

int KilledStatus() {
    return 128 + SIGKILL;
}

std::string ProgramPath(const std::string& dir, const std::string& name) {
    return dir + "/" + name;
}

std::string RunningProgramFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

}  // namespace dmtest
