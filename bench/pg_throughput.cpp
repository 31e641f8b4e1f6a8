// The throughput driver and its client loop; see pg_throughput.h.
#include "pg_throughput.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace bench {

namespace {

struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;  // what the client prints
};

// Forks and execs `program` as client number `client`, with its stdout on a pipe to the driver.
// `goRead` stays open across the exec, so its number is passed on in --tp-go.
Child Start(const std::string& program, const std::vector<std::string>& args, int client,
            int goRead, int goWrite) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        // Only the driver may hold the release's write end.
        close(goWrite);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<std::string> all = args;
        all.push_back("--tp-client=" + std::to_string(client));
        all.push_back("--tp-go=" + std::to_string(goRead));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; the driver then finds end of file instead of "ready".
        _exit(127);
    }
    // While the driver held this write end, reading from a client that died would never meet end
    // of file.
    close(pipeFds[1]);
    return Child{pid, fdopen(pipeFds[0], "r")};
}

std::string ReadLine(FILE* in) {
    char line[256];
    if (std::fgets(line, sizeof line, in) == nullptr) return {};
    return line;
}

}  // namespace

// Sums each client's own rate: 1000 ops in 2 s and 900 in 3 s give 500 + 300 = 800. Throws the
// first failure, but only after every client is reaped.
double MeasureThroughput(const std::string& program, const std::vector<std::string>& args,
                         int clients) {
    int go[2];
    if (pipe(go) != 0) throw std::runtime_error("pipe failed");
    std::vector<Child> children;
    for (int k = 0; k < clients; ++k) children.push_back(Start(program, args, k, go[0], go[1]));
    close(go[0]);
    std::string failure;
    for (Child& c : children) {
        if (failure.empty() && ReadLine(c.out).rfind("ready", 0) != 0)
            failure = "a client did not get ready";
    }
    // Closing the only write end releases every client at once.
    close(go[1]);
    double rate = 0;
    for (Child& c : children) {
        const std::string line = ReadLine(c.out);
        double ops = 0;
        double seconds = 0;
        if (failure.empty() &&
            (std::sscanf(line.c_str(), "%lf %lf", &ops, &seconds) != 2 || seconds <= 0))
            failure = "a client reported no rate";
        rate += seconds > 0 ? ops / seconds : 0;
        std::fclose(c.out);
        int status = 0;
        waitpid(c.pid, &status, 0);
        if (failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            failure = "a client failed";
    }
    if (!failure.empty()) throw std::runtime_error(failure);
    return rate;
}

int RunThroughputClient(int goFd, double seconds, const std::function<void(long)>& op) {
    std::printf("ready\n");
    // On a pipe stdout is buffered; unflushed, "ready" would stay here while driver and client
    // wait for each other.
    std::fflush(stdout);
    char byte;
    // Nothing is written to this pipe: read blocks until the last write end closes, then returns
    // 0.
    while (read(goFd, &byte, 1) > 0) {
    }
    close(goFd);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    long ops = 0;
    auto now = start;
    // The clock is checked after each op, so the last one may run past `end`; the line printed
    // therefore gives the time really taken, not `seconds`.
    while (now < end) {
        op(ops++);
        now = Clock::now();
    }
    std::printf("%ld %.6f\n", ops, std::chrono::duration<double>(now - start).count());
    std::fflush(stdout);
    return 0;
}

}  // namespace bench
