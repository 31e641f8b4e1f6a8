// The server's platform needs on Windows: the system's random source
// (BCryptGenRandom), Winsock's address parser, a private folder whose access
// list names this user alone, the console's Ctrl+C and Ctrl+Break (through
// the host layer's interrupt catcher), the shell for the browser, and a DLL
// loaded from the program's own folder.
#include <winsock2.h>
#include <ws2tcpip.h>
// After <winsock2.h>, which must come before <windows.h>.
#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "Util/platform.h"
#include "serve_platform.h"
#include "terminal.h"

namespace dmtavlin {

namespace {

using Util::platform::SystemErrorText;
using Util::platform::Utf8;
using Util::platform::Wide;

// This process's user as a SID string (S-1-5-21-...); throws when the
// process token cannot tell.
std::wstring UserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        throw Failure("cannot read this process's user: " + SystemErrorText(::GetLastError()));
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    const bool read = ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != 0;
    const DWORD error = ::GetLastError();
    ::CloseHandle(token);
    wchar_t* text = nullptr;
    if (!read ||
        !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        throw Failure("cannot read this process's user: " +
                      SystemErrorText(read ? ::GetLastError() : error));
    }
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

}  // namespace

std::string RandomBytes(std::size_t size) {
    std::string bytes(size, '\0');
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(size),
                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) {
        throw Failure("cannot read the system's random source (BCryptGenRandom status " +
                      std::to_string(static_cast<unsigned long>(status)) + ")");
    }
    return bytes;
}

bool ParseIpAddress(const std::string& text, bool& loopback) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        loopback = v4.S_un.S_un_b.s_b1 == 127;
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        loopback =
            IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
        return true;
    }
    return false;
}

// In the user's temporary folder (in the profile unless TMP says otherwise),
// under a random name, with a protected access list that grants this user
// alone full control and that the folder's files inherit: whatever TMP
// names, no other user can read what is written there.
std::string MakePrivateFolder() {
    wchar_t base[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
    if (length == 0) {
        throw Failure("cannot find the temporary folder: " + SystemErrorText(::GetLastError()));
    }
    const std::wstring descriptor = L"D:P(A;OICI;FA;;;" + UserSid() + L")";
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            descriptor.c_str(), SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr)) {
        throw Failure("cannot make an access list: " + SystemErrorText(::GetLastError()));
    }
    std::wstring folder;
    DWORD error = ERROR_ALREADY_EXISTS;
    for (int attempt = 0; attempt < 10 && error == ERROR_ALREADY_EXISTS; ++attempt) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string name = "dmtavlin-serve-";
        for (unsigned char c : RandomBytes(8)) {
            name += kDigits[c >> 4];
            name += kDigits[c & 15];
        }
        folder = std::wstring(base, length) + Wide(name);
        error = ::CreateDirectoryW(folder.c_str(), &attributes) ? ERROR_SUCCESS : ::GetLastError();
    }
    ::LocalFree(attributes.lpSecurityDescriptor);
    if (error != ERROR_SUCCESS) {
        throw Failure("cannot make a private folder in " + Utf8(std::wstring(base, length)) + ": " +
                      SystemErrorText(error));
    }
    return Utf8(folder);
}

// The console's Ctrl+C and Ctrl+Break reach the host layer's handler, which
// only records them; WaitForStopSignal looks for the record.
void BlockStopSignals() {
    Util::platform::CatchInterrupts(true);
}

bool WaitForStopSignal(int milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!Util::platform::InterruptRequested()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The shell opens the file with the program the user chose for web pages;
// the browser's command line then names the file, never the token.
bool OpenBrowser(const std::string& file, std::string& why) {
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", Wide(file).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return true;
    why = "the shell cannot open " + file + " (ShellExecuteW answered " +
          std::to_string(static_cast<long long>(result)) + ")";
    return false;
}

void* LoadProgramModuleSymbol(const char* relativePath, const char* symbol, std::string& why) {
    std::wstring program(32768, L'\0');
    program.resize(
        ::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size())));
    if (program.empty()) {
        why = "cannot tell where this program is: " + SystemErrorText(::GetLastError());
        return nullptr;
    }
    const std::wstring path =
        program.substr(0, program.find_last_of(L"\\/") + 1) + Wide(relativePath);
    // The module's own folder is searched for the DLLs it needs.
    HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        why = Utf8(path) + ": " + SystemErrorText(::GetLastError());
        return nullptr;
    }
    void* address = reinterpret_cast<void*>(::GetProcAddress(module, symbol));
    if (address == nullptr) why = Utf8(path) + " has no " + symbol;
    return address;
}

}  // namespace dmtavlin
