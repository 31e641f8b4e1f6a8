// POSIX side of the platform interface (Util/platform.h): paths are bytes
// and go to the system as they are.
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "Util/platform.h"

namespace Util::platform {

namespace {

// Appends everything left in the descriptor to `data`, up to 64 KiB per pass, and leaves the
// descriptor open for the caller. `data` is not cleared first, and what arrived before a failure
// stays in it.
bool ReadDescriptor(int fd, const std::string& what, std::string* data, std::string* error) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            // A signal that interrupts the read before any byte arrives is no error; the same read
            // is simply tried again.
            if (errno == EINTR) continue;
            *error = "cannot read " + what + ": " + std::strerror(errno);
            return false;
        }
        data->append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

// lstat looks at the link itself, so a symbolic link whose target is gone still counts as
// existing. Any failure of the call, not just a missing name, answers false.
bool PathExists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

bool RemoveFile(const std::string& path) {
    // A file that is already absent counts as removed, so the call can be repeated freely.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool ReadWholeFile(const std::string& path, std::string* data, std::string* error) {
    // O_CLOEXEC keeps the descriptor out of programs this process may start. A folder can be
    // opened this way too; it is the first read that then fails.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = ReadDescriptor(fd, path, data, error);
    ::close(fd);
    return ok;
}

// Standard input belongs to the process, so it is left open after reading to its end.
bool ReadStandardInput(std::string* data, std::string* error) {
    return ReadDescriptor(STDIN_FILENO, "standard input", data, error);
}

// Writes a temporary file beside `path` and renames it over the target. Readers see either the old
// content or the new, and every failure leaves the old file in place. Lying in the same folder
// keeps both names on one file system, which rename requires.
bool WriteFileAtomically(const std::string& path, std::string_view text, std::string* error) {
    std::string pattern = path + ".tmp-XXXXXX";
    // mkstemp replaces the six X in place, so from here on `pattern` holds the real name that the
    // rename and the cleanup need.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write may take fewer bytes than offered, hence the running `done`. A result of zero
        // counts as failure so that the loop cannot spin without progress.
        if (n <= 0) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(pattern.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // mkstemp makes the file private; the file gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    // Some file systems report a failed write only at close, so its result decides whether the
    // rename may happen.
    if (::close(fd) != 0 || ::rename(pattern.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(pattern.c_str());
        return false;
    }
    return true;
}

namespace {

// The caller keeps ownership of `fd` whatever the result; `path` serves only the error text.
bool WriteAllTo(int fd, std::string_view text, const std::string& path, std::string* error) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Like WriteFileAtomically, but syncs the content before the rename, keeps an existing file's
// owner and mode, and writes through symbolic links. Devices and pipes are written directly.
bool WriteFileDurably(const std::string& path, std::string_view text, std::string* error) {
    struct stat existing;
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        if (S_ISDIR(existing.st_mode)) {
            *error = "cannot write " + path + ": a folder";
            return false;
        }
        // Something like /dev/null must not be replaced by a regular file, so it is opened and
        // written in place, without a temporary.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        const bool written = WriteAllTo(fd, text, path, error);
        // A close failure is reported only after a complete write; otherwise `error` already holds
        // the earlier cause.
        if (::close(fd) != 0 && written) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        return written;
    }
    std::string target = path;
    if (exists) {
        char resolved[PATH_MAX];
        // rename would replace a symbolic link itself, so the temporary is made beside the file
        // the link leads to and renamed over that.
        if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
    }
    std::string temporary = target + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = WriteAllTo(fd, text, path, error);
    if (ok) {
        if (exists) {
            // Ownership comes before the mode, because changing the owner can clear the
            // set-user-ID and set-group-ID bits that fchmod then restores.
            if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
                // Only the owner's group may be kept, or none: never widen.
                (void)::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
            }
            ::fchmod(fd, existing.st_mode & 07777);
        } else {
            // umask can be read only by setting it, so it is put back at once. A mask of 022 gives
            // 0644.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            ::fchmod(fd, 0666 & ~mask);
        }
        // The data must reach the disk before the name points to it, or a crash could leave the
        // new name on incomplete content.
        if (::fsync(fd) != 0) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
            ok = false;
        }
    }
    if (!ok) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string AbsolutePath(const std::string& path) {
    std::error_code ignored;
    // Dots are resolved by text alone: "/a/b/../c" becomes "/a/c" even if "b" is a link. An error
    // yields an empty string.
    return std::filesystem::absolute(path, ignored).lexically_normal().string();
}

bool MakeTemporaryFolder(const std::string& prefix, std::string* path, std::string* error) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp rewrites its argument, so it gets a terminated copy and `pattern` stays intact for
    // the error text.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (::mkdtemp(buffer.data()) == nullptr) {
        *error = "cannot make a folder like " + pattern + ": " + std::strerror(errno);
        return false;
    }
    *path = buffer.data();
    return true;
}

void RemoveTree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/a/b" gives "/a", while "/a" gives "/" rather than an empty string.
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool FolderIsWritable(const std::string& folder) {
    return ::access(folder.c_str(), W_OK) == 0;
}

std::string JoinPath(const std::string& parent, const std::string& name) {
    return parent + "/" + name;
}

std::string LoginName() {
    char buffer[256];
    // getlogin_r fails without a login terminal, as in a service; the account of the effective
    // user comes next, then USER.
    if (::getlogin_r(buffer, sizeof buffer) == 0 && buffer[0] != 0) return buffer;
    if (const passwd* entry = ::getpwuid(::geteuid());
        entry != nullptr && entry->pw_name != nullptr) {
        return entry->pw_name;
    }
    std::string user;
    if (GetEnvironment("USER", &user) && !user.empty()) return user;
    return {};
}

// A variable set to nothing still answers true; an unset one leaves `value` untouched.
bool GetEnvironment(const char* name, std::string* value) {
    const char* found = std::getenv(name);
    if (found == nullptr) return false;
    *value = found;
    return true;
}

bool StandardErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

int CurrentProcessId() {
    return static_cast<int>(::getpid());
}

void* OpenLibrary(const std::string& path, std::string* error) {
    // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
    // keeps the library's symbols from serving others loaded later.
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

// Arguments are already plain bytes here and streams have no text mode, so there is nothing to
// prepare.
void PrepareConsoleProgram(int*, char***) {}

}  // namespace Util::platform
