// The change history through dump and restore, between company files and
// the test server in every direction: `dump --history` carries it, a restore
// of such a dump puts exactly that history in place and records nothing of
// its own, a restore of any other dump is recorded as one change, and a
// dump whose history section is malformed or miscounted is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "Util/platform.h"
#include "engine_directions.h"
#include "tool_fixture.h"

namespace dmtest {
namespace {

using Json = nlohmann::json;

class HistoryDumpTest : public ToolTest {
protected:
    std::string Location(bool server, const std::string& name) {
        return locations_.On(server, name);
    }

    std::string At(const std::string& location, std::vector<std::string> args,
                   const std::string& input = {}, const std::string& user = "alice") {
        args.insert(args.begin(), {"--db", location});
        return Ok(args, input, user);
    }

    Json History(const std::string& location) {
        return Json::parse(At(location, {"history", "--json"}));
    }

    // Changes of every kind and writer: ours, another user's, a list, a
    // purge, and a program outside our host; with bytes that are not UTF-8
    // where every database involved stores them.
    void Seed(const std::string& at, bool anyBytes) {
        At(at, {"init"});
        At(at, {"set", "footer", "Thanks"});
        At(at, {"set", "footer", anyBytes ? "\xFF bye" : "\xC3\xBF bye"}, {}, "bob");
        At(at, {"set-list", "--user", "tabs", "b", "", "a  "}, {}, "bob");
        At(at, {"set-list", "queues", "x", "y"});
        At(at, {"purge", "bob"});
        RawDb(at).Exec("UPDATE cf_pref_attribute_value SET preference_value = 'theirs'");
    }

    Locations locations_{dir_};
};

class HistoryRoundTrip : public HistoryDumpTest, public ::testing::WithParamInterface<Direction> {};

TEST_P(HistoryRoundTrip, ARestoreOfTheHistoryPutsExactlyItInPlace) {
    const Direction d = GetParam();
    if (LacksServer(d)) GTEST_SKIP() << "needs the test server (DMTAVLIN_TEST_PG)";
    const std::string source = Location(d.fromServer, "source");
    const std::string target = Location(d.toServer, "target");
    Seed(source, CarriesAnyBytes(source) && CarriesAnyBytes(target));
    const Json history = History(source);
    ASSERT_GE(history.size(), 10u);

    // Into a target with a history of its own, which goes.
    At(target, {"init"});
    At(target, {"set", "mine", "1"});
    const std::string dumped = At(source, {"dump", "--history", "--format", d.format});
    const ToolResult restored = Run({"--db", target, "restore", "--replace", "-"}, dumped);
    ASSERT_EQ(restored.exit, 0) << restored.err;
    EXPECT_TRUE(Matches(restored.err, "and the history's [0-9]+ change")) << restored.err;
    EXPECT_EQ(History(target), history);
    EXPECT_EQ(At(target, {"dump", "--history", "--format", d.format}), dumped);

    // Later changes take ids past every restored one.
    At(target, {"set", "footer", "after"});
    const Json after = History(target);
    ASSERT_EQ(after.size(), history.size() + 1);
    EXPECT_GT(after[0]["change"].get<std::int64_t>(), history[0]["change"].get<std::int64_t>());
}

INSTANTIATE_TEST_SUITE_P(Engines, HistoryRoundTrip, EveryDirection(), DirectionName);

TEST_F(HistoryDumpTest, ARestoreWithoutTheHistoryIsRecordedAsOneChange) {
    const bool server = OnPostgres();
    const std::string source = Location(server, "source");
    const std::string target = Location(server, "target");
    Seed(source, CarriesAnyBytes(source));
    const std::string dumped = At(source, {"dump"});
    EXPECT_EQ(Json::parse(dumped)["version"], 2);
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "--replace" : "into a new file");
        std::vector<std::string> args = {"--db", target, "restore", "-"};
        if (replace) args.insert(args.begin() + 3, "--replace");
        const Json before = replace ? History(target) : Json::array();
        const ToolResult restored = Run(args, dumped, "carol");
        ASSERT_EQ(restored.exit, 0) << restored.err;
        const Json history = History(target);
        std::set<std::int64_t> transactions;
        std::size_t inserts = 0;
        for (std::size_t i = 0; i + before.size() < history.size(); ++i) {
            transactions.insert(history[i]["transaction"].get<std::int64_t>());
            EXPECT_EQ(history[i]["user"], "carol");
            inserts += history[i]["action"] == "insert" ? 1 : 0;
        }
        EXPECT_EQ(transactions.size(), 1u);
        EXPECT_EQ(inserts, Json::parse(dumped)["values"].size());
    }
}

