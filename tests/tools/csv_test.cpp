// The tool's RFC 4180 reader and writer, on the cases the RFC describes and
// the malformed inputs an import must refuse with the right line.
#include "csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dmtavlin::CsvReader;
using Records = std::vector<std::vector<std::string>>;

// Runs the reader in its default mode, which refuses a bare quote, until Next returns something
// other than a record. Records read before an error are still returned, so a caller can count
// them. Both pointers may be null; `lines` gains one entry per record, in step with the result.
Records ReadAll(std::string_view text, std::string* error = nullptr,
                std::vector<std::size_t>* lines = nullptr) {
    CsvReader reader(text);
    Records records;
    std::vector<std::string> fields;
    CsvReader::Result result;
    while ((result = reader.Next(fields)) == CsvReader::Result::kRecord) {
        // The same vector is handed to Next on each turn, so the record is copied out before the
        // next call refills it.
        records.push_back(fields);
        if (lines != nullptr) lines->push_back(reader.record_line());
    }
    // The loop ends on kEnd as well as on kError, and only `error` tells a caller which it was: it
    // is set to "" on a proper end, so an old message cannot linger.
    if (error != nullptr) *error = result == CsvReader::Result::kError ? reader.error() : "";
    return records;
}

// Used with the default mode and with BareQuote::kLiteral, so a case has to suit the mode of the
// test that lists it.
struct ReadCase {
    const char* name;
    std::string input;
    Records expected;
};

