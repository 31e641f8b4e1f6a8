// export and import: the two file formats, the round trip of the tool's own
// output, what the bulk write does to stored rows, and the checks against the
// bulk record's field widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tool_fixture.h"

namespace dmtest {
namespace {

// Company values that fit the bulk record (names up to 47, values up to 255 bytes).
const std::vector<std::pair<std::string, std::string>> kFitting = {
    {"PLAIN", "value"},
    {"QUOTES", "say \"hi\", \"\"twice\"\""},
    {"SEPARATORS", "a,b;c\td"},
    {"LINES", "one\ntwo\r\nthree\r"},
    {"UNICODE", "\xC3\xBCn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC"},
    {"LEADING", "   spaced"},
    {"EMPTY", ""},
    {"FULL.VALUE", std::string(255, 'v')},
    {"A.NAME.OF.FORTY.SIX.BYTES.XXXXXXXXXXXXXXXXXXXX", "n"},
    {"WE\"IRD,NAME", ","},
};

// The inner join leaves out a definition that has no value rows. The query also leaves out
// preference_id, so two files that number the same preferences differently still compare equal.
// SQLite sorts NULL first, so a company row, whose user_name is NULL, comes before the users' rows
// of the same name. Expected lists must follow that order.
std::vector<Row> CompanyRows(RawDb& raw) {
    return raw.Query(
        "SELECT a.preference_name, v.user_name, v.preference_value FROM cf_pref_attribute_value v "
        "JOIN cf_pref_attribute a ON a.preference_id = v.preference_id "
        "ORDER BY a.preference_name, v.user_name, v.preference_value");
}

class TransferTest : public ToolTest {
protected:
    void StoreFitting(bool withRawBytes) const {
        for (const auto& [name, value] : kFitting) Ok({"set", name, value});
        if (withRawBytes) Ok({"set", "RAW", "\xFF\xFE bytes"});
    }
};

// Each format gets its own folder and source file, so the second pass starts without the first
// one's rows. The --db option points the tool at these files instead of the db_ that Run puts in
// the environment, which is why this test never calls Init.
TEST_F(TransferTest, ExportThenImportIsLosslessInBothFormats) {
    for (const char* format : {"csv", "json"}) {
        SCOPED_TRACE(format);
        TempDir dir;
        const std::string source = dir.File("source.db");
        const std::string file = dir.File(std::string("export.") + format);
        Ok({"--db", source, "init"});
        for (const auto& [name, value] : kFitting) Ok({"--db", source, "set", name, value});
        // These bytes are not valid UTF-8, which the JSON export refuses, so only the CSV pass can
        // carry them.
        if (std::string(format) == "csv") Ok({"--db", source, "set", "RAW", "\xFF\xFE bytes"});

        const ToolResult exported = Run({"--db", source, "export", "--output", file});
        ASSERT_EQ(exported.exit, 0) << exported.err;
        // Silence matters here: the 255-byte value fills its field exactly and the longest name,
        // at 46 bytes, stays one short of its field, so no warning about cut data may appear.
        EXPECT_EQ(exported.err, "");
        const std::string first = ReadFile(file);

        // Back into the same file: nothing changes, and a second export is identical.
        RawDb sourceRaw(source);
        // The snapshot is taken before the import and serves twice: for the import back into the
        // source, and for the rows of the copy further down.
        const std::vector<Row> before = CompanyRows(sourceRaw);
        Ok({"--db", source, "import", file});
        EXPECT_EQ(CompanyRows(sourceRaw), before);
        // Without --output the export goes to standard output, so this also checks that both
        // destinations get the same bytes.
        EXPECT_EQ(Ok({"--db", source, "export", "--format", format}), first);

        // Into a new file: the same names and values, under ids of its own.
        const std::string copy = dir.File("copy.db");
        Ok({"--db", copy, "init"});
        Ok({"--db", copy, "import", "--format", format, file});
        RawDb copyRaw(copy);
        EXPECT_EQ(CompanyRows(copyRaw), before);
    }
}

// B is stored before A on purpose. The expected rows are in id order, and with A first that could
// not be told from name order.
TEST_F(TransferTest, WritesBothFormatsExactly) {
    Init();
    Ok({"set", "b", "x,\"y\""});
    Ok({"set", "a", ""});
    Ok({"set", "--user", "a", "line\nbreak"});
    RawDb raw(db_);
    const std::string b = std::to_string(
        raw.Scalar("SELECT preference_id FROM cf_pref_attribute WHERE preference_name = 'B'"));
    const std::string a = std::to_string(
        raw.Scalar("SELECT preference_id FROM cf_pref_attribute WHERE preference_name = 'A'"));
    // Guards the premise of the expected texts: if B did not have the lower id, the comparisons
    // below would fail for a reason that has nothing to do with formatting.
    ASSERT_LT(std::stoi(b), std::stoi(a));

    // A field is quoted only when it needs it: x,"y" becomes "x,""y""" with its quotes doubled,
    // while the empty value stays bare. Records end in CRLF, but the line feed inside alice's
    // value is kept as it is. Her row repeats A's id and name, since the format has no column for
    // the user.
    EXPECT_EQ(Ok({"export"}), "preference_id,preference_name,preference_value\r\n" + b +
                                  ",B,\"x,\"\"y\"\"\"\r\n" + a + ",A,\r\n" + a +
                                  ",A,\"line\nbreak\"\r\n");
    // The same three rows as above, one object to a line. Here the line feed is written as the
    // escape \n and the quotes as \", so a value never breaks the line layout.
    const std::string json =
        "[\n  {\"preference_id\":" + b +
        ",\"preference_name\":\"B\",\"preference_value\":\"x,\\\"y\\\"\"},\n"
        "  {\"preference_id\":" +
        a +
        ",\"preference_name\":\"A\",\"preference_value\":\"\"},\n"
        "  {\"preference_id\":" +
        a + ",\"preference_name\":\"A\",\"preference_value\":\"line\\nbreak\"}\n]\n";
    EXPECT_EQ(Ok({"export", "--format", "json"}), json);
    // The format follows the output's extension unless named.
    Ok({"export", "-o", File("out.JSON")});
    // The upper-case extension shows that its case does not matter, and the file must equal what
    // went to standard output.
    EXPECT_EQ(ReadFile(File("out.JSON")), json);
}

TEST_F(TransferTest, AnEmptyFileExportsAndImportsNothing) {
    Init();
    EXPECT_EQ(Ok({"export"}), "preference_id,preference_name,preference_value\r\n");
    EXPECT_EQ(Ok({"export", "--format", "json"}), "[]\n");
    // An empty array and a header without rows are both valid input, unlike a file of no bytes at
    // all, which RefusesMalformedFilesBeforeWritingAnything expects to fail. This header ends in a
    // plain line feed, so CRLF is not required.
    Ok({"import", "--format", "json", "-"}, "[]");
    Ok({"import", "-"}, "preference_id,preference_name,preference_value\n");
    RawDb raw(db_);
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute"), 0);
}

// Covers the ways a row finds its preference: by name when the id is empty or -1, by id when the
// file holds that id (which may rename it), and as a new definition when neither matches. A
// matched preference has all its value rows overwritten, whoever they belong to.
TEST_F(TransferTest, ImportOverwritesEveryValueRowOfAPreference) {
    Init();
    Ok({"set", "shared", "company"});
    Ok({"set", "--user", "shared", "alice's"});
    Ok({"set", "--for", "bob", "shared", "bob's"});
    Ok({"set", "--for", "bob", "only.users", "bob's"});
    Ok({"set", "old.name", "kept"});
    RawDb raw(db_);
    const std::string oldId = std::to_string(raw.Scalar(
        "SELECT preference_id FROM cf_pref_attribute WHERE preference_name = 'OLD.NAME'"));

    const ToolResult r = Run({"import", "-"},
                             "preference_id,preference_name,preference_value\r\n"
                             ",Shared,new\r\n"
                             "-1,only.users,everyone\r\n" +
                                 oldId +
                                 ",new.name,renamed\r\n"
                                 ",brand.new,fresh\r\n");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(Matches(r.err, "^dmtavlin: warning: line 4: renames preference " + oldId +
                                   " 'OLD.NAME' to 'NEW.NAME'\n"
                                   "dmtavlin: imported 4 row\\(s\\) as 4 preference\\(s\\) into "))
        << r.err;
    // ONLY.USERS had just bob's row, and the import changes that row without adding a company row
    // beside it. SHARED keeps its three rows, now with one value. OLD.NAME is gone because its
    // definition was renamed, not copied.
    EXPECT_EQ(CompanyRows(raw), (std::vector<Row>{{"BRAND.NEW", std::nullopt, "fresh"},
                                                  {"NEW.NAME", std::nullopt, "renamed"},
                                                  {"ONLY.USERS", "bob", "everyone"},
                                                  {"SHARED", std::nullopt, "new"},
                                                  {"SHARED", "alice", "new"},
                                                  {"SHARED", "bob", "new"}}));
    // Three definitions existed before; the rename adds none and brand.new adds one, which makes
    // four.
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute"), 4);
}

TEST_F(TransferTest, ImportNeverDefinesANameTwice) {
    Init();
    Ok({"set", "theme", "dark"});
    Ok({"set", "other", "x"});
    RawDb raw(db_);
    const std::string themeId = std::to_string(
        raw.Scalar("SELECT preference_id FROM cf_pref_attribute WHERE preference_name = 'THEME'"));

    // An id this file does not hold (a file exported elsewhere) goes by the name.
    Ok({"import", "-"}, "preference_id,preference_name,preference_value\n9999,Theme,light\n");
    // Comparing the whole result with a single row catches two mistakes at once: a second THEME
    // definition, and the old id being replaced by 9999.
    EXPECT_EQ(
        raw.Query("SELECT preference_id FROM cf_pref_attribute WHERE preference_name = 'THEME'"),
        (std::vector<Row>{{themeId}}));
    EXPECT_EQ(Ok({"get", "theme"}), "light\n");

    // A rename onto a name in use is refused.
    ToolResult r = Run({"import", "-"},
                       "preference_id,preference_name,preference_value\n" + themeId + ",other,y\n");
    // The id selects THEME while the name on the same row belongs to the other definition, so
    // carrying out the rename would leave two definitions called OTHER.
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Matches(r.err, "^dmtavlin: error: line 2: renaming preference " + themeId +
                                   " 'THEME' to 'OTHER' would give two definitions that name"))
        << r.err;

