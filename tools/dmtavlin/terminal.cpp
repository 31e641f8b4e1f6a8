// Messages and progress on the tool's standard error.
#include "terminal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Util/platform.h"

namespace dmtavlin {

namespace {

// These sequences wrap only the label word. kReset closes it, so the rest of the line and whatever
// is printed next keep the terminal's own colour.
constexpr const char kRed[] = "\033[31m";
constexpr const char kYellow[] = "\033[33m";
constexpr const char kReset[] = "\033[0m";

// Shared by the whole process. A ProgressBar reads it once, in its constructor, so a later
// SetQuiet does not silence a bar that already exists.
bool g_quiet = false;

// An empty `word` leaves `colour` unused. The line is put together first and written with one
// fwrite, so its pieces do not reach stderr separately.
void Print(std::string_view word, const char* colour, std::string_view rest) {
    std::string line = "dmtavlin: ";
    if (!word.empty()) {
        if (UseColour()) {
            line += colour;
            line += word;
            line += kReset;
        } else {
            line += word;
        }
    }
    line += rest;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Splits a leading "error" or "warning" word off `text` for colouring.
void PrintLabelled(std::string_view text, std::string_view word, const char* colour) {
    if (text.substr(0, word.size()) == word) {
        Print(word, colour, text.substr(word.size()));
    } else {
        Print({}, colour, text);
    }
}

}  // namespace

bool StderrIsTerminal() {
    return Util::platform::StandardErrorIsTerminal();
}

bool UseColour() {
    if (!StderrIsTerminal()) return false;
    const char* noColour = std::getenv("NO_COLOR");
    if (noColour != nullptr && *noColour != 0) return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    // A console that would print the codes instead of colouring gets none.
    return Util::platform::StandardErrorTakesEscapes();
}

void PrintError(std::string_view text) {
    // The text brings its own label, as in "error: no such file", where only "error" turns red;
    // PrintWarning adds its label itself.
    PrintLabelled(text, "error", kRed);
}

void PrintWarning(std::string_view text) {
    if (!g_quiet) Print("warning", kYellow, std::string(": ").append(text));
}

void PrintNote(std::string_view text) {
    if (!g_quiet) Print({}, "", text);
}

void PrintUsageNote(std::string_view text) {
    Print({}, "", text);
}

void SetQuiet(bool quiet) {
    g_quiet = quiet;
}

InterruptCatcher::InterruptCatcher() {
    Util::platform::CatchInterrupts(true);
}

InterruptCatcher::~InterruptCatcher() {
    Util::platform::CatchInterrupts(false);
}

bool InterruptCatcher::requested() const {
    return Util::platform::InterruptRequested();
}

// kUnknownTotal is the largest size_t, so it passes the threshold and leaves the bar active for
// phases.
ProgressBar::ProgressBar(std::string label, std::size_t total)
    : label_(std::move(label)),
      total_(total),
      active_(!g_quiet && total >= kProgressThreshold && StderrIsTerminal() &&
              Util::platform::StandardErrorTakesEscapes()) {}

void ProgressBar::SetTotal(std::size_t total) {
    total_ = total;
    // No percentage equals -1, so the next Update draws against the new total.
    drawnPercent_ = -1;
    // Finish is final: a larger total set later does not bring the bar back.
    if (total < kProgressThreshold) Finish();
}

void ProgressBar::Update(std::size_t done) {
    if (!active_ || total_ == kUnknownTotal) return;
    // Without this cap, percent could pass 100 and kWidth - filled turn negative, which the cast
    // would make a huge length.
    if (done > total_) done = total_;
    // An active bar has a total of at least kProgressThreshold, so this never divides by zero. For
    // 1000 of 4000 rows percent is 25 and filled is 25 * 30 / 100 = 7, leaving 23 dashes.
    const int percent = static_cast<int>(done * 100 / total_);
    if (percent == drawnPercent_) return;
    drawnPercent_ = percent;
    constexpr int kWidth = 30;
    const int filled = percent * kWidth / 100;
    std::string line = "\r" + label_ + " [";
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(kWidth - filled), '-');
    char tail[64];
    std::snprintf(tail, sizeof tail, "] %3d%% %zu/%zu rows\033[K", percent, done, total_);
    line += tail;
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void ProgressBar::Phase(std::string_view text) {
    if (!active_) return;
    std::string line = "\r" + label_ + ": " + std::string(text) + "\033[K";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // The phase text has overwritten the bar, so the next Update must draw even at an unchanged
    // percentage.
    drawnPercent_ = -1;
}

void ProgressBar::Finish() {
    if (!active_) return;
    active_ = false;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

}  // namespace dmtavlin
