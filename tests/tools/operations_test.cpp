// The tool's operations called in-process, as the web page's interface calls
// them, on a real company file (or a schema on the test server): a failure
// reaches the caller as a typed error (its kind and the library's code),
// and the web interface answers that code and kind as they are, without
// reading any message text.
#include "operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "http.h"
#include "in_process_fixture.h"
#include "serve_api.h"
#include "support/processes.h"

namespace dmtest {
namespace {

using Kind = dmtavlin::ToolError::Kind;

constexpr std::int32_t kNoRows = -6018;

class SilentFeedback : public dmtavlin::Feedback {
public:
    void Warning(const std::string&) override {}
    void Note(const std::string&) override {}
    bool ShowsProgress() const override { return false; }
};

class OperationsTest : public InProcessToolTest {
protected:
    // The typed error `operation` ends with; fails the test when it ends
    // otherwise.
    std::optional<dmtavlin::ToolError> ErrorOf(
        const std::function<void(dmtavlin::Context&)>& operation,
        const dmtavlin::GlobalOptions* options = nullptr) {
        dmtavlin::Context context{options != nullptr ? *options : options_, diagnostics_,
                                  feedback_};
        try {
            operation(context);
        } catch (const dmtavlin::ToolError& e) {
            return e;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a typed error: " << e.what();
            return std::nullopt;
        }
        ADD_FAILURE() << "the operation succeeded";
        return std::nullopt;
    }

