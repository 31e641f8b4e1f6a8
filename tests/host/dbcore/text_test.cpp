// The text helpers of the database core: CopyData, DBTrim and
// DMUtil::FillStrDataFromSqlVar with its copy-free view StrTextOfSqlVar, as tables of cases, and
// one fetch through the SQL client to show that its descriptors and FillStrDataFromSqlVar agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "DBCore/dbcore.h"
#include "support/fixtures.h"

namespace {

TEST(CopyDataTest, CopiesWhatFitsWithItsTerminator) {
    // `size` is the whole room including the terminator, and the answer is the number of
    // characters copied or -1. "abc" needs 4 bytes, so it fits in 4. A null source counts as an
    // empty text, but it still needs one byte for the terminator.
    struct Case {
        const char* src;
        unsigned int size;
        std::int32_t answer;
        const char* dest;  // dest afterwards ("####" is the untouched fill)
    };
    constexpr Case kCases[] = {
        {"abc", 4, 3, "abc"},     // exactly fits
        {"abc", 17, 3, "abc"},    //
        {"abcd", 4, -1, "####"},  // the terminator does not fit
        {"abc", 1, -1, "####"},   //
        {"", 1, 0, ""},           //
        {nullptr, 4, 0, ""},      // company level: no user name
        {nullptr, 1, 0, ""},      //
        {"abc", 0, -1, "####"},   // no room even for a terminator
        {nullptr, 0, -1, "####"},
    };
    const DMDatabase db;
    for (const Case& c : kCases) {
        // The null source is replaced for the trace, because a std::string must not be built from
        // a null pointer.
        SCOPED_TRACE(std::string(c.src != nullptr ? c.src : "(null)") + " in " +
                     std::to_string(c.size));
        char dest[32];
        std::memset(dest, '#', sizeof(dest));
        // This ends the fill after four characters, so an untouched buffer reads as "####". A
        // refused copy must not have written even a part of the text.
        dest[4] = 0;
        EXPECT_EQ(db.CopyData(dest, c.src, c.size), c.answer);
        EXPECT_STREQ(dest, c.dest);
    }
    EXPECT_EQ(db.CopyData(nullptr, "abc", 4), -1);
}

TEST(DBTrimTest, RemovesOnlyTrailingSpaces) {
    struct Case {
        const char* text;
        const char* trimmed;
    };
    // Trimming stops at the first character from the end that is not a space. In "abc \t " only
    // the last space goes, because the tab protects the one before it.
    constexpr Case kCases[] = {
        {"abc   ", "abc"},     {"abc", "abc"},
        {"   ", ""},           {"", ""},
        {"  abc", "  abc"},    {"a b c ", "a b c"},
        {"abc\t", "abc\t"},    {"abc\n", "abc\n"},
        {"abc \t ", "abc \t"}, {"abc\xC2\xA0", "abc\xC2\xA0"},  // a no-break space is text
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        // DBTrim shortens the text in place, so it gets a writable copy, not the literal.
        std::string buffer(c.text);
        DBTrim(buffer.data());
        EXPECT_STREQ(buffer.c_str(), c.trimmed);
    }
    // A null pointer is accepted. The check is simply that the call returns.
    DBTrim(nullptr);
}

// A data area in the layout of its type, as fill_sqlda allocates it.
std::vector<char> DataArea(std::int16_t type, std::int16_t sqllen, const char* bytes,
                           std::size_t n) {
    std::vector<char> area;
    // The lowest bit of the type only says that the column may be NULL, so it is masked off:
    // DT_VARCHAR and DT_VARCHAR + 1 share one layout.
    switch (type & ~1) {
        case DT_VARCHAR:
        case DT_LONGVARCHAR: {
            // The varchar layouts put a two-byte length ahead of the text. It holds n even when n
            // exceeds sqllen, which lets the table describe a value longer than its declared room.
            const auto length = static_cast<std::uint16_t>(n);
            area.resize(sizeof(length) + std::max<std::size_t>(n, sqllen) + 1);
            std::memcpy(area.data(), &length, sizeof(length));
            std::memcpy(area.data() + sizeof(length), bytes, n);
            break;
        }
        default:
            // The other types hold their bytes from the start of the area, without a length. The
            // area is at least as large as both n and sqllen, and what the copy does not cover
            // stays zero.
            area.resize(std::max<std::size_t>(n, sqllen) + 1);
            std::memcpy(area.data(), bytes, n);
            break;
    }
    return area;
}

TEST(FillStrDataFromSqlVarTest, CopiesEveryStringType) {
    struct Case {
        const char* what;
        std::int16_t sqltype;
        std::int16_t sqllen;
        const char* bytes;
        // The byte count is given apart from the text because some values hold NUL bytes and the
        // string cases count their terminator: "hello" is 6.
        std::size_t n;
        bool indicator;
        // Negative means NULL, whatever bytes are stored. A positive value, such as 20 for a
        // truncated string, still leaves a text to read.
        std::int16_t indicatorValue;
        // Counts characters without the terminator, so the destination needs one byte more.
        std::size_t maxLength;
        const char* expected;
    };
    // The shortest limit decides. A varchar with stored length 5, sqllen 3 and maxLength 100 gives
    // 3 characters. A DT_STRING with sqllen 4 also gives 3, since one of the four is the
    // terminator. Types that hold no text give an empty one.
    constexpr Case kCases[] = {
        {"described text", DT_STRING + 1, 32767, "hello", 6, true, 0, 2047, "hello"},
        {"string no null bit", DT_STRING, 17, "0000000000000042", 17, false, 0, 16,
         "0000000000000042"},
        {"string cut to max", DT_STRING + 1, 32767, "hello world", 12, true, 0, 5, "hello"},
        // The length counts the terminator, whether or not it is there.
        {"string unterminated", DT_STRING, 4, "abcdefgh", 8, false, 0, 100, "abc"},
        {"string of length 1", DT_STRING, 1, "abcdefgh", 8, false, 0, 100, ""},
        {"string empty", DT_STRING + 1, 128, "", 1, true, 0, 127, ""},
        {"string NULL", DT_STRING + 1, 128, "stale", 6, true, -1, 127, ""},
        {"NULL without the bit", DT_STRING, 128, "stale", 6, true, -1, 127, ""},
        {"string truncated", DT_STRING + 1, 4, "abc", 4, true, 20, 127, "abc"},
        {"fixchar keeps padding", DT_FIXCHAR, 8, "ab  cd  ", 8, false, 0, 100, "ab  cd  "},
        {"fixchar cut to max", DT_FIXCHAR + 1, 8, "ab  cd  ", 8, true, 0, 4, "ab  "},
        {"fixchar NULL", DT_FIXCHAR + 1, 8, "ab  cd  ", 8, true, -1, 4, ""},
        {"varchar", DT_VARCHAR, 10, "abc", 3, false, 0, 100, "abc"},
        {"varchar cut to max", DT_VARCHAR + 1, 10, "abcdef", 6, true, 0, 2, "ab"},
        {"varchar longer than its room", DT_VARCHAR, 3, "abcde", 5, false, 0, 100, "abc"},
        {"varchar NULL", DT_VARCHAR + 1, 10, "abc", 3, true, -1, 100, ""},
        // Read as a C string, the text ends at its first NUL.
        {"varchar holding a NUL", DT_VARCHAR, 10, "ab\0cd", 5, false, 0, 100, "ab"},
        {"long varchar", DT_LONGVARCHAR + 1, 100, "long text", 9, true, 0, 31999, "long text"},
        {"long varchar cut to max", DT_LONGVARCHAR, 100, "long text", 9, false, 0, 4, "long"},
        {"long varchar stored beyond room", DT_LONGVARCHAR, 4, "long text", 9, false, 0, 100,
         "long"},
        {"integer", DT_INT, 4, "\x2a\0\0\0", 4, false, 0, 100, ""},
        {"bigint", DT_BIGINT + 1, 8, "\x2a\0\0\0\0\0\0\0", 8, true, 0, 100, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<char> area = DataArea(c.sqltype, c.sqllen, c.bytes, c.n);
        // The descriptor keeps only pointers, so the indicator and the area are locals that live
        // until both readers have run.
        std::int16_t indicator = c.indicatorValue;
        SQLVAR var{};
        var.sqltype = c.sqltype;
        var.sqllen = c.sqllen;
        var.sqldata = area.data();
        // A null pointer here means that there is no indicator, and the value then counts as
        // present.
        var.sqlind = c.indicator ? &indicator : nullptr;
        // Room for maxLength characters and the terminator, then a guard.
        std::vector<char> dest(c.maxLength + 1 + 8, '#');
        DMUtil::FillStrDataFromSqlVar(dest.data(), var, c.maxLength);
        EXPECT_STREQ(dest.data(), c.expected);
        EXPECT_EQ(std::string(dest.end() - 8, dest.end()), "########") << "wrote past the room";
        // The view without the copy reads the same text.
        EXPECT_EQ(DMUtil::StrTextOfSqlVar(var, c.maxLength), std::string_view(c.expected));
    }
}

TEST(FillStrDataFromSqlVarTest, NoDataGivesAnEmptyText) {
    // The zeroed descriptor has neither data nor an indicator, so the missing data pointer alone
    // has to lead to the empty text.
    SQLVAR var{};
    var.sqltype = DT_STRING + 1;
    var.sqllen = 128;
    char dest[8] = "stale";
    DMUtil::FillStrDataFromSqlVar(dest, var, 7);
    EXPECT_STREQ(dest, "");
    EXPECT_TRUE(DMUtil::StrTextOfSqlVar(var, 7).empty());
}

// The SQL client describes a text column and fetches it; what it fetched is
// what FillStrDataFromSqlVar reads back.
TEST(FillStrDataFromSqlVarTest, ReadsWhatTheClientFetched) {
    dmtest::CompanyFile file;
    const std::string description(2000, 'd');  // longer than `desc` below, within the column
    {
        dmtest::RawDb raw(file.path());
        raw.Exec("INSERT INTO cf_pref_attribute (preference_name, description) VALUES ('P1', '" +
                 description + "')");
    }
    SQLCA* ca = DBMgr::DBManager::GetActiveFileMgr()->GetSQLCA();
    // The prepare call fills in this number, and describe, declare and drop use it to name the
    // statement.
    std::int16_t stmt = 0;
    char text[] = "SELECT preference_name, description FROM cf_pref_attribute";
    dbpp_prepare_describe_16(ca, nullptr, "DBCoreTest", &stmt, text, nullptr, nullptr, 3, 0, 2);
    ASSERT_EQ(ca->sqlcode, 0);
    // One entry for each of the two selected columns.
    SQLDA* out = alloc_sqlda(2);
    ASSERT_NE(out, nullptr);
    dbpp_describe(ca, nullptr, "DBCoreTest", &stmt, out, 1);
    ASSERT_EQ(ca->sqlcode, 0);
    ASSERT_EQ(out->sqld, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(out->sqlvar[i].sqltype, DT_STRING + 1);
        EXPECT_EQ(out->sqlvar[i].sqllen, 32767);
    }
    // The buffers are allocated from the types and lengths that describe has just written, so this
    // has to come after the describe and before the fetch that fills them. On success the same
    // pointer comes back.
    ASSERT_EQ(fill_sqlda(out), out);
    dbpp_declare(ca, "C1", nullptr, "DBCoreTest", &stmt, 0x4002);
    ASSERT_EQ(ca->sqlcode, 0);
    dbpp_open(ca, "C1", nullptr, nullptr, nullptr, nullptr, 0, 0, 1);
    ASSERT_EQ(ca->sqlcode, 0);
    dbpp_fetch(ca, "C1", 2, 1, out, 0, 0);
    ASSERT_EQ(ca->sqlcode, 0);

    std::vector<char> name(48), desc(1024);
    // Passing the size less one keeps a byte for the terminator. The description of 2000
    // characters is therefore cut to 1023 in a buffer of 1024.
    DMUtil::FillStrDataFromSqlVar(name.data(), out->sqlvar[0], name.size() - 1);
    DMUtil::FillStrDataFromSqlVar(desc.data(), out->sqlvar[1], desc.size() - 1);
    EXPECT_STREQ(name.data(), "P1");
    EXPECT_EQ(std::string(desc.data()), description.substr(0, 1023));

    // The cursor is closed before its statement is dropped. The descriptor goes last, together
    // with the buffers that the fetched texts were read from.
    dbpp_close(ca, "C1");
    dbpp_dropstmt(ca, nullptr, "DBCoreTest", &stmt);
    free_filled_sqlda(out);
}

}  // namespace
