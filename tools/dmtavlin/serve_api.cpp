// The /api/ requests of `dmtavlin serve`: finds the route in the command
// table, runs its handler with the request's own feedback, and answers the
// result or the typed failure as JSON. Each operation opens the company
// file for itself and leaves nothing open behind it.
#include "serve_api.h"

#include <cstdio>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "command_table.h"
#include "dump.h"
#include "errors.h"

namespace dmtavlin {

namespace {

using Json = nlohmann::ordered_json;

// The warnings and notes of one request, for the page. A warning keeps its
// "warning: " word, as the command line shows it.
class CollectedFeedback : public Feedback {
public:
    void Warning(const std::string& text) override {
        messages_.push_back({{"kind", "warning"}, {"text", "warning: " + text}});
    }
    void Note(const std::string& text) override {
        messages_.push_back({{"kind", "note"}, {"text", text}});
    }
    bool ShowsProgress() const override { return false; }
    const Json& messages() const { return messages_; }

private:
    Json messages_ = Json::array();
};

const WebRoute* FindRoute(const std::string& method, const std::string& path) {
    for (const Command& command : Commands()) {
        for (const WebRoute& route : command.routes) {
            if (path == route.path && method == route.method) return &route;
        }
    }
    return nullptr;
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
    // With the default handler, dump throws on text that is not UTF-8, and replies to failures are
    // sent from inside catch blocks, where nothing here would catch that. The replace handler
    // substitutes the bad bytes instead.
    response.SetContent(answer.dump(-1, ' ', false, Json::error_handler_t::replace),
                        "application/json; charset=utf-8");
}

Json Error(std::optional<std::int32_t> code, const std::string& message) {
    return {{"code", code ? Json(*code) : Json(nullptr)}, {"message", message}};
}

}  // namespace

WebApi::WebApi(const GlobalOptions& options, Diagnostics& diagnostics, std::string csrf)
    : options_(options), diagnostics_(diagnostics), csrf_(std::move(csrf)) {}

bool WebApi::TakesUpload(const HttpRequest& request) {
    const WebRoute* route = FindRoute(request.method, request.path);
    return route != nullptr && route->method == std::string_view("POST") && !route->jsonBody;
}

void WebApi::Handle(const HttpRequest& request, HttpResponse& response) {
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    const WebRoute* route = FindRoute(method, request.path);
    if (route == nullptr) {
        Reply(response, 404, {{"ok", false}, {"error", Error(std::nullopt, "no such request")}});
        return;
    }
    CollectedFeedback feedback;
    WebCall call{options_, diagnostics_, feedback, request, csrf_, nullptr};
    const auto fail = [&](int status, std::optional<std::int32_t> code,
                          const std::string& message) {
        Reply(response, status,
              {{"ok", false}, {"error", Error(code, message)}, {"messages", feedback.messages()}});
    };
    try {
        if (route->jsonBody) call.body = ParseBody(request.body);
        Json answer = route->run(call);
        Json reply = {{"ok", true}};
        reply.update(answer);
        reply["messages"] = feedback.messages();
        Reply(response, 200, reply);
    } catch (const ToolError& e) {
        if (e.kind() != ToolError::Kind::kConflict) {
            fail(e.kind() == ToolError::Kind::kUsage ? 400 : 422, e.code(), e.what());
            return;
        }
        Json error = Error(std::nullopt, e.what());
        error["kind"] = "conflict";
        // What is stored now, for the page to show beside the user's edit.
        if (const auto* conflict = dynamic_cast<const ConflictError*>(&e)) {
            Json stored = Json::array();
            for (const auto& value : conflict->stored()) stored.push_back(TextToJson(value));
            error["stored"] = stored;
        }
        Reply(response, 409, {{"ok", false}, {"error", error}, {"messages", feedback.messages()}});
    } catch (const Json::exception& e) {
        fail(400, std::nullopt, std::string("the request is not valid JSON: ") + e.what());
    } catch (const std::bad_alloc&) {
        fail(500, std::nullopt, "error: out of memory");
    } catch (const std::exception& e) {
        fail(500, std::nullopt, std::string("error: ") + e.what());
    }
}

}  // namespace dmtavlin
