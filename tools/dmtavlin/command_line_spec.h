// The command line as data: every visible command with its options and
// arguments, read from the CLI11 command line that main.cpp builds from the
// command table (command_table.h), with each command's own help text from the
// table. The shell completions (completion.h) and the manual page
// (man_page.h) are written from it, so that a command or option added to the
// table shows in both without a list kept by hand.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace dmtavlin {

// What the word that an option or argument takes is, for a completion to
// offer: nothing in particular, a stored preference name (PREF, PATTERN), a
// user name (USER, NAME), a file (FILE, LOCATION) or one of a fixed set.
enum class ValueKind { kText, kName, kUser, kFile, kChoice };

struct OptionSpec {
    std::vector<std::string> names;  // each with its dashes: "-o", "--output"
    bool takesValue = false;
    std::string typeName;  // the value's name in the help ("FILE"); empty for a flag
    ValueKind kind = ValueKind::kText;
    std::vector<std::string> choices;  // kChoice only
    std::string description;
};

struct ArgumentSpec {
    std::string name;  // "PREF"
    ValueKind kind = ValueKind::kText;
    std::vector<std::string> choices;
    bool required = false;
    bool repeats = false;  // takes every word left
    std::string description;
};

struct CommandSpec {
    std::string name;
    std::string summary;
    std::string footer;               // the command's own help text from the table; may be empty
    std::vector<OptionSpec> options;  // --help included
    std::vector<ArgumentSpec> arguments;
};

struct CommandLineSpec {
    std::string description;
    std::string version;  // what --version prints
    std::string footer;   // the tool's footer (environment, exit status)
    std::vector<OptionSpec> globals;
    std::vector<CommandSpec> commands;  // visible ones only, in the table's order
};

// Reads `app`, the tool's whole command line, once every command exists.
// Hidden commands and options (an empty group) and commands this build lacks
// are left out.
CommandLineSpec DescribeCommandLine(const CLI::App& app);

}  // namespace dmtavlin
