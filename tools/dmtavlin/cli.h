// What the command line's commands (cli_*.cpp) share: their feedback on
// standard error, their writes to standard output, and the level options.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>

#include "operations.h"

namespace dmtavlin {

// Warnings and notes as "dmtavlin: " lines on standard error, as they come;
// progress bars where standard error is a terminal.
class StderrFeedback : public Feedback {
public:
    void Warning(const std::string& text) override;
    void Note(const std::string& text) override;
    bool ShowsProgress() const override { return true; }
};

// Writes `text` to standard output exactly; throws when the write fails.
void WriteStdout(std::string_view text);

// --company, --user and (where a named user's value exists) --for NAME.
struct LevelFlags {
    bool company = false;
    bool user = false;
    std::string forUser;
    CLI::Option* forOption = nullptr;

    Level Resolve() const;
};

void AddLevelFlags(CLI::App& command, LevelFlags& flags, bool withFor);

// One field of a TAB-separated line: as it is, unless it holds a control
// byte or a backslash; then a TAB is written \t, a line feed \n, a carriage
// return \r, a backslash \\ and any other control byte \xNN, so that a line
// stays one record and the field can be read back.
std::string TabField(std::string_view text);

// PREF, the preference name every single-value or list command takes.
void AddPrefArgument(CLI::App& command, std::string& name);

}  // namespace dmtavlin
