// The web page's requests; see web_routes.h. Each calls the operation the
// command line's command calls, so that the page gets what the command line
// would: the result, the warnings and notes (the caller's feedback), or the
// typed failure.
#include "web_routes.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "dump.h"
#include "http.h"
#include "result_json.h"
#include "transfer.h"

namespace dmtavlin {

namespace {

using Json = WebJson;

constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += kBase64Digits[(n >> shift) & 63];
    }
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kBase64Digits[(n >> 18) & 63];
        out += kBase64Digits[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kBase64Digits[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string FromBase64(std::string_view text, const std::string& what) {
    if (text.size() % 4 != 0) throw UsageError(what + " is not base64");
    std::string out;
    unsigned n = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // Padding only at the end, at most two.
            if (i + 2 < text.size() || text.find_first_not_of('=', i) != std::string_view::npos) {
                throw UsageError(what + " is not base64");
            }
            break;
        }
        const char* at = std::char_traits<char>::find(kBase64Digits, 64, c);
        if (at == nullptr) throw UsageError(what + " is not base64");
        n = n << 6 | static_cast<unsigned>(at - kBase64Digits);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((n >> bits) & 255);
        }
    }
    return out;
}

Json EncodeValue(const std::string& bytes) {
    if (IsValidUtf8(bytes)) return bytes;
    return Json{{"base64", Base64(bytes)}};
}

std::string DecodeValue(const Json& value, const std::string& what) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value.size() == 1 && value.contains("base64") &&
        value["base64"].is_string()) {
        return FromBase64(value["base64"].get<std::string>(), what);
    }
    throw UsageError(what + " must be a string or {\"base64\": \"...\"}");
}

std::string Param(const WebCall& call, const char* name, bool required = true) {
    if (!call.request.HasParam(name)) {
        if (required) throw UsageError(std::string("the parameter '") + name + "' is missing");
        return {};
    }
    return call.request.Param(name);
}

std::string Field(const WebCall& call, const char* name, bool required = true) {
    const auto at = call.body.find(name);
    if (at == call.body.end() || at->is_null()) {
        if (required) throw UsageError(std::string("the field '") + name + "' is missing");
        return {};
    }
    if (!at->is_string())
        throw UsageError(std::string("the field '") + name + "' must be a string");
    return at->get<std::string>();
}

// The level's rows the page showed when it began the edit (the field
// `expected`: an array of values, null for a NULL); absent, the write takes
// whatever is stored.
Expected ExpectedRows(const WebCall& call) {
    const auto at = call.body.find("expected");
    if (at == call.body.end() || at->is_null()) return std::nullopt;
    if (!at->is_array()) throw UsageError("the field 'expected' must be an array");
    LevelRows rows;
    for (const Json& item : *at) {
        if (item.is_null()) {
            rows.emplace_back();
        } else {
            rows.emplace_back(
                DecodeValue(item, "expected value " + std::to_string(rows.size() + 1)));
        }
    }
    return rows;
}

// A true or false field of the body; absent or null is false.
bool BodyFlag(const WebCall& call, const char* name) {
    const auto at = call.body.find(name);
    if (at == call.body.end() || at->is_null()) return false;
    if (!at->is_boolean())
        throw UsageError(std::string("the field '") + name + "' must be true or false");
    return at->get<bool>();
}

int Number(const std::string& text, const char* what) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        throw UsageError(std::string(what) + " must be a whole number, not '" + text + "'");
    }
    return value;
}

bool Flag(const WebCall& call, const char* name) {
    const std::string value = Param(call, name, false);
    return value == "1" || value == "true" || value == "yes";
}

// A format parameter: csv or json, `fallback` when not given.
std::string FormatParam(const WebCall& call, const char* fallback) {
    std::string format = Param(call, "format", false);
    if (format.empty()) format = fallback;
    if (format != "csv" && format != "json") throw UsageError("the format must be csv or json");
    return format;
}

// A named user's level, or the company's when `user` is empty.
Level LevelOf(const std::string& user) {
    Level level;
    if (!user.empty()) {
        level.kind = Level::Kind::kNamedUser;
        level.userName = user;
    }
    return level;
}

StickyId StickyOf(const std::string& first, const std::string& second, int number) {
    return StickyId{first, second, number};
}

