// The /api/ requests of `dmtavlin serve`. Most run the command-line tool's
// own command (commands.h) under an OutputCapture, so that the page gets
// exactly what the command line would print, refusals and warnings
// included; the rest make the one library call themselves. Each request
// opens the company file for itself, as a command does, and leaves nothing
// open behind it.
#include "serve_api.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string_view>
#include <system_error>

#include "DMTavlin/dbpreferences.h"
#include "Util/tstring.h"
#include "commands.h"
#include "dump.h"
#include "store.h"
#include "store_commands.h"
#include "terminal.h"
#include "transfer.h"

namespace dmtavlin {

namespace {

using Json = nlohmann::ordered_json;

struct Call {
    const GlobalOptions& options;
    Diagnostics& diagnostics;
    const HttpRequest& request;
    const std::string& scratch;
    const std::string& csrf;
    OutputCapture& capture;
    Json body;  // a POST's JSON object (null for uploads and GETs)
};

// An upload is read by a command that takes a file, so it lives in the
// scratch folder only while that command runs.
class KeptUpload {
public:
    KeptUpload(const Call& call, const std::string& path) : path_(path) {
        std::ofstream file(path_, std::ios::binary | std::ios::trunc);
        file.write(call.request.body.data(),
                   static_cast<std::streamsize>(call.request.body.size()));
        if (!file.good()) throw Failure("cannot keep the uploaded file in " + call.scratch);
    }
    KeptUpload(const KeptUpload&) = delete;
    KeptUpload& operator=(const KeptUpload&) = delete;
    ~KeptUpload() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

private:
    const std::string& path_;
};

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

std::string Param(const Call& call, const char* name, bool required = true) {
    if (!call.request.HasParam(name)) {
        if (required) throw UsageError(std::string("the parameter '") + name + "' is missing");
        return {};
    }
    return call.request.Param(name);
}

std::string Field(const Call& call, const char* name, bool required = true) {
    const auto at = call.body.find(name);
    if (at == call.body.end() || at->is_null()) {
        if (required) throw UsageError(std::string("the field '") + name + "' is missing");
        return {};
    }
    if (!at->is_string())
        throw UsageError(std::string("the field '") + name + "' must be a string");
    return at->get<std::string>();
}

int Number(const std::string& text, const char* what) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        throw UsageError(std::string(what) + " must be a whole number, not '" + text + "'");
    }
    return value;
}

bool Flag(const Call& call, const char* name) {
    const std::string value = Param(call, name, false);
    return value == "1" || value == "true" || value == "yes";
}

// The options of a command run as `user` (who must have a real name),
// for the calls that reach a user's values through the signed-in user.
GlobalOptions SignedInAs(const GlobalOptions& options, const std::string& user) {
    EncodeUserOrThrow(user, "the user");
    GlobalOptions copy = options;
    copy.user = user;
    return copy;
}

Level LevelOf(const std::string& user) {
    Level level;
    if (!user.empty()) {
        level.kind = Level::Kind::kNamedUser;
        level.userName = user;
    }
    return level;
}

// A command's single-line answer without its newline.
std::string TakeLine(OutputCapture& capture) {
    std::string out = std::move(capture.out);
    capture.out.clear();
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

Util::TString<> ToTString(const std::string& text) {
    return Util::TString<>(text.data(), text.size());
}

Json SessionInfo(Call& call) {
    return {{"csrf", call.csrf}, {"version", DMTAVLIN_VERSION}};
}

Json Info(Call& call) {
    RunInfo(call.options, call.diagnostics, true);
    Json info = Json::parse(call.capture.out);
    call.capture.out.clear();
    return {{"info", info}};
}

Json GetValue(Call& call) {
    const std::string name = Param(call, "name");
    RunGet(call.options, call.diagnostics, LevelOf(Param(call, "user", false)), name);
    return {{"value", EncodeValue(TakeLine(call.capture))}};
}

// The page's value is always the value: the command line's `set` would
// read "-" from its standard input, so that one value is stored here.
void StoreDash(Call& call, const std::string& name, const std::string& user) {
    const std::string stored = user.empty() ? std::string() : EncodeUserOrThrow(user, "the user");
    Session session(call.options, call.diagnostics);
    WriteTransaction transaction(session);
    call.diagnostics.Clear();
    const Util::Status status =
        user.empty() ? DBPreferences::SetCompanyDBPreference(ToTString(name), ToTString("-"))
                     : DBPreferences::SetDBPreferenceForUser(ToTString(name), ToTString("-"),
                                                             ToTString(stored));
    if (status.Failed()) {
        transaction.Abandon();
        ThrowStatus(status, call.diagnostics);
    }
    transaction.Commit();
}

Json SetValue(Call& call) {
    const std::string name = Field(call, "name");
    const std::string user = Field(call, "user", false);
    if (!call.body.contains("value")) throw UsageError("the field 'value' is missing");
    const std::string value = DecodeValue(call.body["value"], "the value");
    if (value == "-") {
        StoreDash(call, name, user);
    } else {
        RunSet(call.options, call.diagnostics, LevelOf(user), name, value);
    }
    return Json::object();
}

Json GetList(Call& call) {
    const std::string name = Param(call, "name");
    const std::string user = Param(call, "user", false);
    Level level;
    if (!user.empty()) level.kind = Level::Kind::kUser;
    RunGetList(user.empty() ? call.options : SignedInAs(call.options, user), call.diagnostics,
               level, ListOutput::kNul, name);
    Json values = Json::array();
    const std::string& out = call.capture.out;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\0', at);
        values.push_back(EncodeValue(out.substr(at, end - at)));
        at = end + 1;
    }
    call.capture.out.clear();
    return {{"values", values}};
}

