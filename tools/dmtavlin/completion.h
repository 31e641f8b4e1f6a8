// The shell completions of dmtavlin (bash, zsh and fish), written from the
// command line's description (command_line_spec.h): commands, their options
// and the kind of word each option and argument takes. Stored preference
// names and user names come, as the user types, from the company file the
// command line names: the scripts run `dmtavlin [--db LOCATION] completion
// names|users`, which prints one name a line (CompletionNames).
#pragma once

#include <string>
#include <vector>

#include "command_line_spec.h"

namespace dmtavlin {

// The shells a script is written for, as `dmtavlin completion` names them.
const std::vector<std::string>& CompletionShells();

// The completion script for `shell` (one of CompletionShells()).
std::string CompletionScript(const CommandLineSpec& spec, const std::string& shell);

// `names`, one a line, leaving out those no shell could offer as one word
// (empty, or holding a control character such as a newline or a TAB).
std::string CompletionNames(const std::vector<std::string>& names);

}  // namespace dmtavlin
