// The command line of `dmtavlin help [COMMAND]`: the help page that --help
// prints, of the tool or of one command.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "cli.h"
#include "cli_commands.h"
#include "suggest.h"

namespace dmtavlin {

Action DeclareHelp(CLI::App& command) {
    const auto name = std::make_shared<std::string>();
    command.add_option("COMMAND", *name, "the command whose help to print");
    const CLI::App* help = &command;
    return [help, name](Context&) {
        // The formatter itself: the tool's help() would print the page of
        // the command parsed, which is this one.
        const CLI::App& tool = *help->get_parent();
        if (name->empty()) {
            WriteStdout(tool.get_formatter()->make_help(&tool, tool.get_name(),
                                                        CLI::AppFormatMode::Normal));
            return;
        }
        for (const CLI::App* sub : tool.get_subcommands({})) {
            // Also a command the help does not list (the build's own).
            if (sub->get_name() == *name) {
                WriteStdout(sub->get_formatter()->make_help(sub, tool.get_name() + " " + *name,
                                                            CLI::AppFormatMode::Normal));
                return;
            }
        }
        throw UsageError("unknown command '" + *name + "'" + DidYouMean(*name, CommandNames()));
    };
}

}  // namespace dmtavlin
