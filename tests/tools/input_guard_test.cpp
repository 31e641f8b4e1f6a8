// The guards that stop reading an input at the first byte that cannot be
// stored. They scan bytes without parsing, so they are held against the
// parser: on files the tool's own writers make, cut into pieces at random,
// a bulk-file guard refuses exactly the files with a field too long, and
// never a file the import could store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "csv.h"
#include "files.h"
#include "terminal.h"
#include "transfer.h"

namespace dmtest {
namespace {

using dmtavlin::BulkFileGuard;
using dmtavlin::ToolError;

// Feeds `text` in pieces of random sizes; answers the failure's text, "" when none.
std::string Guarded(dmtavlin::InputGuard& guard, const std::string& text, std::mt19937& random) {
    std::size_t at = 0;
    try {
        while (at < text.size()) {
            const std::size_t n = std::min<std::size_t>(text.size() - at, 1 + random() % 700);
            guard.Feed(std::string_view(text).substr(at, n));
            at += n;
        }
    } catch (const ToolError& e) {
        return e.what();
    }
    return {};
}

std::string RandomText(std::mt19937& random, std::size_t length) {
    // Separators, quotes, line ends and a two-byte character, so that quoting matters.
    static const std::string kAlphabet[] = {"a",  "b",    ",", "\"",      "\r",
                                            "\n", "\r\n", " ", "\xC3\xA9"};
    std::string text;
    while (text.size() < length) text += kAlphabet[random() % std::size(kAlphabet)];
    text.resize(length);  // may cut the two-byte character: bytes are bytes here
    return text;
}

TEST(InputGuardTest, CsvGuardAgreesWithTheFieldWidths) {
    std::mt19937 random(20261223);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        std::string file = std::string(dmtavlin::kCsvHeader) + "\r\n";
        bool tooLong = false;
        const int records = 1 + static_cast<int>(random() % 4);
        for (int r = 0; r < records; ++r) {
            // Widths around the limits: 47 for names, 255 for values.
            const std::size_t name = 40 + random() % 12;
            const std::size_t value = 248 + random() % 12;
            tooLong = tooLong || name > 47 || value > 255;
            const std::string id = random() % 2 ? "" : std::to_string(random() % 100000);
            const std::string n = RandomText(random, name);
            const std::string v = RandomText(random, value);
            dmtavlin::CsvAppendRecord(file, {id, n, v});
        }
        BulkFileGuard guard(/*json=*/false, /*allowLongFields=*/false);
        const std::string refused = Guarded(guard, file, random);
        EXPECT_EQ(!refused.empty(), tooLong) << refused;
        if (!refused.empty()) {
            EXPECT_NE(refused.find("is longer than"), std::string::npos);
        }
        // Allowing long fields, only a NUL stops the guard.
        BulkFileGuard lenient(false, true);
        EXPECT_EQ(Guarded(lenient, file, random), "");
    }
}

TEST(InputGuardTest, JsonGuardNeverRefusesWhatFits) {
    std::mt19937 random(7);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        bool anyLong = false;
        for (int r = 0; r < 3; ++r) {
            // Valid UTF-8: ASCII, escapes (\n, \", \u0001) and a two-byte character.
            static const std::string kPieces[] = {
                "a", "\n", "\"", "\\", std::string(1, '\x01'), "\xC3\xA9"};
            std::string value;
            const std::size_t want = 240 + random() % 30;
            while (value.size() < want) {
                const std::string& piece = kPieces[random() % std::size(kPieces)];
                if (value.size() + piece.size() > want) break;
                value += piece;
            }
            anyLong = anyLong || value.size() > 255;
            rows.push_back(
                {{"preference_id", -1}, {"preference_name", "n"}, {"preference_value", value}});
        }
        const std::string file = rows.dump(random() % 2 ? 2 : -1);
        BulkFileGuard guard(/*json=*/true, /*allowLongFields=*/false);
        const std::string refused = Guarded(guard, file, random);
        if (!anyLong) {
            EXPECT_EQ(refused, "") << "refused a file that fits";
        }
    }
    // Plain text longer than the widest field is refused at its 256th byte.
    BulkFileGuard guard(true, false);
    std::mt19937 random2(1);
    EXPECT_NE(Guarded(guard, "[{\"preference_value\":\"" + std::string(256, 'x'), random2)
                  .find("line 1: a string is longer than 255 bytes"),
              std::string::npos);
}

TEST(InputGuardTest, AGuardToldNoFormatTakesTheFilesOwn) {
    struct Case {
        const char* what;
        std::string file;
        bool json;
    };
    const Case cases[] = {
        {"an array", "[{\"preference_name\": \"a\"}]", true},
        {"an array after blank lines", "\r\n\n  \t[]", true},
        {"an object", "{}", true},
        {"an array after a byte order mark", "\xEF\xBB\xBF[]", true},
        {"a CSV header", "preference_id,preference_name,preference_value\n", false},
        {"a CSV header after a byte order mark", "\xEF\xBB\xBFpreference_id,x,y\n", false},
        {"nothing", "", false},
        {"blanks only", " \n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 random(5);
        BulkFileGuard guard(std::nullopt, false);
        EXPECT_EQ(Guarded(guard, c.file, random), "");
        EXPECT_EQ(guard.json(), c.json);
    }
    // Told CSV, a JSON file stays CSV (and fails as one, later).
    BulkFileGuard csv(false, false);
    csv.Feed("[]");
    EXPECT_FALSE(csv.json());
}

TEST(InputGuardTest, AHeaderOfMoreThanThreeFieldsNamesTheHeaderExpected) {
    std::mt19937 random(9);
    BulkFileGuard header(std::nullopt, false);
    EXPECT_EQ(Guarded(header, "preference_id,preference_name,preference_value,extra\n", random),
              "error: line 1: expected the header preference_id,preference_name,preference_value, "
              "found more than 3 fields; nothing was imported");
    BulkFileGuard row(false, false);
    EXPECT_EQ(Guarded(row, "preference_id,preference_name,preference_value\r\n1,a,b,c\r\n", random),
              "error: line 2: more than 3 fields; nothing was imported");
}

TEST(InputGuardTest, ValueGuardStopsAtTheLimitAndAtANul) {
    std::mt19937 random(3);
    dmtavlin::ValueGuard fits(10, "input");
    EXPECT_EQ(Guarded(fits, std::string(10, 'x'), random), "");
    dmtavlin::ValueGuard over(10, "input");
    EXPECT_EQ(Guarded(over, std::string(11, 'x'), random),
              "error: input holds more than 10 bytes, the most a value holds; nothing was stored");
    dmtavlin::ValueGuard nul(10, "input");
    EXPECT_EQ(Guarded(nul, std::string("abc\0", 4), random),
              "error: input holds a NUL byte (at offset 3), which a preference value cannot hold; "
              "nothing was stored");
}

}  // namespace
}  // namespace dmtest
