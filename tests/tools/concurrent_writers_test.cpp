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

TEST_F(ToolTest, TwoProcessesWritingOneFileLoseNoWrite) {
    Init();
    std::vector<std::vector<int>> exits(2);
    auto writer = [this, &exits](int who) {
        const std::string own = "own." + std::to_string(who) + ".";
        for (int i = 0; i < kWrites; ++i) {
            exits[who].push_back(
                Run({"set", own + std::to_string(i), "w" + std::to_string(who)}).exit);
            // Both create this name at about the same time.
            exits[who].push_back(
                Run({"set", "both." + std::to_string(i), "w" + std::to_string(who)}).exit);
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
            const std::string name = "OWN." + std::to_string(who) + "." + std::to_string(i);
            EXPECT_EQ(raw.Query("SELECT v.preference_value FROM cf_pref_attribute_value v JOIN "
                                "cf_pref_attribute a ON a.preference_id = v.preference_id WHERE "
                                "a.preference_name = '" +
                                name + "'"),
                      (std::vector<Row>{{"w" + std::to_string(who)}}))
                << name;
        }
    }
    for (int i = 0; i < kWrites; ++i) {
        const std::string name = "BOTH." + std::to_string(i);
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
    }
}

}  // namespace
}  // namespace dmtest
