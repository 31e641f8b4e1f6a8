// The hidden commands that write what an installed dmtavlin brings besides the
// program, made from the command line itself: `dmtavlin completion
// bash|zsh|fish` (the completion scripts), `dmtavlin completion names|users`
// (what the scripts complete from the company file, one a line) and
// `dmtavlin manpage` (the manual page, troff). The build runs them; they stay
// out of the help pages.
#pragma once

#include "command_table.h"

namespace dmtavlin {

Action DeclareCompletion(CLI::App& command);
Action DeclareManPage(CLI::App& command);

}  // namespace dmtavlin
