// The dump formats: JSON through nlohmann-json with base64 for bytes that are
// not UTF-8, CSV through the tool's RFC 4180 reader and writer with NULL as
// the empty unquoted field.
#include "dump.h"

#include <algorithm>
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

// Shared by both directions: TextToJson writes the object under this key and JsonText accepts it
// back, so changing it makes earlier dumps holding such objects unreadable.
constexpr const char kBase64Key[] = "base64";
// Doubles as the header FormatCsvDump writes and the text ParseCsvDump demands letter for letter.
// The order is also fixed by the argument order of AppendCsvRow and by the numeric field indexes
// in ReadCsvRows; a column moved here must move in both.
constexpr const char kCsvColumns[] =
    "kind,preference_id,abm_id,preference_name,description,user_name,preference_value,"
    "company_id";
// Must equal the number of names in kCsvColumns. ReadCsvRows checks it before indexing, and that
// check is what keeps fields[7] within bounds.
constexpr std::size_t kCsvFieldCount = 8;
constexpr const char kCsvEnd[] = "end";
// The change history's section of a CSV dump (from version 3): this header,
// then one `change` record a row.
constexpr const char kCsvHistoryColumns[] =
    "kind,change_id,transaction_id,changed_at,user_name,preference_name,level_user,action,"
    "old_value,new_value";
// Must equal the number of names in kCsvHistoryColumns; CsvHistoryEntry relies on it before it
// reads up to index 9.
constexpr std::size_t kCsvHistoryFieldCount = 10;

// The position of a character is its six-bit value. Base64 indexes the string by value and
// FromBase64 searches it for the position, so the order carries the meaning.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as one 24-bit number and emits it as four six-bit digits, then pads
// a remainder of one or two bytes. The single byte 0x41 becomes n = 0x410000, whose top two digits
// are 16 and 16, giving "QQ==".
std::string Base64(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of three, the padded size: 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to an unsigned byte matter where char is signed: a byte such as 0xFF would
        // otherwise widen to -1 and set the bits of its neighbours too.
        const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
    }
    // One or two bytes are left here. The bytes that are absent count as zero bits, and an '='
    // stands for each digit that would hold nothing but those.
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
    // Padded base64 comes in groups of four, so another length is refused at once, and text[i + k]
    // below stays in range. Empty text passes and decodes to no bytes, which keeps the empty text
    // apart from NULL.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t n = 0;
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int v;
            // Padding is accepted just in the last two places of the last group. An '=' anywhere
            // else reaches the alphabet search and fails there, as in "Q=QQ".
            if (c == '=' && k >= 2 && i + 4 == text.size()) {
                ++padding;
                v = 0;
            } else if (padding > 0) {
                // Once padding has begun, a digit may not follow it: "QQ=A" is refused.
                return std::nullopt;
            } else {
                // The length 64 keeps the string's terminating zero out of the search, so a NUL
                // byte in the text counts as invalid rather than as digit 64.
                const char* at = std::char_traits<char>::find(kAlphabet, 64, c);
                if (at == nullptr) return std::nullopt;
                v = static_cast<int>(at - kAlphabet);
            }
            n = n << 6 | static_cast<std::uint32_t>(v);
        }
        // Each '=' drops one of the three bytes. "QQ==" gives n = 0x410000 with padding 2, so one
        // byte, 0x41, comes out.
        out += static_cast<char>(n >> 16);
        if (padding < 2) out += static_cast<char>((n >> 8) & 255);
        if (padding < 1) out += static_cast<char>(n & 255);
    }
    return out;
}

// --- JSON ----------------------------------------------------------------------

std::optional<std::string> JsonText(const Json& item, const std::string& where) {
    // The inverse of TextToJson. JSON null becomes nullopt, while "" stays an empty string, so
    // NULL and empty text remain distinct. `where` is the path of the row and column, used in the
    // failure message.
    if (item.is_null()) return std::nullopt;
    if (item.is_string()) return item.get<std::string>();
    // The object must have the base64 key and no other, so a misspelt or extended object fails
    // instead of being read in part.
    if (item.is_object() && item.size() == 1 && item.contains(kBase64Key) &&
        item[kBase64Key].is_string()) {
        std::optional<std::string> bytes = FromBase64(item[kBase64Key].get<std::string>());
        if (!bytes) throw Failure(where + " is not valid base64");
        return bytes;
    }
    throw Failure(where + " is not a string, null or {\"base64\": ...}");
}

