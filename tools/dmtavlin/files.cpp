// Bounded input and careful output for the tool; see files.h.
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "terminal.h"

namespace dmtavlin {

namespace {

// The bulk record's fields, without their terminators; an id is a 32-bit
// decimal number, which with a sign and leading zeros stays well within 20.
constexpr std::size_t kIdChars = 20;
constexpr std::size_t kNameBytes = 47;
constexpr std::size_t kValueBytes = 255;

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

void ValueGuard::Feed(std::string_view piece) {
    if (const void* nul = std::memchr(piece.data(), 0, piece.size()); nul != nullptr) {
        const auto at =
            seen_ + static_cast<std::size_t>(static_cast<const char*>(nul) - piece.data());
        if (at < limit_ + 1) {
            throw Failure(what_ + " holds a NUL byte (at offset " + std::to_string(at) +
                          "), which a preference value cannot hold; nothing was stored");
        }
    }
    seen_ += piece.size();
    if (seen_ > limit_) {
        throw Failure(what_ + " holds more than " + std::to_string(limit_) +
                      " bytes, the most a value holds; nothing was stored");
    }
}

void BulkFileGuard::TooLong(const char* what, std::size_t limit) const {
    throw Failure("line " + std::to_string(line_) + ": " + what + " is longer than " +
                  std::to_string(limit) +
                  " bytes, which the bulk record cannot hold; nothing was imported. Store long "
                  "values with 'dmtavlin set', or give --truncate to cut them");
}

void BulkFileGuard::Feed(std::string_view piece) {
    for (const char c : piece) {
        if (c == 0) {
            throw Failure("line " + std::to_string(line_) +
                          ": the file holds a NUL byte, which no preference can hold; nothing "
                          "was imported");
        }
        // Lines as the CSV reader counts them: CRLF, LF or a lone CR.
        if (c == '\n') {
            if (!afterCr_) ++line_;
        } else if (c == '\r') {
            ++line_;
        }
        afterCr_ = c == '\r';
        if (allowLong_) continue;
        if (json_) {
            if (!inString_) {
                if (c == '"') {
                    inString_ = true;
                    length_ = 0;
                }
                continue;
            }
            if (skip_ > 0) {
                // "\u" takes four hex digits more.
                skip_ = skip_ == 1 && c == 'u' ? 4 : skip_ - 1;
                continue;
            }
            if (c == '"') {
                inString_ = false;
                continue;
            }
            if (c == '\\') skip_ = 1;
            if (++length_ > kValueBytes) TooLong("a string", kValueBytes);
            continue;
        }
        switch (csv_) {
            case Csv::kFieldStart:
                length_ = 0;
                if (c == '"') {
                    csv_ = Csv::kQuoted;
                    continue;
                }
                csv_ = Csv::kUnquoted;
                [[fallthrough]];
            case Csv::kUnquoted:
                if (c == ',' || c == '\r' || c == '\n') break;
                ++length_;
                break;
            case Csv::kQuoted:
                if (c == '"') {
                    csv_ = Csv::kQuoteInQuoted;
                    continue;
                }
                ++length_;
                break;
            case Csv::kQuoteInQuoted:
                if (c == '"') {  // a doubled quote: one quote of the field
                    csv_ = Csv::kQuoted;
                    ++length_;
                    break;
                }
                csv_ = Csv::kUnquoted;  // the field ends here, or the reader will refuse it
                if (c != ',' && c != '\r' && c != '\n') ++length_;
                break;
        }
        if (csv_ == Csv::kUnquoted && (c == ',' || c == '\r' || c == '\n')) {
            csv_ = Csv::kFieldStart;
            field_ = c == ',' ? field_ + 1 : 0;
            if (field_ >= 3) {
                throw Failure("line " + std::to_string(line_) +
                              ": more than 3 fields; nothing was imported");
            }
            continue;
        }
        switch (field_) {
            case 0:
                if (length_ > kIdChars) TooLong("the preference_id", kIdChars);
                break;
            case 1:
                if (length_ > kNameBytes) TooLong("the name", kNameBytes);
                break;
            default:
                if (length_ > kValueBytes) TooLong("the value", kValueBytes);
                break;
        }
    }
}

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
