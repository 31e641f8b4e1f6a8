// module.h on Windows: GetModuleHandleExW names the DLL this code was loaded
// from; the module is loaded by its full path beside it, with the altered
// search order, so that its own DLLs (libpq's, OpenSSL's) are found in that
// folder too, before any folder of PATH.
#include <windows.h>

#include <string>

#include "Util/platform.h"
#include "module.h"

namespace dbcl {
namespace {

std::string Reason(DWORD code) {
    char text[512];
    DWORD n =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                         MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) --n;
    return n > 0 ? std::string(text, n) : "error " + std::to_string(code);
}

}  // namespace

void* LoadSiblingModuleSymbol(const char* file_name, const char* symbol, std::string* error) {
    HMODULE self = nullptr;
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&LoadSiblingModuleSymbol), &self)) {
        *error = "cannot tell the folder of the SQL client's library: " + Reason(::GetLastError());
        return nullptr;
    }
    // Paths longer than MAX_PATH are legal: grow until the name fits.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            *error =
                "cannot tell the folder of the SQL client's library: " + Reason(::GetLastError());
            return nullptr;
        }
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        // Never the current folder instead: whoever writes there would choose.
        *error = "cannot tell the folder of the SQL client's library";
        return nullptr;
    }
    path.erase(slash + 1);
    path += Util::platform::Wide(file_name);
    HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        *error = std::string(file_name) +
                 " (beside the SQL client's library) cannot be loaded: " + Reason(::GetLastError());
        return nullptr;
    }
    void* address = reinterpret_cast<void*>(::GetProcAddress(module, symbol));
    if (address == nullptr) {
        *error = std::string(file_name) + " has no " + symbol;
        return nullptr;
    }
    return address;
}

}  // namespace dbcl
