// Windows side of the platform interface (Util/platform.h). Paths arrive in
// UTF-8 and go to the system through the wide-character APIs, so that they
// mean what SQLite (which takes UTF-8 file names) means by them whatever the
// process's ANSI code page. This file includes no header of ours but the
// interface: <windows.h> renames GetMessage and friends.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "Util/platform.h"

namespace Util::platform {

// Sits outside the unnamed namespace, unlike the other conversion helpers. Empty text returns
// early because the system call treats a length of zero as an error.
std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    // The first call only measures. The length is passed explicitly, so no terminator is counted:
    // a two-byte "é" gives n = 1, and the string supplies its own terminator.
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

namespace {

// The reverse of Wide, with the same measure-then-convert pair. `length` must not include a
// terminator, or a null character would end up inside the result.
std::string Utf8(const wchar_t* text, std::size_t length) {
    if (length == 0) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                          nullptr);
    return out;
}

std::string Utf8(const std::wstring& text) {
    return Utf8(text.data(), text.size());
}

// The system's text for error `code` (GetLastError), without its line end.
std::string Reason(DWORD code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores the address of its own block here,
    // which is why the pointer's address is passed and LocalFree releases it. Ignoring inserts
    // matters because no arguments are supplied for placeholders in the message.
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 ? Utf8(buffer, n) : "error " + std::to_string(code);
    if (buffer != nullptr) ::LocalFree(buffer);
    // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
    // is denied", which fits at the end of a longer error line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

// Appends to `data` until the end of input and leaves the handle open for the caller. As in the
// POSIX reader, bytes read before a failure remain in `data`.
bool ReadHandle(HANDLE handle, const std::string& what, std::string* data, std::string* error) {
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(handle, buffer, sizeof buffer, &n, nullptr)) {
            // The code is fetched at once, since later system calls may overwrite it.
            const DWORD code = ::GetLastError();
            // The writer of a pipe closed its end: that is the end of input.
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return true;
            *error = "cannot read " + what + ": " + Reason(code);
            return false;
        }
        if (n == 0) return true;
        data->append(buffer, n);
    }
}

}  // namespace

bool PathExists(const std::string& path) {
    // Any failure to get the attributes counts as absence, including a refusal of access.
    return ::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool RemoveFile(const std::string& path) {
    if (::DeleteFileW(Wide(path).c_str())) return true;
    const DWORD code = ::GetLastError();
    // A missing file or a missing parent folder both count as removed, since either way nothing is
    // left at the path.
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool ReadWholeFile(const std::string& path, std::string* data, std::string* error) {
    // Full sharing lets the open succeed while another process has the file open for writing, and
    // lets others rename or delete it during the read.
    HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = "cannot open " + path + ": " + Reason(::GetLastError());
        return false;
    }
    const bool ok = ReadHandle(file, path, data, error);
    ::CloseHandle(file);
    return ok;
}

bool ReadStandardInput(std::string* data, std::string* error) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    // A program without a console may have no such handle; `data` is then left as it was and the
    // call succeeds.
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return true;  // no standard input: empty
    return ReadHandle(in, "standard input", data, error);
}

// Fills a temporary file in the target's folder, then moves it over the target, so a failed write
// never damages the old content.
bool WriteFileAtomically(const std::string& path, std::string_view text, std::string* error) {
    static LONG counter = 0;
    // The process id separates processes and the interlocked counter separates threads: the first
    // call in process 4120 for "a.txt" uses "a.txt.tmp-4120-1".
    const std::string temporary = path + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                  std::to_string(::InterlockedIncrement(&counter));
    const std::wstring wideTemporary = Wide(temporary);
    // CREATE_NEW fails on an existing name instead of overwriting a file left by someone else.
    // Sharing is zero, so nobody else can open the file while it is being filled.
    HANDLE file = ::CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = "cannot write " + path + ": " + Reason(::GetLastError());
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        // WriteFile takes a 32-bit count, so large texts go in pieces of at most 1 GiB: 2.5 GiB
        // takes pieces of 1, 1 and 0.5 GiB if each is written whole.
        const std::size_t chunk = std::min<std::size_t>(text.size() - done, 1u << 30);
        DWORD n = 0;
        if (!::WriteFile(file, text.data() + done, static_cast<DWORD>(chunk), &n, nullptr) ||
            n == 0) {
            *error = "cannot write " + path + ": " + Reason(::GetLastError());
            ::CloseHandle(file);
            ::DeleteFileW(wideTemporary.c_str());
            return false;
        }
        done += n;
    }
    // The handle must be closed before the move, because it was opened without sharing and would
    // block the rename. If closing fails, the move is not tried.
    if (!::CloseHandle(file) ||
        !::MoveFileExW(wideTemporary.c_str(), Wide(path).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = "cannot write " + path + ": " + Reason(::GetLastError());
        ::DeleteFileW(wideTemporary.c_str());
        return false;
    }
    return true;
}

