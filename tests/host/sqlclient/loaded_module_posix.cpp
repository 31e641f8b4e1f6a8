// loaded_module.h on POSIX systems: the dynamic loader's list of objects.
#include <link.h>

#include <string_view>

#include "loaded_module.h"

namespace sqltest {

std::string LoadedModulePath(const char* file_name) {
    struct Search {
        std::string file;
        std::string found;
    } search{std::string("/") + file_name, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            const std::string_view name(info->dlpi_name);
            if (name.size() >= s->file.size() &&
                name.substr(name.size() - s->file.size()) == s->file)
                s->found = std::string(name);
            return 0;
        },
        &search);
    return search.found;
}

}  // namespace sqltest
