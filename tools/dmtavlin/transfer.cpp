// Text forms of the bulk transfer: CSV through the tool's RFC 4180 reader and
// writer, JSON through nlohmann-json.
#include "transfer.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "csv.h"
#include "terminal.h"

namespace dmtavlin {

namespace {

using Json = nlohmann::ordered_json;

// The three names are both the JSON keys and the fields that ParseCsv expects in its header
// record. kCsvHeader spells them again in the same order, so a change to one must be made to the
// other, or an exported CSV could not be imported.
constexpr const char kIdKey[] = "preference_id";
constexpr const char kNameKey[] = "preference_name";
constexpr const char kValueKey[] = "preference_value";

// Both parsers call this first. Left in place, the three bytes would become part of the first CSV
// header field and the comparison with kIdKey would fail.
std::string_view SkipByteOrderMark(std::string_view text) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    return text;
}

// An id field: empty is a new preference, otherwise a 32-bit decimal integer.
std::int32_t ParseId(const std::string& field, std::size_t line) {
    if (field.empty()) return kNewPreferenceId;
    std::int32_t id = 0;
    const char* end = field.data() + field.size();
    auto [ptr, ec] = std::from_chars(field.data(), end, id);
    // from_chars stops at the first character it cannot use, so "12x" gives no error code but
    // leaves ptr before end. It skips no blanks and takes no plus sign, so " 5" and "+5" are
    // refused, and 2147483648 fails as out of range.
    if (ec != std::errc() || ptr != end) {
        throw Failure("line " + std::to_string(line) + ": preference_id '" + field +
                      "' is not a 32-bit integer (leave it empty, or -1, for a new preference)");
    }
    return id;
}

}  // namespace

std::optional<Format> GivenFormat(const std::string& named, const std::string& path) {
    // A format named on the command line wins over the extension; any other name, the empty one
    // included, falls through to the path.
    if (named == "json") return Format::kJson;
    if (named == "csv") return Format::kCsv;
    for (const auto& [extension, format] :
         {std::pair<std::string_view, Format>{".json", Format::kJson}, {".csv", Format::kCsv}}) {
        // A path that is nothing but the extension, such as ".csv", gives no format; this also
        // keeps the subtraction below from wrapping.
        if (path.size() <= extension.size()) continue;
        std::string tail = path.substr(path.size() - extension.size());
        // Lowers ASCII letters only, whatever the locale: "Dump.JSON" has the tail ".JSON", which
        // becomes ".json" and matches.
        for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (tail == extension) return format;
    }
    return std::nullopt;
}

Format ChooseFormat(const std::string& named, const std::string& path) {
    return GivenFormat(named, path).value_or(Format::kCsv);
}

bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Unsigned, because a plain char may be signed and bytes from 0x80 up would then compare
        // as negative.
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            cp = b & 0x07;
        } else {
            // Bytes 0x80 to 0xBF cannot start a character, 0xC0 and 0xC1 could only start overlong
            // forms, and those above 0xF4 lie past the Unicode range.
            return false;
        }
        // i + extra is the index of the character's last byte, so it has to be below the size
        // before the loop reads that far.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            // Each continuation byte adds its low six bits. E2 82 AC starts with cp = 0x02, goes
            // to 0x82 and ends as 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::size_t Utf8BoundaryLength(std::string_view text) {
    // A lead byte among the last three, whose character needs more bytes than follow it.
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        // Walks back over continuation bytes to the last lead byte. In "a" E2 82 the first step
        // meets 82 and the second E2, which needs 3 bytes but has 2, so the result is 1. Three
        // steps are enough, since a cut character holds at most three of its four bytes.
        const auto b = static_cast<unsigned char>(text[text.size() - back]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte
        const std::size_t needs = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
        const std::size_t start = text.size() - back;
        // The text is shortened only if everything before the partial character is well-formed;
        // otherwise its full length is returned, so that a later IsValidUtf8 still refuses it.
        if (needs > back && IsValidUtf8(text.substr(0, start))) return start;
        break;
    }
    return text.size();
}

