// The hidden commands completion and manpage; see cli_generate.h.
#include "cli_generate.h"

#include <memory>

#include "cli.h"
#include "command_line_spec.h"
#include "completion.h"
#include "man_page.h"

namespace dmtavlin {

namespace {

// Every stored preference name, once each, by name.
std::vector<std::string> StoredNames(Context& context) {
    ListRequest request;
    request.all = true;
    std::vector<std::string> names;
    for (const store::LevelCount& level : List(context, request)) {
        if (level.name && (names.empty() || names.back() != *level.name)) {
            names.push_back(*level.name);
        }
    }
    return names;
}

std::vector<std::string> StoredUsers(Context& context) {
    std::vector<std::string> users;
    for (const store::UserCount& user : Users(context)) users.push_back(user.userName);
    return users;
}

}  // namespace

Action DeclareCompletion(CLI::App& command) {
    command.group("");  // not in the help: the build runs it, and the scripts
    const auto what = std::make_shared<std::string>();
    std::vector<std::string> choices = CompletionShells();
    choices.insert(choices.end(), {"names", "users"});
    command.add_option("WHAT", *what, "a shell's script, or the stored names or users")
        ->required()
        ->check(CLI::IsMember(choices));
    return [&command, what](Context& context) {
        if (*what == "names") {
            WriteStdout(CompletionNames(StoredNames(context)));
        } else if (*what == "users") {
            WriteStdout(CompletionNames(StoredUsers(context)));
        } else {
            WriteStdout(CompletionScript(DescribeCommandLine(*command.get_parent()), *what));
        }
    };
}

Action DeclareManPage(CLI::App& command) {
    command.group("");  // not in the help: the build runs it
    return
        [&command](Context&) { WriteStdout(ManPage(DescribeCommandLine(*command.get_parent()))); };
}

}  // namespace dmtavlin
