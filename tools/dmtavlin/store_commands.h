// The commands that see the whole store through the store module rather
// than the library: dump, restore, list, users and watch. This file adds
// them to the command line and runs the one that was given; main.cpp only
// hands over the parsed options.
#pragma once

#include <memory>

#include "session.h"

namespace CLI {
class App;
}

namespace dmtavlin {

struct StoreCommands;

// Adds the commands (with their options and --help pages) to `app`.
std::shared_ptr<StoreCommands> AddStoreCommands(CLI::App& app);

// Runs the one of these commands that the command line gave; answers false
// when it gave none of them. Throws ToolError as the other commands do.
bool RunStoreCommand(const StoreCommands& commands, const GlobalOptions& options,
                     Diagnostics& diagnostics);

}  // namespace dmtavlin
