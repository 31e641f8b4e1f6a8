// The tool's own reading of inputs and writing of output files.
//
// Inputs are read in pieces and checked as they come, so that an input that
// cannot be stored (a NUL byte, a value longer than its field) is refused at
// the first byte that shows it, not after reading all of it: `set NAME -
// < /dev/zero` stops after one byte. Outputs are written by the platform
// layer's one careful writer (Util::platform::WriteOutputFile), whose rules
// hold for `export --output` and `dump --output` alike.
//
// The files themselves are read and written by the utility library's
// platform layer on POSIX and on Windows; nothing here touches the company
// file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dmtavlin {

// Checks an input piece by piece as it is read; Feed throws a failure at the
// first byte that cannot be stored.
class InputGuard {
public:
    virtual ~InputGuard() = default;
    virtual void Feed(std::string_view piece) = 0;
};

// A single value: at most `limit` bytes and no NUL byte.
class ValueGuard : public InputGuard {
public:
    ValueGuard(std::size_t limit, std::string what) : limit_(limit), what_(std::move(what)) {}
    void Feed(std::string_view piece) override;

private:
    std::size_t limit_;
    std::string what_;
    std::size_t seen_ = 0;
};

// A bulk file (CSV or JSON): no NUL byte anywhere, and, unless long fields
// are to be cut, no field (CSV) or string (JSON) longer than the bulk
// record's widest field. The finer checks (which field, the name's width)
// follow once the file is parsed.
//
// A guard told neither format (`json` nullopt) takes the file's own: JSON
// when its first byte other than a byte order mark and blanks is '[' or
// '{', which no CSV import (it starts with its header) begins with.
class BulkFileGuard : public InputGuard {
public:
    BulkFileGuard(std::optional<bool> json, bool allowLongFields)
        : json_(json), allowLong_(allowLongFields) {}
    void Feed(std::string_view piece) override;
    // The file's format: JSON, or CSV (also when nothing showed it yet).
    bool json() const { return json_.value_or(false); }

private:
    [[noreturn]] void TooLong(const char* what, std::size_t limit) const;
    // One byte of a JSON file (counts the decoded bytes of each string) or of
    // a CSV file (counts each field's bytes and the fields of a record).
    void FeedJson(char c);
    void FeedCsv(char c);
    std::optional<bool> json_;
    bool allowLong_;
    std::size_t line_ = 1;
    bool afterCr_ = false;
    // CSV: the state of the field being read and its index in the record.
    enum class Csv { kFieldStart, kUnquoted, kQuoted, kQuoteInQuoted } csv_ = Csv::kFieldStart;
    std::size_t field_ = 0;
    bool inHeader_ = true;  // the first record, the header
    // JSON: inside a string, after a backslash, escape bytes still to skip.
    bool inString_ = false;
    int skip_ = 0;
    // Decoded bytes of the current field or string (a lower bound for JSON).
    std::size_t length_ = 0;
};

// Reads `path` whole ("-" is standard input), feeding `guard` as it reads.
std::string ReadInput(const std::string& path, InputGuard& guard);

// Writes `text` to `path` under the rules of Util::platform::WriteOutputFile
// (links followed, FIFOs and devices written in place, a regular file
// replaced whole and durably, its permissions and owner kept); a failure
// ends the command with its reason.
void WriteOutputFile(const std::string& path, std::string_view text);

}  // namespace dmtavlin
