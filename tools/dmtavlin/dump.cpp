// The dump formats: JSON through nlohmann-json with base64 for bytes that are
// not UTF-8, CSV through the tool's RFC 4180 reader and writer with NULL as
// the empty unquoted field.
#include "dump.h"

#include <charconv>
#include <limits>

#include "csv.h"
#include "terminal.h"
#include "transfer.h"

namespace dmtavlin {

namespace {

using Json = nlohmann::ordered_json;
using store::Definition;
using store::Snapshot;
using store::ValueRow;

constexpr const char kBase64Key[] = "base64";
// The order is part of the format: AppendCsvRow writes the columns in it, and ParseCsvDump
// compares the header with this text and then addresses the fields by index.
constexpr const char kCsvColumns[] =
    "kind,preference_id,abm_id,preference_name,description,user_name,preference_value,"
    "company_id";
constexpr std::size_t kCsvFieldCount = 8;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each three bytes become four characters of six bits. The casts to unsigned bytes matter: a char
// of 0x80 or more could otherwise sign-extend and overwrite the higher bits of n.
std::string Base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
    }
    // One or two bytes are left over and are padded to a full group. The single byte 0xFF gives n
    // = 0xFF0000, so indexes 63 and 48, and the output is "/w==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The bytes of standard base64 with padding; nullopt when `text` is not that.
std::optional<std::string> FromBase64(std::string_view text) {
    // Whole groups of four only, so unpadded text and text with line breaks in it are refused.
    // Empty text passes and yields no bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t n = 0;
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int v;
            // Padding counts only in the last two places of the last group, and once it has begun
            // nothing else may follow: "/w==" is accepted, "/=w=" is not.
            if (c == '=' && k >= 2 && i + 4 == text.size()) {
                ++padding;
                v = 0;
            } else if (padding > 0) {
                return std::nullopt;
            } else {
                // The length of 64 leaves out the terminator of kAlphabet, so a NUL byte in the
                // text is not taken for a digit.
                const char* at = std::char_traits<char>::find(kAlphabet, 64, c);
                if (at == nullptr) return std::nullopt;
                v = static_cast<int>(at - kAlphabet);
            }
            n = n << 6 | static_cast<std::uint32_t>(v);
        }
        // Each padding character takes one byte off the group: "/w==" has two, so just the top
        // byte, 0xFF, is written.
        out += static_cast<char>(n >> 16);
        if (padding < 2) out += static_cast<char>((n >> 8) & 255);
        if (padding < 1) out += static_cast<char>(n & 255);
    }
    return out;
}

// --- JSON ----------------------------------------------------------------------

std::optional<std::string> JsonText(const Json& item, const std::string& where) {
    // The inverse of TextToJson: null, string and the base64 object are the three forms it writes.
    // An object with further keys beside "base64" is refused rather than partly read.
    if (item.is_null()) return std::nullopt;
    if (item.is_string()) return item.get<std::string>();
    if (item.is_object() && item.size() == 1 && item.contains(kBase64Key) &&
        item[kBase64Key].is_string()) {
        std::optional<std::string> bytes = FromBase64(item[kBase64Key].get<std::string>());
        if (!bytes) throw Failure(where + " is not valid base64");
        return bytes;
    }
    throw Failure(where + " is not a string, null or {\"base64\": ...}");
}

// Callers narrow the result to 32 bits without another check, so the range given here is what
// makes those casts lossless. Numbers written with a fraction, such as 1.0, are refused too.
std::int64_t JsonInteger(const Json& object, const char* key, std::int64_t low, std::int64_t high,
                         const std::string& where) {
    const std::string what = where + ": " + key;
    // Needed before the lookup: operator[] on a const object must not be given an absent key.
    if (!object.contains(key)) throw Failure(what + " is missing");
    const Json& item = object[key];
    // Large unsigned numbers are compared as unsigned first, because reading them as int64 would
    // wrap: 18446744073709551615 would become -1 and pass as a valid 32-bit id.
    if (!item.is_number_integer() ||
        (item.is_number_unsigned() &&
         item.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) ||
        item.get<std::int64_t>() < low || item.get<std::int64_t>() > high) {
        throw Failure(what + " is not an integer from " + std::to_string(low) + " to " +
                      std::to_string(high));
    }
    return item.get<std::int64_t>();
}

std::optional<std::string> JsonField(const Json& object, const char* key,
                                     const std::string& where) {
    // An absent key is an error while an explicit null means NULL, so a misspelt key cannot
    // silently turn into a NULL column.
    if (!object.contains(key)) throw Failure(where + ": " + key + " is missing");
    return JsonText(object[key], where + ": " + key);
}

