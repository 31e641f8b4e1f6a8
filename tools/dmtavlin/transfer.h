// The files of `dmtavlin export` and `dmtavlin import`: every stored row as
// (preference_id, preference_name, preference_value), in CSV (RFC 4180,
// with that header) or in JSON (an array of objects with those three keys).
//
// Only the text is handled here; the commands check what the bulk record can
// hold and talk to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dmtavlin {

class ProgressBar;

enum class Format { kCsv, kJson };

// The format named on the command line ("csv" or "json"), else the one the
// file name's extension gives (".json" is JSON, ".csv" CSV); nullopt when
// neither gives one.
std::optional<Format> GivenFormat(const std::string& named, const std::string& path);
// GivenFormat, else CSV.
Format ChooseFormat(const std::string& named, const std::string& path);

inline constexpr std::int32_t kNewPreferenceId = -1;

struct TransferRow {
    std::int32_t id = kNewPreferenceId;  // kNewPreferenceId: a preference to create
    std::string name;
    std::string value;
    std::size_t line = 0;  // where an imported row began: CSV line, or JSON element (1-based)
    // Exported texts that the bulk record may have cut at their field's width,
    // possibly inside a UTF-8 character.
    bool nameMayBeCut = false;
    bool valueMayBeCut = false;
};

// An exported row: its texts stay in the bulk read's records, which outlive
// it, so that an export copies each text once, into the file's text.
struct ExportedRow {
    std::int32_t id = 0;
    std::string_view name;
    std::string_view value;
    // Texts that the bulk record may have cut at their field's width,
    // possibly inside a UTF-8 character.
    bool nameMayBeCut = false;
    bool valueMayBeCut = false;
};

inline constexpr const char kCsvHeader[] = "preference_id,preference_name,preference_value";

// The whole file text of `rows`. The JSON form throws a failure naming the
// row when a name or a value is not valid UTF-8, which JSON cannot carry;
// a text marked as maybe cut that is valid but for a character cut short at
// its end loses that partial character instead.
std::string FormatCsv(const std::vector<ExportedRow>& rows, ProgressBar& progress);
std::string FormatJson(const std::vector<ExportedRow>& rows, ProgressBar& progress);
// The same of rows held as TransferRow (what a file parses into).
std::string FormatCsv(const std::vector<TransferRow>& rows, ProgressBar& progress);
std::string FormatJson(const std::vector<TransferRow>& rows, ProgressBar& progress);

// The rows of a file; throws a failure naming the line (or element) of the
// first malformed row. A leading UTF-8 byte order mark is skipped and blank
// lines are ignored. An empty id, or -1, is kNewPreferenceId. A quote inside
// a CSV field that does not start with one is read as a plain byte, and
// `warn` names the lines that hold one (the first few, then how many more).
std::vector<TransferRow> ParseCsv(std::string_view text,
                                  const std::function<void(const std::string&)>& warn = {});
std::vector<TransferRow> ParseJson(std::string_view text);

// Whether `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// The length of `text` without a UTF-8 character cut short at its very end,
// when the rest is well-formed; otherwise text.size().
std::size_t Utf8BoundaryLength(std::string_view text);

}  // namespace dmtavlin
