// Two dmtavlin processes writing one company file at the same time: every
// write of each lands (none is lost to the other's), and a name both create
// at once gets one definition. The tool's transactions take the write lock
// when they begin, and the other waits through its busy timeout.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tool_fixture.h"

namespace dmtest {
namespace {

constexpr int kWrites = 12;

// "prefix" + number, appended: GCC 12 at -O2 sees a false overlap in the
// operator+ of a literal and a temporary (-Wrestrict).
std::string Numbered(const char* prefix, int number) {
    std::string text(prefix);
    text.append(std::to_string(number));
    return text;
}

TEST_F(ToolTest, TwoProcessesWritingOneFileLoseNoWrite) {
    Init();
    std::vector<std::vector<int>> exits(2);
    auto writer = [this, &exits](int who) {
        const std::string own = Numbered("own.", who) + ".";
        for (int i = 0; i < kWrites; ++i) {
            const std::string as = Numbered("writer", who);
            exits[who].push_back(
                Run({"--as", as, "set", own + std::to_string(i), Numbered("w", who)}).exit);
            // Both create this name at about the same time.
            exits[who].push_back(
                Run({"--as", as, "set", Numbered("both.", i), Numbered("w", who)}).exit);
        }
    };
    std::thread first(writer, 0);
    std::thread second(writer, 1);
    first.join();
    second.join();
    for (int who = 0; who < 2; ++who) {
        EXPECT_EQ(exits[who], std::vector<int>(2 * kWrites, 0)) << "writer " << who;
    }

    RawDb raw(db_);
    for (int who = 0; who < 2; ++who) {
        for (int i = 0; i < kWrites; ++i) {
            const std::string name = Numbered("OWN.", who) + Numbered(".", i);
            EXPECT_EQ(raw.Query("SELECT v.preference_value FROM cf_pref_attribute_value v JOIN "
                                "cf_pref_attribute a ON a.preference_id = v.preference_id WHERE "
                                "a.preference_name = '" +
                                name + "'"),
                      (std::vector<Row>{{Numbered("w", who)}}))
                << name;
        }
    }
    for (int i = 0; i < kWrites; ++i) {
        const std::string name = Numbered("BOTH.", i);
        EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute WHERE preference_name = '" +
                             name + "'"),
                  1)
            << name;
        EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value v JOIN "
                             "cf_pref_attribute a ON a.preference_id = v.preference_id WHERE "
                             "a.preference_name = '" +
                             name + "'"),
                  1)
            << name;
        // Its history, in commit order: the first writer's insert, then the
        // other's update from that value to the one stored, each under its
        // writer's name.
        const std::vector<Row> changes = raw.Query(
            "SELECT user_name, action, old_value, new_value FROM dm_pref_history WHERE "
            "preference_name = '" +
            name + "' ORDER BY change_id");
        ASSERT_EQ(changes.size(), 2u) << name;
        const std::vector<Row> stored = raw.Query(
            "SELECT v.preference_value FROM cf_pref_attribute_value v JOIN "
            "cf_pref_attribute a ON a.preference_id = v.preference_id WHERE "
            "a.preference_name = '" +
            name + "'");
        const std::string last = stored.at(0).at(0).value_or("");
        const std::string first = last == "w0" ? "w1" : "w0";
        EXPECT_EQ(changes,
                  (std::vector<Row>{{"writer" + first.substr(1), "insert", std::nullopt, first},
                                    {"writer" + last.substr(1), "update", first, last}}))
            << name;
    }
    // One history row for each committed write of a writer's own names.
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM dm_pref_history WHERE preference_name LIKE "
                         "'OWN.%' AND action = 'insert' AND user_name = 'writer' || "
                         "substr(new_value, 2)"),
              2 * kWrites);
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM dm_pref_history"), 4 * kWrites);
}

// The first writers of a file of the earlier schema, all at once: each waits
// for the write lock the first one holds while it migrates, and must then
// find the file migrated rather than migrate it a second time.
TEST(EarlierFileWriters, ConcurrentFirstWritersAllSucceedAndMigrateOnce) {
    constexpr int kWriters = 4;
    TempDir dir;
    const std::string location = FreshLocation(dir, "old");
    auto run = [&](std::vector<std::string> args) {
        ToolRun r;
        r.args = {"--db", location};
        r.args.insert(r.args.end(), args.begin(), args.end());
        r.env = {{"DMTAVLIN_USER", "alice"}};
        return RunTool(r);
    };
    ASSERT_EQ(run({"init"}).exit, 0);
    MakeSchemaOne(location);
    {
        // Rows the migration merges, so that it reports what it removed.
        RawDb raw(location);
        raw.Exec(
            "INSERT INTO cf_pref_attribute (preference_id, preference_name, company_id) VALUES "
            "(1, 'THEME', 0), (2, 'THEME ', 0)");
        raw.Exec(
            "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, preference_value, "
            "company_id) VALUES (1, '0000000000000001', 'light', 0), (2, '0000000000000002', "
            "'dark', 0)");
    }
    std::vector<ToolResult> results(kWriters);
    {
        std::vector<std::thread> writers;
        for (int i = 0; i < kWriters; ++i) {
            writers.emplace_back([&, i] { results[i] = run({"set", Numbered("p", i), "v"}); });
        }
        for (std::thread& t : writers) t.join();
    }
    int reports = 0;
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_EQ(results[i].exit, 0) << "writer " << i << ": " << results[i].err;
        if (results[i].err.find("merged definitions of \"THEME\"") != std::string::npos) ++reports;
    }
    EXPECT_EQ(reports, 1);  // one migration, reported once
    RawDb raw(location);
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM dm_company_file WHERE property = 'schema'"), 1);
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value"), kWriters + 1);
    DropLocation(location);
}

}  // namespace
}  // namespace dmtest
