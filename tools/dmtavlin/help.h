// The part of every command's --help page that belongs to the whole tool: the
// global options, read from the command line's own definition so that an
// option added there shows on every page. (The tool's own footer, with the
// environment variables and the exit statuses, follows it: CLI11 gives every
// command its parent's footer.)
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace dmtavlin {

// The "Global options" section of a command's footer.
std::string GlobalHelp(const CLI::App& app);

}  // namespace dmtavlin
