// Values with awkward bytes come back from the tool exactly: single values
// given as arguments or on standard input, and lists in every output form.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tool_fixture.h"

namespace dmtest {
namespace {

// Sends values full of quotes, separators, line breaks and raw bytes through the tool and expects
// the same bytes back, first one by one and then as a list. Both tests draw on this table; the
// others cover names, the size limit and the replacing of lists. The entry starting with \xFF is
// the only one that is not UTF-8, and the tests leave it out where arguments or JSON cannot carry
// it. The letters c and d are written as \x63 and \x64 because a plain one after a hex escape
// would be read as part of it.
const std::vector<std::string> kAwkward = {
    "say \"hi\", then \"\"bye\"\"",
    "a,b;c;;,",
    "line1\nline2\r\nline3\r",
    "tab\there\t\tand\vthere",
    "\xC3\xBCn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC",
    "   leading spaces",
    "\"",
    ",",
    "ends in a newline\n",
    "\xFF\xFE\x01\x7F raw bytes",
    "'single' and `back` quotes, $dollar and \\backslash",
};

TEST_F(ToolTest, SingleValuesRoundTripFromArgumentsAndStandardInput) {
    Init();
    for (std::size_t i = 0; i < kAwkward.size(); ++i) {
        SCOPED_TRACE(i);
        // Where arguments cannot carry arbitrary bytes, a value that is not UTF-8 is tested
        // through standard input only.
        if (ArgumentsCarryAnyBytes() || IsUtf8(kAwkward[i])) {
            const std::string name = "arg.value." + std::to_string(i);
            Ok({"set", name, kAwkward[i]});
            // get adds one newline of its own, so the value that ends in a newline comes out with
            // two.
            EXPECT_EQ(Ok({"get", name}), kAwkward[i] + "\n");
        }
        const std::string piped = "piped.value." + std::to_string(i);
        Ok({"set", "--user", piped, "-"}, kAwkward[i]);
        EXPECT_EQ(Ok({"get", "--user", piped}), kAwkward[i] + "\n");
    }
}

TEST_F(ToolTest, AwkwardNamesAddressTheirPreference) {
    Init();
    const std::string name = "we\"ird,name;with spaces\tand \xC3\xA9";
    Ok({"set", name, "v"});
    EXPECT_EQ(Ok({"get", name}), "v\n");
    RawDb raw(db_);
    // Only a to z are raised to capitals: the two bytes of the accented letter are stored as
    // given, and so are quote, comma and tab.
    EXPECT_EQ(raw.Query("SELECT preference_name FROM cf_pref_attribute"),
              (std::vector<Row>{{"WE\"IRD,NAME;WITH SPACES\tAND \xC3\xA9"}}));
}

TEST_F(ToolTest, StandardInputIsReadWhole) {
    Init();
    const std::string longest(31999, 'x');
    Ok({"set", "longest", "-"}, longest);
    EXPECT_EQ(Ok({"get", "longest"}), longest + "\n");

    // At 32000 bytes the input is one over the limit and is refused whole, not cut to fit.
    const ToolResult tooLong = Run({"set", "too.long", "-"}, longest + "y");
    EXPECT_EQ(tooLong.exit, 1);
    EXPECT_TRUE(Matches(tooLong.err,
                        "^dmtavlin: error: standard input holds more than 31999 bytes, the most a "
                        "value holds; nothing was stored\n$"))
        << tooLong.err;

    // The length is given because a plain literal would end at the NUL: 6 bytes, the NUL and 5
    // more make 12, with the NUL at offset 6.
    const ToolResult nul = Run({"set", "with.nul", "-"}, std::string("before\0after", 12));
    EXPECT_EQ(nul.exit, 1);
    EXPECT_TRUE(
        Matches(nul.err, "^dmtavlin: error: standard input holds a NUL byte \\(at offset 6\\)"))
        << nul.err;

    RawDb raw(db_);
    // Neither refused write may leave even a definition without a value.
    EXPECT_EQ(
        raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute WHERE preference_name <> 'LONGEST'"), 0);
}

std::vector<std::string> Sorted(std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    return values;
}

// Splits at each NUL and keeps empty parts: "a", NUL, NUL, "b", NUL gives "a", "" and "b". Text
// after the last NUL is not returned but fails the check at the end.
std::vector<std::string> SplitNul(const std::string& text) {
    std::vector<std::string> values;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find('\0', start)) != std::string::npos; start = at + 1) {
        values.push_back(text.substr(start, at - start));
    }
    EXPECT_EQ(start, text.size()) << "every value ends in a NUL";
    return values;
}

TEST_F(ToolTest, ListsRoundTripInEveryOutputForm) {
    Init();
    std::vector<std::string> list;
    for (const std::string& v : kAwkward) {
        if (ArgumentsCarryAnyBytes() || IsUtf8(v)) list.push_back(v);
    }
    list.push_back("");                   // an empty element
    list.push_back("keeps trailing   ");  // list elements are not trimmed
    // The "--" ends the options, so whatever follows is taken as an element.
    std::vector<std::string> args = {"set-list", "--user", "awkward.list", "--"};
    args.insert(args.end(), list.begin(), list.end());
    Ok(args);

    // Elements are compared without regard to their order, here and for JSON below.
    EXPECT_EQ(Sorted(SplitNul(Ok({"get-list", "--user", "-z", "awkward.list"}))), Sorted(list));

    if (ArgumentsCarryAnyBytes()) {  // else the list holds no such value
        const ToolResult notUtf8 = Run({"get-list", "--user", "--json", "awkward.list"});
        EXPECT_EQ(notUtf8.exit, 1);
        EXPECT_TRUE(Matches(notUtf8.err, "is not valid UTF-8")) << notUtf8.err;
    }

    std::vector<std::string> utf8;
    for (const std::string& v : list) {
        // The byte FF never occurs in UTF-8, so looking for it is enough to drop the one raw
        // value.
        if (v.find('\xFF') == std::string::npos) utf8.push_back(v);
    }
    args = {"set-list", "utf8.list", "--"};
    args.insert(args.end(), utf8.begin(), utf8.end());
    Ok(args);
    const auto json = nlohmann::json::parse(Ok({"get-list", "--json", "utf8.list"}));
    EXPECT_EQ(Sorted(json.get<std::vector<std::string>>()), Sorted(utf8));

    // Plain lines: right for values without line breaks.
    Ok({"set-list", "plain.list", "one", "two words", "three, with a comma"});
    const std::string lines = Ok({"get-list", "plain.list"});
    // Three newlines for three elements show that the comma did not split the last one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
    for (const char* v : {"one\n", "two words\n", "three, with a comma\n"}) {
        EXPECT_NE(lines.find(v), std::string::npos) << v;
    }
}

TEST_F(ToolTest, ListWritesReplaceTheWholeListAndRefuseOversizedElements) {
    Init();
    Ok({"set-list", "queue", "a", "b", "c"});
    Ok({"set-list", "queue", "d"});
    EXPECT_EQ(Ok({"get-list", "queue"}), "d\n");

    // The first element is fine and the second one byte too long. The message counts from 1, and
    // the old list has to stay as it was, without "e".
    const ToolResult r = Run({"set-list", "queue", "e", std::string(32000, 'x')});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(
        Matches(r.err, "^dmtavlin: error: value 2 is 32000 bytes; a value holds at most 31999"))
        << r.err;
    EXPECT_EQ(Ok({"get-list", "queue"}), "d\n");
}

}  // namespace
}  // namespace dmtest
