// Which file this process has loaded a shared library from, by the library's
// file name: one source per platform (loaded_module_posix.cpp, from the
// dynamic loader's list; loaded_module_windows.cpp, from the loader's modules).
#pragma once

#include <string>

namespace sqltest {

// The full path of the loaded library whose file name is `file_name`; empty
// when this process has no such library loaded.
std::string LoadedModulePath(const char* file_name);

}  // namespace sqltest
