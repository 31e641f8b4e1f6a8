// What the tool writes to its standard error: one-line errors, warnings and
// notes, each prefixed "dmtavlin: ", and a progress bar for long transfers.
//
// Colour and the progress bar appear only when standard error is a terminal
// that shows escape sequences (on Windows, a console whose virtual-terminal
// processing is on or can be turned on); colour also needs NO_COLOR unset
// (or empty) and a TERM other than "dumb".
// Results go to standard output and never through here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "errors.h"  // the tool's failures, which main prints here

namespace dmtavlin {

bool StderrIsTerminal();
bool UseColour();

// "dmtavlin: " + text, with a leading "error" or "warning" word coloured
// when colour is on. Once SetQuiet(true) (-q), warnings, notes and progress
// bars are silent: only errors, usage errors and asked-for traces remain.
void PrintError(std::string_view text);
void PrintWarning(std::string_view text);
void PrintNote(std::string_view text);
// As PrintNote, also when quiet: what was wrong with a command line, and -v traces.
void PrintUsageNote(std::string_view text);
void SetQuiet(bool quiet);

// While one lives, an interrupt (Ctrl+C; also SIGTERM on POSIX and
// Ctrl+Break on Windows) does not end the tool: requested() turns true, and
// the command that runs until interrupted (watch) stops and ends as usual.
class InterruptCatcher {
public:
    InterruptCatcher();
    ~InterruptCatcher();
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;
    bool requested() const;
};

// Rows at which a transfer starts to show progress.
inline constexpr std::size_t kProgressThreshold = 2000;

// A bar on standard error, drawn only when the total reaches
// kProgressThreshold and standard error is a terminal; otherwise every call
// does nothing. Redraws at most once per percent.
class ProgressBar {
public:
    // A total not known yet: phases show (on a terminal) until SetTotal.
    static constexpr std::size_t kUnknownTotal = static_cast<std::size_t>(-1);

    ProgressBar(std::string label, std::size_t total);
    ~ProgressBar() { Finish(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void Update(std::size_t done);
    // Shows `text` in place of the bar (for a step that gives no progress of
    // its own, like the one library call of a bulk transfer).
    void Phase(std::string_view text);
    // Sets the total once it is known; below kProgressThreshold the bar
    // clears its line and stays silent from then on.
    void SetTotal(std::size_t total);
    // Clears the line; later calls do nothing.
    void Finish();
    bool active() const { return active_; }

private:
    std::string label_;
    std::size_t total_;
    bool active_;
    int drawnPercent_ = -1;
};

}  // namespace dmtavlin
