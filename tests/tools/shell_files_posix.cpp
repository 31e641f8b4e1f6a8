// The completion scripts and the manual page that the tool writes about
// itself (`dmtavlin completion bash|zsh|fish`, `dmtavlin manpage`), held
// against the command table: every command the help shows, and each of its
// options, is in them and nothing hidden is; each script parses in its shell;
// bash's completion, driven the way bash drives it (COMP_WORDS, COMP_CWORD),
// and fish's (`complete -C`) offer commands, options, option values, and the
// names and users stored in a real company file; `man -l` shows the page's
// sections.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "command_table.h"
#include "completion.h"
#include "tool_fixture.h"

namespace dmtest {
namespace {

// A command as the table declares it, read from a CLI11 command made by its
// own declare function.
struct TableCommand {
    std::string name;
    bool shown = false;  // in the help (not hidden, and in this build)
    std::vector<std::string> longOptions;
    std::string footer;
};

std::vector<TableCommand> TableCommands() {
    CLI::App app;
    std::vector<TableCommand> commands;
    for (const dmtavlin::Command& command : dmtavlin::Commands()) {
        if (command.name == nullptr) continue;
        CLI::App* sub = app.add_subcommand(command.name, command.summary);
        command.declare(*sub);
        TableCommand table;
        table.name = command.name;
        table.shown = !sub->get_group().empty();
        for (const CLI::Option* option : sub->get_options()) {
            if (option->get_group().empty()) continue;
            for (const std::string& name : option->get_lnames()) {
                table.longOptions.push_back("--" + name);
            }
        }
        if (command.footer != nullptr) table.footer = command.footer;
        commands.push_back(table);
    }
    return commands;
}

std::string ShellQuoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct ShellResult {
    int exit = -1;
    std::string out;  // standard output and standard error
};

// Runs `command` with sh, in `dir`, without the tool's variables of the test's
// own environment.
ShellResult RunShell(const std::string& dir, const std::string& command) {
    const std::string line = "cd " + ShellQuoted(dir) +
                             " && unset DMTAVLIN_DB DMTAVLIN_USER DMTAVLIN_WAIT && " + command +
                             " 2>&1";
    ShellResult result;
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        result.out.append(buffer, n);
    }
    const int status = pclose(pipe);
    result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool Installed(const std::string& program) {
    return RunShell("/", "command -v " + program + " >/dev/null").exit == 0;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs of blanks and newlines as one blank, as troff fills text.
std::string Collapsed(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (!blank || (!out.empty() && out.back() != ' ')) out += blank ? ' ' : c;
    }
    return out;
}

class ShellFilesTest : public ToolTest {
protected:
    // The file that `dmtavlin ARGS...` writes, kept in this test's folder.
    std::string Written(const std::vector<std::string>& args, const std::string& file) const {
        WriteFile(File(file), Ok(args));
        return File(file);
    }

    // What bash's completion offers for `words` (after the program's path),
    // the last one being the word completed, one a line.
    std::string BashOffers(const std::vector<std::string>& words, const std::string& env) const {
        std::string script = "source " + ShellQuoted(bash_) + "\n" + env + "\nCOMP_WORDS=(" +
                             ShellQuoted(ToolPath());
        for (const std::string& word : words) script += " " + ShellQuoted(word);
        script += ")\nCOMP_CWORD=" + std::to_string(words.size()) +
                  "\n_dmtavlin\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
        WriteFile(File("drive.bash"), script);
        const ShellResult r = RunShell(dir_.path(), "bash drive.bash");
        EXPECT_EQ(r.exit, 0) << r.out;
        return r.out == "\n" ? std::string() : r.out;
    }

