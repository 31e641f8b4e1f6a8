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

#include <functional>
#include <string>
#include <string_view>

#include "Util/export.h"

namespace Util::platform {

// `text` (UTF-8) as UTF-16, for the wide-character APIs: defined by the
// Windows build only, for its platform files.
UTIL_API std::wstring Wide(const std::string& text);
// And back: UTF-16 as UTF-8, likewise for the Windows build only.
UTIL_API std::string Utf8(const std::wstring& text);

// The system's text for a Win32 error code (GetLastError) in UTF-8, without
// its line end or closing full stop: defined by the Windows build only, for
// the platform files of every layer.
UTIL_API std::string SystemErrorText(unsigned long code);

// True when something (a file, a folder, a dangling link) is at `path`.
UTIL_API bool PathExists(const std::string& path);

// Receives what a read brings, piece by piece as it comes; answering false
// stops the read there (the read then answers true).
using PieceReceiver = std::function<bool(std::string_view piece)>;
// Reads the file at `path` to its end, handing each piece to `receive` as it
// arrives, so that a caller can refuse an endless or oversized input at its
// first bad byte. Fails with "cannot open PATH: ..." or "cannot read PATH: ...".
UTIL_API bool ReadFileInPieces(const std::string& path, const PieceReceiver& receive,
                               std::string* error);
// As ReadFileInPieces, from standard input ("cannot read standard input: ...");
// no standard input at all reads as empty.
UTIL_API bool ReadStandardInputInPieces(const PieceReceiver& receive, std::string* error);

// Writes `text` to `path` as a shell redirection would, but never leaves a
// regular file half written:
//   - symbolic links are followed (a dangling one gets its target made);
//   - a FIFO, device or other non-regular file is written in place (on
//     Windows: anything that is not a disk file, such as NUL or a pipe);
//   - a folder is refused ("Is a directory"), and so is an existing file this
//     process may not write (on Windows: one marked read-only);
//   - a regular file, or a new one, is written to a temporary file beside it,
//     which reaches stable storage and then takes the name, so that the path
//     holds either its old content or all of `text`; the new name is synced
//     into its folder (POSIX) before the call answers true;
//   - a replaced file keeps its permissions (setuid, setgid and sticky bits
//     dropped, so a rewrite never gains a right) and its owner and group;
//     on Windows ReplaceFileW keeps its access list and attributes. When the
//     owner cannot be kept (another user's file, not root), the file has
//     several hard links, or the folder refuses new files, the file is
//     rewritten in place instead (truncated, written, synced);
//   - a new file gets 0666 less the umask (POSIX), the folder's inherited
//     access list (Windows).
// Fails with "cannot write PATH: ..." (or "cannot follow the link ...").
UTIL_API bool WriteOutputFile(const std::string& path, std::string_view text, std::string* error);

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
UTIL_API bool StandardOutputIsTerminal();
UTIL_API bool StandardInputIsTerminal();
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
// the process). On Windows the console's output code page becomes UTF-8,
// and it (with any console mode StandardErrorTakesEscapes changed) is put
// back as the process found it when the process ends, whether by returning
// from main, by exit, or by an interrupt or a closed console window: the
// console is shared with the shell that started the program.
UTIL_API void PrepareConsoleProgram(int* argc, char*** argv);

// Whether standard error, a terminal, shows escape sequences (colour, line
// clearing) rather than printing them: always on POSIX; on Windows once
// virtual-terminal processing is on for its console, which the first call
// turns on (false where the console cannot, as the classic console of old
// systems). Constant after the first call.
UTIL_API bool StandardErrorTakesEscapes();

// While catching, an interrupt (Ctrl+C; on POSIX also SIGTERM, on Windows
// Ctrl+Break) does not end the process: InterruptRequested turns true
// instead, so that a loop can stop and the program end as usual. Catching
// again clears the request; CatchInterrupts(false) restores the default.
UTIL_API void CatchInterrupts(bool catching);
UTIL_API bool InterruptRequested();

}  // namespace Util::platform