// Held as 64-bit values so that range checks happen before a number is narrowed.
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

Snapshot ParseJsonDump(std::string_view text) {
    Json document;
    // The library's parse exceptions become the tool's own failure, keeping the position and
    // reason in the message.
    try {
        document = Json::parse(text);
    } catch (const Json::exception& e) {
        throw Failure(std::string("the dump is not valid JSON: ") + e.what());
    }
    // The order of the tests matters: operator[] on this non-const document would insert a missing
    // key, and it throws when the document is an array or a plain value.
    if (!document.is_object() || !document.contains("format") || document["format"] != kDumpMagic) {
        throw Failure("not a dmtavlin dump: the JSON object has no \"format\": \"" +
                      std::string(kDumpMagic) + "\"");
    }
    const std::int64_t version =
        JsonInteger(document, "version", 1, std::numeric_limits<std::int32_t>::max(), "the dump");
    // Tested before the remaining members are read, so a dump of a later version gets this message
    // and not a complaint about some member it lacks. Lower versions from 1 up are accepted.
    if (version > kDumpVersion) {
        throw Failure("the dump has version " + std::to_string(version) +
                      "; this dmtavlin reads versions up to " + std::to_string(kDumpVersion));
    }
    Snapshot snapshot;
    snapshot.nextRecordId = JsonInteger(document, "next_record_id", 1,
                                        std::numeric_limits<std::int64_t>::max(), "the dump");
    // Both arrays are checked before either is walked; an empty array is fine, an absent one is
    // not.
    for (const char* key : {"definitions", "values"}) {
        if (!document.contains(key) || !document[key].is_array()) {
            throw Failure(std::string("the dump has no array \"") + key + "\"");
        }
    }
    std::size_t index = 0;
    for (const Json& item : document["definitions"]) {
        // Positions in messages count from 0, so the first entry is reported as definitions[0].
        const std::string where = "definitions[" + std::to_string(index++) + "]";
        if (!item.is_object()) throw Failure(where + " is not an object");
        Definition def;
        def.id = static_cast<std::int32_t>(
            JsonInteger(item, "preference_id", kInt32Min, kInt32Max, where));
        def.abmId = JsonField(item, "abm_id", where);
        def.name = JsonField(item, "preference_name", where);
        def.description = JsonField(item, "description", where);
        def.companyId =
            static_cast<std::int32_t>(JsonInteger(item, "company_id", kInt32Min, kInt32Max, where));
        snapshot.definitions.push_back(std::move(def));
    }
    index = 0;
    for (const Json& item : document["values"]) {
        const std::string where = "values[" + std::to_string(index++) + "]";
        if (!item.is_object()) throw Failure(where + " is not an object");
        ValueRow row;
        row.preferenceId = static_cast<std::int32_t>(
            JsonInteger(item, "preference_id", kInt32Min, kInt32Max, where));
        row.abmId = JsonField(item, "abm_id", where);
        row.userName = JsonField(item, "user_name", where);
        row.value = JsonField(item, "preference_value", where);
        row.companyId =
            static_cast<std::int32_t>(JsonInteger(item, "company_id", kInt32Min, kInt32Max, where));
        snapshot.values.push_back(std::move(row));
    }
    // Rows keep the order of the dump, duplicates included; nothing here matches a value's
    // preference_id against the definitions.
    return snapshot;
}

// The frame is written by hand so that each row gets a line of its own, while the library formats
// and escapes the rows. The members come out in the order assigned, since Json is the ordered
// variant.
std::string FormatJsonDump(const Snapshot& snapshot) {
    std::string out = "{\"format\": \"" + std::string(kDumpMagic) +
                      "\", \"version\": " + std::to_string(kDumpVersion) +
                      ", \"next_record_id\": " + std::to_string(snapshot.nextRecordId) +
                      ",\n\"definitions\": [";
    // The separator goes before a row, not after it, so the last row has no trailing comma and an
    // empty list comes out as [].
    auto line = [&out](const Json& object, bool first) {
        out += first ? "\n  " : ",\n  ";
        // The indent of -1 keeps the object on one line. dump() throws on strings that are not
        // UTF-8, so text columns must go through TextToJson first.
        out += object.dump(-1, ' ', /*ensure_ascii=*/false);
    };
    bool first = true;
    for (const Definition& def : snapshot.definitions) {
        Json object;
        object["preference_id"] = def.id;
        object["abm_id"] = TextToJson(def.abmId);
        object["preference_name"] = TextToJson(def.name);
        object["description"] = TextToJson(def.description);
        object["company_id"] = def.companyId;
        line(object, first);
        first = false;
    }
    out += "],\n\"values\": [";
    first = true;
    for (const ValueRow& row : snapshot.values) {
        Json object;
        object["preference_id"] = row.preferenceId;
        object["abm_id"] = TextToJson(row.abmId);
        object["user_name"] = TextToJson(row.userName);
        object["preference_value"] = TextToJson(row.value);
        object["company_id"] = row.companyId;
        line(object, first);
        first = false;
    }
    out += "]}\n";
    return out;
}

