// The file-system calls of the database manager on POSIX systems: scratch
// folders with mkdtemp, fsync of files and folders, and renameat2 without
// replacing (or link(2)), which refuse an existing name atomically.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Util/platform.h"
#include "files.h"

namespace DBMgr::platform {
namespace {

std::string Reason(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

bool SyncPath(const std::string& path, int flags, std::string* error) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        *error = Reason("cannot open", path);
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    if (!synced) *error = Reason("cannot sync", path);
    ::close(fd);
    return synced;
}

}  // namespace

std::string MakeScratchFolderBeside(const std::string& path, std::string* error) {
    std::vector<char> name(path.begin(), path.end());
    static constexpr char kSuffix[] = ".creating-XXXXXX";
    name.insert(name.end(), kSuffix, kSuffix + sizeof kSuffix);  // with the terminator
    if (::mkdtemp(name.data()) == nullptr) {
        *error = Reason("cannot make a folder beside", path);
        return std::string();
    }
    return std::string(name.data());
}

void RemoveScratchFolder(const std::string& folder) {
    if (DIR* dir = ::opendir(folder.c_str())) {
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : names) ::unlink((folder + "/" + name).c_str());
    }
    ::rmdir(folder.c_str());
}

bool SyncFile(const std::string& path, std::string* error) {
    return SyncPath(path, O_RDONLY, error);
}

LinkResult LinkNewName(const std::string& from, const std::string& to, std::string* error) {
    // A rename that never replaces moves the file in one step; where the file
    // system cannot do that, a hard link refuses an existing name as well,
    // and the old name goes right after.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return LinkResult::kExists;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            *error = Reason("cannot rename the new file to", to);
            return LinkResult::kFailed;
        }
        if (::link(from.c_str(), to.c_str()) != 0) {
            if (errno == EEXIST) return LinkResult::kExists;
            *error = Reason("cannot link", to);
            return LinkResult::kFailed;
        }
        ::unlink(from.c_str());
    }
    if (!SyncPath(Util::platform::FolderOf(to), O_RDONLY | O_DIRECTORY, error)) {
        // Not durable: take back the name this call gave, before anyone relies on it.
        ::unlink(to.c_str());
        return LinkResult::kFailed;
    }
    return LinkResult::kLinked;
}

}  // namespace DBMgr::platform