// Reads a required integer and checks it against both bounds, inclusive. Callers narrowing to 32
// bits depend on this check for a cast that loses nothing. `high` must not be negative, since it
// is compared as unsigned below.
std::int64_t JsonInteger(const Json& object, const char* key, std::int64_t low, std::int64_t high,
                         const std::string& where) {
    const std::string what = where + ": " + key;
    // Looked up first because operator[] on a const JSON object requires that the key exists.
    if (!object.contains(key)) throw Failure(what + " is missing");
    const Json& item = object[key];
    // The library holds large positive numbers as unsigned, and converting those to int64 could
    // wrap: 18446744073709551615 would become -1 and pass a range that allows negatives. The
    // unsigned comparison therefore comes before the signed one. A number written as 1.0 is a
    // float and is refused.
    if (!item.is_number_integer() ||
        (item.is_number_unsigned() &&
         item.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) ||
        item.get<std::int64_t>() < low || item.get<std::int64_t>() > high) {
        throw Failure(what + " is not an integer from " + std::to_string(low) + " to " +
                      std::to_string(high));
    }
    return item.get<std::int64_t>();
}

// A missing key is a failure, unlike a key whose value is null: the writer puts out every column,
// so an absent one means the row was altered.
std::optional<std::string> JsonField(const Json& object, const char* key,
                                     const std::string& where) {
    if (!object.contains(key)) throw Failure(where + ": " + key + " is missing");
    return JsonText(object[key], where + ": " + key);
}

// Held as 64-bit so that the range check happens at full width, before the caller casts to 32
// bits.
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kCountMax = std::numeric_limits<std::int64_t>::max();
// The first version that ends with its row counts.
constexpr std::int64_t kVersionWithEnd = 2;
// The first version that may carry the change history; a dump without it is
// still written as version 2, for the tools that read no further.
constexpr std::int64_t kVersionWithHistory = 3;

// Decided by the flag, not by whether there are rows: a snapshot taken with its history but
// holding no changes is still version 3, with an empty section and a count of 0.
std::int64_t VersionOf(const Snapshot& snapshot) {
    return snapshot.withHistory ? kVersionWithHistory : kVersionWithEnd;
}

// The history row's actions, as the triggers record them.
bool IsAction(const std::string& action) {
    // The comparison is exact, case included. Both parsers refuse a row with any other action, so
    // a new action must be added here before dumps holding it can be read.
    return action == "insert" || action == "update" || action == "delete" || action == "rename";
}

// Called by both parsers when they meet a history section, so that one inside an older version's
// dump is refused rather than silently dropped.
void RequireHistoryVersion(std::int64_t version, const std::string& where) {
    if (version < kVersionWithHistory) {
        throw Failure(where + ": a dump of version " + std::to_string(version) +
                      " holds no change history (from version " +
                      std::to_string(kVersionWithHistory) + ")");
    }
}

// Both parsers call this before reading any row, so a dump from a newer format fails with a
// message about its version instead of a puzzling one about a field.
void CheckVersion(std::int64_t version, std::vector<std::string>& warnings) {
    if (version > kDumpVersion) {
        throw Failure("the dump has version " + std::to_string(version) +
                      "; this dmtavlin reads versions up to " + std::to_string(kDumpVersion));
    }
    if (version < kVersionWithEnd) {
        warnings.push_back("the dump is of version " + std::to_string(version) +
                           ", which does not end with its row counts: whether it is whole "
                           "cannot be checked");
    }
}

