// Reading and writing the tool's files on Windows (see files.h). Paths are
// UTF-8 and go through the wide-character APIs. Reads feed the guard as the
// bytes come; a write goes to a temporary file beside the target, which then
// replaces it (MoveFileExW, written through), so that a failed write leaves
// the old file as it was. A folder, or a file marked read-only, is refused.
// Windows has no symbolic-link, FIFO or owner rules of the POSIX kind to keep.
#include <windows.h>

#include <algorithm>
#include <string>

#include "Util/platform.h"
#include "files.h"
#include "terminal.h"

namespace dmtavlin {

namespace {

using Util::platform::Wide;

[[noreturn]] void ThrowLastError(const std::string& what, const std::string& path) {
    const DWORD code = ::GetLastError();
    char buffer[512];
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               code, 0, buffer, sizeof buffer, nullptr);
    while (n > 0 && (buffer[n - 1] == '\r' || buffer[n - 1] == '\n' || buffer[n - 1] == ' ' ||
                     buffer[n - 1] == '.')) {
        --n;
    }
    throw Failure("cannot " + what + " " + path + ": " +
                  (n > 0 ? std::string(buffer, n) : "error " + std::to_string(code)));
}

void ReadAll(HANDLE from, const std::string& what, InputGuard& guard, std::string& data) {
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(from, buffer, sizeof buffer, &n, nullptr)) {
            // The writer of a pipe closed its end: that is the end of input.
            if (::GetLastError() == ERROR_BROKEN_PIPE) return;
            ThrowLastError("read", what);
        }
        if (n == 0) return;
        const std::string_view piece(buffer, n);
        guard.Feed(piece);
        data.append(piece);
    }
}

}  // namespace

std::string ReadInput(const std::string& path, InputGuard& guard) {
    std::string data;
    if (path == "-") {
        HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
        if (in != nullptr && in != INVALID_HANDLE_VALUE) ReadAll(in, "standard input", guard, data);
        return data;
    }
    HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) ThrowLastError("open", path);
    try {
        ReadAll(file, path, guard, data);
    } catch (...) {
        ::CloseHandle(file);
        throw;
    }
    ::CloseHandle(file);
    return data;
}

void WriteOutputFile(const std::string& path, std::string_view text) {
    const std::wstring target = Wide(path);
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            throw Failure("cannot write " + path + ": Is a directory");
        }
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            throw Failure("cannot write " + path + ": Permission denied");
        }
    }
    static LONG counter = 0;
    const std::wstring temporary = Wide(path + ".tmp-" + std::to_string(::GetCurrentProcessId()) +
                                        "-" + std::to_string(::InterlockedIncrement(&counter)));
    HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) ThrowLastError("write", path);
    std::size_t done = 0;
    while (done < text.size()) {
        const std::size_t chunk = std::min<std::size_t>(text.size() - done, 1u << 30);
        DWORD n = 0;
        if (!::WriteFile(file, text.data() + done, static_cast<DWORD>(chunk), &n, nullptr) ||
            n == 0) {
            const DWORD code = ::GetLastError();
            ::CloseHandle(file);
            ::DeleteFileW(temporary.c_str());
            ::SetLastError(code);
            ThrowLastError("write", path);
        }
        done += n;
    }
    if (!::CloseHandle(file) ||
        !::MoveFileExW(temporary.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        ::SetLastError(code);
        ThrowLastError("write", path);
    }
}

}  // namespace dmtavlin