// A file for the page to save: what `operation` writes in the format the
// request names (`fallback` when it names none), as STEM.FORMAT.
template <typename Request, typename Operation>
Json Download(WebCall& call, const char* stem, const char* fallback, Operation operation) {
    Request request;
    request.format = FormatParam(call, fallback);
    Context context = call.context();
    const std::string content = operation(context, request);
    return {{"filename", stem + ("." + request.format)}, {"content_base64", Base64(content)}};
}

}  // namespace

Json WebSession(WebCall& call) {
    return {{"csrf", call.csrf}, {"version", DMTAVLIN_VERSION}};
}

// With counts=0 only the location and the engine: the page counts through
// /api/browse, which asks the database rather than reading every row.
Json WebInfo(WebCall& call) {
    Context context = call.context();
    return {{"info", InfoJson(Info(context, Param(call, "counts", false) != "0"))}};
}

// The type a request names ("type", value_types.h); text when it names none.
ValueType TypeOf(const std::string& name) {
    const std::optional<ValueType> type = ValueTypeNamed(name);
    if (!type) throw UsageError("the type must be bool, int or text, not '" + name + "'");
    return *type;
}

Json WebGetValue(WebCall& call) {
    const std::string name = Param(call, "name");
    GetOptions options;
    options.type = TypeOf(Param(call, "type", false));
    if (call.request.HasParam("default")) options.fallback = Param(call, "default");
    Context context = call.context();
    return {{"value",
             EncodeValue(GetValue(context, LevelOf(Param(call, "user", false)), name, options))}};
}

// The page's value is always the value itself: "-" is stored as "-".
Json WebSetValue(WebCall& call) {
    const std::string name = Field(call, "name");
    const std::string user = Field(call, "user", false);
    if (!call.body.contains("value")) throw UsageError("the field 'value' is missing");
    const std::string value = DecodeValue(call.body["value"], "the value");
    const Expected expected = ExpectedRows(call);
    const ValueType type = TypeOf(Field(call, "type", false));
    Context context = call.context();
    SetValue(context, LevelOf(user), name, value, expected, type);
    return Json::object();
}

Json WebGetList(WebCall& call) {
    const std::string name = Param(call, "name");
    Context context = call.context();
    const std::vector<std::string> values =
        GetList(context, LevelOf(Param(call, "user", false)), name);
    Json array = Json::array();
    for (const std::string& value : values) array.push_back(EncodeValue(value));
    return {{"values", array}};
}

Json WebSetList(WebCall& call) {
    const std::string name = Field(call, "name");
    const std::string user = Field(call, "user", false);
    const auto list = call.body.find("values");
    if (list == call.body.end() || !list->is_array()) {
        throw UsageError("the field 'values' must be an array");
    }
    std::vector<std::string> values;
    for (const Json& item : *list) {
        values.push_back(DecodeValue(item, "value " + std::to_string(values.size() + 1)));
    }
    const Expected expected = ExpectedRows(call);
    Context context = call.context();
    SetList(context, LevelOf(user), name, values, expected);
    return Json::object();
}

Json WebUnset(WebCall& call) {
    const std::string name = Field(call, "name");
    const Level level = LevelOf(Field(call, "user", false));
    const Expected expected = ExpectedRows(call);
    Context context = call.context();
    Unset(context, level, name, expected);
    return Json::object();
}

// The values of every name `pattern` matches, at `user`'s level (the
// company's when absent) or with all_levels at every level; dry_run answers
// what would go. More than one preference goes only with confirm: true (the
// page asks first, with what dry_run answered).
Json WebUnsetMatching(WebCall& call) {
    UnsetRequest request;
    request.pattern = Field(call, "pattern");
    request.level = LevelOf(Field(call, "user", false));
    request.allLevels = BodyFlag(call, "all_levels");
    request.dryRun = BodyFlag(call, "dry_run");
    const bool confirmed = BodyFlag(call, "confirm");
    request.confirm = [confirmed, &request](const std::vector<store::LevelCount>& levels) {
        if (confirmed) return true;
        throw UsageError("'" + request.pattern + "' matches " + std::to_string(levels.size()) +
                         " level(s) of more than one preference; send confirm: true to remove "
                         "them; nothing was removed");
    };
    Context context = call.context();
    Json levels = Json::array();
    for (const store::LevelCount& level : UnsetMatching(context, request))
        levels.push_back(LevelJson(level));
    return {{"levels", levels}};
}

