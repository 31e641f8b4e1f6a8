// The tool's commands, declared once: each with its name, its help text, the
// options it takes on the command line, and the requests of the web page's
// interface it answers. main.cpp makes the command line and its help pages
// from this table; serve_api.cpp makes the web interface's routes from it.
//
// A command's declare function (cli_*.cpp) adds its options to the CLI11
// command and answers what runs it once the command line is parsed: the
// operation (operations.h) and the formatting of its result. A web handler
// (web_routes.cpp) reads a request, calls the same operation and answers its
// result as JSON.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "operations.h"

namespace CLI {
class App;
}

namespace dmtavlin {

struct HttpRequest;

// What a web handler works with: the request (a POST's JSON object already
// parsed into `body`, null for uploads and GETs) and the server's options.
struct WebCall {
    const GlobalOptions& options;
    Diagnostics& diagnostics;
    Feedback& feedback;
    const HttpRequest& request;
    const std::string& csrf;  // the token the page sends with every change
    nlohmann::ordered_json body;

    // The context of an operation run as the server's own user.
    Context context() { return {options, diagnostics, feedback}; }
};

struct WebRoute {
    const char* method;  // "GET" or "POST"
    const char* path;    // under /api/
    nlohmann::ordered_json (*run)(WebCall& call);
    bool jsonBody;  // the POST body is a JSON object
};

// Runs a parsed command.
using Action = std::function<void(Context& context)>;

struct Command {
    const char* name;     // the command line's word; null: a web request only
    const char* summary;  // its line in `dmtavlin --help`
    const char* footer;   // its help page's own text; null: none
    // Adds the command's options to `command` and answers what runs it.
    Action (*declare)(CLI::App& command);
    std::vector<WebRoute> routes;
};

// Every command, in the order `dmtavlin --help` lists them.
const std::vector<Command>& Commands();

// The footer of `dmtavlin --help`, which every help page ends with.
extern const char kToolFooter[];

}  // namespace dmtavlin
