// `dmtavlin history`: the changes newest first with their writer (another
// program's without one), the filters, the values exact in JSON and escaped
// in text, a time that is not one refused, --off and --on for every writer,
// and --prune saying how much it removed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace dmtest {
namespace {

// The text lines without their times.
std::vector<std::string> Lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        // The time is the first column, so the text after the first tab is kept:
        // "TIME\tbob\tTHEME" becomes "bob\tTHEME". Times differ from run to run and could not be
        // compared.
        lines.push_back(line.substr(line.find('\t') + 1));
        start = end + 1;
    }
    return lines;
}

TEST_F(ToolTest, HistoryListsEveryWritersChangesNewestFirstAndFilters) {
    Init();
    Ok({"set", "footer", "Thanks"});
    Ok({"set", "footer", "it's \"new\"\x01"}, {}, "Bob");
    Ok({"set", "--user", "theme", "dark"}, {}, "bob");
    {
        RawDb raw(db_);
        // Only company rows have no user name, so this changes FOOTER and leaves bob's THEME
        // alone, adding exactly one change. It bypasses the tool, so no writer is known.
        raw.Exec(
            "UPDATE cf_pref_attribute_value SET preference_value = 'theirs' WHERE user_name "
            "IS NULL");
    }
    EXPECT_EQ(Lines(Ok({"history"})),
              (std::vector<std::string>{
                  "(unknown)\tFOOTER\tcompany\tupdate \"it's \\\"new\\\"\\x01\" -> \"theirs\"",
                  "bob\tTHEME\tuser bob\tinsert (none) -> \"dark\"",
                  "bob\tFOOTER\tcompany\tupdate \"Thanks\" -> \"it's \\\"new\\\"\\x01\"",
                  "alice\tFOOTER\tcompany\tinsert (none) -> \"Thanks\""}));
    struct Case {
        std::vector<std::string> args;
        std::size_t lines;
    };
    // The counts follow from the four changes above. --for picks the level written to, which is
    // bob's for THEME alone, while --by picks the writer, who is bob for two changes. An empty
    // --by finds the change without a writer. --since also takes a time cut off after the hour.
    const Case cases[] = {
        {{"history", "the*"}, 1},
        {{"history", "--company"}, 3},
        {{"history", "--for", "BOB"}, 1},
        {{"history", "--by", "bob"}, 2},
        {{"history", "--by", ""}, 1},
        {{"history", "--limit", "2"}, 2},
        {{"history", "--since", "2000-01-01T00"}, 4},
        {{"history", "--since", "2999-01-01"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(Lines(Ok(c.args)).size(), c.lines);
    }

    const nlohmann::json json = nlohmann::json::parse(Ok({"history", "--json", "--limit", "1"}));
    ASSERT_EQ(json.size(), 1u);
    // Parsing gives back the quotes and the control byte themselves, where the text form shows
    // escapes.
    EXPECT_EQ(json[0]["old"], "it's \"new\"\x01");
    EXPECT_EQ(json[0]["new"], "theirs");
    // JSON gives an unknown writer as an empty string, the same form that --by accepts;
    // "(unknown)" appears only in text.
    EXPECT_EQ(json[0]["user"], "");
    EXPECT_TRUE(std::regex_match(json[0]["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

    const ToolResult bad = Run({"history", "--since", "yesterday"});
    EXPECT_EQ(bad.exit, 2);
    EXPECT_NE(bad.err.find("not a UTC time"), std::string::npos) << bad.err;
}

TEST_F(ToolTest, HistoryOffStopsEveryWriterAndPruneSaysHowMuch) {
    Init();
    Ok({"set", "a", "1"});
    EXPECT_NE(Run({"history", "--off"}).err.find("is off"), std::string::npos);
    Ok({"set", "a", "2"});
    {
        RawDb raw(db_);
        raw.Exec("UPDATE cf_pref_attribute_value SET preference_value = '3'");
    }
    // Neither the tool's "2" nor the raw '3' was recorded, while the first insert, made before the
    // switch, is still listed.
    EXPECT_EQ(Lines(Ok({"history"})).size(), 1u);
    Ok({"history", "--on"});
    Ok({"set", "a", "4"});
    // Recording resumes with the next write; the two changes missed meanwhile are not filled in.
    EXPECT_EQ(Lines(Ok({"history"})).size(), 2u);

    // A bound earlier than every change removes nothing, and that still counts as success.
    const ToolResult nothing = Run({"history", "--prune", "--before", "2000-01-01"});
    EXPECT_EQ(nothing.exit, 0);
    EXPECT_NE(nothing.err.find("removed 0 change(s)"), std::string::npos) << nothing.err;
    const ToolResult all = Run({"history", "--prune", "--before", "2999-01-01"});
    EXPECT_NE(all.err.find("removed 2 change(s)"), std::string::npos) << all.err;
    // The prune leaves no entry of its own behind.
    EXPECT_TRUE(Ok({"history"}).empty());
    // Without --before there is no bound, and the command is refused as a usage error instead of
    // removing everything.
    EXPECT_EQ(Run({"history", "--prune"}).exit, 2);
}

}  // namespace
}  // namespace dmtest