// Adds a flush to the scheme of WriteFileAtomically and turns folders away with a clear message.
// After the temporary exists, failures only clear `ok`, so that closing and deleting happen in one
// place.
bool WriteFileDurably(const std::string& path, std::string_view text, std::string* error) {
    const std::wstring widePath = Wide(path);
    const DWORD attributes = ::GetFileAttributesW(widePath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *error = "cannot write " + path + ": a folder";
        return false;
    }
    static LONG counter = 0;
    const std::wstring temporary = Wide(path + ".tmp-" + std::to_string(::GetCurrentProcessId()) +
                                        "-" + std::to_string(::InterlockedIncrement(&counter)));
    HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = "cannot write " + path + ": " + Reason(::GetLastError());
        return false;
    }
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const std::size_t chunk = std::min<std::size_t>(text.size() - done, 1u << 30);
        DWORD n = 0;
        // Success with no bytes written also counts as failure, which keeps the loop from running
        // forever.
        ok = ::WriteFile(file, text.data() + done, static_cast<DWORD>(chunk), &n, nullptr) && n > 0;
        done += n;
    }
    // The content is forced to disk before the move gives it the final name. A failed write skips
    // the flush, so the error below is that of the step that failed.
    ok = ok && ::FlushFileBuffers(file);
    if (!ok) *error = "cannot write " + path + ": " + Reason(::GetLastError());
    // The handle is closed in every case, but `ok` guards the message so that an earlier cause is
    // not overwritten.
    if (!::CloseHandle(file) && ok) {
        *error = "cannot write " + path + ": " + Reason(::GetLastError());
        ok = false;
    }
    if (ok && !::MoveFileExW(temporary.c_str(), widePath.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = "cannot write " + path + ": " + Reason(::GetLastError());
        ok = false;
    }
    // By now the handle is closed, so the temporary can be deleted; the target has not been
    // replaced.
    if (!ok) ::DeleteFileW(temporary.c_str());
    return ok;
}

std::string AbsolutePath(const std::string& path) {
    const std::wstring wide = Wide(path);
    // With no buffer the call returns the size including the terminator; the second call returns
    // the length without it. For "C:\a" that is 5, then 4, and the resize drops the spare
    // character. The path need not exist.
    const DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    // When the system cannot resolve the path, the caller gets it back unchanged rather than
    // empty.
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    const DWORD written = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    full.resize(written);
    return Utf8(full);
}

bool MakeTemporaryFolder(const std::string& prefix, std::string* path, std::string* error) {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    if (n == 0) {
        *error = "no temporary folder: " + Reason(::GetLastError());
        return false;
    }
    // `n` excludes the terminator, as Utf8 requires.
    std::string folder = Utf8(base, n);
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    // Only a name already taken is worth another attempt, and `attempt` then changes the name even
    // if the tick count has not moved. Any other error ends the search at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = folder + prefix + std::to_string(::GetCurrentProcessId()) +
                                      "-" + std::to_string(::GetTickCount64()) + "-" +
                                      std::to_string(attempt);
        if (::CreateDirectoryW(Wide(candidate).c_str(), nullptr)) {
            *path = candidate;
            return true;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            *error = "cannot make " + candidate + ": " + Reason(::GetLastError());
            return false;
        }
    }
    *error = "cannot make a temporary folder in " + folder;
    return false;
}

void RemoveTree(const std::string& path) {
    std::error_code ignored;
    // The path is built from wide text because a narrow string would be read in the ANSI code
    // page. Errors are dropped, so removal is best effort.
    std::filesystem::remove_all(std::filesystem::path(Wide(path)), ignored);
}

