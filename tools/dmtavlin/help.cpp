// The global sections of the commands' help pages; see help.h.
#include "help.h"

namespace dmtavlin {

namespace {

constexpr const char kEnvironment[] = R"(Environment:
  DMTAVLIN_DB     company file when --db is not given (else ./company.db)
  DMTAVLIN_USER   user to sign in as when --as is not given (else the login name)
  NO_COLOR        no colour on standard error
  PGPASSWORD, PGSERVICE, ...  libpq's own variables, for a server location)";

}  // namespace

std::string GlobalHelp(const CLI::App& app) {
    std::string text = "Global options (before or after the command):\n";
    for (const CLI::Option* option : app.get_options()) {
        const std::string name = option->get_name(false, true);
        if (name == "-h,--help" || name == "--version") continue;
        std::string left = "  " + name;
        if (option->get_type_size() != 0 && !option->get_type_name().empty()) {
            left += " " + option->get_type_name();
        }
        if (left.size() < 22)
            left.append(22 - left.size(), ' ');
        else
            left += "  ";
        text += left + option->get_description() + "\n";
    }
    return text + kEnvironment;
}

}  // namespace dmtavlin
