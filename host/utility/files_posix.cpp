// POSIX side of the platform's file reading and writing (Util/platform.h):
// reads through read(2), handing over each piece as it comes; writes as a
// shell redirection would, through links, in place into FIFOs and devices,
// and through a synced temporary file renamed over a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Util/platform.h"

namespace Util::platform {

namespace {

// Answers false with "cannot WHAT PATH: reason".
bool Fail(std::string* error, const char* what, const std::string& path, int code) {
    *error = std::string("cannot ") + what + " " + path + ": " + std::strerror(code);
    return false;
}

bool ReadPieces(int fd, const std::string& what, const PieceReceiver& receive, std::string* error) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(error, "read", what, errno);
        }
        if (!receive(std::string_view(buffer, static_cast<std::size_t>(n)))) return true;
    }
}

// 0, or the errno of the failure.
int WriteAll(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// A regular file is truncated first and synced after; anything else (a FIFO,
// a device) takes the bytes as they come.
int WriteInPlace(const std::string& path, std::string_view text, bool regular) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (regular ? O_TRUNC : 0));
    if (fd < 0) return errno;
    int failure = WriteAll(fd, text);
    if (failure == 0 && regular && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    return failure;
}

// Makes a name just given in `folder` durable. A file system that cannot
// sync a folder (EINVAL) keeps its names by other means.
int SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int failure = ::fsync(fd) != 0 && errno != EINVAL ? errno : 0;
    ::close(fd);
    return failure;
}

// The file a path names once every symbolic link on its last step is
// followed (a dangling link names the file it would create).
bool FollowLinks(std::string* path, std::string* error) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (::lstat(path->c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1,
                           '\0');
        const ssize_t n = ::readlink(path->c_str(), target.data(), target.size());
        if (n < 0) return Fail(error, "follow the link", *path, errno);
        target.resize(static_cast<std::size_t>(n));
        if (!target.empty() && target[0] != '/') {
            const std::size_t slash = path->rfind('/');
            if (slash != std::string::npos) target = path->substr(0, slash + 1) + target;
        }
        *path = std::move(target);
    }
    return Fail(error, "follow the link", *path, ELOOP);
}

constexpr int kWriteInPlace = -1;

// Gives the temporary file `fd` the permissions and owner the file at the
// path should have: those of `existing`, or 0666 less the umask for a new one.
// kWriteInPlace when the owner cannot be kept.
int TakeOwnerAndMode(int fd, const struct stat* existing) {
    if (existing == nullptr) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    }
    struct stat mine;
    if (::fstat(fd, &mine) != 0) return errno;
    if ((mine.st_uid != existing->st_uid || mine.st_gid != existing->st_gid) &&
        ::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
        return kWriteInPlace;  // renaming ours over it would give it a new owner
    }
    return ::fchmod(fd, existing->st_mode & 0777) == 0 ? 0 : errno;
}

// Writes a synced temporary file beside `target` and renames it over it.
// kWriteInPlace when the file must be rewritten where it is instead.
int WriteBeside(const std::string& target, const struct stat* existing, std::string_view text) {
    std::string temporary = target + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        // A folder we may not write in may still hold a file we may write.
        const bool refused = errno == EACCES || errno == EPERM || errno == EROFS;
        return existing != nullptr && refused ? kWriteInPlace : errno;
    }
    int failure = TakeOwnerAndMode(fd, existing);
    if (failure == 0) failure = WriteAll(fd, text);
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(temporary.c_str());
        return failure;
    }
    return SyncFolder(FolderOf(target));
}

}  // namespace

bool ReadFileInPieces(const std::string& path, const PieceReceiver& receive, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(error, "open", path, errno);
    const bool ok = ReadPieces(fd, path, receive, error);
    ::close(fd);
    return ok;
}

bool ReadStandardInputInPieces(const PieceReceiver& receive, std::string* error) {
    return ReadPieces(STDIN_FILENO, "standard input", receive, error);
}

bool WriteOutputFile(const std::string& path, std::string_view text, std::string* error) {
    std::string target = path;
    if (!FollowLinks(&target, error)) return false;
    struct stat info;
    const bool exists = ::stat(target.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) return Fail(error, "write", path, errno);
    if (exists && S_ISDIR(info.st_mode)) return Fail(error, "write", path, EISDIR);
    int failure = 0;
    if (exists && !S_ISREG(info.st_mode)) {
        failure = WriteInPlace(target, text, /*regular=*/false);
    } else if (exists && ::access(target.c_str(), W_OK) != 0) {
        // A file we may not write stays as it is, as under a redirection,
        // even where the folder would let us replace it.
        failure = errno;
    } else if (exists && info.st_nlink > 1) {
        failure = WriteInPlace(target, text, /*regular=*/true);  // the links stay one file
    } else {
        failure = WriteBeside(target, exists ? &info : nullptr, text);
        if (failure == kWriteInPlace) failure = WriteInPlace(target, text, /*regular=*/true);
    }
    return failure == 0 || Fail(error, "write", path, failure);
}

}  // namespace Util::platform
