// Did-you-mean for the command line: the nearest of the words a mistyped
// one could have meant, and the diagnosis of a command line CLI11 refused
// (an unknown command, an unknown option, a value that begins with a dash).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace dmtavlin {

// The candidate nearest to `word` by edit distance (a swap of two
// neighbouring characters counts as one edit), when it is near enough to be
// a slip: at most one edit for words of up to four characters, two for
// longer ones (an option's leading dashes not counted), fewer edits than the
// word has characters, and nearer than any other candidate (of candidates
// equally near, the one alone that the word begins). nullopt when none is,
// or when `word` is one of them.
std::optional<std::string> Nearest(const std::string& word,
                                   const std::vector<std::string>& candidates);

// " (did you mean 'WORD'?)" for the nearest candidate; "" when none is near.
std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates);

// The names of the tool's commands, as the command table lists them.
std::vector<std::string> CommandNames();

// What was wrong with the command line `args` (argv without the program)
// that `app` refused, said better than CLI11 says it: an unknown command or
// option, with the nearest name, and for a command that takes a VALUE, how
// to give one that begins with a dash. nullopt when none of these is the
// fault (CLI11's own message then stands).
std::optional<std::string> DiagnoseCommandLine(const std::vector<std::string>& args,
                                               const CLI::App& app);

}  // namespace dmtavlin
