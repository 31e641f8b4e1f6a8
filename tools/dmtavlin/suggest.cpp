// Did-you-mean and the diagnosis of a refused command line; see suggest.h.
#include "suggest.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>

#include "command_table.h"

namespace dmtavlin {

namespace {

// Edits from `a` to `b`: insertions, deletions, substitutions and swaps of
// neighbouring characters (optimal string alignment).
std::size_t Distance(const std::string& a, const std::string& b) {
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

// A word of the command line that is a number ("-2", "-0.5"), which CLI11
// takes as a positional value and not as an option.
bool IsNumber(const std::string& word) {
    char* end = nullptr;
    std::strtod(word.c_str(), &end);
    return !word.empty() && end != word.c_str() && *end == 0;
}

struct OptionSet {
    std::vector<const CLI::Option*> options;

    void Add(const CLI::App& app) {
        for (const CLI::Option* option : app.get_options()) {
            if (option->nonpositional()) options.push_back(option);
        }
    }
    // The option `name` ("--user", "-z") names, or null.
    const CLI::Option* Find(const std::string& name) const {
        for (const CLI::Option* option : options) {
            if (option->check_name(name)) return option;
        }
        return nullptr;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const CLI::Option* option : options) {
            for (const std::string& l : option->get_lnames()) names.push_back("--" + l);
            for (const std::string& s : option->get_snames()) names.push_back("-" + s);
        }
        return names;
    }
};

// A flag expects no value; its type size says nothing.
bool TakesValue(const CLI::Option* option) {
    return option->get_items_expected_max() != 0;
}

// The first option-like word of `args` that none of `known` names, skipping
// the values of options that take one; its index, or args.size() when there
// is none.
std::size_t FirstUnknownOption(const std::vector<std::string>& args, const OptionSet& known) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--") break;
        if (word.size() < 2 || word[0] != '-' || IsNumber(word)) continue;
        if (word[1] == '-') {
            const CLI::Option* option = known.Find(word.substr(0, word.find('=')));
            if (option == nullptr) return i;
            if (TakesValue(option) && word.find('=') == std::string::npos) ++i;
            continue;
        }
        // Short flags, which may come together (-vq); one that takes a value
        // takes the rest of the word, or the next word.
        for (std::size_t c = 1; c < word.size(); ++c) {
            const CLI::Option* option = known.Find(std::string("-") + word[c]);
            if (option == nullptr) return i;
            if (TakesValue(option)) {
                if (c + 1 == word.size()) ++i;
                break;
            }
        }
    }
    return args.size();
}

bool TakesValues(const CLI::App& command) {
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_positional() && option->get_name(true) == "VALUE") return true;
    }
    return false;
}

std::string UnknownOption(const std::vector<std::string>& args, std::size_t at,
                          const CLI::App* command, const OptionSet& known) {
    const std::string& word = args[at];
    std::string name = word.substr(0, word.find('='));
    if (name.size() > 2 && name[1] != '-') {
        // The flag of a group that is unknown, when the rest are known.
        for (std::size_t c = 1; c < name.size(); ++c) {
            if (known.Find(std::string("-") + name[c]) == nullptr) {
                name = std::string("-") + name[c];
                break;
            }
        }
    }
    std::string text = "unknown option '" + name + "'";
    if (command != nullptr) text += " of '" + command->get_name() + "'";
    const std::string near = DidYouMean(name, known.Names());
    if (!near.empty() || command == nullptr || !TakesValues(*command)) return text + near;
    std::string example = "dmtavlin";
    for (std::size_t i = 0; i < args.size(); ++i) {
        example += (i == at ? " -- " : " ") + args[i];
    }
    return text + "; a VALUE that begins with a dash goes after --, as in: " + example;
}

}  // namespace

std::optional<std::string> Nearest(const std::string& given,
                                   const std::vector<std::string>& candidates) {
    // An option's dashes are no part of what was mistyped.
    const auto bare = [](const std::string& text) {
        const std::size_t start = text.find_first_not_of('-');
        return start == std::string::npos ? std::string() : text.substr(start);
    };
    const std::string word = bare(given);
    const std::size_t allowed = word.size() <= 4 ? 1 : 2;
    std::vector<std::string> nearest;
    std::size_t nearestDistance = allowed + 1;
    for (const std::string& candidate : candidates) {
        const std::size_t d = Distance(word, bare(candidate));
        if (d < nearestDistance) nearest.clear();
        if (d <= nearestDistance &&
            std::find(nearest.begin(), nearest.end(), candidate) == nearest.end()) {
            nearest.push_back(candidate);
            nearestDistance = d;
        }
    }
    // A slip keeps part of the word: "x" for "z" is no slip.
    if (nearestDistance == 0 || nearestDistance >= word.size()) return std::nullopt;
    if (nearest.size() == 1) return nearest.front();
    // Of names equally near, the one the word begins (--al: --all, not --as).
    std::optional<std::string> begun;
    for (const std::string& candidate : nearest) {
        if (bare(candidate).compare(0, word.size(), word) != 0) continue;
        if (begun) return std::nullopt;
        begun = candidate;
    }
    return begun;
}

std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates) {
    const std::optional<std::string> near = Nearest(word, candidates);
    return near ? " (did you mean '" + *near + "'?)" : std::string();
}

std::vector<std::string> CommandNames() {
    std::vector<std::string> names;
    for (const Command& command : Commands()) {
        if (command.name != nullptr) names.emplace_back(command.name);
    }
    return names;
}

std::optional<std::string> DiagnoseCommandLine(const std::vector<std::string>& args,
                                               const CLI::App& app) {
    OptionSet globals;
    globals.Add(app);
    // The command: the first word that is neither an option nor an option's value.
    const CLI::App* command = nullptr;
    for (std::size_t i = 0; i < args.size() && command == nullptr; ++i) {
        const std::string& word = args[i];
        if (word == "--") break;
        if (word.size() > 1 && word[0] == '-') {
            const CLI::Option* option = globals.Find(word.substr(0, word.find('=')));
            if (option != nullptr && TakesValue(option) && word.find('=') == std::string::npos) ++i;
            if (option != nullptr) continue;
            break;  // an unknown option before any command: judged below
        }
        const auto named =
            app.get_subcommands([&word](const CLI::App* sub) { return sub->get_name() == word; });
        if (named.empty())
            return "unknown command '" + word + "'" + DidYouMean(word, CommandNames());
        command = named.front();
    }
    OptionSet known = globals;
    if (command != nullptr) known.Add(*command);
    const std::size_t unknown = FirstUnknownOption(args, known);
    if (unknown < args.size()) return UnknownOption(args, unknown, command, known);
    return std::nullopt;
}

}  // namespace dmtavlin
