// The file-system calls of the database manager on Windows (see files.h):
// paths arrive in UTF-8 and go through the wide-character APIs; the new name
// is given with MoveFileExW without MOVEFILE_REPLACE_EXISTING, which refuses
// an existing name atomically on one volume, and MOVEFILE_WRITE_THROUGH,
// which returns once the move is on disk (Windows has no folder to sync).
// This file includes no header of ours but the interfaces: <windows.h>
// renames GetMessage and friends.
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "Util/platform.h"
#include "files.h"

namespace DBMgr::platform {
namespace {

using Util::platform::Wide;

std::string Reason(const char* what, const std::string& path) {
    const DWORD code = ::GetLastError();  // before anything here can change it
    return std::string(what) + " " + path + ": " + Util::platform::SystemErrorText(code);
}

}  // namespace

std::string MakeScratchFolderBeside(const std::string& path, std::string* error) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = path + ".creating-" + std::to_string(::GetCurrentProcessId()) +
                                 "-" + std::to_string(::GetTickCount64()) + "-" +
                                 std::to_string(++counter);
        if (::CreateDirectoryW(Wide(name).c_str(), nullptr)) return name;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            *error = Reason("cannot make a folder beside", path);
            return std::string();
        }
    }
    *error = "cannot make a folder beside " + path + ": every name is taken";
    return std::string();
}

void RemoveScratchFolder(const std::string& folder) {
    const std::wstring wide = Wide(folder);
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW((wide + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        std::vector<std::wstring> names;
        do {
            const std::wstring name = entry.cFileName;
            if (name != L"." && name != L"..") names.push_back(name);
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
        for (const std::wstring& name : names) ::DeleteFileW((wide + L"\\" + name).c_str());
    }
    ::RemoveDirectoryW(wide.c_str());
}

bool SyncFile(const std::string& path, std::string* error) {
    // FlushFileBuffers needs a handle that may write.
    HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = Reason("cannot open", path);
        return false;
    }
    const bool synced = ::FlushFileBuffers(file) != 0;
    if (!synced) *error = Reason("cannot sync", path);
    ::CloseHandle(file);
    return synced;
}

LinkResult LinkNewName(const std::string& from, const std::string& to, std::string* error) {
    if (::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        return LinkResult::kLinked;
    }
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return LinkResult::kExists;
    ::SetLastError(code);
    *error = Reason("cannot rename the new file to", to);
    return LinkResult::kFailed;
}

}  // namespace DBMgr::platform
