// The JSON interface behind the page of `dmtavlin serve`, under /api/: the
// routes of the command table (command_table.h), each answered by its web
// handler (web_routes.h), which calls the tool's operations directly.
//
// Every answer is a JSON object: {"ok": true, ...the result..., "messages"}
// or {"ok": false, "error": {"code", "message"}, "messages"}, where code is
// the library's status code when the library answered the failure (else
// null) and messages are the operation's warnings and notes, in order. A
// write whose `expected` rows are no longer stored answers 409 with
// "error": {"kind": "conflict", "stored": [the rows stored now], ...}.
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
    // `csrf` is the token the page sends with every change.
    WebApi(const GlobalOptions& options, Diagnostics& diagnostics, std::string csrf);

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
};

}  // namespace dmtavlin
