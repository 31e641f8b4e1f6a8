// The part of every command's --help page that belongs to the whole tool: the
// global options, read from the command line's own definition so that an
// option added there shows on every page, and the environment variables.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace dmtavlin {

// "Global options:" and "Environment:" sections for a command's footer.
std::string GlobalHelp(const CLI::App& app);

}  // namespace dmtavlin
