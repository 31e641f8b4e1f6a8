// Starting the dmtavlin binary as a child on POSIX, for every test helper
// that runs it (RunTool, ChildTool, the watch tests).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace dmtest {

// Starts ToolPath() with `args`, its standard input, output and error on
// `in`, `out` and `err`, and an environment of ours without DMTAVLIN_DB,
// DMTAVLIN_USER and NO_COLOR, then `env` over it. The child closes
// `closeInChild` before it runs the tool. Answers the child's pid, or -1.
//
// Everything the child needs is made before the fork: tests run the tool
// from several threads at once, and a child that allocated (setenv does)
// could hang on an allocator lock another thread held at the fork.
pid_t SpawnTool(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& env, int in, int out,
                int err, const std::vector<int>& closeInChild);

}  // namespace dmtest
