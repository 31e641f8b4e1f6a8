// Folders and listings for tests of paths that hold non-ASCII characters.
// std::filesystem reads a char string in the system's narrow encoding,
// which on Windows is the ANSI code page; these go through char8_t, which
// is UTF-8 on every platform, as the paths of this system are.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace dmtest {

inline std::filesystem::path Utf8Path(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

inline std::string Utf8Name(const std::filesystem::path& path) {
    const std::u8string name = path.filename().u8string();
    return std::string(name.begin(), name.end());
}

// Makes the folder `path` (and the folders above it).
inline void MakeFolder(const std::string& path) {
    std::filesystem::create_directories(Utf8Path(path));
}

// The names in folder `path`, in UTF-8.
inline std::set<std::string> NamesIn(const std::string& path) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Utf8Path(path))) {
        names.insert(Utf8Name(entry.path()));
    }
    return names;
}

}  // namespace dmtest
