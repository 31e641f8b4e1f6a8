// `dmtavlin serve`: a local web page to look after a company file's
// preferences. The page (web/, embedded in the binary at build time) talks
// to a small JSON interface (serve_api.h) that calls the tool's operations
// on one thread; this part is the HTTP server and its access checks.
#pragma once

#include <string>

#include "session.h"

namespace dmtavlin {

struct ServeOptions {
    std::string listen = "127.0.0.1:0";  // ADDRESS:PORT; port 0 takes a free one
    bool open = false;                   // start the desktop's browser on the URL
};

// Serves until interrupted (Ctrl-C, or a termination signal; on Windows Ctrl+C or Ctrl+Break). The
// first line of standard output is the URL to open, with the access token.
void RunServe(const GlobalOptions& options, Diagnostics& diagnostics, const ServeOptions& serve);

}  // namespace dmtavlin