Json SetList(Call& call) {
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
    Level level;
    if (!user.empty()) level.kind = Level::Kind::kUser;
    RunSetList(user.empty() ? call.options : SignedInAs(call.options, user), call.diagnostics,
               level, name, values);
    return Json::object();
}

Json Purge(Call& call) {
    RunPurge(call.options, call.diagnostics, Field(call, "user"));
    return Json::object();
}

Json GetSticky(Call& call) {
    StickyId id{Param(call, "first"), Param(call, "second"),
                Number(Param(call, "number"), "the number")};
    RunStickyGet(SignedInAs(call.options, Param(call, "user")), call.diagnostics, id, false, false);
    return {{"value", EncodeValue(TakeLine(call.capture))}};
}

Json SetSticky(Call& call) {
    StickyId id{Field(call, "first"), Field(call, "second"), 0};
    const auto number = call.body.find("number");
    if (number == call.body.end() || !number->is_number_integer()) {
        throw UsageError("the field 'number' must be a whole number");
    }
    const auto n = number->get<std::int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) throw UsageError("the field 'number' is out of range");
    id.number = static_cast<int>(n);
    const std::string value = Field(call, "value");
    RunStickySet(SignedInAs(call.options, Field(call, "user")), call.diagnostics, id, false, false,
                 value);
    return Json::object();
}

Json Export(Call& call) {
    ExportOptions options;
    options.format = Param(call, "format", false);
    if (options.format.empty()) options.format = "csv";
    if (options.format != "csv" && options.format != "json") {
        throw UsageError("the format must be csv or json");
    }
    RunExport(call.options, call.diagnostics, options);
    Json answer = {{"filename", "export." + options.format},
                   {"content_base64", Base64(call.capture.out)}};
    call.capture.out.clear();
    return answer;
}

// The body is the file itself; the format comes from `format`, else from
// the extension of `name`, as for a file given to the command line.
Json Import(Call& call) {
    ImportOptions options;
    options.format = Param(call, "format", false);
    if (!options.format.empty() && options.format != "csv" && options.format != "json") {
        throw UsageError("the format must be csv or json");
    }
    const std::string name = Param(call, "name", false);
    const bool json = name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
    options.input = call.scratch + (json ? "/upload.json" : "/upload.csv");
    options.truncate = Flag(call, "truncate");
    options.merge = Flag(call, "merge");
    options.force = Flag(call, "force");
    options.dryRun = Flag(call, "dry_run");
    const KeptUpload upload(call, options.input);
    RunImport(call.options, call.diagnostics, options);
    return Json::object();
}

// --- the whole store, through the store module ------------------------------