Json WebPurge(WebCall& call) {
    Context context = call.context();
    Purge(context, Field(call, "user"));
    return Json::object();
}

Json WebGetSticky(WebCall& call) {
    const StickyId id = StickyOf(Param(call, "first"), Param(call, "second"),
                                 Number(Param(call, "number"), "the number"));
    Context context = call.context();
    return {{"value", EncodeValue(StickyGet(context, id, Param(call, "user")))}};
}

Json WebSetSticky(WebCall& call) {
    StickyId id = StickyOf(Field(call, "first"), Field(call, "second"), 0);
    const auto number = call.body.find("number");
    if (number == call.body.end() || !number->is_number_integer()) {
        throw UsageError("the field 'number' must be a whole number");
    }
    const auto n = number->get<std::int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) throw UsageError("the field 'number' is out of range");
    id.number = static_cast<int>(n);
    const std::string value = Field(call, "value");
    Context context = call.context();
    StickySet(context, id, value, Field(call, "user"));
    return Json::object();
}

Json WebStickyList(WebCall& call) {
    const std::string user = EncodeUserOrThrow(Param(call, "user"), "the user");
    Context context = call.context();
    Json settings = Json::array();
    for (const StickySetting& setting : StickySettings(context, user)) {
        settings.push_back(
            {{"name", TextToJson(setting.name)}, {"value", TextToJson(setting.value)}});
    }
    return {{"user", user}, {"settings", settings}};
}

Json WebExport(WebCall& call) {
    return Download<ExportRequest>(call, "export", "csv", Export);
}

// The body is the file itself; the format comes from `format`, else from
// the extension of `name`, as for a file given to the command line.
Json WebImport(WebCall& call) {
    ImportRequest request;
    request.format = Param(call, "format", false);
    if (!request.format.empty() && request.format != "csv" && request.format != "json") {
        throw UsageError("the format must be csv or json");
    }
    const std::string name = Param(call, "name", false);
    const bool json = name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
    request.input = {json ? "upload.json" : "upload.csv", call.request.body};
    request.truncate = Flag(call, "truncate");
    request.merge = Flag(call, "merge");
    request.force = Flag(call, "force");
    request.dryRun = Flag(call, "dry_run");
    Context context = call.context();
    Import(context, request);
    return Json::object();
}

// history=1: the change history too; pattern=GLOB: only the names it matches.
Json WebDump(WebCall& call) {
    const bool history = Flag(call, "history");
    const std::string pattern = Param(call, "pattern", false);
    return Download<DumpRequest>(call, "dump", "json",
                                 [history, pattern](Context& context, DumpRequest request) {
                                     request.history = history;
                                     request.pattern = pattern;
                                     return Dump(context, request);
                                 });
}

// The body is the dump file itself (either format, told apart by its content).
Json WebRestore(WebCall& call) {
    RestoreRequest request;
    request.input = {"restore.dump", call.request.body};
    request.replace = Flag(call, "replace");
    request.merge = Flag(call, "merge");
    request.dryRun = Flag(call, "dry_run");
    if (request.merge && request.replace) throw UsageError("merge and replace exclude each other");
    if (request.dryRun && !request.merge) throw UsageError("dry_run needs merge");
    Context context = call.context();
    const RestoreResult result = Restore(context, request);
    if (!request.merge) return Json::object();
    // A merge answers the levels it wrote (or, on a dry run, would write).
    Json changes = Json::array();
    for (const store::MergeChange& change : result.changes)
        changes.push_back(MergeChangeJson(change));
    return {{"changes", changes}};
}

namespace {

Json PrefsJson(const std::vector<PreferenceLevels>& found) {
    Json prefs = Json::array();
    for (const PreferenceLevels& pref : found) {
        Json levels = Json::array();
        for (const auto& [user, values] : pref.levels) {
            levels.push_back({{"user", TextToJson(user)}, {"values", values}});
        }
        prefs.push_back({{"id", pref.id}, {"name", TextToJson(pref.name)}, {"levels", levels}});
    }
    return prefs;
}

std::size_t Count(const WebCall& call, const char* name, std::size_t fallback) {
    const std::string text = Param(call, name, false);
    if (text.empty()) return fallback;
    const int n = Number(text, name);
    if (n < 0) throw UsageError(std::string(name) + " must not be negative");
    return static_cast<std::size_t>(n);
}

// A glob that matches `name` alone: every byte the glob gives a meaning
// stands in a class of its own.
std::string LiteralGlob(const std::string& name) {
    std::string glob;
    for (char c : name) {
        if (c == '*' || c == '?' || c == '[') {
            glob += '[';
            glob += c;
            glob += ']';
        } else {
            glob += c;
        }
    }
    return glob;
}

}  // namespace

