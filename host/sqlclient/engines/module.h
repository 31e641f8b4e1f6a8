// Opening a module that ships beside the SQL client's own library (the
// PostgreSQL engine): found in the folder the client's library was loaded
// from, never through a search path, so that an installed tree keeps working
// wherever it is moved and nobody's LD_LIBRARY_PATH or current folder
// decides which code runs. One source per platform (module_posix.cpp,
// module_windows.cpp).
#pragma once

#include <string>

namespace dbcl {

// Opens `file_name` from the client library's folder and looks up `symbol`
// in it. Answers the symbol's address, or null with the reason in *error.
// A module opened here stays loaded until the process ends.
void* LoadSiblingModuleSymbol(const char* file_name, const char* symbol, std::string* error);

}  // namespace dbcl
