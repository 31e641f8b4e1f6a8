// The part of every command's --help page that belongs to the whole tool: the
// global options, read from the command line's own definition so that an
// option added there shows on every page, then the tool's own footer (the
// environment variables and the exit statuses).
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace dmtavlin {

// The "Global options" section of a command's footer.
std::string GlobalHelp(const CLI::App& app);

// Ends the footer of every command of `app` (its own text, if any) with
// GlobalHelp and `toolFooter`. Call it once every option and command exists.
void AddGlobalHelp(CLI::App& app, const std::string& toolFooter);

}  // namespace dmtavlin