// Upper-cases a to z, as the library does with every preference name.
std::string UpperName(std::string name) {
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

// Runs one of the store module's commands as the command line would give it.
void RunStoreCli(Call& call, const std::vector<std::string>& args) {
    CLI::App app;
    const auto commands = AddStoreCommands(app);
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // as CLI11 takes them
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    if (!RunStoreCommand(*commands, call.options, call.diagnostics)) {
        throw Failure("no store command ran for " + args.front());
    }
}

// Every stored name with its levels (company, each user) and their counts,
// the definitions without values included.
Json ListPreferences(Call& call) {
    Session session(call.options, call.diagnostics, Access::kReadOnly);
    const std::vector<store::LevelCount> levels = store::ListLevels(session.file(), true);
    Json prefs = Json::array();
    for (const store::LevelCount& level : levels) {
        if (prefs.empty() || prefs.back()["id"] != level.preferenceId) {
            prefs.push_back({{"id", level.preferenceId},
                             {"name", TextToJson(level.name)},
                             {"levels", Json::array()}});
        }
        if (level.values == 0) continue;
        prefs.back()["levels"].push_back(
            {{"user", TextToJson(level.userName)}, {"values", level.values}});
    }
    return {{"prefs", prefs}};
}

// One preference at every level, with its values in the database's order.
Json ShowPreference(Call& call) {
    const std::string name = UpperName(Param(call, "name"));
    Session session(call.options, call.diagnostics, Access::kReadOnly);
    const store::Snapshot snapshot = store::ReadSnapshot(session.file());
    Json found = Json::array();
    for (const store::Definition& definition : snapshot.definitions) {
        if (definition.name != name) continue;
        Json levels = Json::array();
        for (const store::ValueRow& row : snapshot.values) {
            if (row.preferenceId != definition.id) continue;
            const Json user = TextToJson(row.userName);
            if (levels.empty() || levels.back()["user"] != user) {
                levels.push_back({{"user", user}, {"values", Json::array()}});
            }
            levels.back()["values"].push_back(TextToJson(row.value));
        }
        found.push_back({{"id", definition.id},
                         {"name", TextToJson(definition.name)},
                         {"description", TextToJson(definition.description)},
                         {"levels", levels}});
    }
    return {{"name", name}, {"definitions", found}};
}

Json ListUsers(Call& call) {
    Session session(call.options, call.diagnostics, Access::kReadOnly);
    Json users = Json::array();
    for (const store::UserCount& user : store::ListUsers(session.file())) {
        users.push_back({{"user", TextToJson(user.userName)}, {"values", user.values}});
    }
    return {{"users", users}};
}

// A user's sticky report settings: the REPORTS.STICKY.* names the user holds.
Json ListSticky(Call& call) {
    static constexpr std::string_view kPrefix = "REPORTS.STICKY.";
    const std::string user = EncodeUserOrThrow(Param(call, "user"), "the user");
    Session session(call.options, call.diagnostics, Access::kReadOnly);
    const store::Snapshot snapshot = store::ReadSnapshot(session.file());
    Json settings = Json::array();
    for (const store::Definition& definition : snapshot.definitions) {
        if (!definition.name || definition.name->compare(0, kPrefix.size(), kPrefix) != 0) continue;
        for (const store::ValueRow& row : snapshot.values) {
            if (row.preferenceId == definition.id && row.userName == user) {
                settings.push_back(
                    {{"name", TextToJson(definition.name)}, {"value", TextToJson(row.value)}});
            }
        }
    }
    return {{"user", user}, {"settings", settings}};
}

Json Unset(Call& call) {
    RunUnset(call.options, call.diagnostics, LevelOf(Field(call, "user", false)),
             Field(call, "name"));
    return Json::object();
}

Json Dump(Call& call) {
    std::string format = Param(call, "format", false);
    if (format.empty()) format = "json";
    if (format != "csv" && format != "json") throw UsageError("the format must be csv or json");
    RunStoreCli(call, {"dump", "--format", format});
    Json answer = {{"filename", "dump." + format}, {"content_base64", Base64(call.capture.out)}};
    call.capture.out.clear();
    return answer;
}

// The body is the dump file itself (either format, told apart by its content).
Json Restore(Call& call) {
    const std::string path = call.scratch + "/restore.dump";
    const KeptUpload upload(call, path);
    std::vector<std::string> args{"restore", path};
    if (Flag(call, "replace")) args.push_back("--replace");
    RunStoreCli(call, args);
    return Json::object();
}

struct Route {
    const char* method;
    const char* path;
    Json (*run)(Call&);
    bool jsonBody;  // the POST body is a JSON object
};

constexpr Route kRoutes[] = {
    {"GET", "/api/session", SessionInfo, false},
    {"GET", "/api/info", Info, false},
    {"GET", "/api/value", GetValue, false},
    {"POST", "/api/value", SetValue, true},
    {"GET", "/api/list", GetList, false},
    {"POST", "/api/list", SetList, true},
    {"POST", "/api/purge", Purge, true},
    {"GET", "/api/sticky", GetSticky, false},
    {"POST", "/api/sticky", SetSticky, true},
    {"GET", "/api/export", Export, false},
    {"POST", "/api/import", Import, false},
    {"GET", "/api/prefs", ListPreferences, false},
    {"GET", "/api/pref", ShowPreference, false},
    {"GET", "/api/users", ListUsers, false},
    {"GET", "/api/sticky-list", ListSticky, false},
    {"POST", "/api/unset", Unset, true},
    {"GET", "/api/dump", Dump, false},
    {"POST", "/api/restore", Restore, false},
};

// The library's code, when the message carries one ("error -6018: ...").
Json CodeOf(const std::string& message) {
    static const std::regex kCode("^error (-?[0-9]+):");
    std::smatch match;
    if (std::regex_search(message, match, kCode)) return std::stol(match[1].str());
    return nullptr;
}

// The messages of a request for the page. The library's traces (-v) are
// for whoever runs the server, so they go to standard error as ever.
Json Messages(const OutputCapture& capture) {
    static constexpr std::string_view kTrace = "trace: ";
    Json list = Json::array();
    for (const OutputCapture::Message& m : capture.messages) {
        if (m.kind == "note" && m.text.compare(0, kTrace.size(), kTrace) == 0) {
            const std::string line = "dmtavlin: " + m.text + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            continue;
        }
        list.push_back({{"kind", m.kind}, {"text", m.text}});
    }
    return list;
}

// A request's JSON object. Nesting is bounded, since every level costs the
// parser memory, and a key given twice is refused: JSON keeps the last, so
// a value checked by one reader could be replaced for another.
Json ParseBody(const std::string& body) {
    constexpr int kMaxDepth = 32;
    std::vector<std::set<std::string>> keys;
    const Json::parser_callback_t check = [&keys](int depth, Json::parse_event_t event,
                                                  Json& parsed) {
        if (depth > kMaxDepth) {
            throw UsageError("the request body nests deeper than " + std::to_string(kMaxDepth) +
                             " levels");
        }
        if (event == Json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            keys.pop_back();
        } else if (event == Json::parse_event_t::key && !keys.empty() &&
                   !keys.back().insert(parsed.get<std::string>()).second) {
            throw UsageError("the request body gives the key '" + parsed.get<std::string>() +
                             "' twice");
        }
        return true;
    };
    Json parsed = Json::parse(body, check);
    if (!parsed.is_object()) throw UsageError("the request body must be a JSON object");
    return parsed;
}

void Reply(HttpResponse& response, int status, const Json& answer) {
    response.status = status;
    response.SetContent(answer.dump(-1, ' ', false, Json::error_handler_t::replace),
                        "application/json; charset=utf-8");
}

}  // namespace