    dmtavlin::Diagnostics diagnostics_{false};
    SilentFeedback feedback_;
};

dmtavlin::Level NamedUser(const std::string& name) {
    return {dmtavlin::Level::Kind::kNamedUser, name};
}

TEST_F(OperationsTest, AFailureIsTypedWithTheLibrarysCode) {
    dmtavlin::Context context{options_, diagnostics_, feedback_};
    dmtavlin::SetValue(context, {}, "stored", "v");
    dmtavlin::GlobalOptions nobody = options_;
    nobody.user.clear();
    dmtavlin::GlobalOptions elsewhere = options_;
    elsewhere.location = dir_.File("absent.db");
    elsewhere.server = false;

    struct Case {
        const char* what;
        std::function<void(dmtavlin::Context&)> operation;
        const dmtavlin::GlobalOptions* options;
        Kind kind;
        std::optional<std::int32_t> code;
    };
    const Case cases[] = {
        {"a company value never stored", [](auto& c) { dmtavlin::GetValue(c, {}, "never.stored"); },
         nullptr, Kind::kFailure, kNoRows},
        {"a named user's value never stored",
         [](auto& c) { dmtavlin::GetValue(c, NamedUser("bob"), "stored"); }, nullptr,
         Kind::kFailure, kNoRows},
        {"a list never stored", [](auto& c) { dmtavlin::GetList(c, {}, "never.stored"); }, nullptr,
         Kind::kFailure, kNoRows},
        {"a user-level read with nobody signed in",
         [](auto& c) {
             dmtavlin::GetValue(c, {dmtavlin::Level::Kind::kUser, {}}, "stored");
         },
         &nobody, Kind::kUsage, std::nullopt},
        {"a user name that is blank once stored",
         [](auto& c) { dmtavlin::SetValue(c, NamedUser("   "), "stored", "v"); }, nullptr,
         Kind::kUsage, std::nullopt},
        {"a name wider than a preference name",
         [](auto& c) { dmtavlin::GetValue(c, {}, std::string(2048, 'N')); }, nullptr,
         Kind::kFailure, std::nullopt},
        {"no company file at the location", [](auto& c) { dmtavlin::Info(c); }, &elsewhere,
         Kind::kFailure, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<dmtavlin::ToolError> error = ErrorOf(c.operation, c.options);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_FALSE(error->message().empty());
    }
    // The refusal of a missing file says what to do about it apart from what is wrong.
    const auto missing = ErrorOf([](auto& c) { dmtavlin::Info(c); }, &elsewhere);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->hint().empty());
}

// A write that carries the rows its caller read ends with the typed conflict,
// carrying what is stored, when they changed; it writes nothing then, and
// lands when it carries the stored rows.
TEST_F(OperationsTest, AWriteAgainstChangedRowsEndsInATypedConflict) {
    using dmtavlin::LevelRows;
    dmtavlin::Context context{options_, diagnostics_, feedback_};
    const dmtavlin::Level company;
    const dmtavlin::Level signedIn{dmtavlin::Level::Kind::kUser, {}};
    dmtavlin::SetList(context, company, "queues", {"a", "b", "c", "d", "e"});
    dmtavlin::SetValue(context, signedIn, "theme", "dark");
    dmtavlin::SetValue(context, NamedUser("Bob"), "theme", "light");

    struct Case {
        const char* what;
        std::function<void(dmtavlin::Context&, const dmtavlin::Expected&)> write;
        std::function<LevelRows(dmtavlin::Context&)> read;
        LevelRows stale;
        LevelRows stored;
        LevelRows written;
    };
    const auto list = [](const dmtavlin::Level& level, const char* name) {
        return [level, name](dmtavlin::Context& c) {
            LevelRows rows;
            for (const std::string& v : dmtavlin::GetList(c, level, name)) rows.emplace_back(v);
            return rows;
        };
    };
    const auto bobs = [](dmtavlin::Context& c) {
        for (const auto& definition : dmtavlin::ShowPreference(c, "THEME")) {
            for (const auto& [user, values] : definition.levels) {
                if (user == "bob") return values;
            }
        }
        return LevelRows{};
    };
    const std::vector<Case> cases = {
        {"a company list",
         [](auto& c, const auto& e) {
             dmtavlin::SetList(c, {}, "queues", {"a", "b", "new"}, e);
         },
         list(company, "queues"),
         {"a", "b"},
         {"a", "b", "c", "d", "e"},
         {"a", "b", "new"}},
        {"the signed-in user's value",
         [&](auto& c, const auto& e) { dmtavlin::SetValue(c, signedIn, "theme", "blue", e); },
         list(signedIn, "theme"),
         {"grey"},
         {"dark"},
         {"blue"}},
        {"a named user's level, expected empty",
         [](auto& c, const auto& e) { dmtavlin::SetValue(c, NamedUser("bob"), "theme", "x", e); },
         bobs,
         {},
         {"light"},
         {"x"}},
        {"an unset of the company's values",
         [](auto& c, const auto& e) { dmtavlin::Unset(c, {}, "queues", e); },
         list(company, "queues"),
         {"a", "b"},
         {"a", "b", "new"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.write(context, c.stale);
            ADD_FAILURE() << "the stale write succeeded";
        } catch (const dmtavlin::ConflictError& e) {
            EXPECT_EQ(e.kind(), Kind::kConflict);
            EXPECT_EQ(e.stored(), c.stored);
        }
        EXPECT_EQ(c.read(context), c.stored) << "the refused write changed the rows";
        c.write(context, c.stored);
        EXPECT_EQ(c.read(context), c.written);
    }
}

// Writers that read the same rows and write at once: the check is made
// under the writers' lock, so exactly one lands and every other one finds
// the winner's row. Each writer is a process of its own, as pages of two
// servers would be.
TEST_F(OperationsTest, OfWritersExpectingTheSameRowsExactlyOneLands) {
    dmtavlin::Context context{options_, diagnostics_, feedback_};
    dmtavlin::SetValue(context, {}, "race", "start");
    constexpr int kWriters = 6;
    constexpr int kConflict = 3;
    const std::vector<int> exits =
        RunInChildren(kWriters, options_.location, [this](int index, const std::string& location) {
            dmtavlin::GlobalOptions options = options_;
            options.location = location;
            options.shown = location;
            dmtavlin::Diagnostics diagnostics(false);
            dmtavlin::Context own{options, diagnostics, feedback_};
            try {
                dmtavlin::SetValue(own, {}, "race", "writer " + std::to_string(index),
                                   dmtavlin::LevelRows{"start"});
                return 0;
            } catch (const dmtavlin::ConflictError&) {
                return kConflict;
            } catch (...) {
                return 1;
            }
        });
    const auto landed = std::count(exits.begin(), exits.end(), 0);
    const auto refused = std::count(exits.begin(), exits.end(), kConflict);
    EXPECT_EQ(landed, 1);
    EXPECT_EQ(refused, kWriters - 1);
    EXPECT_NE(dmtavlin::GetValue(context, {}, "race"), "start");
}

// A request to the web interface, answered in-process.// A request to the web interface, answered
// in-process.// A request to the web interface, answered in-process.
nlohmann::json Ask(dmtavlin::WebApi& api, const std::string& method, const std::string& path,
                   const std::multimap<std::string, std::string>& params, int* status,
                   const std::string& body = {}) {
    dmtavlin::HttpRequest request;
    request.method = method;
    request.path = path;
    request.params = params;
    request.body = body;
    dmtavlin::HttpResponse response;
    api.Handle(request, response);
    *status = response.status;
    return nlohmann::json::parse(response.content);
}

TEST_F(OperationsTest, TheWebInterfaceAnswersTheOperationsTypedError) {
    dmtavlin::WebApi api(options_, diagnostics_, "csrf");
    // What the operation itself throws, and what the page is answered for it.
    const auto error = ErrorOf([](auto& c) { dmtavlin::GetValue(c, NamedUser("bob"), "absent"); });
    ASSERT_TRUE(error.has_value());
    int status = 0;
    nlohmann::json answer =
        Ask(api, "GET", "/api/value", {{"name", "absent"}, {"user", "bob"}}, &status);
    EXPECT_EQ(status, 422);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"]["code"], *error->code());

    // A usage error carries no library code and is the request's fault.
    answer = Ask(api, "POST", "/api/value", {}, &status,
                 R"({"name": "x", "user": "   ", "value": "v"})");
    EXPECT_EQ(status, 400);
    EXPECT_TRUE(answer["error"]["code"].is_null());

    // The page's "-" is the value "-" itself, through the same operation.
    answer = Ask(api, "POST", "/api/value", {}, &status, R"({"name": "dash", "value": "-"})");
    EXPECT_EQ(status, 200) << answer.dump();
    answer = Ask(api, "GET", "/api/value", {{"name", "dash"}}, &status);
    EXPECT_EQ(answer["value"], "-");
}

}  // namespace
}  // namespace dmtest
