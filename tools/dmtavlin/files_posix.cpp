// Reading and writing the tool's files on POSIX systems (see files.h): reads
// through read(2), feeding the guard as the bytes come; writes as a shell
// redirection would, through links, in place into FIFOs and devices, and
// through a renamed temporary file for regular files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files.h"
#include "terminal.h"

namespace dmtavlin {

namespace {

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path, int error) {
    throw Failure("cannot " + what + " " + path + ": " + std::strerror(error));
}

void ReadAll(int fd, const std::string& what, InputGuard& guard, std::string& data) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("read", what, errno);
        }
        const std::string_view piece(buffer, static_cast<std::size_t>(n));
        guard.Feed(piece);
        data.append(piece);
    }
}

void WriteAll(int fd, std::string_view text, const std::string& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ThrowErrno("write", path, n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
}

// The file a path names once every symbolic link on its last step is
// followed (a dangling link names the file it would create).
std::string FollowLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1,
                           '\0');
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0) ThrowErrno("follow the link", path, errno);
        target.resize(static_cast<std::size_t>(n));
        if (!target.empty() && target[0] != '/') {
            const std::size_t slash = path.rfind('/');
            if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
        }
        path = std::move(target);
    }
    ThrowErrno("follow the link", path, ELOOP);
}

void WriteInPlace(const std::string& path, std::string_view text, bool truncate) {
    const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
    if (fd < 0) ThrowErrno("write", path, errno);
    try {
        WriteAll(fd, text, path);
    } catch (...) {
        close(fd);
        throw;
    }
    if (close(fd) != 0) ThrowErrno("write", path, errno);
}

}  // namespace

std::string ReadInput(const std::string& path, InputGuard& guard) {
    std::string data;
    if (path == "-") {
        ReadAll(STDIN_FILENO, "standard input", guard, data);
        return data;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ThrowErrno("open", path, errno);
    try {
        ReadAll(fd, path, guard, data);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    return data;
}

void WriteOutputFile(const std::string& path, std::string_view text) {
    const std::string target = FollowLinks(path);
    struct stat info;
    const bool exists = stat(target.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) ThrowErrno("write", path, errno);
    if (exists && S_ISDIR(info.st_mode)) ThrowErrno("write", path, EISDIR);
    if (exists && !S_ISREG(info.st_mode)) {
        WriteInPlace(target, text, /*truncate=*/false);
        return;
    }
    // A file we may not write stays as it is, as under a redirection, even
    // where the folder would let us replace it.
    if (exists && access(target.c_str(), W_OK) != 0) ThrowErrno("write", path, errno);
    if (exists && info.st_nlink > 1) {
        WriteInPlace(target, text, /*truncate=*/true);
        return;
    }

    std::string temporary = target + ".tmp-XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        // A folder we may not write in may still hold a file we may write.
        if (exists && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            WriteInPlace(target, text, /*truncate=*/true);
            return;
        }
        ThrowErrno("write", path, errno);
    }
    bool inPlace = false;
    try {
        if (exists) {
            struct stat mine;
            if (fstat(fd, &mine) != 0) ThrowErrno("write", path, errno);
            if ((mine.st_uid != info.st_uid || mine.st_gid != info.st_gid) &&
                fchown(fd, info.st_uid, info.st_gid) != 0) {
                inPlace = true;  // renaming ours over it would give it a new owner
            }
            if (!inPlace && fchmod(fd, info.st_mode & 0777) != 0) {
                ThrowErrno("write", path, errno);
            }
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            if (fchmod(fd, 0666 & ~mask) != 0) ThrowErrno("write", path, errno);
        }
        if (!inPlace) WriteAll(fd, text, path);
    } catch (...) {
        close(fd);
        unlink(temporary.c_str());
        throw;
    }
    if (inPlace) {
        close(fd);
        unlink(temporary.c_str());
        WriteInPlace(target, text, /*truncate=*/true);
        return;
    }
    if (close(fd) != 0 || rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        ThrowErrno("write", path, error);
    }
}

}  // namespace dmtavlin
