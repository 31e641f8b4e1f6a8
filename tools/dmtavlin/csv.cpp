// RFC 4180 comma-separated values: the writer behind `dmtavlin export
// --format csv` and the reader behind `dmtavlin import --format csv`.
#include "csv.h"

#include <array>
#include <utility>

namespace dmtavlin {

namespace {

// One lookup a byte: find_first_of with a set of four searches the set once
// for every byte of the field, which made up most of an export's formatting.
constexpr std::array<bool, 256> kQuoteTriggers = [] {
    std::array<bool, 256> triggers{};
    for (const unsigned char c : {',', '"', '\r', '\n'}) triggers[c] = true;
    return triggers;
}();

bool NeedsQuotes(std::string_view field) {
    for (const char c : field) {
        if (kQuoteTriggers[static_cast<unsigned char>(c)]) return true;
    }
    return false;
}

}  // namespace

void CsvAppendField(std::string& out, std::string_view field) {
    if (!NeedsQuotes(field)) {
        out.append(field);
        return;
    }
    out.push_back('"');
    // Runs between quotes go in whole; each quote is doubled.
    for (std::size_t quote; (quote = field.find('"')) != std::string_view::npos;) {
        out.append(field.substr(0, quote + 1));
        out.push_back('"');
        field.remove_prefix(quote + 1);
    }
    out.append(field);
    out.push_back('"');
}

void CsvAppendRecord(std::string& out, const std::vector<std::string_view>& fields) {
    if (fields.size() == 1 && fields[0].empty()) {
        out.append("\"\"");
    } else {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) out.push_back(',');
            CsvAppendField(out, fields[i]);
        }
    }
    out.append("\r\n");
}

CsvReader::Result CsvReader::Fail(std::string message) {
    failed_ = true;
    error_ = "line " + std::to_string(line_) + ": " + std::move(message);
    return Result::kError;
}

bool CsvReader::ConsumeLineEnd() {
    if (pos_ >= text_.size()) return false;
    if (text_[pos_] == '\r') {
        ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    } else if (text_[pos_] == '\n') {
        ++pos_;
    } else {
        return false;
    }
    ++line_;
    return true;
}

CsvReader::Result CsvReader::Next(std::vector<std::string>& fields, std::vector<bool>* quoted) {
    fields.clear();
    if (quoted != nullptr) quoted->clear();
    if (failed_) return Result::kError;
    if (pos_ >= text_.size()) return Result::kEnd;
    recordLine_ = line_;
    for (;;) {
        std::string field;
        const bool isQuoted = pos_ < text_.size() && text_[pos_] == '"';
        if (quoted != nullptr) quoted->push_back(isQuoted);
        if (isQuoted) {
            // Quoted: runs to the quote that is not doubled; every other byte,
            // line ends included, belongs to the field.
            const std::size_t openedOn = line_;
            ++pos_;
            for (;;) {
                if (pos_ >= text_.size()) {
                    line_ = openedOn;
                    return Fail("a quoted field is not closed");
                }
                const char c = text_[pos_++];
                if (c == '"') {
                    if (pos_ < text_.size() && text_[pos_] == '"') {
                        field.push_back('"');
                        ++pos_;
                        continue;
                    }
                    break;
                }
                if (c == '\n' || (c == '\r' && (pos_ >= text_.size() || text_[pos_] != '\n'))) {
                    ++line_;
                }
                field.push_back(c);
            }
            if (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\r' &&
                text_[pos_] != '\n') {
                return Fail("text follows the closing quote of a field");
            }
        } else {
            std::size_t stop = text_.find_first_of(",\"\r\n", pos_);
            if (stop != std::string_view::npos && text_[stop] == '"') {
                if (bareQuote_ == BareQuote::kRefuse) {
                    return Fail("a quote inside a field that does not start with one");
                }
                if (bareQuoteLines_.empty() || bareQuoteLines_.back() != line_) {
                    bareQuoteLines_.push_back(line_);
                }
                stop = text_.find_first_of(",\r\n", stop);
            }
            if (stop == std::string_view::npos) stop = text_.size();
            field.assign(text_.substr(pos_, stop - pos_));
            pos_ = stop;
        }
        fields.push_back(std::move(field));
        if (pos_ >= text_.size()) return Result::kRecord;
        if (text_[pos_] == ',') {
            ++pos_;
            continue;
        }
        ConsumeLineEnd();
        return Result::kRecord;
    }
}

}  // namespace dmtavlin
