// module.h on POSIX systems: dladdr names the file this library was loaded
// from; the module is opened by its full path beside it.
#include <dlfcn.h>

#include <string>

#include "module.h"

namespace dbcl {

void* LoadSiblingModuleSymbol(const char* file_name, const char* symbol, std::string* error) {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&LoadSiblingModuleSymbol), &self) == 0 ||
        self.dli_fname == nullptr) {
        *error = "cannot tell the folder of the SQL client's library";
        return nullptr;
    }
    std::string path(self.dli_fname);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        // Never the current folder instead: whoever writes there would choose.
        *error = "cannot tell the folder of the SQL client's library (" + path + ")";
        return nullptr;
    }
    path.erase(slash + 1);
    path += file_name;
    // RTLD_LOCAL: the module's own libraries stay out of the process's
    // global namespace, where they might answer symbols of other modules.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = dlerror();
        *error = why != nullptr ? why : path + ": cannot be loaded";
        return nullptr;
    }
    void* address = dlsym(module, symbol);
    if (address == nullptr) {
        *error = path + " has no " + symbol;
        return nullptr;
    }
    return address;
}

}  // namespace dbcl
