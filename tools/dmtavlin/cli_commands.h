// The declare functions of the command table (command_table.h): each adds
// one command's options to its CLI11 command and answers what runs it.
#pragma once

#include "command_table.h"

namespace dmtavlin {

Action DeclareInit(CLI::App& command);
Action DeclareGet(CLI::App& command);
Action DeclareSet(CLI::App& command);
Action DeclareGetList(CLI::App& command);
Action DeclareSetList(CLI::App& command);
Action DeclareUnset(CLI::App& command);
Action DeclarePurge(CLI::App& command);
Action DeclareStickyGet(CLI::App& command);
Action DeclareStickySet(CLI::App& command);
Action DeclareExport(CLI::App& command);
Action DeclareImport(CLI::App& command);
Action DeclareInfo(CLI::App& command);
Action DeclareServe(CLI::App& command);
Action DeclareDump(CLI::App& command);
Action DeclareRestore(CLI::App& command);
Action DeclareList(CLI::App& command);
Action DeclareUsers(CLI::App& command);
Action DeclareHistory(CLI::App& command);
Action DeclareRevert(CLI::App& command);
Action DeclareWatch(CLI::App& command);
Action DeclareHelp(CLI::App& command);

}  // namespace dmtavlin
