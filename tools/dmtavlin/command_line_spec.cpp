// Reads the CLI11 command line into a CommandLineSpec; see command_line_spec.h.
#include "command_line_spec.h"

#include <sstream>

#include "command_table.h"

namespace dmtavlin {

namespace {

// The kind of word a value or an argument named `name` takes.
ValueKind KindOf(const std::string& name) {
    static const std::pair<const char*, ValueKind> kNames[] = {
        {"PREF", ValueKind::kName}, {"PATTERN", ValueKind::kName}, {"USER", ValueKind::kUser},
        {"NAME", ValueKind::kUser}, {"FILE", ValueKind::kFile},    {"LOCATION", ValueKind::kFile},
    };
    for (const auto& [known, kind] : kNames) {
        if (name == known) return kind;
    }
    return ValueKind::kText;
}

// CLI11 joins an option's type name and its validators' descriptions with
// ':' ("TEXT:{csv,json}", "FLOAT:FLOAT in [0 - 86400]"); a type name itself
// may hold one too ("ADDRESS:PORT"). A validator's part holds a blank or a
// brace; a set's part lists the choices.
void SplitTypeName(const std::string& full, std::string* typeName,
                   std::vector<std::string>* choices) {
    std::stringstream parts(full);
    std::string part;
    typeName->clear();
    while (std::getline(parts, part, ':')) {
        if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
            std::stringstream set(part.substr(1, part.size() - 2));
            std::string choice;
            while (std::getline(set, choice, ',')) choices->push_back(choice);
        } else if (part.find_first_of(" {}[]") == std::string::npos) {
            *typeName += (typeName->empty() ? "" : ":") + part;
        }
    }
}

OptionSpec DescribeOption(const CLI::Option& option) {
    OptionSpec spec;
    for (const std::string& name : option.get_snames()) spec.names.push_back("-" + name);
    for (const std::string& name : option.get_lnames()) spec.names.push_back("--" + name);
    spec.takesValue = option.get_items_expected_max() != 0;  // a flag expects none
    spec.description = option.get_description();
    if (spec.takesValue) {
        SplitTypeName(option.get_type_name(), &spec.typeName, &spec.choices);
        spec.kind = spec.choices.empty() ? KindOf(spec.typeName) : ValueKind::kChoice;
    }
    return spec;
}

ArgumentSpec DescribeArgument(const CLI::Option& option) {
    ArgumentSpec spec;
    spec.name = option.get_name(true);
    std::string typeName;
    SplitTypeName(option.get_type_name(), &typeName, &spec.choices);
    spec.kind = spec.choices.empty() ? KindOf(spec.name) : ValueKind::kChoice;
    spec.required = option.get_required();
    spec.repeats = option.get_items_expected_max() > 1;
    spec.description = option.get_description();
    return spec;
}

bool Visible(const CLI::Option* option) {
    return !option->get_group().empty();
}

// The options of `app` that a user may give (flags and options with names).
std::vector<OptionSpec> DescribeOptions(const CLI::App& app) {
    std::vector<OptionSpec> options;
    for (const CLI::Option* option : app.get_options()) {
        if (Visible(option) && option->nonpositional()) options.push_back(DescribeOption(*option));
    }
    return options;
}

// The command's own footer in the table: the command line's holds the
// global options and the tool's footer too (help.h).
std::string OwnFooter(const std::string& name) {
    for (const Command& command : Commands()) {
        if (command.name != nullptr && name == command.name && command.footer != nullptr) {
            return command.footer;
        }
    }
    return {};
}

}  // namespace

CommandLineSpec DescribeCommandLine(const CLI::App& app) {
    CommandLineSpec spec;
    spec.description = app.get_description();
    spec.version = "dmtavlin " DMTAVLIN_VERSION;
    spec.footer = kToolFooter;
    spec.globals = DescribeOptions(app);
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_group().empty()) continue;  // hidden
        CommandSpec command;
        command.name = sub->get_name();
        command.summary = sub->get_description();
        command.footer = OwnFooter(command.name);
        command.options = DescribeOptions(*sub);
        for (const CLI::Option* option : sub->get_options()) {
            if (Visible(option) && option->get_positional() && !option->nonpositional()) {
                command.arguments.push_back(DescribeArgument(*option));
            }
        }
        spec.commands.push_back(std::move(command));
    }
    return spec;
}

}  // namespace dmtavlin
