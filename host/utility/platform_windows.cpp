// Windows side of the platform interface (Util/platform.h). Paths arrive in
// UTF-8 and go to the system through the wide-character APIs, so that they
// mean what SQLite (which takes UTF-8 file names) means by them whatever the
// process's ANSI code page. This file includes no header of ours but the
// interface: <windows.h> renames GetMessage and friends.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "Util/platform.h"

namespace Util::platform {

// The first call measures, the second fills. The length is passed explicitly, so n counts no
// terminator: the two bytes of "é" give n = 1. Malformed UTF-8 does not fail, since no flag asks
// for that; it turns into replacement characters.
std::wstring Wide(const std::string& text) {
    // The conversion call treats a length of zero as an error, so empty text is answered here.
    if (text.empty()) return {};
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

namespace {

// Mirror of Wide, with the same measure-then-fill pair; the length is explicit, so the text needs
// no terminator.
std::string Utf8(const wchar_t* text, std::size_t length) {
    if (length == 0) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                          nullptr);
    return out;
}

}  // namespace

std::string Utf8(const std::wstring& text) {
    return Utf8(text.data(), text.size());
}

std::string SystemErrorText(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
    // pointer argument, hence the cast of &buffer and the LocalFree below.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 ? Utf8(buffer, n) : "error " + std::to_string(code);
    if (buffer != nullptr) ::LocalFree(buffer);
    // System messages end in a full stop and a line break. "Access is denied.\r\n" becomes "Access
    // is denied", which fits at the end of the callers' one-line messages.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

bool PathExists(const std::string& path) {
    return ::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string AbsolutePath(const std::string& path) {
    const std::wstring wide = Wide(path);
    // Called without a buffer, this returns the size including the terminator; the second call
    // returns the length without it. For "C:\a" n is 5 and written is 4, so the resize drops the
    // terminator.
    const DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    // On failure the caller gets its path back unchanged, and no error is reported.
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
        *error = "no temporary folder: " + SystemErrorText(::GetLastError());
        return false;
    }
    std::string folder = Utf8(base, n);
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    // CreateDirectoryW fails if the name is taken, so success means this call made the folder. The
    // attempt number changes the name even when the tick count has not moved.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = folder + prefix + std::to_string(::GetCurrentProcessId()) +
                                      "-" + std::to_string(::GetTickCount64()) + "-" +
                                      std::to_string(attempt);
        if (::CreateDirectoryW(Wide(candidate).c_str(), nullptr)) {
            *path = candidate;
            return true;
        }
        // Only a name collision is worth another try; a missing or forbidden parent folder would
        // fail the same way each time.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            *error = "cannot make " + candidate + ": " + SystemErrorText(::GetLastError());
            return false;
        }
    }
    *error = "cannot make a temporary folder in " + folder;
    return false;
}

void RemoveTree(const std::string& path) {
    // Built from wide text because a path made from a plain std::string would be read in the ANSI
    // code page.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(Wide(path)), ignored);
}

// Accepts both separators: "C:\a\b" gives "C:\a", and "C:\a", whose separator is at index 2, gives
// "C:\". Without its separator "C:" would mean the drive's working folder instead of its root.
std::string FolderOf(const std::string& path) {
    const std::size_t separator = path.find_last_of("\\/");
    if (separator == std::string::npos) {
        // "C:name" lies in drive C's working folder.
        return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
    }
    // A root keeps its separator: "C:\", "\".
    const bool root = separator == 0 || (separator == 2 && path[1] == ':');
    return path.substr(0, root ? separator + 1 : separator);
}

