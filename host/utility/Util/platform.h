// The platform interface: the few things that files, processes and consoles
// do differently on POSIX and on Windows, behind one set of functions, so
// that no layer above needs to know which system it runs on. One file per
// platform implements it (platform_posix.cpp, platform_windows.cpp).
//
// Every path is UTF-8 on every platform, as SQLite takes its file names: on
// Windows the functions go through the wide-character APIs, so a company file
// whose path holds spaces or non-ASCII characters behaves as anywhere else,
// whatever the process's ANSI code page. Failures answer false (or an empty
// string) with the system's reason in `error`.
#pragma once

#include <string>
#include <string_view>

#include "Util/export.h"

namespace Util::platform {

// `text` (UTF-8) as UTF-16, for the wide-character APIs: defined by the
// Windows build only, for its platform files.
UTIL_API std::wstring Wide(const std::string& text);

// True when something (a file, a folder, a dangling link) is at `path`.
UTIL_API bool PathExists(const std::string& path);
// Removes the file at `path`; true when it is gone (or was never there).
UTIL_API bool RemoveFile(const std::string& path);
// The whole content of the file at `path`, read as bytes.
UTIL_API bool ReadWholeFile(const std::string& path, std::string* data, std::string* error);
// Everything on standard input, as bytes, up to its end.
UTIL_API bool ReadStandardInput(std::string* data, std::string* error);
// Writes `text` to a temporary file in the folder of `path` and moves it into
// place, so that `path` holds either its old content or all of `text`.
UTIL_API bool WriteFileAtomically(const std::string& path, std::string_view text,
                                  std::string* error);
// As WriteFileAtomically, and durable: the temporary file reaches stable
// storage before it takes the name. A link at `path` is followed (its target
// is replaced); an existing file keeps its mode and, where allowed, its owner
// (POSIX); something that is not a regular file (a FIFO, a device) is
// written in place; a folder is refused.
UTIL_API bool WriteFileDurably(const std::string& path, std::string_view text, std::string* error);
// `path` made absolute against the working folder, "." and ".." resolved.
UTIL_API std::string AbsolutePath(const std::string& path);
// A new, empty folder under the system's temporary folder (TMPDIR on POSIX).
UTIL_API bool MakeTemporaryFolder(const std::string& prefix, std::string* path, std::string* error);
// Removes `path` and everything below it.
UTIL_API void RemoveTree(const std::string& path);
// The folder that holds `path` ("." for a bare name).
UTIL_API std::string FolderOf(const std::string& path);
// Whether this process may make files in `folder` (on Windows, whose folder
// permissions are access lists that only an open can answer: whether it is a
// folder).
UTIL_API bool FolderIsWritable(const std::string& folder);
// `parent` joined with `name` by the platform's separator.
UTIL_API std::string JoinPath(const std::string& parent, const std::string& name);

// The name the process's user signed in to the system with; "" when unknown.
UTIL_API std::string LoginName();
// The value of environment variable `name` as UTF-8; false when unset.
UTIL_API bool GetEnvironment(const char* name, std::string* value);
UTIL_API bool StandardErrorIsTerminal();
UTIL_API int CurrentProcessId();

// Loads the shared library at `path` (a bare file name: found as the system
// finds libraries; one already loaded is shared). Null on failure.
UTIL_API void* OpenLibrary(const std::string& path, std::string* error);
// The address of the exported function `name`; null (and why) when absent.
UTIL_API void* FindSymbol(void* library, const char* name, std::string* error);
UTIL_API void CloseLibrary(void* library);
// The file name of module `name`'s shared library: libNAME.so, NAME.dll.
UTIL_API std::string SharedLibraryFileName(const std::string& name);

// For a console program's main, first thing: standard streams carry bytes
// unchanged (no line-end translation), and argv holds the arguments in
// UTF-8 (on Windows rebuilt from the wide command line; kept for the life of
// the process).
UTIL_API void PrepareConsoleProgram(int* argc, char*** argv);

}  // namespace Util::platform