// --- CSV -----------------------------------------------------------------------

void AppendCsvText(std::string& out, const std::optional<std::string>& text) {
    if (!text) return;  // NULL: empty and unquoted
    // CsvAppendField writes nothing for an empty string, which would read back as NULL; the
    // explicit quotes keep the two apart.
    if (text->empty()) {
        out += "\"\"";
    } else {
        CsvAppendField(out, *text);
    }
}

// Both kinds of row share this layout, with std::nullopt for the columns a kind does not have. It
// does not use CsvAppendRecord, whose plain string views cannot tell NULL from an empty string.
void AppendCsvRow(std::string& out, const char* kind, std::int32_t id,
                  const std::optional<std::string>& abmId, const std::optional<std::string>& name,
                  const std::optional<std::string>& description,
                  const std::optional<std::string>& userName,
                  const std::optional<std::string>& value, std::int32_t companyId) {
    out += kind;
    out += ',';
    out += std::to_string(id);
    for (const std::optional<std::string>* text :
         {&abmId, &name, &description, &userName, &value}) {
        out += ',';
        AppendCsvText(out, *text);
    }
    out += ',';
    out += std::to_string(companyId);
    out += "\r\n";
}

std::string FormatCsvDump(const Snapshot& snapshot) {
    // The magic must be the very first bytes, as ParseDump recognises a CSV dump by them. Two
    // lines of two fields precede the header, and ParseCsvDump reads all three in this order.
    std::string out = std::string(kDumpMagic) + "," + std::to_string(kDumpVersion) + "\r\n" +
                      "next_record_id," + std::to_string(snapshot.nextRecordId) + "\r\n" +
                      kCsvColumns + "\r\n";
    for (const Definition& def : snapshot.definitions) {
        // The two nulls are user_name and preference_value, which the reader insists are NULL in a
        // definition row.
        AppendCsvRow(out, "definition", def.id, def.abmId, def.name, def.description, std::nullopt,
                     std::nullopt, def.companyId);
    }
    for (const ValueRow& row : snapshot.values) {
        AppendCsvRow(out, "value", row.preferenceId, row.abmId, std::nullopt, std::nullopt,
                     row.userName, row.value, row.companyId);
    }
    return out;
}

std::int64_t CsvInteger(const std::string& field, std::int64_t low, std::int64_t high,
                        const std::string& what) {
    std::int64_t value = 0;
    const char* end = field.data() + field.size();
    auto [ptr, ec] = std::from_chars(field.data(), end, value);
    // from_chars takes no leading space or plus sign and reports overflow in ec. Comparing ptr
    // with end catches trailing text: "12x" converts to 12 but stops one character early and is
    // refused.
    if (field.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
        throw Failure(what + " '" + field + "' is not an integer from " + std::to_string(low) +
                      " to " + std::to_string(high));
    }
    return value;
}