bool FolderIsWritable(const std::string& folder) {
    const DWORD attributes = ::GetFileAttributesW(Wide(folder).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string JoinPath(const std::string& parent, const std::string& name) {
    return parent + "\\" + name;
}

std::string LoginName() {
    wchar_t buffer[257];
    DWORD size = 257;
    // On success size counts the terminator: "ann" gives 4, of which 3 characters are converted. A
    // size of 1 is an empty name and falls through to USERNAME.
    if (::GetUserNameW(buffer, &size) && size > 1) return Utf8(buffer, size - 1);
    std::string user;
    if (GetEnvironment("USERNAME", &user) && !user.empty()) return user;
    return {};
}

bool GetEnvironment(const char* name, std::string* value) {
    const std::wstring wideName = Wide(name);
    // The measured size includes the terminator, while the second call returns the length without
    // it. A value "abc" gives n = 4 and written = 3.
    const DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
        value->clear();
        return true;
    }
    std::wstring wide(n, L'\0');
    const DWORD written = ::GetEnvironmentVariableW(wideName.c_str(), wide.data(), n);
    wide.resize(written);
    *value = Utf8(wide);
    return true;
}

// GetConsoleMode succeeds only on a console handle, so output redirected to a file or a pipe
// answers false.
bool StandardErrorIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool StandardOutputIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool StandardInputIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

int CurrentProcessId() {
    return static_cast<int>(::GetCurrentProcessId());
}

void* OpenLibrary(const std::string& path, std::string* error) {
    HMODULE library = ::LoadLibraryW(Wide(path).c_str());
    if (library == nullptr)
        *error = "cannot load " + path + ": " + SystemErrorText(::GetLastError());
    return reinterpret_cast<void*>(library);
}

void* FindSymbol(void* library, const char* name, std::string* error) {
    FARPROC symbol = ::GetProcAddress(reinterpret_cast<HMODULE>(library), name);
    if (symbol == nullptr) *error = std::string(name) + ": " + SystemErrorText(::GetLastError());
    return reinterpret_cast<void*>(symbol);
}

void CloseLibrary(void* library) {
    ::FreeLibrary(reinterpret_cast<HMODULE>(library));
}

std::string SharedLibraryFileName(const std::string& name) {
    return name + ".dll";
}

namespace {

// The console as the process found it; put back once, at the end.
struct ConsoleState {
    UINT outputCodePage = 0;  // 0: no console
    // These three are filled in by StandardErrorTakesEscapes, and only when it really changed the
    // mode.
    HANDLE errorHandle = nullptr;
    DWORD errorMode = 0;
    bool errorModeChanged = false;
    // The atomics are shared between the program's threads and the one on which the system runs
    // OnConsoleEvent.
    std::atomic<bool> restored{false};
    std::atomic<bool> handlerInstalled{false};
    std::atomic<bool> catching{false};
    std::atomic<bool> interrupted{false};
};

ConsoleState& Console() {
    static ConsoleState state;
    return state;
}

void RestoreConsole() {
    ConsoleState& console = Console();
    // Both the exit handler and the console event thread may come here; the exchange lets only the
    // first one through.
    if (console.restored.exchange(true)) return;
    // What is still buffered was meant for the UTF-8 code page.
    std::fflush(nullptr);
    if (console.outputCodePage != 0) ::SetConsoleOutputCP(console.outputCodePage);
    if (console.errorModeChanged) ::SetConsoleMode(console.errorHandle, console.errorMode);
}

// Runs on a thread of its own when the console sends an event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    ConsoleState& console = Console();
    // TRUE marks the event as handled, so the process lives on and finds the flag through
    // InterruptRequested. Closing the console or logging off is never held back this way.
    if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && console.catching) {
        console.interrupted = true;
        return TRUE;
    }
    // The default handler ends the process next, without running exit's handlers.
    RestoreConsole();
    return FALSE;
}

// Reached from PrepareConsoleProgram and from CatchInterrupts; the exchange keeps the handler from
// being registered twice.
void InstallConsoleHandler() {
    if (!Console().handlerInstalled.exchange(true)) ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace

void PrepareConsoleProgram(int* argc, char*** argv) {
    // Binary mode keeps the C runtime from turning "\n" into "\r\n" on output, and from dropping
    // "\r" or stopping at Ctrl+Z on input.
    for (FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
    ConsoleState& console = Console();
    console.outputCodePage = ::GetConsoleOutputCP();
    if (console.outputCodePage != 0) {
        ::SetConsoleOutputCP(CP_UTF8);
        // Covers a normal exit; the console handler covers an end by Ctrl+C or a closed window,
        // where exit handlers do not run.
        std::atexit(RestoreConsole);
        InstallConsoleHandler();
    }
    int count = 0;
    // The arguments are split again from the wide command line, because the argv handed to main is
    // in the ANSI code page. If that fails, the caller's argc and argv stay as they were.
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return;
    // Kept for the life of the process, as argv is.
    static std::vector<std::string> arguments;
    static std::vector<char*> pointers;
    arguments.clear();
    for (int i = 0; i < count; ++i) arguments.push_back(Utf8(std::wstring(wide[i])));
    ::LocalFree(wide);
    pointers.clear();
    // Pointers are taken only once the vector is complete: a push_back that reallocates moves the
    // strings, and short ones keep their characters inside the object.
    for (std::string& a : arguments) pointers.push_back(a.data());
    // Keeps the C rule that argv[argc] is null.
    pointers.push_back(nullptr);
    *argc = count;
    *argv = pointers.data();
}

bool StandardErrorTakesEscapes() {
    // Decided once, on the first call; later calls repeat that answer even if the console mode has
    // changed since.
    static const bool takes = [] {
        ConsoleState& console = Console();
        HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
        DWORD mode = 0;
        if (!::GetConsoleMode(error, &mode)) return false;
        // Escapes were already on, so there is nothing for RestoreConsole to undo.
        if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
        if (!::SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
        console.errorHandle = error;
        console.errorMode = mode;
        console.errorModeChanged = true;
        return true;
    }();
    return takes;
}

// The old interrupt is cleared before catching starts, so a new one is not lost. Passing false
// leaves the handler installed, but Ctrl+C then restores the console and ends the process.
void CatchInterrupts(bool catching) {
    ConsoleState& console = Console();
    console.interrupted = false;
    console.catching = catching;
    if (catching) InstallConsoleHandler();
}

bool InterruptRequested() {
    return Console().interrupted;
}

}  // namespace Util::platform
