// The JSON interface behind the page of `dmtavlin serve`, under /api/. Each
// request runs one of the tool's commands (or one library call) on its own
// opening of the company file, and answers what the command line would:
// the result, the warnings and notes, or the failure with the library's
// code and message.
//
// Values travel as JSON strings when they are UTF-8, else as
// {"base64": "..."}, so that any stored bytes come and go exactly.
//
// Handle must be called on one thread only: the library's active company
// file is process-wide state without a lock.
#pragma once

#include <string>

#include "http.h"
#include "session.h"

namespace dmtavlin {

class WebApi {
public:
    // `csrf` is the token the page sends with every change; `scratch` a
    // private folder for uploaded files.
    WebApi(const GlobalOptions& options, Diagnostics& diagnostics, std::string csrf,
           std::string scratch);

    // Answers one request whose path starts with /api/; the access checks
    // have passed.
    void Handle(const HttpRequest& request, HttpResponse& response);

    // Whether the request carries a file in its body (import, restore),
    // which may be far larger than a JSON request's.
    static bool TakesUpload(const HttpRequest& request);

private:
    const GlobalOptions& options_;
    Diagnostics& diagnostics_;
    std::string csrf_;
    std::string scratch_;
};

}  // namespace dmtavlin