    // A definition without values is invisible to the bulk read; the import still finds it by
    // name and gives it the value, instead of defining the name a second time.
    Ok({"set-list", "valueless"});
    const std::string valuelessId = std::to_string(raw.Scalar(
        "SELECT preference_id FROM cf_pref_attribute WHERE preference_name = 'VALUELESS'"));
    r = Run({"import", "-"},
            "preference_id,preference_name,preference_value\n,fresh,1\n,valueless,2\n");
    EXPECT_EQ(r.exit, 0) << r.err;
    // The id noted before the import must still be the only one under this name; the value was
    // attached to the existing definition.
    EXPECT_EQ(
        raw.Query(
            "SELECT preference_id FROM cf_pref_attribute WHERE preference_name = 'VALUELESS'"),
        (std::vector<Row>{{valuelessId}}));
    EXPECT_EQ(Ok({"get", "valueless"}), "2\n");
}

// Names are matched without regard to case, so four rows make two preferences. The two rows of
// "same" agree in value and must pass silently: the pattern puts the summary right after the
// single warning, so a second warning would fail the test.
TEST_F(TransferTest, ImportMergesTheRowsOfOnePreference) {
    Init();
    const ToolResult r = Run({"import", "--merge", "-"},
                             "preference_id,preference_name,preference_value\n"
                             ",twice,first\n"
                             ",TWICE,second\n"
                             ",same,x\n"
                             ",Same,x\n");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(Matches(r.err,
                        "^dmtavlin: warning: line 3: 'TWICE' appears again with another value; "
                        "the bulk write gives every value row of a preference one value, so "
                        "the last one in the file is kept\n"
                        "dmtavlin: imported 4 row\\(s\\) as 2 preference\\(s\\)"))
        << r.err;
    RawDb raw(db_);
    EXPECT_EQ(CompanyRows(raw),
              (std::vector<Row>{{"SAME", std::nullopt, "x"}, {"TWICE", std::nullopt, "second"}}));
}

// The err member is a regular expression searched for in standard error, not literal text, so
// special characters in a new case need escaping. The text member is a std::string because one
// case holds a NUL byte, where a C string would end.
struct RefusedImport {
    const char* what;
    const char* format;
    std::string text;
    const char* err;
};

TEST_F(TransferTest, RefusesMalformedFilesBeforeWritingAnything) {
    Init();
    const std::string header = "preference_id,preference_name,preference_value\n";
    const RefusedImport cases[] = {
        {"no header", "csv", "1,a,b\n",
         "^dmtavlin: error: line 1: expected the header "
         "preference_id,preference_name,preference_value\n$"},
        {"empty file", "csv", "", "the file is empty"},
        {"a header of four fields", "csv", "preference_id,preference_name,preference_value,x\n",
         "^dmtavlin: error: line 1: expected the header "
         "preference_id,preference_name,preference_value, found more than 3 fields; nothing was "
         "imported\n$"},
        {"id not a number", "csv", header + ",a,1\nabc,b,2\n",
         "^dmtavlin: error: line 3: preference_id 'abc' is not a 32-bit integer"},
        {"id out of range", "csv", header + "4294967296,b,2\n",
         "line 2: preference_id '4294967296'"},
        {"too few fields", "csv", header + "1,a\n",
         "^dmtavlin: error: line 2: expected 3 fields, found 2\n$"},
        {"unclosed quote", "csv", header + "1,\"a,b\n", "line 2: a quoted field is not closed"},
        {"a NUL byte", "csv", header + std::string(",a,x\0y\n", 7),
         "^dmtavlin: error: line 2: the file holds a NUL byte, which no preference can hold"},
        {"one id for two names", "csv", header + "7,a,1\n7,b,2\n",
         "line 3: preference_id 7 is given to 'B' and, on line 2, to 'A'"},
        {"two ids for one name", "csv", header + "7,a,1\n8,A,2\n",
         "line 3: 'A' has preference_id 8 here and 7 on line 2"},
        {"not JSON", "json", "[{", "the file is not valid JSON"},
        {"not an array", "json", "{}", "an array of objects"},
        {"unknown key", "json",
         R"([{"preference_id":1,"preference_name":"a","preference_value":"b","extra":1}])",
         "element 1: unknown key 'extra'"},
        {"missing value", "json", R"([{"preference_name":"a"}])",
         "element 1: preference_value is missing"},
        {"id not an integer", "json",
         R"([{"preference_id":1.5,"preference_name":"a","preference_value":"b"}])",
         "element 1: preference_id is not a 32-bit integer"},
    };
    for (const RefusedImport& c : cases) {
        SCOPED_TRACE(c.what);
        // Naming the format keeps detection by content out of the way, so broken text still
        // reaches the parser the case is meant for.
        const ToolResult r = Run({"import", "--format", c.format, "-"}, c.text);
        EXPECT_EQ(r.exit, 1);
        EXPECT_TRUE(Matches(r.err, c.err)) << r.err;
    }
    RawDb raw(db_);
    // One count after the loop is enough, because the cases share one company file and a row
    // written by any of them would still be there.
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute"), 0);
}

TEST_F(TransferTest, StandardInputIsReadAsTheFormatItHolds) {
    Init();
    // The array is preceded by a UTF-8 byte order mark and an empty line, so the format must be
    // recognized, and the text parsed, past both.
    const ToolResult json =
        Run({"import", "-"},
            "\xEF\xBB\xBF\n[{\"preference_id\": null, \"preference_name\": \"from.json\", "
            "\"preference_value\": \"j\"}]\n");
    EXPECT_EQ(json.exit, 0) << json.err;
    EXPECT_EQ(Ok({"get", "from.json"}), "j\n");
    // A file named .csv is CSV whatever it holds; one named otherwise is read as what it holds.
    const std::string file = File("rows.txt");
    WriteFile(file, "preference_id,preference_name,preference_value\n,from.csv,c\n");
    EXPECT_EQ(Run({"import", file}).exit, 0);
    EXPECT_EQ(Ok({"get", "from.csv"}), "c\n");
    // An empty array would be a valid JSON import, so the complaint about the header proves that
    // the .csv extension decided the format.
    WriteFile(File("rows.csv"), "[]");
    EXPECT_TRUE(Matches(Run({"import", File("rows.csv")}).err, "line 1: expected the header"));
}

TEST_F(TransferTest, ABareQuoteInAnUnquotedFieldIsReadLiterallyWithAWarning) {
    Init();
    const ToolResult r = Run({"import", "-"},
                             "preference_id,preference_name,preference_value\r\n"
                             ",lat,37\xC2\xB0"
                             "36'37.8\"N\r\n"
                             ",plain,\"quoted \"\"right\"\"\"\r\n"
                             ",inch,12\" ruler\r\n");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(Matches(r.err,
                        "^dmtavlin: warning: line 2: a quote inside a field that does not start "
                        "with one was read as a plain character [^\n]*\n"
                        "dmtavlin: warning: line 4: [^\n]*\n"
                        "dmtavlin: imported 3 row"))
        << r.err;
    EXPECT_EQ(Ok({"get", "lat"}),
              "37\xC2\xB0"
              "36'37.8\"N\n");
    EXPECT_EQ(Ok({"get", "plain"}), "quoted \"right\"\n");
    EXPECT_EQ(Ok({"get", "inch"}), "12\" ruler\n");
}

// A preference_id that is null, absent or -1 means the same: no id. A null value is kept as SQL
// NULL and not turned into an empty string. Leaving out preference_value altogether is an error,
// as the "missing value" case above shows.
TEST_F(TransferTest, JsonImportTakesNullsAndMissingIdsAsNew) {
    Init();
    Ok({"import", "--format", "json", "-"},
       R"([{"preference_id":null,"preference_name":"a","preference_value":null},
           {"preference_name":"b","preference_value":"\u00e9\n"},
           {"preference_id":-1,"preference_name":"c","preference_value":"3"}])");
    RawDb raw(db_);
    EXPECT_EQ(CompanyRows(raw), (std::vector<Row>{{"A", std::nullopt, std::nullopt},
                                                  {"B", std::nullopt, "\xC3\xA9\n"},
                                                  {"C", std::nullopt, "3"}}));
}

