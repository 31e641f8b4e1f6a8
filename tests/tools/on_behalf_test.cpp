// Writes to another user's level (--for, purge) on the test's engine: the
// history records each change at that user's level with the signed-in user
// as its writer, never the user whose level it is; and the values land at
// that user's level, not at the writer's.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine_tool_fixture.h"

namespace dmtest {
namespace {

class OnBehalfTest : public EngineToolTest {
protected:
    // The changes recorded after change `after`, newest first.
    nlohmann::json ChangesAfter(std::int64_t after) {
        nlohmann::json newer = nlohmann::json::array();
        for (const nlohmann::json& e : nlohmann::json::parse(Ok({"history", "--json"}))) {
            if (e["change"].get<std::int64_t>() > after) newer.push_back(e);
        }
        return newer;
    }
    std::int64_t NewestChange() {
        const nlohmann::json last =
            nlohmann::json::parse(Ok({"history", "--json", "--limit", "1"}));
        return last.empty() ? 0 : last[0]["change"].get<std::int64_t>();
    }
};

struct OnBehalfCase {
    const char* what;
    std::vector<std::vector<std::string>> before;  // run first, as bob himself
    std::vector<std::string> write;                // run as erin, for Bob
    const char* action;                            // what each change recorded is
};

// clang-format off
const OnBehalfCase kCases[] = {
    {"set", {}, {"set", "--for", "Bob", "footer", "v1"}, "insert"},
    {"set over a value", {{"set", "--user", "footer2", "v1"}},
     {"set", "--for", "Bob", "footer2", "v2"}, "update"},
    {"set-list", {}, {"set-list", "--for", "Bob", "queues", "a", "b"}, "insert"},
    {"unset of one name", {{"set-list", "--user", "cols", "x", "y"}},
     {"unset", "--for", "Bob", "cols"}, "delete"},
    {"unset of a glob", {{"set", "--user", "tabs.one", "1"}, {"set", "--user", "tabs.two", "2"}},
     {"unset", "--for", "Bob", "--yes", "tabs.*"}, "delete"},
    {"purge", {{"set", "--user", "p.one", "1"}, {"set-list", "--user", "p.two", "a", "b"}},
     {"purge", "Bob"}, "delete"},
};
// clang-format on

TEST_F(OnBehalfTest, TheSignedInUserIsTheWriterAndTheNamedUserTheLevel) {
    Init();
    for (const OnBehalfCase& c : kCases) {
        SCOPED_TRACE(c.what);
        for (const auto& args : c.before) Ok(args, {}, "bob");
        const std::int64_t before = NewestChange();
        Ok(c.write, {}, "erin");
        const nlohmann::json changes = ChangesAfter(before);
        ASSERT_FALSE(changes.empty()) << "nothing recorded";
        for (const nlohmann::json& e : changes) {
            EXPECT_EQ(e["user"], "erin") << e;
            EXPECT_EQ(e["level"], "user") << e;
            EXPECT_EQ(e["level_user"], "bob") << e;
            EXPECT_EQ(e["action"], c.action) << e;
        }
    }
}

TEST_F(OnBehalfTest, AListWrittenForAUserIsThatUsersOwn) {
    Init();
    Ok({"set-list", "--for", "Bob", "queues", "a", "b"}, {}, "erin");
    EXPECT_EQ(Ok({"get-list", "--user", "queues"}, {}, "bob"), "a\nb\n");
    EXPECT_EQ(Ok({"get-list", "--for", "bob", "queues"}, {}, "erin"), "a\nb\n");
    EXPECT_EQ(Ok({"get-list", "--user", "queues"}, {}, "erin"), "");
    EXPECT_EQ(Ok({"get-list", "queues"}, {}, "erin"), "");
    // An unset that finds nothing names the level it looked at.
    const ToolResult none = Run({"unset", "--for", "Bob", "nothing.here"}, {}, "erin");
    EXPECT_EQ(none.exit, 0) << none.err;
    EXPECT_TRUE(Matches(none.err, "holds no value for 'bob'")) << none.err;
}

}  // namespace
}  // namespace dmtest