// Appends a plain "s" for any number but one: 1 gives "1 value row", 0 gives "0 value rows". Pass
// nouns with a regular plural.
std::string Rows(std::int64_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Refuses a dump whose history does not hold the rows its end counts (the
// count given exactly when the dump carries the history).
void CheckHistoryCount(const Snapshot& snapshot, std::optional<std::int64_t> changes) {
    // Mismatch in either direction is refused. The JSON form can reach this, since its section and
    // its count are separate keys; ReadCsvEnd reads a count exactly when the section was seen.
    if (changes.has_value() != snapshot.withHistory) {
        throw Failure(snapshot.withHistory
                          ? "the dump's end does not count the change history it holds"
                          : "the dump's end counts a change history the dump does not hold");
    }
    const auto held = static_cast<std::int64_t>(snapshot.history.size());
    if (changes && *changes != held) {
        throw Failure("the dump is incomplete or altered: its end counts " +
                      Rows(*changes, "change") + " of the history, but it holds " +
                      Rows(held, "change"));
    }
}

// Refuses a dump that does not hold the rows its end counts.
void CheckCounts(const Snapshot& snapshot, std::int64_t definitions, std::int64_t values,
                 std::optional<std::int64_t> changes = std::nullopt) {
    // Checked first, so a fault in the history is reported ahead of one in the definitions or
    // values.
    CheckHistoryCount(snapshot, changes);
    const auto heldDefinitions = static_cast<std::int64_t>(snapshot.definitions.size());
    const auto heldValues = static_cast<std::int64_t>(snapshot.values.size());
    if (heldDefinitions == definitions && heldValues == values) return;
    std::string message = "the dump is incomplete or altered: its end counts " +
                          Rows(definitions, "definition") + " and " + Rows(values, "value row") +
                          ", but it holds " + Rows(heldDefinitions, "definition") + " and " +
                          Rows(heldValues, "value row");
    // Adds the difference to the message per table: with 10 value rows counted and 8 held it
    // appends "; 2 value rows missing". A table whose count agrees adds nothing.
    const auto differ = [&message](std::int64_t want, std::int64_t held, const char* what) {
        if (held < want) message += "; " + Rows(want - held, what) + " missing";
        if (held > want) message += "; " + Rows(held - want, what) + " too many";
    };
    differ(definitions, heldDefinitions, "definition");
    differ(values, heldValues, "value row");
    throw Failure(message);
}

Json ParseJsonText(std::string_view text) {
    try {
        // Parses the whole text into memory; the parser's own exceptions are turned into Failure
        // below. The handler for parse_error must stand before the one for its base class, or the
        // cut-short case would not be told apart.
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        // A dump cut short ends before its object closes: the parser wanted
        // a byte past the last.
        if (e.byte > text.size()) {
            throw Failure("the dump is cut short: its JSON ends at byte " +
                          std::to_string(text.size()) +
                          " before the object closes, so its end with the row counts is missing");
        }
        throw Failure(std::string("the dump is not valid JSON: ") + e.what());
    } catch (const Json::exception& e) {
        throw Failure(std::string("the dump is not valid JSON: ") + e.what());
    }
}

// Runs after the definitions, values and history have been read, because it compares their sizes
// with the counts.
void CheckJsonEnd(const Json& document, const Snapshot& snapshot) {
    if (!document.contains("end") || !document["end"].is_object()) {
        throw Failure(
            "the dump has no \"end\" with its row counts: it is incomplete (cut short or "
            "edited)");
    }
    const Json& end = document["end"];
    // Stays empty when the end has no history count; CheckHistoryCount then requires that the
    // snapshot has no history either.
    std::optional<std::int64_t> changes;
    if (end.contains("history")) {
        changes = JsonInteger(end, "history", 0, kCountMax, "the dump's end");
    }
    CheckCounts(snapshot, JsonInteger(end, "definitions", 0, kCountMax, "the dump's end"),
                JsonInteger(end, "values", 0, kCountMax, "the dump's end"), changes);
}

// A text column the history never leaves NULL.
std::string JsonRequiredText(const Json& object, const char* key, const std::string& where) {
    std::optional<std::string> text = JsonField(object, key, where);
    if (!text) throw Failure(where + ": " + key + " is null");
    // The move saves a copy of the text; the optional is local and goes out of scope here.
    return std::move(*text);
}

// Both ids start at 1. The name, the level and the two values may be null, whereas the time, the
// user and the action may not. CsvHistoryEntry applies the same rules to the CSV form, so change
// the two together.
store::HistoryEntry JsonHistoryEntry(const Json& item, const std::string& where) {
    if (!item.is_object()) throw Failure(where + " is not an object");
    store::HistoryEntry e;
    e.changeId = JsonInteger(item, "change_id", 1, kCountMax, where);
    e.transactionId = JsonInteger(item, "transaction_id", 1, kCountMax, where);
    e.time = JsonRequiredText(item, "changed_at", where);
    e.user = JsonRequiredText(item, "user_name", where);
    e.name = JsonField(item, "preference_name", where);
    e.level = JsonField(item, "level_user", where);
    e.action = JsonRequiredText(item, "action", where);
    if (!IsAction(e.action)) throw Failure(where + ": action '" + e.action + "' is not one");
    e.oldValue = JsonField(item, "old_value", where);
    e.newValue = JsonField(item, "new_value", where);
    return e;
}

// The key's presence marks the snapshot as carrying history, even when the array is empty; a null
// there is refused as not an array. The flag matters beyond this function: CheckHistoryCount reads
// it, and VersionOf picks the version from it.
void ParseJsonHistory(const Json& document, std::int64_t version, Snapshot& snapshot) {
    if (!document.contains("history")) return;
    RequireHistoryVersion(version, "the dump's \"history\"");
    if (!document["history"].is_array()) throw Failure("the dump's \"history\" is not an array");
    snapshot.withHistory = true;
    std::size_t index = 0;
    for (const Json& item : document["history"]) {
        snapshot.history.push_back(
            JsonHistoryEntry(item, "history[" + std::to_string(index++) + "]"));
    }
}

Json JsonOfHistoryEntry(const store::HistoryEntry& e) {
    // The ordered JSON type writes keys in the order of assignment, so the order below is the
    // order in the dump.
    Json object;
    object["change_id"] = e.changeId;
    object["transaction_id"] = e.transactionId;
    object["changed_at"] = TextToJson(e.time);
    object["user_name"] = TextToJson(e.user);
    object["preference_name"] = TextToJson(e.name);
    object["level_user"] = TextToJson(e.level);
    object["action"] = e.action;
    object["old_value"] = TextToJson(e.oldValue);
    object["new_value"] = TextToJson(e.newValue);
    return object;
}

// Goes from the outside in: syntax, magic, version, next record id, then the rows, and last the
// counts. The first fault throws, so a snapshot is returned whole or not at all.
Snapshot ParseJsonDump(std::string_view text, std::vector<std::string>& warnings) {
    const Json document = ParseJsonText(text);
    // The order of the tests matters: contains() must succeed before the key is indexed on this
    // const document.
    if (!document.is_object() || !document.contains("format") || document["format"] != kDumpMagic) {
        throw Failure("not a dmtavlin dump: the JSON object has no \"format\": \"" +
                      std::string(kDumpMagic) + "\"");
    }
    const std::int64_t version =
        JsonInteger(document, "version", 1, std::numeric_limits<std::int32_t>::max(), "the dump");
    CheckVersion(version, warnings);
    Snapshot snapshot;
    snapshot.nextRecordId = JsonInteger(document, "next_record_id", 1,
                                        std::numeric_limits<std::int64_t>::max(), "the dump");
    // Both arrays are checked before the loops index them. An empty array is valid; a missing one
    // is not.
    for (const char* key : {"definitions", "values"}) {
        if (!document.contains(key) || !document[key].is_array()) {
            throw Failure(std::string("the dump has no array \"") + key + "\"");
        }
    }
    std::size_t index = 0;
    for (const Json& item : document["definitions"]) {
        // Counts rows from 0, so the third definition is named "definitions[2]" in a failure.
        const std::string where = "definitions[" + std::to_string(index++) + "]";
        if (!item.is_object()) throw Failure(where + " is not an object");
        Definition def;
        // The cast loses nothing, as JsonInteger has already refused values outside the 32-bit
        // range.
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
    // Must come before the end is checked, since the count of changes is compared with what this
    // reads.
    ParseJsonHistory(document, version, snapshot);
    // Version 1 is skipped here; CheckVersion has already added the warning for it.
    if (version >= kVersionWithEnd) CheckJsonEnd(document, snapshot);
    return snapshot;
}

// Builds the outer object by hand so that each row stands on a line of its own, and leaves
// escaping to the JSON library within a row. The counts come from the snapshot's own vectors, the
// same ones ParseJsonDump compares after reading.
std::string FormatJsonDump(const Snapshot& snapshot) {
    std::string out = "{\"format\": \"" + std::string(kDumpMagic) +
                      "\", \"version\": " + std::to_string(VersionOf(snapshot)) +
                      ", \"next_record_id\": " + std::to_string(snapshot.nextRecordId) +
                      ",\n\"definitions\": [";
    // The comma goes before a row rather than after it, so the last row leaves none trailing. An
    // indent of -1 keeps the object on one line, and line breaks inside a text are escaped, so a
    // row cannot spread over two.
    auto line = [&out](const Json& object, bool first) {
        out += first ? "\n  " : ",\n  ";
        out += object.dump(-1, ' ', /*ensure_ascii=*/false);
    };
    bool first = true;
    for (const Definition& def : snapshot.definitions) {
        Json object;
        object["preference_id"] = def.id;
        // TextToJson is needed here and not just for null: the library's dump() throws on a string
        // that is not valid UTF-8.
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
    // Stays empty without the history, which leaves the end with the two counts of version 2.
    std::string history;
    if (snapshot.withHistory) {
        out += "],\n\"history\": [";
        first = true;
        for (const store::HistoryEntry& e : snapshot.history) {
            line(JsonOfHistoryEntry(e), first);
            first = false;
        }
        history = ", \"history\": " + std::to_string(snapshot.history.size());
    }
    out += "],\n\"end\": {\"definitions\": " + std::to_string(snapshot.definitions.size()) +
           ", \"values\": " + std::to_string(snapshot.values.size()) + history + "}}\n";
    return out;
}

// --- CSV -----------------------------------------------------------------------

void AppendCsvText(std::string& out, const std::optional<std::string>& text) {
    if (!text) return;  // NULL: empty and unquoted
    // NULL and empty text differ by the quotes alone. The readers recover the difference from the
    // reader's `quoted` flags, so empty text must be written with them.
    if (text->empty()) {
        out += "\"\"";
    } else {
        CsvAppendField(out, *text);
    }
}

// Writes the eight columns of kCsvColumns in order; callers pass nullopt for those their table
// lacks. A definition with id 7, an empty name, company 1 and the rest NULL comes out as
// definition,7,,"",,,,1.
void AppendCsvRow(std::string& out, const char* kind, std::int32_t id,
                  const std::optional<std::string>& abmId, const std::optional<std::string>& name,
                  const std::optional<std::string>& description,
                  const std::optional<std::string>& userName,
                  const std::optional<std::string>& value, std::int32_t companyId) {
    out += kind;
    out += ',';
    out += std::to_string(id);
    // Pointers, because a braced list of the optionals themselves would copy every text.
    for (const std::optional<std::string>* text :
         {&abmId, &name, &description, &userName, &value}) {
        out += ',';
        AppendCsvText(out, *text);
    }
    out += ',';
    out += std::to_string(companyId);
    out += "\r\n";
}

// Writes the section's header even when there are no changes: the header is what makes ReadCsvRows
// set withHistory, and the end record's fourth field depends on that.
void AppendCsvHistory(std::string& out, const std::vector<store::HistoryEntry>& history) {
    out += std::string(kCsvHistoryColumns) + "\r\n";
    for (const store::HistoryEntry& e : history) {
        out += "change," + std::to_string(e.changeId) + "," + std::to_string(e.transactionId);
        // The three columns that are not optional are wrapped so that one loop can write all
        // seven; an empty one is thereby written as "" and not as NULL, which the reader would
        // refuse.
        for (const std::optional<std::string>& text :
             {std::optional<std::string>(e.time), std::optional<std::string>(e.user), e.name,
              e.level, std::optional<std::string>(e.action), e.oldValue, e.newValue}) {
            out += ',';
            AppendCsvText(out, text);
        }
        out += "\r\n";
    }
}

// The order of the parts is the order ParseCsvDump and ReadCsvRows expect: magic and version, next
// record id, header, rows, optional history, end. The history has to follow the value rows, as
// after its header the reader takes nothing but changes and the end.
std::string FormatCsvDump(const Snapshot& snapshot) {
    std::string out = std::string(kDumpMagic) + "," + std::to_string(VersionOf(snapshot)) + "\r\n" +
                      "next_record_id," + std::to_string(snapshot.nextRecordId) + "\r\n" +
                      kCsvColumns + "\r\n";
    for (const Definition& def : snapshot.definitions) {
        AppendCsvRow(out, "definition", def.id, def.abmId, def.name, def.description, std::nullopt,
                     std::nullopt, def.companyId);
    }
    for (const ValueRow& row : snapshot.values) {
        AppendCsvRow(out, "value", row.preferenceId, row.abmId, std::nullopt, std::nullopt,
                     row.userName, row.value, row.companyId);
    }
    if (snapshot.withHistory) AppendCsvHistory(out, snapshot.history);
    out += std::string(kCsvEnd) + "," + std::to_string(snapshot.definitions.size()) + "," +
           std::to_string(snapshot.values.size()) +
           (snapshot.withHistory ? "," + std::to_string(snapshot.history.size()) : "") + "\r\n";
    return out;
}

// The whole field must be a number: "12x" stops short of the end, " 12" and "+12" do not start as
// one for from_chars, and a number too large for 64 bits sets the error code. Whether the field
// was quoted makes no difference.
std::int64_t CsvInteger(const std::string& field, std::int64_t low, std::int64_t high,
                        const std::string& what) {
    std::int64_t value = 0;
    const char* end = field.data() + field.size();
    auto [ptr, ec] = std::from_chars(field.data(), end, value);
    if (field.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
        throw Failure(what + " '" + field + "' is not an integer from " + std::to_string(low) +
                      " to " + std::to_string(high));
    }
    return value;
}

// The records of a CSV dump. A blank record, which a dump never holds, that
// follows a lone CR is a stray carriage return at a line end, and is named so.
class CsvDumpReader {
public:
    // Holds a view and no copy, so the text must outlive the reader. Both members look at the same
    // text, which lets the offsets of reader_ index text_ directly.
    explicit CsvDumpReader(std::string_view text) : text_(text), reader_(text) {}

    // Reads the next record into fields and quoted; false at the end of the
    // text, which fails naming `what` unless it is null.
    bool Next(const char* what) {
        // Taken before the read, as it marks where the coming record starts.
        const std::size_t start = reader_.offset();
        const CsvReader::Result result = reader_.Next(fields, &quoted);
        if (result == CsvReader::Result::kError) throw Failure(reader_.error());
        if (result == CsvReader::Result::kEnd) {
            // Callers that need a record pass its name and may ignore the result, since a missing
            // one throws. Callers that can accept the end pass null and test the result.
            if (what != nullptr) throw Failure(std::string("the dump ends before its ") + what);
            return false;
        }
        // In "a\r\r\n" the first CR ends the record and the next one starts at the second CR,
        // which gives one empty unquoted field with a CR before it and a CR at its start. Other
        // blank records pass through, for the caller to judge by its field count.
        if (fields.size() == 1 && fields[0].empty() && !quoted[0] && start > 0 &&
            text_[start - 1] == '\r' && text_[start] == '\r') {
            FailOnStrayCarriageReturn(start);
        }
        return true;
    }

    std::string Where() const { return "line " + std::to_string(reader_.record_line()); }
    std::size_t Line() const { return reader_.record_line(); }

    // Overwritten by each call of Next, so take what is needed from a record before reading
    // another. `quoted` runs parallel to `fields` and tells an empty text from NULL.
    std::vector<std::string> fields;
    std::vector<bool> quoted;

private:
    [[noreturn]] void FailOnStrayCarriageReturn(std::size_t at) const {
        // Lines as an editor counts them, by their LFs.
        const auto line = std::count(text_.begin(), text_.begin() + at, '\n') + 1;
        std::size_t lines = 0;
        // Steps over the three bytes of a match, so each damaged line end is counted once.
        for (std::size_t p = 0; (p = text_.find("\r\r\n", p)) != std::string_view::npos; p += 3)
            ++lines;
        throw Failure(
            "line " + std::to_string(line) +
            " ends in CR CR LF: the file holds stray carriage returns at its line ends (" +
            std::to_string(lines) +
            " line(s) end so), as when CRLF line ends are "
            "converted again; remove the extra CR from each line end");
    }

    std::string_view text_;
    CsvReader reader_;
};

void ReadCsvEnd(CsvDumpReader& reader, const Snapshot& snapshot) {
    // Kept before the read further down moves the reader on, so the messages name the end record's
    // own line.
    const std::string where = reader.Where();
    // Four fields with the history and three without: a section present but uncounted, or counted
    // but absent, fails here on the number of fields.
    const std::size_t fields = snapshot.withHistory ? 4 : 3;
    if (reader.fields.size() != fields) {
        throw Failure(where + ": expected the end record " + kCsvEnd + ",DEFINITIONS,VALUES" +
                      (snapshot.withHistory ? ",CHANGES" : "") + ", found " +
                      std::to_string(reader.fields.size()) + " field(s)");
    }
    const std::int64_t definitions =
        CsvInteger(reader.fields[1], 0, kCountMax, where + ": the count of definitions");
    const std::int64_t values =
        CsvInteger(reader.fields[2], 0, kCountMax, where + ": the count of value rows");
    std::optional<std::int64_t> changes;
    if (snapshot.withHistory) {
        changes = CsvInteger(reader.fields[3], 0, kCountMax, where + ": the count of changes");
    }
    // The end must be the last record. This read replaces the reader's fields, which is why the
    // counts are taken from them first.
    if (reader.Next(nullptr)) throw Failure(reader.Where() + ": a record follows the end record");
    CheckCounts(snapshot, definitions, values, changes);
}

bool IsCsvHistoryHeader(const std::vector<std::string>& fields) {
    std::string header;
    // Rejoins the fields with commas to compare them with the header as one string, so no separate
    // list of the names is needed.
    for (std::size_t i = 0; i < fields.size(); ++i) header += (i > 0 ? "," : "") + fields[i];
    return header == kCsvHistoryColumns;
}

// One `change` record of the history's section.
store::HistoryEntry CsvHistoryEntry(CsvDumpReader& reader, const std::string& where) {
    std::vector<std::string>& f = reader.fields;
    // The size is tested first, so that f[0] and the later indexes exist. A definition or value
    // row after the history's header is refused here too.
    if (f.size() != kCsvHistoryFieldCount || f[0] != "change") {
        throw Failure(where + ": expected a change record of " +
                      std::to_string(kCsvHistoryFieldCount) + " fields (" + kCsvHistoryColumns +
                      ")");
    }
    // Moves the text out of the record, so a column can be read once; the next record refills the
    // fields.
    auto textAt = [&](std::size_t i) -> std::optional<std::string> {
        if (f[i].empty() && !reader.quoted[i]) return std::nullopt;
        return std::move(f[i]);
    };
    auto required = [&](std::size_t i, const char* column) {
        std::optional<std::string> text = textAt(i);
        if (!text) throw Failure(where + ": " + column + " is NULL");
        return std::move(*text);
    };
    store::HistoryEntry e;
    e.changeId = CsvInteger(f[1], 1, kCountMax, where + ": change_id");
    e.transactionId = CsvInteger(f[2], 1, kCountMax, where + ": transaction_id");
    e.time = required(3, "changed_at");
    e.user = required(4, "user_name");
    e.name = textAt(5);
    e.level = textAt(6);
    e.action = required(7, "action");
    if (!IsAction(e.action)) throw Failure(where + ": action '" + e.action + "' is not one");
    e.oldValue = textAt(8);
    e.newValue = textAt(9);
    return e;
}

// Reads the rows after the header, up to the end record (from version 2).
void ReadCsvRows(CsvDumpReader& reader, Snapshot& snapshot, std::int64_t version) {
    std::vector<std::string>& fields = reader.fields;
    // Starts at the header's line and follows the records read, so that a dump without an end
    // record can be reported with the last line it does hold.
    std::size_t lastLine = reader.Line();
    while (reader.Next(nullptr)) {
        const std::string where = reader.Where();
        lastLine = reader.Line();
        // Tested before the other kinds, because the end record has neither 8 nor 10 fields and
        // may follow the value rows or the changes. In a version 1 dump an `end` record gets no
        // special treatment and fails the field count.
        if (version >= kVersionWithEnd && !fields.empty() && fields[0] == kCsvEnd) {
            ReadCsvEnd(reader, snapshot);
            return;
        }
        // Has to precede the field count, as this header has 10 fields and not 8. Once the flag is
        // set the test is skipped, so a second header is refused by CsvHistoryEntry.
        if (!snapshot.withHistory && IsCsvHistoryHeader(fields)) {
            RequireHistoryVersion(version, where);
            snapshot.withHistory = true;
            continue;
        }
        if (snapshot.withHistory) {
            snapshot.history.push_back(CsvHistoryEntry(reader, where));
            continue;
        }
        if (fields.size() != kCsvFieldCount) {
            throw Failure(where + ": expected " + std::to_string(kCsvFieldCount) +
                          " fields, found " + std::to_string(fields.size()));
        }
        auto textAt = [&](std::size_t i) -> std::optional<std::string> {
            if (fields[i].empty() && !reader.quoted[i]) return std::nullopt;
            return std::move(fields[i]);
        };
        // The other table's columns must be NULL, and even a quoted "" is refused, so a value put
        // in the wrong column cannot be lost unnoticed.
        auto mustBeNull = [&](std::size_t i, const char* column) {
            if (!fields[i].empty() || reader.quoted[i]) {
                throw Failure(where + ": a " + fields[0] + " row has no " + column);
            }
        };
        const auto id = static_cast<std::int32_t>(
            CsvInteger(fields[1], kInt32Min, kInt32Max, where + ": preference_id"));
        const auto company = static_cast<std::int32_t>(
            CsvInteger(fields[7], kInt32Min, kInt32Max, where + ": company_id"));
        if (fields[0] == "definition") {
            mustBeNull(5, "user_name");
            mustBeNull(6, "preference_value");
            // Braced initialisers are evaluated left to right and each index is used once, so
            // moving the texts out of the record is sound. The values follow the order of
            // Definition's members.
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
    // The text ran out without an end record. From version 2 that means a cut, even if the last
    // row looks complete; a version 1 dump ends this way normally.
    if (version >= kVersionWithEnd) {
        throw Failure("the dump is cut short: it ends after line " + std::to_string(lastLine) +
                      " without its end record (" + kCsvEnd + ",DEFINITIONS,VALUES), holding " +
                      Rows(static_cast<std::int64_t>(snapshot.definitions.size()), "definition") +
                      " and " +
                      Rows(static_cast<std::int64_t>(snapshot.values.size()), "value row") +
                      " before the cut");
    }
}

Snapshot ParseCsvDump(std::string_view text, std::vector<std::string>& warnings) {
    CsvDumpReader reader(text);
    std::vector<std::string>& fields = reader.fields;
    // Throws on an empty text, so the result need not be looked at; the same holds for the two
    // further reads by name.
    reader.Next("first line");
    if (fields.size() != 2 || fields[0] != kDumpMagic) {
        throw Failure("line 1: not a dmtavlin dump (expected " + std::string(kDumpMagic) +
                      ",VERSION)");
    }
    const std::int64_t version = CsvInteger(fields[1], 1, kInt32Max, "line 1: the version");
    CheckVersion(version, warnings);
    Snapshot snapshot;
    reader.Next("next_record_id line");
    if (fields.size() != 2 || fields[0] != "next_record_id") {
        throw Failure(reader.Where() + ": expected next_record_id,NUMBER");
    }
    snapshot.nextRecordId =
        CsvInteger(fields[1], 1, std::numeric_limits<std::int64_t>::max(), "the next record id");
    reader.Next("header");
    // Compared as a whole, so a column renamed, added or reordered is refused: the rows are read
    // by position, and a shifted column would land in the wrong field.
    std::string header;
    for (std::size_t i = 0; i < fields.size(); ++i) header += (i > 0 ? "," : "") + fields[i];
    if (header != kCsvColumns) {
        throw Failure(reader.Where() + ": expected the header " + kCsvColumns);
    }
    ReadCsvRows(reader, snapshot, version);
    return snapshot;
}

}  // namespace

// JsonText reads this form back. A stored text that itself looks like {"base64": ...} stays a JSON
// string, so it cannot be mistaken for the object.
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

Snapshot ParseDump(std::string_view text, std::vector<std::string>& warnings) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // Editors may put a UTF-8 byte order mark first. It is removed before the format is chosen, or
    // it would hide both the brace and the magic; offsets and byte numbers in messages count from
    // after it.
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    // Leading white space is allowed before a JSON object, but CSV must start with the magic at
    // once.
    if (first != std::string_view::npos && text[first] == '{') return ParseJsonDump(text, warnings);
    // A match on the prefix is enough to choose CSV; ParseCsvDump then requires the first field to
    // equal the magic exactly, so a longer word starting with it is refused there.
    if (text.substr(0, std::string_view(kDumpMagic).size()) == kDumpMagic) {
        return ParseCsvDump(text, warnings);
    }
    throw Failure("not a dmtavlin dump: it is neither a JSON object nor CSV starting with " +
                  std::string(kDumpMagic));
}

}  // namespace dmtavlin
