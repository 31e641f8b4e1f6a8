// POSIX side of the platform interface (Util/platform.h): paths are bytes
// and go to the system as they are.
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "Util/platform.h"

namespace Util::platform {

// Uses lstat, so the last component is not followed: a symbolic link whose target is gone still
// counts as existing.
bool PathExists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// Works on the text alone after prefixing the working folder, so the path need not exist. "a/../b"
// folds to "b" under that folder even if "a" is a link to somewhere else.
std::string AbsolutePath(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::absolute(path, ignored).lexically_normal().string();
}

bool MakeTemporaryFolder(const std::string& prefix, std::string* path, std::string* error) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the pattern would start at the root.
    std::string pattern =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp overwrites the six X's in place, so it gets a writable, terminated copy, and the
    // pattern stays whole for the error message.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (::mkdtemp(buffer.data()) == nullptr) {
        *error = "cannot make a folder like " + pattern + ": " + std::strerror(errno);
        return false;
    }
    *path = buffer.data();
    return true;
}

// Best effort: errors are dropped, and a path that does not exist is no error. Links inside the
// tree are removed, not followed.
void RemoveTree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// "a/b" gives "a", "/a" gives "/" and a bare "a" gives ".", so the result is never empty.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool FolderIsWritable(const std::string& folder) {
    return ::access(folder.c_str(), W_OK) == 0;
}

std::string JoinPath(const std::string& parent, const std::string& name) {
    return parent + "/" + name;
}

// Asks the login session first, which fails for a process without a terminal, then the password
// entry of the effective user, then USER. An empty result means that none of them knew a name.
std::string LoginName() {
    char buffer[256];
    if (::getlogin_r(buffer, sizeof buffer) == 0 && buffer[0] != 0) return buffer;
    if (const passwd* entry = ::getpwuid(::geteuid());
        entry != nullptr && entry->pw_name != nullptr) {
        return entry->pw_name;
    }
    std::string user;
    if (GetEnvironment("USER", &user) && !user.empty()) return user;
    return {};
}

bool GetEnvironment(const char* name, std::string* value) {
    const char* found = std::getenv(name);
    if (found == nullptr) return false;
    *value = found;
    return true;
}

bool StandardErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

bool StandardOutputIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool StandardInputIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

int CurrentProcessId() {
    return static_cast<int>(::getpid());
}

void* OpenLibrary(const std::string& path, std::string* error) {
    // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
    // keeps the library's symbols from resolving those of libraries loaded later.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) *error = ::dlerror();
    return library;
}

void* FindSymbol(void* library, const char* name, std::string* error) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) *error = std::string(name) + ": " + ::dlerror();
    return symbol;
}

void CloseLibrary(void* library) {
    ::dlclose(library);
}

std::string SharedLibraryFileName(const std::string& name) {
    return "lib" + name + ".so";
}

void PrepareConsoleProgram(int*, char***) {}

bool StandardErrorTakesEscapes() {
    return true;
}

namespace {

// A signal handler may portably write little else than this type, so the handler only sets the
// flag and leaves the work to whoever polls InterruptRequested.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void OnInterrupt(int) {
    interrupted = 1;
}

}  // namespace

// Each call forgets an earlier interrupt. Passing false restores the system's default action, not
// a handler that was installed before.
void CatchInterrupts(bool catching) {
    interrupted = 0;
    struct sigaction action {};
    action.sa_handler = catching ? OnInterrupt : SIG_DFL;
    // Calls under way go on (as with signal()): the loop looks at the flag.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
}

bool InterruptRequested() {
    return interrupted != 0;
}

}  // namespace Util::platform