    // What fish's completion offers for the same words, without the descriptions.
    std::string FishOffers(const std::vector<std::string>& words, const std::string& env) const {
        // The word completed last; fish reads an empty one as a line that ends in a blank.
        std::string line = ShellQuoted(ToolPath());
        for (const std::string& word : words) line += " " + (word.empty() ? "" : ShellQuoted(word));
        const std::string script = "source " + ShellQuoted(fish_) + "\n" + env + "\ncomplete -C " +
                                   ShellQuoted(line) + "\n";
        WriteFile(File("drive.fish"), script);
        const ShellResult r = RunShell(dir_.path(), "fish drive.fish");
        EXPECT_EQ(r.exit, 0) << r.out;
        std::string out;
        for (const std::string& offered : Lines(r.out)) {
            out += offered.substr(0, offered.find('\t')) + "\n";
        }
        return out;
    }

    std::string bash_ = Written({"completion", "bash"}, "dmtavlin.bash");
    std::string zsh_ = Written({"completion", "zsh"}, "_dmtavlin");
    std::string fish_ = Written({"completion", "fish"}, "dmtavlin.fish");
    std::string man_ = Written({"manpage"}, "dmtavlin.1");
};

TEST_F(ShellFilesTest, EachScriptParsesInItsShell) {
    for (const auto& [shell, script] : {std::pair{"bash", bash_}, {"zsh", zsh_}, {"fish", fish_}}) {
        SCOPED_TRACE(shell);
        if (!Installed(shell)) {
            ADD_FAILURE() << shell << " is not installed (scripts/install-deps.sh installs it)";
            continue;
        }
        const ShellResult r =
            RunShell(dir_.path(), std::string(shell) + " -n " + ShellQuoted(script));
        EXPECT_EQ(r.exit, 0) << r.out;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ShellFilesTest, EveryCommandAndOptionOfTheTableIsCompletedAndNothingHidden) {
    std::set<std::string> shown;
    for (const TableCommand& command : TableCommands()) {
        if (command.shown) shown.insert(command.name);
    }
    ASSERT_FALSE(shown.empty());
    const std::vector<std::string> commands = Lines(BashOffers({""}, ""));
    EXPECT_EQ(std::set<std::string>(commands.begin(), commands.end()), shown);
    const std::vector<std::string> fish = Lines(FishOffers({""}, ""));
    EXPECT_EQ(std::set<std::string>(fish.begin(), fish.end()), shown) << "fish";
    for (const TableCommand& command : TableCommands()) {
        if (!command.shown) continue;
        SCOPED_TRACE(command.name);
        const std::vector<std::string> bash = Lines(BashOffers({command.name, "--"}, ""));
        const std::vector<std::string> fish = Lines(FishOffers({command.name, "--"}, ""));
        for (const std::string& option : command.longOptions) {
            EXPECT_NE(std::find(bash.begin(), bash.end(), option), bash.end()) << option;
            EXPECT_NE(std::find(fish.begin(), fish.end(), option), fish.end()) << option;
        }
        // The global options may follow the command.
        EXPECT_NE(std::find(bash.begin(), bash.end(), "--db"), bash.end());
        EXPECT_NE(std::find(fish.begin(), fish.end(), "--db"), fish.end());
    }
}

// Names and users come from the company file the line names; an option's
// value and the arguments before the one completed are told apart.
TEST_F(ShellFilesTest, CompletesTheNamesAndUsersOfARealCompanyFile) {
    Init();
    Ok({"set", "report.alpha", "1"});
    Ok({"set", "--user", "report.beta", "2"});
    Ok({"set", "--for", "bob", "other.x", "3"});
    const std::string here = "export DMTAVLIN_DB=" + ShellQuoted(db_);
    const std::string missing = File("missing.db");
    struct Case {
        std::vector<std::string> words;
        bool fromEnvironment;
        std::string offered;
    };
    const Case cases[] = {
        {{"--db", db_, "get", "rep"}, false, "REPORT.ALPHA\nREPORT.BETA\n"},
        {{"--db", db_, "get", "REPORT.B"}, false, "REPORT.BETA\n"},
        {{"unset", "--for", "bob", "oth"}, true, "OTHER.X\n"},
        {{"list", ""}, true, "OTHER.X\nREPORT.ALPHA\nREPORT.BETA\n"},
        {{"purge", ""}, true, "alice\nbob\n"},
        {{"--as", "b"}, true, "bob\n"},
        {{"get", "--for", ""}, true, "alice\nbob\n"},
        {{"set", "REPORT.ALPHA", ""}, true, ""},  // the value is free text
        {{"export", "--format", ""}, true, "csv\njson\n"},
        {{"--db", missing, "get", ""}, false, ""},               // and no message on the line
        {{"get", "rep"}, false, "REPORT.ALPHA\nREPORT.BETA\n"},  // ./company.db
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& word : c.words) line += word + " ";
        SCOPED_TRACE(line);
        const std::string env = c.fromEnvironment ? here : "";
        EXPECT_EQ(BashOffers(c.words, env), c.offered) << "bash";
        std::string fishEnv = c.fromEnvironment ? "set -x DMTAVLIN_DB " + ShellQuoted(db_) : "";
        EXPECT_EQ(FishOffers(c.words, fishEnv), c.offered) << "fish";
    }
    // bash splits --db=LOCATION at the '='; fish keeps it one word.
    EXPECT_EQ(BashOffers({"--db", "=", db_, "get", "o"}, ""), "OTHER.X\n");
    EXPECT_EQ(FishOffers({"--db=" + db_, "get", "o"}, ""), "OTHER.X\n");
}

TEST(CompletionNamesTest, LeavesOutWhatCannotBeOneWord) {
    EXPECT_EQ(dmtavlin::CompletionNames({"A.B", "", "TAB\tIN", "NEW\nLINE", "DEL\x7f", "C D"}),
              "A.B\nC D\n");
}

TEST_F(ShellFilesTest, TheManualPageShowsEveryCommandWithItsOptionsAndText) {
    if (!Installed("man")) {
        GTEST_FAIL() << "man is not installed (scripts/install-deps.sh installs it)";
    }
    const ShellResult r = RunShell(dir_.path(), "MANWIDTH=80 man -l " + ShellQuoted(man_));
    ASSERT_EQ(r.exit, 0) << r.out;
    const std::vector<std::string> lines = Lines(r.out);
    for (const char* section :
         {"NAME", "SYNOPSIS", "DESCRIPTION", "GLOBAL OPTIONS", "COMMANDS", "EXIT STATUS"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), section), lines.end()) << section;
    }
    const std::string text = Collapsed(r.out);
    for (const char* global : {"--db LOCATION", "--as USER", "--wait SECONDS", "-v, --verbose"}) {
        EXPECT_NE(text.find(global), std::string::npos) << global;
    }
    for (const TableCommand& command : TableCommands()) {
        SCOPED_TRACE(command.name);
        // Its subsection: from its heading to the next one.
        const auto heading = std::find(lines.begin(), lines.end(), "   " + command.name);
        EXPECT_EQ(heading != lines.end(), command.shown);
        if (heading == lines.end()) continue;
        const auto end = std::find_if(heading + 1, lines.end(), [](const std::string& line) {
            return line.size() > 3 && line.compare(0, 3, "   ") == 0 && line[3] != ' ';
        });
        std::string section;
        for (auto line = heading; line != end; ++line) section += *line + "\n";
        section = Collapsed(section);
        EXPECT_NE(section.find("dmtavlin " + command.name + " [OPTION]..."), std::string::npos);
        for (const std::string& option : command.longOptions) {
            if (option == "--help") continue;  // once, with the global options
            EXPECT_NE(section.find(option), std::string::npos) << option;
        }
        // Its own text, filled: the first line of the footer.
        const std::string first = Collapsed(command.footer.substr(0, command.footer.find('\n')));
        EXPECT_NE(section.find(first), std::string::npos) << first;
    }
    const ShellResult warnings =
        RunShell(dir_.path(), "groff -man -ww -z -Tutf8 " + ShellQuoted(man_));
    EXPECT_EQ(warnings.out, "");
}

}  // namespace
}  // namespace dmtest
