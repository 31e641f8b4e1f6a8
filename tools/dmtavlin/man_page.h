// The manual page dmtavlin(1), written in troff (the man macros) from the
// command line's description (command_line_spec.h): the global options, then
// each command with its arguments, its options and its own help text, then
// the tool's footer (the environment and the exit status) as sections of
// their own. The help texts are plain text; a line that starts with a blank
// keeps its layout, the other lines are filled.
#pragma once

#include <string>

#include "command_line_spec.h"

namespace dmtavlin {

std::string ManPage(const CommandLineSpec& spec);

}  // namespace dmtavlin