// A file of the schema before the history, opened only by reading commands
// since (the history came with version 3): a dump with an empty history would, once restored,
// replace the history of the file it goes to and record nothing, so it is refused with nothing
// written; the history reads as empty; neither brings the file up to date, and the first writing
// command does.
TEST_F(HistoryDumpTest, AFileThatKeepsNoHistoryYetIsNotDumpedWithOne) {
    const std::string source = Location(OnPostgres(), "source");
    At(source, {"init"});
    At(source, {"set", "footer", "Thanks"});
    At(source, {"set-list", "--user", "tabs", "b", "a"}, {}, "bob");
    MakeSchemaTwo(source);
    const std::string version =
        "SELECT property_value FROM dm_company_file WHERE property = 'schema'";
    const std::string output = File("out.json");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dump", "--history"},
          std::vector<std::string>{"dump", "--history", "--format", "csv", "footer"},
          std::vector<std::string>{"dump", "--history", "--output", output}}) {
        SCOPED_TRACE(args.back());
        std::vector<std::string> at = {"--db", source};
        at.insert(at.end(), args.begin(), args.end());
        const ToolResult r = Run(at);
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(Matches(r.err, "keeps no change history yet.*dump it without --history"))
            << r.err;
    }
    EXPECT_FALSE(Util::platform::PathExists(output));
    const ToolResult listed = Run({"--db", source, "history", "--json"});
    EXPECT_EQ(listed.exit, 0) << listed.err;
    EXPECT_EQ(Json::parse(listed.out), Json::array());
    EXPECT_TRUE(Matches(listed.err, "keeps no change history yet")) << listed.err;
    EXPECT_EQ(Json::parse(At(source, {"dump"}))["version"], 2);
    EXPECT_EQ(RawDb(source).Scalar(version), 2);

    At(source, {"history", "--on"});
    EXPECT_EQ(RawDb(source).Scalar(version), 4);
    const Json dumped = Json::parse(At(source, {"dump", "--history"}));
    EXPECT_EQ(dumped["version"], 3);
    EXPECT_EQ(dumped["history"], Json::array());

    // A file of version 3 keeps its history, and a reading command dumps it.
    const std::string third = Location(OnPostgres(), "third");
    At(third, {"init"});
    At(third, {"set", "footer", "Thanks"});
    MakeSchemaThree(third);
    const Json kept = Json::parse(At(third, {"dump", "--history"}));
    ASSERT_EQ(kept["history"].size(), 1u) << kept;
    EXPECT_EQ(kept["history"][0]["new_value"], "Thanks");
    EXPECT_EQ(RawDb(third).Scalar(version), 3);
}

TEST_F(HistoryDumpTest, AMalformedOrMiscountedHistoryIsRefused) {
    Init();
    Ok({"set", "a", "1"});
    const std::string json = Ok({"dump", "--history"});
    const std::string csv = Ok({"dump", "--history", "--format", "csv"});
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    struct Bad {
        const char* what;
        std::string text;
        const char* message;
    };
    const Bad cases[] = {
        {"history in version 2", replaced(json, "\"version\": 3", "\"version\": 2"),
         "version 2 holds no change history"},
        {"json count", replaced(json, "\"history\": 1}", "\"history\": 2}"),
         "counts 2 changes of the history, but it holds 1 change"},
        {"json uncounted", replaced(json, ", \"history\": 1}", "}"),
         "does not count the change history"},
        {"json action", replaced(json, "\"action\":\"insert\"", "\"action\":\"drop\""),
         "action 'drop' is not one"},
        {"csv count", replaced(csv, "\r\nend,1,1,1\r\n", "\r\nend,1,1,0\r\n"),
         "counts 0 changes of the history, but it holds 1 change"},
        {"csv in version 2", replaced(csv, "dmtavlin-dump,3", "dmtavlin-dump,2"),
         "version 2 holds no change history"},
        {"csv change record", replaced(csv, "\r\nchange,", "\r\nchanged,"),
         "expected a change record of 10 fields"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolResult r = Run({"--db", File("new.db"), "restore", "-"}, c.text);
        EXPECT_EQ(r.exit, 1);
        EXPECT_TRUE(Matches(r.err, c.message)) << r.err;
    }
}

}  // namespace
}  // namespace dmtest
