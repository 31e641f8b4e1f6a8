// Runs test bodies in forked child processes that start together, for tests
// of several processes sharing one company file. A child reports through its
// exit code only (0 for success), so it never touches the parent's test
// state; the parent must hold no open company file when it forks.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace dmtest {

// Forks `count` children, releases them at once, and runs body(index) in
// each; answers the exit codes (-1 for a child that did not exit normally).
inline std::vector<int> RunInChildren(int count, const std::function<int(int index)>& body) {
    int gate[2];
    if (::pipe(gate) != 0) return std::vector<int>(count, -1);
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            // Blocks until the parent closes its end: every child starts together.
            while (::read(gate[0], &byte, 1) > 0) {
            }
            ::close(gate[0]);
            ::_exit(body(i));
        }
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

}  // namespace dmtest