// Every stored name with its levels (company, each user) and their counts,
// the definitions without values included.
Json WebPreferences(WebCall& call) {
    Context context = call.context();
    return {{"prefs", PrefsJson(Preferences(context))}};
}

// A page of the names that match: q (the text), in (name, value or user),
// prefix, offset, limit, and seek (answers where that text would sort).
Json WebBrowse(WebCall& call) {
    store::NameQuery query;
    query.prefix = Param(call, "prefix", false);
    query.text = Param(call, "q", false);
    const std::string in = Param(call, "in", false);
    if (in == "value") {
        query.field = store::NameQuery::Field::kValue;
    } else if (in == "user") {
        query.field = store::NameQuery::Field::kUser;
    } else if (!in.empty() && in != "name") {
        throw UsageError("'in' must be name, value or user");
    }
    query.offset = Count(call, "offset", 0);
    query.limit = Count(call, "limit", 100);
    query.seek = UpperName(Param(call, "seek", false));
    query.countValues = Flag(call, "count_values");
    Context context = call.context();
    const BrowseResult result = Browse(context, query);
    return {{"total", result.total},
            {"before", result.before},
            {"values", result.values},
            {"offset", query.offset},
            {"prefs", PrefsJson(result.prefs)}};
}

// The next segments of the dotted names below `prefix`.
Json WebTree(WebCall& call) {
    const std::string prefix = UpperName(Param(call, "prefix", false));
    if (!prefix.empty() && prefix.back() != '.') throw UsageError("the prefix must end in '.'");
    Context context = call.context();
    Json segments = Json::array();
    for (const store::NameSegment& s : NameTree(context, prefix)) {
        segments.push_back({{"segment", TextToJson(s.segment)},
                            {"names", s.names},
                            {"leaf", s.leaf},
                            {"branch", s.branch}});
    }
    return {{"prefix", TextToJson(prefix)}, {"segments", segments}};
}

// The recorded changes of one preference, newest first (at most `limit`).
Json WebHistory(WebCall& call) {
    HistoryRequest request;
    request.pattern = LiteralGlob(UpperName(Param(call, "name")));
    request.limit = Count(call, "limit", 50);
    Context context = call.context();
    return {{"changes", HistoryJson(History(context, request))}};
}

// One preference at every level, with its values in the database's order.
Json WebShowPreference(WebCall& call) {
    const std::string name = UpperName(Param(call, "name"));
    Context context = call.context();
    Json found = Json::array();
    for (const PreferenceDetail& definition : ShowPreference(context, name)) {
        Json levels = Json::array();
        for (const auto& [user, values] : definition.levels) {
            Json texts = Json::array();
            for (const auto& value : values) texts.push_back(TextToJson(value));
            levels.push_back({{"user", TextToJson(user)}, {"values", texts}});
        }
        found.push_back({{"id", definition.id},
                         {"name", TextToJson(definition.name)},
                         {"description", TextToJson(definition.description)},
                         {"levels", levels}});
    }
    return {{"name", name}, {"definitions", found}};
}

Json WebUsers(WebCall& call) {
    Context context = call.context();
    return {{"users", UsersJson(Users(context))}};
}

// Undoes a recorded change as the server's own user. Body: {"change": N},
// a change id as the history answers it. Answers {"transaction": T (the
// first change id of the transaction undone), "levels": how many levels were
// written back}; a later change of one of its levels is refused with 409
// (error.kind "conflict", the message naming what changed), anything else
// that refuses it with 422.
Json WebRevert(WebCall& call) {
    const auto change = call.body.find("change");
    if (change == call.body.end() || !change->is_number_integer()) {
        throw UsageError("the field 'change' must be a whole number");
    }
    Context context = call.context();
    const RevertResult result = Revert(context, change->get<std::int64_t>());
    return {{"transaction", result.transaction}, {"levels", result.levels}};
}

}  // namespace dmtavlin