TEST_F(TransferTest, FieldsLongerThanTheBulkRecordAreRefusedOrCut) {
    Init();
    // Both lengths are one byte over the limit: 48 against 47 for a name, 256 against 255 for a
    // value.
    const std::string longName(48, 'N');
    const std::string longValue(256, 'v');
    const std::string file = "preference_id,preference_name,preference_value\n,short," + longValue +
                             "\n," + longName + ",x\n";
    // Reading stops at the first field too long; a name too long but within the widest field
    // is refused once the file is parsed.
    ToolResult refused = Run({"import", "-"}, file);
    EXPECT_EQ(refused.exit, 1);
    EXPECT_TRUE(Matches(refused.err,
                        "^dmtavlin: error: line 2: the value is longer than 255 bytes, which the "
                        "bulk record cannot hold; nothing was imported\\. Store long values with "
                        "'dmtavlin set', or give --truncate to cut them\n$"))
        << refused.err;
    refused =
        Run({"import", "--format", "json", "-"}, R"([{"preference_id":-1,"preference_name":")" +
                                                     longName + R"(","preference_value":"x"}])");
    EXPECT_EQ(refused.exit, 1);
    EXPECT_TRUE(Matches(refused.err,
                        "^dmtavlin: error: line 1: the name is 48 bytes; the bulk record holds 47; "
                        "nothing was imported"))
        << refused.err;
    RawDb raw(db_);
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute"), 0);

    // The very text refused above goes through with --truncate, which shows that the two lengths
    // were its only obstacle.
    const ToolResult cut = Run({"import", "--truncate", "-"}, file);
    EXPECT_EQ(cut.exit, 0) << cut.err;
    EXPECT_TRUE(Matches(cut.err,
                        "warning: line 2: the value is 256 bytes; the bulk record holds "
                        "255: cut to 255 bytes\n"))
        << cut.err;
    // The name loses its 48th byte and the value its 256th. The N row comes first because
    // CompanyRows sorts by name.
    EXPECT_EQ(CompanyRows(raw), (std::vector<Row>{{std::string(47, 'N'), std::nullopt, "x"},
                                                  {"SHORT", std::nullopt, std::string(255, 'v')}}));
}

