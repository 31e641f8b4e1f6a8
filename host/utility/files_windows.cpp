// Windows side of the platform's file reading and writing (Util/platform.h).
// Paths are UTF-8 and go through the wide-character APIs. A write follows
// the rules of the POSIX side where Windows has them: links are followed
// (the final path of the opened file), what is not a disk file (NUL, a pipe)
// is written in place, a file with several hard links is rewritten in place,
// and a regular file is replaced by a flushed temporary file beside it,
// through ReplaceFileW, which keeps the replaced file's access list and
// attributes, so that a rewrite never widens who may read it.
// This file includes no header of ours but the interface: <windows.h>
// renames GetMessage and friends.
#include <windows.h>

#include <algorithm>
#include <string>

#include "Util/platform.h"

namespace Util::platform {

namespace {

bool Fail(std::string* error, const char* what, const std::string& path, DWORD code) {
    *error = std::string("cannot ") + what + " " + path + ": " + SystemErrorText(code);
    return false;
}

bool ReadPieces(HANDLE from, const std::string& what, const PieceReceiver& receive,
                std::string* error) {
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(from, buffer, sizeof buffer, &n, nullptr)) {
            const DWORD code = ::GetLastError();
            // The writer of a pipe closed its end: that is the end of input.
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return true;
            return Fail(error, "read", what, code);
        }
        if (n == 0) return true;
        if (!receive(std::string_view(buffer, n))) return true;
    }
}

// ERROR_SUCCESS, or the error of the failure.
DWORD WriteAll(HANDLE file, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const std::size_t chunk = std::min<std::size_t>(text.size() - done, 1u << 30);
        DWORD n = 0;
        if (!::WriteFile(file, text.data() + done, static_cast<DWORD>(chunk), &n, nullptr)) {
            return ::GetLastError();
        }
        if (n == 0) return ERROR_WRITE_FAULT;
        done += n;
    }
    return ERROR_SUCCESS;
}

// A disk file is truncated first and flushed after; anything else takes the
// bytes as they come.
DWORD WriteInPlace(const std::wstring& path, std::string_view text, bool disk) {
    HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                      disk ? TRUNCATE_EXISTING : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
    DWORD failure = WriteAll(file, text);
    if (failure == ERROR_SUCCESS && disk && !::FlushFileBuffers(file)) failure = ::GetLastError();
    if (!::CloseHandle(file) && failure == ERROR_SUCCESS) failure = ::GetLastError();
    return failure;
}

// What is at a path, its links followed.
struct Existing {
    bool exists = false;
    bool disk = true;  // a disk file or folder, not a device or pipe
    DWORD attributes = 0;
    DWORD links = 1;
    std::wstring finalPath;
};

Existing Inspect(const std::wstring& path) {
    Existing found;
    HANDLE probe =
        ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        // Something that may not be opened even to look at it is still
        // replaced through ReplaceFileW; the write says why when it fails.
        found.attributes = ::GetFileAttributesW(path.c_str());
        found.exists = found.attributes != INVALID_FILE_ATTRIBUTES;
        if (!found.exists) found.attributes = 0;
        return found;
    }
    found.exists = true;
    found.disk = ::GetFileType(probe) == FILE_TYPE_DISK;
    BY_HANDLE_FILE_INFORMATION info;
    if (found.disk && ::GetFileInformationByHandle(probe, &info)) {
        found.attributes = info.dwFileAttributes;
        found.links = info.nNumberOfLinks;
        wchar_t buffer[MAX_PATH + 1];
        const DWORD n = ::GetFinalPathNameByHandleW(probe, buffer, MAX_PATH + 1, 0);
        if (n > 0 && n <= MAX_PATH) {
            found.finalPath.assign(buffer, n);
        } else if (n > MAX_PATH) {
            std::wstring longer(n, L'\0');
            const DWORD m = ::GetFinalPathNameByHandleW(probe, longer.data(), n, 0);
            if (m > 0 && m < n) found.finalPath = longer.substr(0, m);
        }
    }
    ::CloseHandle(probe);
    return found;
}

// Writes a flushed temporary file beside `target` and puts it in its place.
DWORD WriteBeside(const std::wstring& target, bool exists, std::string_view text) {
    static LONG counter = 0;
    const std::wstring temporary = target + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) +
                                   L"-" + std::to_wstring(::InterlockedIncrement(&counter));
    HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
    DWORD failure = WriteAll(file, text);
    if (failure == ERROR_SUCCESS && !::FlushFileBuffers(file)) failure = ::GetLastError();
    if (!::CloseHandle(file) && failure == ERROR_SUCCESS) failure = ::GetLastError();
    if (failure == ERROR_SUCCESS) {
        const BOOL placed = exists
                                ? ::ReplaceFileW(target.c_str(), temporary.c_str(), nullptr,
                                                 REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                                : ::MoveFileExW(temporary.c_str(), target.c_str(),
                                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        if (!placed) failure = ::GetLastError();
    }
    if (failure != ERROR_SUCCESS) ::DeleteFileW(temporary.c_str());
    return failure;
}

}  // namespace

bool ReadFileInPieces(const std::string& path, const PieceReceiver& receive, std::string* error) {
    HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail(error, "open", path, ::GetLastError());
    const bool ok = ReadPieces(file, path, receive, error);
    ::CloseHandle(file);
    return ok;
}

bool ReadStandardInputInPieces(const PieceReceiver& receive, std::string* error) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return true;
    return ReadPieces(in, "standard input", receive, error);
}

bool WriteOutputFile(const std::string& path, std::string_view text, std::string* error) {
    const std::wstring wide = Wide(path);
    const Existing existing = Inspect(wide);
    DWORD failure = ERROR_SUCCESS;
    if (existing.exists && !existing.disk) {
        failure = WriteInPlace(wide, text, /*disk=*/false);
    } else if ((existing.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *error = "cannot write " + path + ": Is a directory";
        return false;
    } else if ((existing.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        *error = "cannot write " + path + ": Permission denied";
        return false;
    } else {
        const std::wstring& target = existing.finalPath.empty() ? wide : existing.finalPath;
        failure = existing.links > 1 ? WriteInPlace(target, text, /*disk=*/true)
                                     : WriteBeside(target, existing.exists, text);
    }
    return failure == ERROR_SUCCESS || Fail(error, "write", path, failure);
}

}  // namespace Util::platform
