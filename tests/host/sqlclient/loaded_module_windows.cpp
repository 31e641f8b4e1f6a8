// loaded_module.h on Windows: a module the process has loaded answers
// GetModuleHandleW by its bare file name.
#include "loaded_module.h"
#include "support/win32_text.h"

namespace sqltest {

std::string LoadedModulePath(const char* file_name) {
    HMODULE module = ::GetModuleHandleW(dmtest::win32::Wide(file_name).c_str());
    if (module == nullptr) return {};
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return dmtest::win32::Utf8(path);
}

}  // namespace sqltest