TEST_F(TransferTest, ExportWarnsAboutRowsCutToTheBulkRecord) {
    Init();
    Ok({"set", "exactly.full", std::string(255, 'f')});
    // This export has to run before the longer values are stored, as those bring warnings of their
    // own.
    EXPECT_EQ(Run({"export"}).err, "") << "a value that only fills the field is whole";

    Ok({"set", "too.long", std::string(300, 'l')});
    Ok({"set", "--user", "user.long", std::string(300, 'u')});
    Ok({"set", std::string(50, 'n'), "x"});
    RawDb raw(db_);
    // Expects the name as stored, in upper case and at full length, and pastes it into the SQL
    // text, so it must not contain a single quote.
    const auto id = [&raw](const std::string& name) {
        return std::to_string(raw.Scalar(
            "SELECT preference_id FROM cf_pref_attribute WHERE preference_name = '" + name + "'"));
    };
    const ToolResult r = Run({"export", "-o", File("cut.csv")});
    EXPECT_EQ(r.exit, 0);
    EXPECT_TRUE(Matches(r.err, "warning: preference " + id("TOO.LONG") +
                                   " 'TOO.LONG': 1 value\\(s\\) longer than 255 bytes were cut"))
        << r.err;
    // For a company value the export can tell a full field from a cut one, as EXACTLY.FULL shows.
    // For a per-user value it sees only that the 255 bytes are full, hence the weaker "may have
    // been cut".
    EXPECT_TRUE(Matches(r.err, "warning: preference " + id("USER.LONG") +
                                   " 'USER.LONG': 1 value\\(s\\) fill the 255-byte value field of "
                                   "the bulk record and may have been cut \\(per-user values "
                                   "cannot be checked\\)"))
        << r.err;
    // The id is looked up by the full 50-byte name, but the warning can show only the 47 bytes
    // that fit the record.
    EXPECT_TRUE(Matches(r.err, "warning: preference " + id(std::string(50, 'N')) + " '" +
                                   std::string(47, 'N') +
                                   "': the name fills the 47-byte name field"))
        << r.err;
    EXPECT_FALSE(Matches(r.err, "EXACTLY.FULL")) << r.err;
    // The comma before and the line end after the run of letters pin the exported value to exactly
    // 255 bytes.
    EXPECT_TRUE(Matches(ReadFile(File("cut.csv")), "TOO.LONG," + std::string(255, 'l') + "\r\n"));
}

