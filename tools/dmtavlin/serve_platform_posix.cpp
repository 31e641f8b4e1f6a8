// The server's platform needs on Linux and other POSIX systems: getrandom,
// inet_pton, signal masks with sigtimedwait, xdg-open for the browser, and
// dlopen of a module found from /proc/self/exe.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "serve_platform.h"
#include "terminal.h"

extern char** environ;

namespace dmtavlin {

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

std::string RandomBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = getrandom(bytes.data() + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure(std::string("cannot read the system's random source: ") +
                          std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

bool ParseIpAddress(const std::string& text, bool& loopback) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        loopback = (ntohl(v4.s_addr) >> 24) == 127;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        loopback =
            IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
        return true;
    }
    return false;
}

std::string MakePrivateFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/dmtavlin-serve-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw Failure("cannot make a folder for uploads in " +
                      pattern.substr(0, pattern.rfind('/')) + ": " + std::strerror(errno));
    }
    return pattern;
}

void BlockStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WaitForStopSignal(int milliseconds) {
    const sigset_t set = StopSignals();
    timespec timeout{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    return sigtimedwait(&set, nullptr, &timeout) > 0;
}

namespace {

// A file:// URL of an absolute path, bytes outside the unreserved ones
// percent-encoded.
std::string FileUrl(std::string_view path) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kDigits[c >> 4];
            url += kDigits[c & 15];
        }
    }
    return url;
}

}  // namespace

bool OpenBrowser(const std::string& path, std::string& why) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The browser's chatter must not mix with the server's output.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with the stop signals blocked like this thread; let
    // Ctrl-C reach it as it would reach any program.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    std::string program = "xdg-open";
    std::string argument = FileUrl(path);
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        why = "cannot start xdg-open: " + std::string(std::strerror(error));
        return false;
    }
    // Not waited for: the launcher may outlive the server. SIGCHLD is left
    // at its default, so the kernel keeps a zombie only until we exit.
    return true;
}

void* LoadProgramModuleSymbol(const char* relativePath, const char* symbol, std::string& why) {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        why = "cannot tell where this program is (/proc/self/exe: " + error.message() + ")";
        return nullptr;
    }
    const std::string path = (program.parent_path() / relativePath).string();
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = dlerror();
        why = reason != nullptr ? reason : path + ": cannot be loaded";
        return nullptr;
    }
    void* address = dlsym(module, symbol);
    if (address == nullptr) why = path + " has no " + symbol;
    return address;
}

}  // namespace dmtavlin