WebApi::WebApi(const GlobalOptions& options, Diagnostics& diagnostics, std::string csrf,
               std::string scratch)
    : options_(options),
      diagnostics_(diagnostics),
      csrf_(std::move(csrf)),
      scratch_(std::move(scratch)) {}

bool WebApi::TakesUpload(const HttpRequest& request) {
    for (const Route& r : kRoutes) {
        if (request.path == r.path && request.method == r.method) {
            return r.method == std::string_view("POST") && !r.jsonBody;
        }
    }
    return false;
}

void WebApi::Handle(const HttpRequest& request, HttpResponse& response) {
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    const Route* route = nullptr;
    for (const Route& r : kRoutes) {
        if (request.path == r.path && method == r.method) route = &r;
    }
    if (route == nullptr) {
        Reply(response, 404,
              {{"ok", false}, {"error", {{"code", nullptr}, {"message", "no such request"}}}});
        return;
    }
    OutputCapture capture;
    Call call{options_, diagnostics_, request, scratch_, csrf_, capture, nullptr};
    const auto fail = [&](int status, const std::string& message) {
        Reply(response, status,
              {{"ok", false},
               {"error", {{"code", CodeOf(message)}, {"message", message}}},
               {"messages", Messages(capture)}});
    };
    try {
        if (route->jsonBody) {
            call.body = ParseBody(request.body);
        }
        Json answer = route->run(call);
        Json reply = {{"ok", true}};
        reply.update(answer);
        reply["messages"] = Messages(capture);
        Reply(response, 200, reply);
    } catch (const ToolError& e) {
        fail(e.exit_code() == kExitUsage ? 400 : 422, e.what());
    } catch (const Json::exception& e) {
        fail(400, std::string("the request is not valid JSON: ") + e.what());
    } catch (const std::bad_alloc&) {
        fail(500, "error: out of memory");
    } catch (const std::exception& e) {
        fail(500, std::string("error: ") + e.what());
    }
}

}  // namespace dmtavlin