std::string FolderOf(const std::string& path) {
    // Both separators are accepted, as Windows itself accepts them.
    const std::size_t separator = path.find_last_of("\\/");
    if (separator == std::string::npos) {
        // "C:name" lies in drive C's working folder.
        return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
    }
    // A root keeps its separator: "C:\", "\".
    const bool root = separator == 0 || (separator == 2 && path[1] == ':');
    // "C:\a.txt" has its separator at 2 and gives "C:\"; "C:\d\a.txt" has it at 4 and gives
    // "C:\d". Without the root case the first would become "C:", which means the drive's working
    // folder.
    return path.substr(0, root ? separator + 1 : separator);
}

bool FolderIsWritable(const std::string& folder) {
    const DWORD attributes = ::GetFileAttributesW(Wide(folder).c_str());
    // True for any existing directory; permissions are not consulted.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string JoinPath(const std::string& parent, const std::string& name) {
    return parent + "\\" + name;
}

std::string LoginName() {
    wchar_t buffer[257];
    DWORD size = 257;
    // On success `size` counts the terminator, so 1 would mean an empty name and size - 1 is the
    // length to convert.
    if (::GetUserNameW(buffer, &size) && size > 1) return Utf8(buffer, size - 1);
    std::string user;
    if (GetEnvironment("USERNAME", &user) && !user.empty()) return user;
    return {};
}

bool GetEnvironment(const char* name, std::string* value) {
    const std::wstring wideName = Wide(name);
    const DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    // A zero result is ambiguous, so the error code decides: only "not found" means unset, and
    // anything else is reported as set but empty.
    if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
        value->clear();
        return true;
    }
    // As in AbsolutePath, the first count includes the terminator and the second does not.
    std::wstring wide(n, L'\0');
    const DWORD written = ::GetEnvironmentVariableW(wideName.c_str(), wide.data(), n);
    wide.resize(written);
    *value = Utf8(wide);
    return true;
}

bool StandardErrorIsTerminal() {
    DWORD mode = 0;
    // The console mode can be read only from a console handle, so a redirection to a file or pipe
    // answers false.
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int CurrentProcessId() {
    return static_cast<int>(::GetCurrentProcessId());
}

void* OpenLibrary(const std::string& path, std::string* error) {
    HMODULE library = ::LoadLibraryW(Wide(path).c_str());
    if (library == nullptr) *error = "cannot load " + path + ": " + Reason(::GetLastError());
    return reinterpret_cast<void*>(library);
}

void* FindSymbol(void* library, const char* name, std::string* error) {
    // Export names are narrow strings, so `name` goes to the system without conversion.
    FARPROC symbol = ::GetProcAddress(reinterpret_cast<HMODULE>(library), name);
    if (symbol == nullptr) *error = std::string(name) + ": " + Reason(::GetLastError());
    return reinterpret_cast<void*>(symbol);
}

// Takes the handle OpenLibrary returned; pointers obtained through FindSymbol must not be used
// once the library is unloaded.
void CloseLibrary(void* library) {
    ::FreeLibrary(reinterpret_cast<HMODULE>(library));
}

std::string SharedLibraryFileName(const std::string& name) {
    return name + ".dll";
}

// Replaces the caller's arguments with UTF-8 copies taken from the wide command line, because
// those given to a narrow main are in the ANSI code page. If the command line cannot be split,
// `argc` and `argv` stay as they were.
void PrepareConsoleProgram(int* argc, char*** argv) {
    // Binary mode stops the runtime from turning "\n" into "\r\n" on output and from dropping "\r"
    // on input, so bytes pass unchanged. It should be set before the streams are used.
    for (FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
    ::SetConsoleOutputCP(CP_UTF8);
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return;
    // Kept for the life of the process, as argv is.
    static std::vector<std::string> arguments;
    // These point into the strings of `arguments`, so a second call invalidates the array handed
    // out by the first.
    static std::vector<char*> pointers;
    arguments.clear();
    for (int i = 0; i < count; ++i) arguments.push_back(Utf8(std::wstring(wide[i])));
    ::LocalFree(wide);
    pointers.clear();
    // Pointers are taken only once `arguments` is complete: growing the vector moves its strings,
    // and short ones hold their characters inside the moved object.
    for (std::string& a : arguments) pointers.push_back(a.data());
    // argv must end with a null pointer, which `count` does not include.
    pointers.push_back(nullptr);
    *argc = count;
    *argv = pointers.data();
}

}  // namespace Util::platform