Snapshot ParseCsvDump(std::string_view text) {
    CsvReader reader(text);
    std::vector<std::string> fields;
    std::vector<bool> quoted;
    // Reads one record into the shared `fields` and `quoted`, replacing the previous one. With a
    // `what` the record is required and the end of input throws; with nullptr the end just returns
    // false, which finishes the row loop.
    auto next = [&](const char* what) {
        const CsvReader::Result result = reader.Next(fields, &quoted);
        if (result == CsvReader::Result::kError) throw Failure(reader.error());
        if (result == CsvReader::Result::kEnd && what != nullptr) {
            throw Failure(std::string("the dump ends before its ") + what);
        }
        return result == CsvReader::Result::kRecord;
    };
    next("first line");
    if (fields.size() != 2 || fields[0] != kDumpMagic) {
        throw Failure("line 1: not a dmtavlin dump (expected " + std::string(kDumpMagic) +
                      ",VERSION)");
    }
    const std::int64_t version = CsvInteger(fields[1], 1, kInt32Max, "line 1: the version");
    if (version > kDumpVersion) {
        throw Failure("the dump has version " + std::to_string(version) +
                      "; this dmtavlin reads versions up to " + std::to_string(kDumpVersion));
    }
    Snapshot snapshot;
    next("next_record_id line");
    if (fields.size() != 2 || fields[0] != "next_record_id") {
        throw Failure("line " + std::to_string(reader.record_line()) +
                      ": expected next_record_id,NUMBER");
    }
    snapshot.nextRecordId =
        CsvInteger(fields[1], 1, std::numeric_limits<std::int64_t>::max(), "the next record id");
    next("header");
    std::string header;
    // Compared after the reader has removed any quotes, so a header whose names were quoted by
    // another program still matches. Order and spelling must be exact.
    for (std::size_t i = 0; i < fields.size(); ++i) header += (i > 0 ? "," : "") + fields[i];
    if (header != kCsvColumns) {
        throw Failure("line " + std::to_string(reader.record_line()) + ": expected the header " +
                      kCsvColumns);
    }
    while (next(nullptr)) {
        const std::string where = "line " + std::to_string(reader.record_line());
        // Has to come before the lambdas and indexes below, which assume eight fields. A blank
        // line reads as one empty field and is therefore refused here, even at the end of the
        // dump.
        if (fields.size() != kCsvFieldCount) {
            throw Failure(where + ": expected " + std::to_string(kCsvFieldCount) +
                          " fields, found " + std::to_string(fields.size()));
        }
        // Reverses AppendCsvText: in a,,"" the second field is NULL and the third an empty string.
        // The text is moved out of `fields`, so each column can be taken just once per row.
        auto textAt = [&](std::size_t i) -> std::optional<std::string> {
            if (fields[i].empty() && !quoted[i]) return std::nullopt;
            return std::move(fields[i]);
        };
        // A quoted empty field is refused as well, since it stands for an empty string and not for
        // NULL.
        auto mustBeNull = [&](std::size_t i, const char* column) {
            if (!fields[i].empty() || quoted[i]) {
                throw Failure(where + ": a " + fields[0] + " row has no " + column);
            }
        };
        // Both numbers are read before the kind is looked at, so a row with a bad number and an
        // unknown kind is reported for the number.
        const auto id = static_cast<std::int32_t>(
            CsvInteger(fields[1], kInt32Min, kInt32Max, where + ": preference_id"));
        const auto company = static_cast<std::int32_t>(
            CsvInteger(fields[7], kInt32Min, kInt32Max, where + ": company_id"));
        if (fields[0] == "definition") {
            mustBeNull(5, "user_name");
            mustBeNull(6, "preference_value");
            // Filled by position: the neighbouring text columns have the same type, so swapping
            // two of them would still compile.
            snapshot.definitions.push_back({id, textAt(2), textAt(3), textAt(4), company});
        } else if (fields[0] == "value") {
            mustBeNull(3, "preference_name");
            mustBeNull(4, "description");
            snapshot.values.push_back({id, textAt(2), textAt(5), textAt(6), company});
        } else {
            throw Failure(where + ": unknown kind '" + fields[0] +
                          "' (expected definition or value)");
        }
    }
    return snapshot;
}

}  // namespace

// The base64 object marks bytes that a JSON string cannot carry, so JsonText can restore them
// exactly; valid UTF-8, the empty string included, stays readable as a plain string.
Json TextToJson(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    if (IsValidUtf8(*text)) return *text;
    Json object;
    object[kBase64Key] = Base64(*text);
    return object;
}

std::string FormatDump(const Snapshot& snapshot, DumpFormat format) {
    return format == DumpFormat::kJson ? FormatJsonDump(snapshot) : FormatCsvDump(snapshot);
}

Snapshot ParseDump(std::string_view text) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // A byte order mark would hide both the opening brace and the magic from the tests below.
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    // The content decides the format, not a file name. White space may precede the JSON object,
    // whose parser skips it, but not the CSV magic.
    if (first != std::string_view::npos && text[first] == '{') return ParseJsonDump(text);
    // Only a prefix test: ParseCsvDump still requires the first field to equal the magic exactly.
    if (text.substr(0, std::string_view(kDumpMagic).size()) == kDumpMagic) {
        return ParseCsvDump(text);
    }
    throw Failure("not a dmtavlin dump: it is neither a JSON object nor CSV starting with " +
                  std::string(kDumpMagic));
}

}  // namespace dmtavlin
