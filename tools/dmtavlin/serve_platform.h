// What `dmtavlin serve` needs of the operating system: random bytes for its
// tokens, the parsing of IP addresses, a wait for Ctrl-C (or a termination request) that the
// server's threads never see, the desktop's browser, and the loading of the HTTP server's module.
// One file per platform implements it (serve_platform_posix.cpp, serve_platform_windows.cpp); the
// server itself holds no platform code.
#pragma once

#include <cstddef>
#include <string>

namespace dmtavlin {

// `size` bytes from the system's random source; throws a failure when the
// source cannot give them (a token must never come from anything weaker).
std::string RandomBytes(std::size_t size);

// A new folder that only this user can enter or read (POSIX: mode 0700 under
// $TMPDIR, else /tmp; Windows: an access list of this user alone, in the
// user's temporary folder); throws a failure when it cannot be made.
std::string MakePrivateFolder();

// Whether `text` is an IPv4 address or an IPv6 address (without brackets);
// `loopback` tells whether it is one of this machine's loopback addresses.
bool ParseIpAddress(const std::string& text, bool& loopback);

// Keeps interrupt and termination signals from the calling thread and from
// every thread it starts afterwards, so that only WaitForStopSignal sees them
// (Windows: Ctrl+C and Ctrl+Break on the console no longer end the process).
void BlockStopSignals();

// Waits at most `milliseconds` for an interrupt or termination signal;
// answers whether one came.
bool WaitForStopSignal(int milliseconds);

// Starts the desktop's browser on the local file at `path` (the browser's
// command line, which every user may read, names the file and nothing more),
// without waiting for it; answers false, with the reason in `why`, when it
// cannot be started.
bool OpenBrowser(const std::string& path, std::string& why);

// Opens the module at `relativePath` from the folder of the running program
// (never through a search path) and answers the address of `symbol` in it, or
// null with the reason in `why`. The module stays loaded.
void* LoadProgramModuleSymbol(const char* relativePath, const char* symbol, std::string& why);

}  // namespace dmtavlin
