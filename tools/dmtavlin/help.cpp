// The global sections of the commands' help pages; see help.h.
#include "help.h"

namespace dmtavlin {

std::string GlobalHelp(const CLI::App& app) {
    std::string text = "Global options (before or after the command):\n";
    for (const CLI::Option* option : app.get_options()) {
        const std::string name = option->get_name(false, true);
        if (name == "-h,--help" || name == "--version") continue;
        std::string left = "  " + name;
        // The type name without the checks CLI11 appends to it (":FLOAT in [...]").
        const std::string type =
            option->get_type_name().substr(0, option->get_type_name().find(':'));
        if (option->get_type_size() != 0 && !type.empty()) left += " " + type;
        if (left.size() < 22)
            left.append(22 - left.size(), ' ');
        else
            left += "  ";
        text += left + option->get_description() + "\n";
    }
    return text;
}

void AddGlobalHelp(CLI::App& app, const std::string& toolFooter) {
    const std::string globals = GlobalHelp(app);
    for (CLI::App* command : app.get_subcommands({})) {
        // A command without a footer of its own carries its parent's.
        std::string own = command->get_footer();
        if (own == toolFooter) own.clear();
        command->footer((own.empty() ? std::string() : own + "\n\n") + globals + "\n" + toolFooter);
    }
}

}  // namespace dmtavlin