std::string FormatCsv(const std::vector<ExportedRow>& rows, ProgressBar& progress) {
    // Sized once: the texts, and room for an id, separators and a few quotes.
    std::size_t size = sizeof kCsvHeader + 2;
    // The 24 bytes cover an id of up to 11 characters, two commas and the line end, 15 in all,
    // with 9 left for quotes. More quotes only make the string grow again.
    for (const ExportedRow& row : rows) size += row.name.size() + row.value.size() + 24;
    std::string out;
    out.reserve(size);
    out.append(kCsvHeader).append("\r\n");
    std::size_t done = 0;
    for (const ExportedRow& row : rows) {
        // The longest id, -2147483648, takes 11 characters, so to_chars has room for any value and
        // its error code needs no check.
        char id[16];
        const auto printed = std::to_chars(id, id + sizeof id, row.id);
        // Three fields, so never the record of one empty field.
        CsvAppendField(out, std::string_view(id, static_cast<std::size_t>(printed.ptr - id)));
        out.push_back(',');
        CsvAppendField(out, row.name);
        out.push_back(',');
        CsvAppendField(out, row.value);
        out.append("\r\n");
        progress.Update(++done);
    }
    return out;
}

std::string FormatJson(const std::vector<ExportedRow>& rows, ProgressBar& progress) {
    if (rows.empty()) return "[]\n";
    std::string out = "[\n";
    std::size_t done = 0;
    for (const ExportedRow& row : rows) {
        std::string_view name = row.name;
        std::string_view value = row.value;
        for (std::string_view* text : {&name, &value}) {
            const bool mayBeCut = text == &name ? row.nameMayBeCut : row.valueMayBeCut;
            // The cut comes before the check, so a character split at the field's width does not
            // fail the export. Texts not marked as maybe cut are never shortened.
            if (mayBeCut) *text = text->substr(0, Utf8BoundaryLength(*text));
            // This has to precede dump, which by default throws nlohmann's own exception on
            // invalid UTF-8 instead of a Failure that names the row.
            if (!IsValidUtf8(*text)) {
                throw Failure("the " + std::string(text == &name ? "name" : "value") +
                              " of preference " + std::to_string(row.id) +
                              " is not valid UTF-8, which JSON cannot carry; export with "
                              "--format csv, which carries any bytes");
            }
        }
        // ordered_json keeps the order of insertion, so the keys come out as id, name, value in
        // each row.
        Json object;
        object[kIdKey] = row.id;
        object[kNameKey] = std::string(name);
        object[kValueKey] = std::string(value);
        out += "  ";
        out += object.dump(-1, ' ', /*ensure_ascii=*/false);
        // `done` is raised before the comparison, so the last row is the one that gets no comma.
        out += ++done < rows.size() ? ",\n" : "\n";
        progress.Update(done);
    }
    out += "]\n";
    return out;
}

namespace {

// The views point into the strings of `rows`, which must stay alive and unchanged while they are
// used. The two overloads below use them only within one call. The line number is not carried
// over, as an export does not need it.
std::vector<ExportedRow> ViewsOf(const std::vector<TransferRow>& rows) {
    std::vector<ExportedRow> views;
    views.reserve(rows.size());
    for (const TransferRow& row : rows) {
        views.push_back({row.id, row.name, row.value, row.nameMayBeCut, row.valueMayBeCut});
    }
    return views;
}

}  // namespace

std::string FormatCsv(const std::vector<TransferRow>& rows, ProgressBar& progress) {
    return FormatCsv(ViewsOf(rows), progress);
}

std::string FormatJson(const std::vector<TransferRow>& rows, ProgressBar& progress) {
    return FormatJson(ViewsOf(rows), progress);
}

namespace {

// The lines a CSV import read a bare quote on as a plain byte.
void WarnBareQuotes(const std::vector<std::size_t>& lines,
                    const std::function<void(const std::string&)>& warn) {
    constexpr std::size_t kNamed = 5;
    // Calling an empty std::function would throw, and ParseCsv's default for `warn` is empty.
    if (!warn) return;
    for (std::size_t i = 0; i < lines.size() && i < kNamed; ++i) {
        warn("line " + std::to_string(lines[i]) +
             ": a quote inside a field that does not start with one was read as a plain "
             "character (RFC 4180 wants such a field quoted, its quotes doubled)");
    }
    // With 7 such lines, the first 5 get a message each and this one reports 2 more.
    if (lines.size() > kNamed) {
        warn("and " + std::to_string(lines.size() - kNamed) +
             " more line(s) with such a quote, each read the same way");
    }
}

}  // namespace

