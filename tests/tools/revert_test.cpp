// `dmtavlin revert`: a recorded change undone through the library, on the
// test's engine: each kind of write comes back to the rows (and a list to the
// order) it replaced, recorded as a change of the reverting user; a level
// changed since, recorded or not, is refused with nothing written, also by
// a writer that comes at the same moment; and a revert is itself a change
// that can be reverted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine_tool_fixture.h"

namespace dmtest {
namespace {

class RevertTest : public EngineToolTest {
protected:
    // The newest recorded change: its id, writer and level user.
    nlohmann::json Newest() {
        const nlohmann::json entries =
            nlohmann::json::parse(Ok({"history", "--json", "--limit", "1"}));
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? nlohmann::json::object() : entries[0];
    }
    std::string NewestId() { return std::to_string(Newest()["change"].get<std::int64_t>()); }
};

struct RevertCase {
    const char* what;
    std::vector<std::vector<std::string>> before;  // run first (as alice)
    std::vector<std::string> change;               // the change reverted
    const char* by;                                // who makes it
    std::vector<std::string> read;                 // a read whose output must come back
    const char* readAs;
};

// clang-format off
const RevertCase kCases[] = {
    {"single set over a value", {{"set", "footer", "Thanks"}}, {"set", "footer", "Bye"}, "bob",
     {"get", "footer"}, "alice"},
    {"first set of a name", {}, {"set", "--user", "theme", "dark"}, "bob",
     {"list", "--json"}, "alice"},
    {"list write, order kept", {{"set-list", "queues", "c", "a", "b", "a"}},
     {"set-list", "queues", "x"}, "alice", {"get-list", "queues"}, "alice"},
    {"list written for a user", {{"set-list", "--user", "tabs", "2", "1 "}},
     {"set-list", "--user", "tabs"}, "carol", {"get-list", "--user", "tabs"}, "carol"},
    {"unset of a list", {{"set-list", "--user", "cols", "b", "a"}}, {"unset", "--user", "cols"},
     "alice", {"get-list", "--user", "cols"}, "alice"},
    {"purge of another user", {{"set", "--user", "x", "1"}, {"set-list", "--user", "y", "p", "q"}},
     {"purge", "dave"}, "alice", {"list", "--json", "--for", "dave"}, "dave"},
};
// clang-format on

TEST_F(RevertTest, EachKindOfWriteComesBackAsTheRevertersChange) {
    Init();
    for (const RevertCase& c : kCases) {
        SCOPED_TRACE(c.what);
        for (const auto& args : c.before) Ok(args, {}, c.readAs);
        const std::vector<Row> rows = ValueRows();
        const std::string read = Ok(c.read, {}, c.readAs);
        Ok(c.change, {}, c.by);
        ASSERT_NE(ValueRows(), rows);
        const ToolResult reverted = Run({"revert", NewestId()}, {}, "erin");
        ASSERT_EQ(reverted.exit, 0) << reverted.err;
        EXPECT_TRUE(Matches(reverted.err, "reverted change [0-9]+")) << reverted.err;
        EXPECT_EQ(ValueRows(), rows);
        EXPECT_EQ(Ok(c.read, {}, c.readAs), read);
        EXPECT_EQ(Newest()["user"], "erin");
    }
}

TEST_F(RevertTest, ALevelChangedSinceIsRefusedWithNothingWritten) {
    Init();
    struct Later {
        const char* name;
        std::vector<std::string> tool;  // a later tool command (may be empty), then
        const char* raw;                // a statement another program runs (may be null)
        const char* refusal;
    };
    const Later cases[] = {
        {"a",
         {"set", "a", "3"},
         nullptr,
         "'A' \\(company\\) update by alice .*\\(change [0-9]+\\)"},
        {"b",
         {},
         "UPDATE cf_pref_attribute_value SET preference_value = '4' WHERE preference_value = '2'",
         "'B' \\(company\\) update by \\(unknown\\)"},
        // Nothing recorded since, but the row no longer holds what it left.
        {"c",
         {"history", "--off"},
         "UPDATE cf_pref_attribute_value SET preference_value = '5' WHERE preference_value = '2'",
         "'C' \\(company\\) no longer holds what it left"},
    };
    for (const Later& c : cases) {
        SCOPED_TRACE(c.name);
        Ok({"history", "--on"});
        Ok({"set", c.name, "1"});
        Ok({"set", c.name, "2"});
        const std::string change = NewestId();
        if (!c.tool.empty()) Ok(c.tool);
        if (c.raw != nullptr) {
            RawDb raw(db_);
            raw.Exec(c.raw);
        }
        const std::vector<Row> rows = ValueRows();
        const ToolResult r = Run({"revert", change});
        EXPECT_EQ(r.exit, 1);
        EXPECT_TRUE(Matches(r.err, c.refusal)) << r.err;
        EXPECT_TRUE(Matches(r.err, "nothing was written")) << r.err;
        EXPECT_EQ(ValueRows(), rows);
    }
    const ToolResult none = Run({"revert", "999999"});
    EXPECT_EQ(none.exit, 1);
    EXPECT_TRUE(Matches(none.err, "no change 999999 is recorded")) << none.err;
    EXPECT_EQ(Run({"revert", "0"}).exit, 2);
}

// Rows another program wrote that the library's calls cannot write back.
TEST_F(RevertTest, WhatTheLibraryCannotWriteBackIsRefused) {
    Init();
    Ok({"set", "n", "v"});
    struct Case {
        const char* what;
        std::vector<const char*> raw;  // another program's statements; the last one is reverted
        const char* refusal;
    };
    const Case cases[] = {
        {"a name not in upper case",
         {"INSERT INTO cf_pref_attribute (abm_id, preference_name, description, company_id) "
          "VALUES (NULL, 'lower', '', 0)",
          "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, "
          "preference_value, company_id) SELECT preference_id, NULL, NULL, 'x', 0 FROM "
          "cf_pref_attribute WHERE preference_name = 'lower'"},
         "'lower' \\(company\\) is not an upper-case name"},
        {"a NULL before",
         {"UPDATE cf_pref_attribute_value SET preference_value = NULL WHERE "
          "preference_value = 'v'",
          "UPDATE cf_pref_attribute_value SET preference_value = 'w' WHERE "
          "preference_value IS NULL"},
         "held a NULL value"},
        {"a rename",
         {"UPDATE cf_pref_attribute SET preference_name = 'M' WHERE preference_name = 'N'"},
         "renamed a definition"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            RawDb raw(db_);
            for (const char* sql : c.raw) raw.Exec(sql);
        }
        const std::vector<Row> rows = ValueRows();
        const ToolResult r = Run({"revert", NewestId()});
        EXPECT_EQ(r.exit, 1);
        EXPECT_TRUE(Matches(r.err, c.refusal)) << r.err;
        EXPECT_EQ(ValueRows(), rows);
    }
}

// Whichever of the two takes the writers' lock first, the write is the last
// word: a revert that checked before the write and wrote after it would
// bring back the old value.
TEST_F(RevertTest, ARevertAndAWriteAtOnceLoseNoUpdate) {
    Init();
    for (int round = 0; round < 6; ++round) {
        const std::string name = "race." + std::to_string(round);
        Ok({"set", name, "old"});
        Ok({"set", name, "mid"});
        const std::string change = NewestId();
        ToolResult reverted;
        ToolResult written;
        std::thread revert([&] { reverted = Run({"revert", change}); });
        std::thread write([&] { written = Run({"set", name, "new"}, {}, "bob"); });
        revert.join();
        write.join();
        EXPECT_EQ(written.exit, 0) << written.err;
        EXPECT_TRUE(reverted.exit == 0 ||
                    (reverted.exit == 1 && Matches(reverted.err, "cannot be reverted")))
            << reverted.err;
        EXPECT_EQ(Ok({"get", name}), "new\n");
    }
}

TEST_F(RevertTest, ARevertIsAChangeThatCanBeReverted) {
    Init();
    Ok({"set-list", "queues", "b", "a", "c"});
    Ok({"set-list", "queues", "x", "y"});
    const std::string listWrite = NewestId();
    Ok({"revert", listWrite});
    EXPECT_EQ(Ok({"get-list", "queues"}), "b\na\nc\n");
    const std::string revert = NewestId();
    // The first revert is a change since the list write.
    EXPECT_EQ(Run({"revert", listWrite}).exit, 1);
    Ok({"revert", revert});
    EXPECT_EQ(Ok({"get-list", "queues"}), "x\ny\n");
    Ok({"revert", NewestId()});
    EXPECT_EQ(Ok({"get-list", "queues"}), "b\na\nc\n");
}

}  // namespace
}  // namespace dmtest
