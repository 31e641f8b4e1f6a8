// A small reader and writer of comma-separated values as RFC 4180 defines
// them, for the tool's export and import.
//
// Fields are byte strings: nothing is decoded, so any byte other than the
// separator, the quote and the line ends passes through unquoted, and inside
// quotes every byte passes through, line ends included. The writer quotes a
// field only when it holds a comma, a quote, a CR or an LF, doubles its
// quotes, and ends every record with CRLF. The reader accepts CRLF, LF or a
// lone CR as a record end, and a last record with or without one. A quote
// inside a field that does not start with one (37°36'37.8"N), which RFC 4180
// does not allow, is refused, or read as a plain byte (as most readers do)
// when the reader is told to.
//
// Thread-safety: a CsvReader belongs to one thread; the writer functions are
// pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dmtavlin {

// Appends `field`, quoted when it needs to be, to `out`.
void CsvAppendField(std::string& out, std::string_view field);

// Appends one record (fields separated by commas, then CRLF) to `out`. A
// record of one empty field is written as "" so that it reads back as a
// record and not as a blank line.
void CsvAppendRecord(std::string& out, const std::vector<std::string_view>& fields);

// Reads records from text held in memory; `text` must outlive the reader.
class CsvReader {
public:
    enum class Result { kRecord, kEnd, kError };
    enum class BareQuote { kRefuse, kLiteral };

    explicit CsvReader(std::string_view text, BareQuote bareQuote = BareQuote::kRefuse)
        : text_(text), bareQuote_(bareQuote) {}

    // Reads the next record into `fields` (replacing what they held). Answers
    // kEnd once the input is used up and kError on malformed input, after
    // which error() says what and where; the reader then stays at kError.
    // With `quoted`, it receives for each field whether it was quoted, which
    // tells an empty quoted field ("") from an empty unquoted one.
    Result Next(std::vector<std::string>& fields, std::vector<bool>* quoted = nullptr);

    // The line (1-based) on which the record last read began.
    std::size_t record_line() const { return recordLine_; }
    // Bytes consumed so far, for progress reports.
    std::size_t offset() const { return pos_; }
    const std::string& error() const { return error_; }
    // The lines that held a bare quote read as a plain byte (kLiteral), in
    // order, each once.
    const std::vector<std::size_t>& bare_quote_lines() const { return bareQuoteLines_; }

private:
    Result Fail(std::string message);
    // Consumes a record end at pos_ (CRLF, LF or CR); false when none is there.
    bool ConsumeLineEnd();

    std::string_view text_;
    BareQuote bareQuote_;
    std::vector<std::size_t> bareQuoteLines_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t recordLine_ = 0;
    bool failed_ = false;
    std::string error_;
};

}  // namespace dmtavlin