std::vector<TransferRow> ParseCsv(std::string_view text,
                                  const std::function<void(const std::string&)>& warn) {
    text = SkipByteOrderMark(text);
    CsvReader reader(text, CsvReader::BareQuote::kLiteral);
    std::vector<std::string> fields;
    std::vector<TransferRow> rows;
    CsvReader::Result result = reader.Next(fields);
    if (result == CsvReader::Result::kError) throw Failure(reader.error());
    if (result == CsvReader::Result::kEnd) {
        throw Failure("the file is empty; a CSV import starts with the header " +
                      std::string(kCsvHeader));
    }
    // The comparison is exact: other names, another order, different case or an extra column all
    // refuse the file.
    if (fields != std::vector<std::string>{kIdKey, kNameKey, kValueKey}) {
        throw Failure("line 1: expected the header " + std::string(kCsvHeader));
    }
    while ((result = reader.Next(fields)) == CsvReader::Result::kRecord) {
        const std::size_t line = reader.record_line();
        if (fields.size() == 1 && fields[0].empty()) continue;  // a blank line
        if (fields.size() != 3) {
            throw Failure("line " + std::to_string(line) + ": expected 3 fields, found " +
                          std::to_string(fields.size()));
        }
        TransferRow row;
        row.id = ParseId(fields[0], line);
        row.name = std::move(fields[1]);
        row.value = std::move(fields[2]);
        row.line = line;
        rows.push_back(std::move(row));
    }
    // The loop ends on an error as well as at the end of the text, so without this check a
    // malformed file would pass as a shorter one.
    if (result == CsvReader::Result::kError) throw Failure(reader.error());
    // Reached only when the whole file has parsed, so a refused import gives its failure without
    // these warnings.
    WarnBareQuotes(reader.bare_quote_lines(), warn);
    return rows;
}

std::vector<TransferRow> ParseJson(std::string_view text) {
    text = SkipByteOrderMark(text);
    Json document;
    try {
        document = Json::parse(text);
    } catch (const Json::exception& e) {
        // Not only parse_error: a number too large for a double is
        // out_of_range, which would otherwise end the tool uncaught.
        throw Failure(std::string("the file is not valid JSON: ") + e.what());
    }
    if (!document.is_array()) {
        throw Failure(
            "a JSON import is an array of objects with the keys preference_id, "
            "preference_name and preference_value");
    }
    std::vector<TransferRow> rows;
    rows.reserve(document.size());
    std::size_t index = 0;
    for (const Json& element : document) {
        ++index;
        const std::string where = "element " + std::to_string(index) + ": ";
        if (!element.is_object()) throw Failure(where + "not an object");
        TransferRow row;
        row.line = index;
        for (const auto& [key, item] : element.items()) {
            if (key == kIdKey) {
                // A null or absent id leaves the row's default, kNewPreferenceId.
                if (item.is_null()) continue;
                // An unsigned number above the signed range would wrap in get<int64_t>.
                if (!item.is_number_integer() ||
                    (item.is_number_unsigned() &&
                     item.get<std::uint64_t>() >
                         static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) ||
                    item.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
                    item.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
                    throw Failure(where +
                                  "preference_id is not a 32-bit integer (give -1 or "
                                  "null for a new preference)");
                }
                // The checks above make this narrowing lossless. Without the unsigned one,
                // 18446744073709551615 would typically wrap to -1 and be taken for a new
                // preference.
                row.id = static_cast<std::int32_t>(item.get<std::int64_t>());
            } else if (key == kNameKey) {
                if (!item.is_string()) throw Failure(where + "preference_name is not a string");
                row.name = item.get<std::string>();
            } else if (key == kValueKey) {
                // A null value is imported as the empty string, while a null name is refused
                // above.
                if (item.is_null()) continue;
                if (!item.is_string()) {
                    throw Failure(where + "preference_value is not a string (or null)");
                }
                row.value = item.get<std::string>();
            } else {
                // Refusing unknown keys means a misspelt preference_id stops the import instead of
                // quietly making the row a new preference.
                throw Failure(where + "unknown key '" + key + "'");
            }
        }
        // Looks at the element and not at the row, because an empty name or a null value leaves
        // the same empty string as a missing key.
        if (!element.contains(kNameKey)) throw Failure(where + "preference_name is missing");
        if (!element.contains(kValueKey)) throw Failure(where + "preference_value is missing");
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace dmtavlin
