// The dump formats read in-process: a dump cut anywhere, or holding other
// rows than its end counts, is refused; an earlier version without an end
// still reads, with a warning; stray carriage returns are named as such.
#include "dump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal.h"

namespace {

using dmtavlin::DumpFormat;
using dmtavlin::FormatDump;
using dmtavlin::ParseDump;
using dmtavlin::ToolError;
using dmtavlin::store::Snapshot;

// Rows whose texts hold what makes a cut land inside a field: line ends and
// commas inside quotes, NULL and empty texts, bytes that are not UTF-8.
Snapshot Sample() {
    Snapshot s;
    s.definitions = {{1, "0000000000000001", "THEME", std::nullopt, 0},
                     {2, "0000000000000002", "NOTE", "two\r\nlines, quoted", 0},
                     {3, std::nullopt, "EMPTY", "", 0}};
    s.values = {{1, "0000000000000004", std::nullopt, "light", 0},
                {1, "0000000000000005", "bob", "dark", 0},
                {2, "0000000000000006", std::nullopt, "a\nb,\"c\"", 0},
                {2, "0000000000000007", std::nullopt, std::nullopt, 0},
                {2, "0000000000000008", "alice", "\xFF\xFE", 0}};
    s.nextRecordId = 9;
    return s;
}

// The failure message of parsing `text`, or "" when it parses.
std::string Refusal(const std::string& text, std::vector<std::string>* warnings = nullptr) {
    std::vector<std::string> ignored;
    try {
        ParseDump(text, warnings != nullptr ? *warnings : ignored);
    } catch (const ToolError& e) {
        return e.what();
    }
    return "";
}

TEST(DumpTest, EveryCutOfADumpIsRefused) {
    const Snapshot sample = Sample();
    for (DumpFormat format : {DumpFormat::kJson, DumpFormat::kCsv}) {
        const std::string full = FormatDump(sample, format);
        SCOPED_TRACE(full);
        std::vector<std::string> warnings;
        ASSERT_EQ(ParseDump(full, warnings), sample);
        EXPECT_TRUE(warnings.empty());
        // Only a cut that loses nothing but the final line end keeps every row.
        const std::size_t whole = full.find_last_not_of("\r\n") + 1;
        for (std::size_t cut = 0; cut < full.size(); ++cut) {
            const std::string prefix = full.substr(0, cut);
            if (cut >= whole) {
                EXPECT_EQ(Refusal(prefix), "") << "cut at " << cut;
            } else {
                EXPECT_NE(Refusal(prefix), "") << "cut at " << cut << " was accepted";
            }
        }
    }
    // What `head -n -1` leaves of a CSV dump: every row, without the end.
    std::string csv = FormatDump(sample, DumpFormat::kCsv);
    csv.erase(csv.rfind("end,"));
    EXPECT_NE(Refusal(csv).find("the dump is cut short: it ends after line 13 without its end "
                                "record (end,DEFINITIONS,VALUES), holding 3 definitions and 5 "
                                "value rows before the cut"),
              std::string::npos)
        << Refusal(csv);
    std::string json = FormatDump(sample, DumpFormat::kJson);
    json.erase(json.rfind("\"values\""));
    EXPECT_NE(Refusal(json).find("cut short"), std::string::npos) << Refusal(json);
}

struct AlteredDump {
    const char* label;
    DumpFormat format;
    std::string from;
    std::string to;
    const char* message;
};

std::string Altered(const AlteredDump& c) {
    std::string text = FormatDump(Sample(), c.format);
    const std::size_t at = text.find(c.from);
    EXPECT_NE(at, std::string::npos) << c.label;
    return text.replace(at, c.from.size(), c.to);
}

TEST(DumpTest, RowsThatDifferFromTheEndsCountsAreRefused) {
    const std::string row = "value,1,0000000000000005,,,bob,dark,0\r\n";
    const std::string jsonRow =
        "{\"preference_id\":1,\"abm_id\":\"0000000000000005\",\"user_name\":\"bob\","
        "\"preference_value\":\"dark\",\"company_id\":0},\n  ";
    const AlteredDump cases[] = {
        {"a CSV row left out", DumpFormat::kCsv, row, "",
         "its end counts 3 definitions and 5 value rows, but it holds 3 definitions and 4 value "
         "rows; 1 value row missing"},
        {"a CSV row twice", DumpFormat::kCsv, row, row + row, "1 value row too many"},
        {"a CSV count changed", DumpFormat::kCsv, "end,3,5", "end,2,5", "1 definition too many"},
        {"a CSV end cut inside", DumpFormat::kCsv, "end,3,5\r\n", "end,3",
         "expected the end record end,DEFINITIONS,VALUES, found 2 field(s)"},
        {"a CSV record after the end", DumpFormat::kCsv, "end,3,5\r\n", "end,3,5\r\n" + row,
         "line 15: a record follows the end record"},
        {"a JSON row left out", DumpFormat::kJson, jsonRow, "", "1 value row missing"},
        {"a JSON count changed", DumpFormat::kJson, "\"definitions\": 3", "\"definitions\": 4",
         "1 definition missing"},
        {"a JSON dump without its end", DumpFormat::kJson,
         "],\n\"end\": {\"definitions\": 3, \"values\": 5}}", "]}",
         "the dump has no \"end\" with its row counts"},
        {"a JSON count that is not one", DumpFormat::kJson, "\"values\": 5}", "\"values\": -5}",
         "the dump's end: values is not an integer from 0"},
    };
    for (const AlteredDump& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string message = Refusal(Altered(c));
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

TEST(DumpTest, AnEarlierVersionWithoutAnEndReadsWithAWarning) {
    const Snapshot sample = Sample();
    const AlteredDump cases[] = {
        {"CSV", DumpFormat::kCsv, "dmtavlin-dump,2", "dmtavlin-dump,1", ""},
        {"JSON", DumpFormat::kJson, "\"version\": 2", "\"version\": 1", ""},
    };
    for (const AlteredDump& c : cases) {
        SCOPED_TRACE(c.label);
        std::string text = Altered(c);
        text.erase(c.format == DumpFormat::kCsv ? text.rfind("end,") : text.rfind("],\n\"end\""));
        if (c.format == DumpFormat::kJson) text += "]}\n";
        std::vector<std::string> warnings;
        EXPECT_EQ(ParseDump(text, warnings), sample);
        EXPECT_EQ(warnings, std::vector<std::string>{
                                "the dump is of version 1, which does not end with its row "
                                "counts: whether it is whole cannot be checked"});
    }
    // Version 1 knows no end record: one is a malformed row there.
    const std::string csv = Altered(cases[0]);
    EXPECT_NE(Refusal(csv).find("line 14: expected 8 fields, found 3"), std::string::npos)
        << Refusal(csv);
    EXPECT_NE(Refusal("dmtavlin-dump,4\r\n").find("this dmtavlin reads versions up to 3"),
              std::string::npos);
}

TEST(DumpTest, StrayCarriageReturnsAtLineEndsAreNamed) {
    const std::string csv = FormatDump(Sample(), DumpFormat::kCsv);
    // Converted a second time, as by sed 's/$/\r/' on a dump with CRLF.
    const auto convert = [&csv](std::size_t from) {
        std::string out = csv.substr(0, from);
        for (std::size_t i = from; i < csv.size(); ++i) {
            if (csv[i] == '\n') out += '\r';
            out += csv[i];
        }
        return out;
    };
    const std::string message = Refusal(convert(0));
    EXPECT_NE(message.find("line 1 ends in CR CR LF: the file holds stray carriage returns at its "
                           "line ends"),
              std::string::npos)
        << message;
    // From one line on only: the first such line is named.
    const std::string tail = convert(csv.find("\r\nvalue,") + 2);
    EXPECT_NE(Refusal(tail).find("line 8 ends in CR CR LF"), std::string::npos) << Refusal(tail);
}

}  // namespace