TEST(CsvReaderTest, ReadsTheCasesOfTheRfc) {
    // A separator promises one more field, a line end does not promise one more record: "a," gives
    // two fields, while "a\r\n" gives one record and no empty one after it. Of four quotes in a
    // row, the outer two enclose the field and the inner two stand for one quote.
    const ReadCase cases[] = {
        {"CRLF after every record",
         "aaa,bbb,ccc\r\nzzz,yyy,xxx\r\n",
         {{"aaa", "bbb", "ccc"}, {"zzz", "yyy", "xxx"}}},
        {"last record without a line end",
         "aaa,bbb,ccc\r\nzzz,yyy,xxx",
         {{"aaa", "bbb", "ccc"}, {"zzz", "yyy", "xxx"}}},
        {"LF line ends", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
        {"lone CR line ends", "a,b\rc,d", {{"a", "b"}, {"c", "d"}}},
        {"quoted fields", "\"aaa\",\"bbb\",\"ccc\"\r\n", {{"aaa", "bbb", "ccc"}}},
        {"comma inside quotes", "\"a,b\",c\r\n", {{"a,b", "c"}}},
        {"doubled quotes", "\"aaa\",\"b\"\"bb\",\"ccc\"", {{"aaa", "b\"bb", "ccc"}}},
        {"only a doubled quote", "\"\"\"\"", {{"\""}}},
        {"CRLF inside quotes",
         "\"aaa\",\"b\r\nbb\",\"ccc\"\r\nzzz,yyy,xxx",
         {{"aaa", "b\r\nbb", "ccc"}, {"zzz", "yyy", "xxx"}}},
        {"LF and CR inside quotes", "\"x\ny\rz\"\n", {{"x\ny\rz"}}},
        {"empty fields", ",,\r\n", {{"", "", ""}}},
        {"empty last field", "a,\r\n", {{"a", ""}}},
        {"empty last field at the end of input", "a,", {{"a", ""}}},
        {"quoted empty field", "\"\",x\r\n\"\"", {{"", "x"}, {""}}},
        {"blank line is a record of one empty field", "a\r\n\r\nb\r\n", {{"a"}, {""}, {"b"}}},
        {"spaces belong to the field", " a , b \r\n", {{" a ", " b "}}},
        {"bytes beyond ASCII pass through",
         "\xC3\xBC\xE2\x9C\x93,\xFF\x01\r\n",
         {{"\xC3\xBC\xE2\x9C\x93", "\xFF\x01"}}},
        {"semicolons and tabs are plain bytes", "a;b\tc,d\r\n", {{"a;b\tc", "d"}}},
        {"empty input", "", {}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(ReadAll(c.input, &error), c.expected);
        // Needed beside the comparison of records: an error after the last expected record would
        // leave that comparison equal.
        EXPECT_EQ(error, "");
    }
}

TEST(CsvReaderTest, CountsLinesAcrossLineBreaksInsideQuotes) {
    std::vector<std::size_t> lines;
    const Records records = ReadAll("a\r\n\"b\r\nc\nd\",e\nf", nullptr, &lines);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(lines, (std::vector<std::size_t>{1, 2, 5}));  // b, c and d on lines 2 to 4
}

// `goodRecords` is how many records come out before the error, and `error` is the whole message,
// not a part of it.
struct ErrorCase {
    const char* name;
    std::string input;
    std::size_t goodRecords;
    const char* error;
};

TEST(CsvReaderTest, RefusesMalformedInputNamingItsLine) {
    const ErrorCase cases[] = {
        {"unterminated quote", "ok\r\n\"open,x\r\n", 1, "line 2: a quoted field is not closed"},
        {"quote inside an unquoted field", "a\"b,c", 0,
         "line 1: a quote inside a field that does not start with one"},
        {"text after a closing quote", "x\n\"a\"b,c", 1,
         "line 2: text follows the closing quote of a field"},
        {"error after a multi-line field", "\"a\nb\",c\nd\"e", 1,
         "line 3: a quote inside a field that does not start with one"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(ReadAll(c.input, &error).size(), c.goodRecords);
        EXPECT_EQ(error, c.error);
    }
}

// The kinds of file the public csv-spectrum suite holds, written here: what
// spreadsheet programs and the common readers make of each, a bare quote in
// an unquoted field included.
TEST(CsvReaderTest, ReadsWhatTheCommonReadersRead) {
    // Outside a quoted field, quotes are not paired in this mode: b"" keeps both, while a doubled
    // quote inside a quoted field still becomes one. The literal with \xB0 is split because a hex
    // escape would otherwise swallow the digits 36 after it.
    const ReadCase cases[] = {
        {"simple", "a,b,c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
        {"simple, CRLF", "a,b,c\r\n1,2,3\r\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
        {"comma in quotes",
         "first,last,address\nJohn,Doe,\"120 any st., Anytown\"\n",
         {{"first", "last", "address"}, {"John", "Doe", "120 any st., Anytown"}}},
        {"empty fields, quoted and not",
         "a,b,c\n1,\"\",\"\"\n2,3,4\n",
         {{"a", "b", "c"}, {"1", "", ""}, {"2", "3", "4"}}},
        {"empty fields, CRLF",
         "a,b,c\r\n1,\"\",\"\"\r\n2,3,4\r\n",
         {{"a", "b", "c"}, {"1", "", ""}, {"2", "3", "4"}}},
        {"escaped quotes",
         "a,b\n1,\"ha \"\"ha\"\" ha\"\n3,4\n",
         {{"a", "b"}, {"1", "ha \"ha\" ha"}, {"3", "4"}}},
        {"JSON in a field",
         "key,val\n1,\"{\"\"type\"\": \"\"Point\"\", \"\"xy\"\": [1.5, 0.5]}\"\n",
         {{"key", "val"}, {"1", "{\"type\": \"Point\", \"xy\": [1.5, 0.5]}"}}},
        {"new lines in quotes",
         "a,b,c\n1,2,3\n\"Once upon \na time\",5,6\n7,8,9\n",
         {{"a", "b", "c"}, {"1", "2", "3"}, {"Once upon \na time", "5", "6"}, {"7", "8", "9"}}},
        {"new lines in quotes, CRLF",
         "a,b,c\r\n1,2,3\r\n\"Once upon \r\na time\",5,6\r\n7,8,9\r\n",
         {{"a", "b", "c"}, {"1", "2", "3"}, {"Once upon \r\na time", "5", "6"}, {"7", "8", "9"}}},
        {"quotes and new lines",
         "a,b\n1,\"ha \n\"\"ha\"\" \nha\"\n3,4\n",
         {{"a", "b"}, {"1", "ha \n\"ha\" \nha"}, {"3", "4"}}},
        {"UTF-8",
         "a,b,c\n1,2,3\n4,5,\xCA\xA4\n",
         {{"a", "b", "c"}, {"1", "2", "3"}, {"4", "5", "\xCA\xA4"}}},
        {"a bare quote in an unquoted field",
         "place,lat\n\"Well, a place\",37\xC2\xB0"
         "36'37.8\"N\n",
         {{"place", "lat"},
          {"Well, a place",
           "37\xC2\xB0"
           "36'37.8\"N"}}},
        {"bare quotes at either end", "a\",b\"\"\n", {{"a\"", "b\"\""}}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built here rather than through ReadAll, whose reader would stop at the bare quotes.
        CsvReader reader(c.input, CsvReader::BareQuote::kLiteral);
        Records records;
        std::vector<std::string> fields;
        CsvReader::Result result;
        while ((result = reader.Next(fields)) == CsvReader::Result::kRecord) {
            records.push_back(fields);
        }
        EXPECT_EQ(result, CsvReader::Result::kEnd) << reader.error();
        EXPECT_EQ(records, c.expected);
    }
}

TEST(CsvReaderTest, NamesEachLineWhoseBareQuoteItReadLiterally) {
    CsvReader reader("ok,\"q\"\na\"b,c\"d\n\"x\ny\",1\"\n", CsvReader::BareQuote::kLiteral);
    std::vector<std::string> fields;
    // The records are not needed, but the reader must go through the whole input before its list
    // of lines is complete.
    while (reader.Next(fields) == CsvReader::Result::kRecord) {
    }
    EXPECT_EQ(reader.error(), "");
    EXPECT_EQ(reader.bare_quote_lines(), (std::vector<std::size_t>{2, 4}));
    // Text after a closing quote stays refused: that quote closed a field.
    CsvReader closed("\"a\"b\n", CsvReader::BareQuote::kLiteral);
    EXPECT_EQ(closed.Next(fields), CsvReader::Result::kError);
    EXPECT_EQ(closed.error(), "line 1: text follows the closing quote of a field");
}

TEST(CsvReaderTest, StaysFailedAfterAnError) {
    CsvReader reader("\"open");
    std::vector<std::string> fields;
    EXPECT_EQ(reader.Next(fields), CsvReader::Result::kError);
    // Were this kEnd, a caller that asked again after a failure would take the input for complete.
    EXPECT_EQ(reader.Next(fields), CsvReader::Result::kError);
}

TEST(CsvWriterTest, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::vector<std::string_view> fields;
        const char* expected;
    };
    // A record of one empty field is written as a pair of quotes, not as a blank line, whereas
    // three empty fields need only their commas. A lone CR forces quotes because the reader takes
    // it for a line end; padding, semicolons and tabs do not.
    const Case cases[] = {
        {{"a", "b"}, "a,b\r\n"},
        {{"a,b", "c"}, "\"a,b\",c\r\n"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
        {{"x\r\ny", "z\n"}, "\"x\r\ny\",\"z\n\"\r\n"},
        {{"cr\r"}, "\"cr\r\"\r\n"},
        {{"", "", ""}, ",,\r\n"},
        {{""}, "\"\"\r\n"},
        {{" padded ", "a;b\tc"}, " padded ,a;b\tc\r\n"},
        // Bytes above 0x7F are never a reason to quote, next to one that is.
        {{"\xC3\xA9\xFF", "\x80,\xFE", "a\"\x81"}, "\xC3\xA9\xFF,\"\x80,\xFE\",\"a\"\"\x81\"\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string out;
        dmtavlin::CsvAppendRecord(out, c.fields);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(CsvWriterTest, WhatItWritesReadsBackExactly) {
    const Records records = {
        {"1", "plain", "value"},
        {"2", "we\"ird,name", "line1\nline2\r\nline3\r"},
        {"", "", ""},
        {"\"", ",", "\"\""},
        {""},
        {"\xFF\xFE", "\xC3\xA9t\xC3\xA9", "tab\there; semi"},
    };
    std::string text;
    // All records go into one text, so a missing line end or an unquoted line break in one would
    // shift those after it. ReadAll refuses bare quotes, so we"ird,name must be written enclosed,
    // with its quote doubled.
    for (const auto& record : records) {
        // The views point into `record`, which outlives the call that uses them.
        std::vector<std::string_view> fields(record.begin(), record.end());
        dmtavlin::CsvAppendRecord(text, fields);
    }
    std::string error;
    EXPECT_EQ(ReadAll(text, &error), records);
    EXPECT_EQ(error, "");
}

}  // namespace