TEST_F(TransferTest, JsonCannotCarryBytesThatAreNotUtf8) {
    Init();
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 cannot continue one, so the value is
    // invalid as text. Storing it works; only the JSON export refuses it.
    Ok({"set", "raw", "-"}, "\xC3\x28");  // standard input carries it on every platform
    const ToolResult r = Run({"export", "--format", "json", "--output", File("raw.json")});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(
        Matches(r.err, "is not valid UTF-8, which JSON cannot carry; export with --format csv"))
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(File("raw.json")));
    // Searches for the name as a part of each entry's name, so a partly written file with a prefix
    // or suffix around raw.json is found too.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().filename().string().find("raw.json"), std::string::npos)
            << "left behind: " << entry.path();
    }
}

// The input would change one existing value and define one new name, so both an update and an
// insert have to be undone.
TEST_F(TransferTest, DryRunWritesNothing) {
    Init();
    Ok({"set", "kept", "before"});
    const ToolResult r =
        Run({"import", "--dry-run", "-"},
            "preference_id,preference_name,preference_value\n,kept,after\n,new,x\n");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(Matches(
        r.err, "^dmtavlin: dry run: 2 row\\(s\\) as 2 preference\\(s\\) written and rolled back"))
        << r.err;
    RawDb raw(db_);
    // KEPT still has its old value and there is no NEW row, although the summary counted both rows
    // as written.
    EXPECT_EQ(CompanyRows(raw), (std::vector<Row>{{"KEPT", std::nullopt, "before"}}));
}

TEST_F(TransferTest, ImportReadsAFileNamedOnTheCommandLine) {
    Init();
    WriteFile(File("in.json"),
              R"([{"preference_id":-1,"preference_name":"x","preference_value":"1"}])");
    Ok({"import", File("in.json")});
    EXPECT_EQ(Ok({"get", "x"}), "1\n");
    const ToolResult missing = Run({"import", File("absent.csv")});
    EXPECT_EQ(missing.exit, 1);
    // The temporary folder's path differs from run to run, so the pattern skips over it, and it
    // accepts three wordings of the reason because that text varies between platforms.
    EXPECT_TRUE(Matches(missing.err,
                        "^dmtavlin: error: cannot open .*absent\\.csv: "
                        "(No such file|File not found|The system cannot find)"))
        << missing.err;
}

}  // namespace
}  // namespace dmtest
