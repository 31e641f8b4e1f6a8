// Bounded input and careful output for the tool; see files.h. This file
// holds the guards, which read bytes only; reading and writing files is the
// utility library's platform layer (Util/platform.h), whose failures become
// the tool's.
#include "files.h"

#include <cstring>
#include <exception>

#include "Util/platform.h"
#include "terminal.h"
#include "transfer.h"

namespace dmtavlin {

namespace {

// The bulk record's fields, without their terminators; an id is a 32-bit
// decimal number, which with a sign and leading zeros stays well within 20.
constexpr std::size_t kIdChars = 20;
constexpr std::size_t kNameBytes = 47;
constexpr std::size_t kValueBytes = 255;

}  // namespace

void ValueGuard::Feed(std::string_view piece) {
    if (const void* nul = std::memchr(piece.data(), 0, piece.size()); nul != nullptr) {
        const auto at =
            seen_ + static_cast<std::size_t>(static_cast<const char*>(nul) - piece.data());
        if (at < limit_ + 1) {
            throw Failure(what_ + " holds a NUL byte (at offset " + std::to_string(at) +
                          "), which a preference value cannot hold; nothing was stored");
        }
    }
    seen_ += piece.size();
    if (seen_ > limit_) {
        throw Failure(what_ + " holds more than " + std::to_string(limit_) +
                      " bytes, the most a value holds; nothing was stored");
    }
}

void BulkFileGuard::TooLong(const char* what, std::size_t limit) const {
    throw Failure("line " + std::to_string(line_) + ": " + what + " is longer than " +
                  std::to_string(limit) +
                  " bytes, which the bulk record cannot hold; nothing was imported. Store long "
                  "values with 'dmtavlin set', or give --truncate to cut them");
}

void BulkFileGuard::Feed(std::string_view piece) {
    for (const char c : piece) {
        if (c == 0) {
            throw Failure("line " + std::to_string(line_) +
                          ": the file holds a NUL byte, which no preference can hold; nothing "
                          "was imported");
        }
        // Lines as the CSV reader counts them: CRLF, LF or a lone CR.
        if (c == '\n') {
            if (!afterCr_) ++line_;
        } else if (c == '\r') {
            ++line_;
        }
        afterCr_ = c == '\r';
        if (!json_) {
            // Neither the byte order mark's bytes nor blanks tell the format.
            const auto byte = static_cast<unsigned char>(c);
            if (byte == 0xEF || byte == 0xBB || byte == 0xBF || c == ' ' || c == '\t' ||
                c == '\r' || c == '\n') {
                continue;
            }
            json_ = c == '[' || c == '{';
        }
        if (allowLong_) continue;
        if (*json_) {
            FeedJson(c);
        } else {
            FeedCsv(c);
        }
    }
}

void BulkFileGuard::FeedJson(char c) {
    if (!inString_) {
        if (c == '"') {
            inString_ = true;
            length_ = 0;
        }
        return;
    }
    if (skip_ > 0) {
        // "\u" takes four hex digits more.
        skip_ = skip_ == 1 && c == 'u' ? 4 : skip_ - 1;
        return;
    }
    if (c == '"') {
        inString_ = false;
        return;
    }
    if (c == '\\') skip_ = 1;
    if (++length_ > kValueBytes) TooLong("a string", kValueBytes);
}

void BulkFileGuard::FeedCsv(char c) {
    switch (csv_) {
        case Csv::kFieldStart:
            length_ = 0;
            if (c == '"') {
                csv_ = Csv::kQuoted;
                return;
            }
            csv_ = Csv::kUnquoted;
            [[fallthrough]];
        case Csv::kUnquoted:
            if (c == ',' || c == '\r' || c == '\n') break;
            ++length_;
            break;
        case Csv::kQuoted:
            if (c == '"') {
                csv_ = Csv::kQuoteInQuoted;
                return;
            }
            ++length_;
            break;
        case Csv::kQuoteInQuoted:
            if (c == '"') {  // a doubled quote: one quote of the field
                csv_ = Csv::kQuoted;
                ++length_;
                break;
            }
            csv_ = Csv::kUnquoted;  // the field ends here, or the reader will refuse it
            if (c != ',' && c != '\r' && c != '\n') ++length_;
            break;
    }
    if (csv_ == Csv::kUnquoted && (c == ',' || c == '\r' || c == '\n')) {
        csv_ = Csv::kFieldStart;
        field_ = c == ',' ? field_ + 1 : 0;
        if (field_ >= 3) {
            throw Failure("line " + std::to_string(line_) +
                          (inHeader_ ? ": expected the header " + std::string(kCsvHeader) +
                                           ", found more than 3 fields"
                                     : std::string(": more than 3 fields")) +
                          "; nothing was imported");
        }
        if (c != ',') inHeader_ = false;
        return;
    }
    switch (field_) {
        case 0:
            if (length_ > kIdChars) TooLong("the preference_id", kIdChars);
            break;
        case 1:
            if (length_ > kNameBytes) TooLong("the name", kNameBytes);
            break;
        default:
            if (length_ > kValueBytes) TooLong("the value", kValueBytes);
            break;
    }
}

std::string ReadInput(const std::string& path, InputGuard& guard) {
    std::string data;
    std::exception_ptr refused;
    const auto receive = [&](std::string_view piece) {
        try {
            guard.Feed(piece);
        } catch (...) {
            refused = std::current_exception();
            return false;
        }
        data.append(piece);
        return true;
    };
    std::string error;
    const bool read = path == "-" ? Util::platform::ReadStandardInputInPieces(receive, &error)
                                  : Util::platform::ReadFileInPieces(path, receive, &error);
    if (refused) std::rethrow_exception(refused);
    if (!read) throw Failure(error);
    return data;
}

void WriteOutputFile(const std::string& path, std::string_view text) {
    std::string error;
    if (!Util::platform::WriteOutputFile(path, text, &error)) throw Failure(error);
}

}  // namespace dmtavlin
