// Writes the manual page; see man_page.h.
#include "man_page.h"

#include <cctype>
#include <regex>
#include <sstream>

namespace dmtavlin {

namespace {

// `text` as troff text: backslashes and dashes escaped (so that options read
// as ASCII dashes, ready to copy), and a control character at a line's start
// made harmless.
std::string Escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) out += "\\&";
            out += c;
        }
    }
    return out;
}

std::string Bold(const std::string& text) {
    return "\\fB" + Escaped(text) + "\\fR";
}

std::string Italic(const std::string& text) {
    return "\\fI" + Escaped(text) + "\\fR";
}

// A help text's paragraphs (split at blank lines), each line as it stands.
std::vector<std::vector<std::string>> Paragraphs(const std::string& text) {
    std::vector<std::vector<std::string>> paragraphs(1);
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find_first_not_of(' ') == std::string::npos) {
            if (!paragraphs.back().empty()) paragraphs.emplace_back();
        } else {
            paragraphs.back().push_back(line);
        }
    }
    if (paragraphs.back().empty()) paragraphs.pop_back();
    return paragraphs;
}

// One paragraph: filled, but for runs of indented lines. An indented line
// that opens with "- " is an item of a list, and one that holds a word, two
// blanks or more and a text is a row of a table ("  NO_COLOR   no colour"),
// each filled with the lines indented under it; other indented lines keep
// their layout.
std::string Paragraph(const std::vector<std::string>& lines) {
    static const std::regex kTableRow("(\\S+) {2,}(\\S.*)");
    std::string out = ".PP\n";
    enum class Mode { kFilled, kKept, kItem } mode = Mode::kFilled;
    for (const std::string& line : lines) {
        const std::size_t indent = line.find_first_not_of(' ');
        const std::string text = line.substr(indent);
        if (indent == 0) {
            if (mode == Mode::kKept) out += ".fi\n";
            if (mode == Mode::kItem) out += ".PP\n";
            mode = Mode::kFilled;
        } else if (text.rfind("- ", 0) == 0) {
            if (mode == Mode::kKept) out += ".fi\n";
            out += ".IP \\(bu 2\n" + Escaped(text.substr(2)) + "\n";
            mode = Mode::kItem;
            continue;
        } else if (std::smatch row; std::regex_match(text, row, kTableRow)) {
            if (mode == Mode::kKept) out += ".fi\n";
            out += ".TP\n" + Bold(row[1]) + "\n" + Escaped(row[2]) + "\n";
            mode = Mode::kItem;
            continue;
        } else if (mode != Mode::kItem) {
            if (mode != Mode::kKept) out += ".nf\n";
            mode = Mode::kKept;
        }
        out += Escaped(mode == Mode::kItem ? text : line) + "\n";
    }
    return out + (mode == Mode::kKept ? ".fi\n" : "");
}

std::string OptionItem(const OptionSpec& option) {
    std::string head;
    for (const std::string& name : option.names) head += (head.empty() ? "" : ", ") + Bold(name);
    if (!option.choices.empty()) {
        std::string choices;
        for (const std::string& choice : option.choices) {
            choices += (choices.empty() ? "" : "|") + Italic(choice);
        }
        head += " " + choices;
    } else if (option.takesValue) {
        head += " " + Italic(option.typeName);
    }
    return ".TP\n" + head + "\n" + Escaped(option.description) + "\n";
}

bool IsHelp(const OptionSpec& option) {
    for (const std::string& name : option.names) {
        if (name == "--help") return true;
    }
    return false;
}

// A summary line ("store a single value") as a sentence.
std::string Sentence(std::string text) {
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text + ".";
}

std::string CommandSection(const CommandSpec& command) {
    std::string out = ".SS " + Escaped(command.name) + "\n.B dmtavlin " + Escaped(command.name) +
                      "\n[" + Italic("OPTION") + "]...";
    for (const ArgumentSpec& argument : command.arguments) {
        const std::string shown = Italic(argument.name) + (argument.repeats ? "..." : "");
        out += " " + (argument.required ? shown : "[" + shown + "]");
    }
    out += "\n.PP\n" + Escaped(Sentence(command.summary)) + "\n";
    for (const ArgumentSpec& argument : command.arguments) {
        out += ".TP\n" + Italic(argument.name) + "\n" + Escaped(argument.description) + "\n";
    }
    for (const OptionSpec& option : command.options) {
        if (!IsHelp(option)) out += OptionItem(option);
    }
    for (const auto& lines : Paragraphs(command.footer)) out += Paragraph(lines);
    return out;
}

// The tool's footer: a paragraph that opens with a heading ("Exit status:")
// starts a section of that name; the others continue the section before.
std::string FooterSections(const std::string& footer) {
    static const std::regex heading("^([A-Z][a-z]+(?: [a-z]+){0,2}):(?: +|$)");
    std::string out;
    bool inSection = false;
    for (auto lines : Paragraphs(footer)) {
        std::smatch match;
        if (std::regex_search(lines.front(), match, heading)) {
            std::string name = match[1];
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            out += ".SH \"" + name + "\"\n";
            lines.front() = match.suffix();
            if (lines.front().empty()) lines.erase(lines.begin());
            inSection = true;
        } else if (!inSection) {
            out += ".SH NOTES\n";
            inSection = true;
        }
        if (!lines.empty()) out += Paragraph(lines);
    }
    return out;
}

// The one-line description of the NAME section: "dmtavlin \- what it does".
std::string NameLine(std::string description) {
    if (!description.empty() && description.back() == '.') description.pop_back();
    if (!description.empty()) {
        description[0] =
            static_cast<char>(std::tolower(static_cast<unsigned char>(description[0])));
    }
    return "dmtavlin \\- " + Escaped(description);
}

}  // namespace

std::string ManPage(const CommandLineSpec& spec) {
    std::string out =
        ".\\\" The manual page of dmtavlin, written by 'dmtavlin manpage' from the\n"
        ".\\\" tool's command line.\n";
    out += ".TH DMTAVLIN 1 \"\" \"" + Escaped(spec.version) + "\" \"User Commands\"\n.nh\n";
    out += ".SH NAME\n" + NameLine(spec.description) + "\n";
    out += ".SH SYNOPSIS\n.B dmtavlin\n[" + Italic("GLOBAL OPTION") + "]... " + Italic("COMMAND") +
           " [" + Italic("OPTION") + "]... [" + Italic("ARGUMENT") + "]...\n";
    out += ".SH DESCRIPTION\n" + Escaped(spec.description) +
           "\n.PP\nEach command below takes its own options; the global options may come before "
           "or after the command.\n";
    out += ".SH \"GLOBAL OPTIONS\"\n";
    for (const OptionSpec& option : spec.globals) out += OptionItem(option);
    out += ".SH COMMANDS\n";
    for (const CommandSpec& command : spec.commands) out += CommandSection(command);
    return out + FooterSections(spec.footer);
}

}  // namespace dmtavlin
