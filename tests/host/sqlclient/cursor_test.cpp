// Prepared statements and cursors: prepare and describe, declare, open,
// fetch, wide fetch, close, drop and wide execute, in the call sequences the
// library uses.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "client_support.h"

namespace sqltest {
namespace {

// Module name that goes with a statement number. Prepare, describe, declare, execute and drop pass
// the two together; calls that work through an already declared cursor pass null for both.
constexpr const char* kModule = "DMSQLPrefAttributeValue";

class CursorTest : public ClientDb {
protected:
    // This hides the base version, so the base must be called by name or its set-up would be
    // skipped.
    void SetUp() override {
        ClientDb::SetUp();
        ASSERT_EQ(0, Imm("CREATE TABLE items (id INTEGER, name VARCHAR(40), note VARCHAR(10))"));
    }
    // Inserts ids 1 to n in one transaction, with names "item-1" onwards and a note that is "odd"
    // for odd ids and NULL for even ones. Zero gives an empty transaction. A failed ASSERT leaves
    // this helper, not the calling test, so the test goes on after it.
    void Fill(int n) {
        ASSERT_EQ(0, dbcl_begin(&ca_));
        for (std::int32_t i = 1; i <= n; ++i) {
            char name[40];
            std::snprintf(name, sizeof name, "item-%d", i);
            // A negative indicator makes the value NULL whatever the buffer holds: row 2 gets NULL
            // although its note still reads "odd".
            std::int16_t note_ind = i % 2 == 0 ? -1 : 0;
            char note[10] = "odd";
            Descriptor in(3);
            // Variables are added in the order of the placeholders in the statement: id, name,
            // note.
            in.Int(&i).Str(name, sizeof name).Str(note, sizeof note, &note_ind);
            ASSERT_EQ(0, Exec("INSERT INTO items (id, name, note) VALUES (:id, :name, :note)", in))
                << Message(&ca_);
        }
        ASSERT_EQ(0, dbcl_commit(&ca_));
    }
    // Returns the number the library assigns to the statement, which the caller must drop. The
    // check is an EXPECT because a fatal assertion cannot be used in a function that returns a
    // value.
    std::int16_t Prepare(const char* text) {
        std::int16_t number = 0;
        // The call takes a writable buffer, so the literal is copied first.
        std::string buffer(text);
        dbpp_prepare_describe_16(&ca_, nullptr, kModule, &number, buffer.data(), nullptr, nullptr,
                                 3, 0, 2);
        EXPECT_EQ(0, ca_.sqlcode) << Message(&ca_);
        return number;
    }
};

// The batch-load sequence: prepare, open with input, describe, spread the
// first entry over every row, fill, wide fetch until 100, close, drop.
TEST_F(CursorTest, BatchLoadSequenceReadsInWideFetches) {
    Fill(250);
    // The runs of tabs and spaces are part of the test: the text must prepare as it is, with
    // :h_min as its one input.
    std::int16_t number =
        Prepare(" \t\tSELECT \t\t\tname \t\tFROM \t\t\titems \t\tWHERE \t\t\tid > :h_min");
    EXPECT_GT(number, 0);
    // Ids start at 1, so a minimum of 0 selects the full 250 rows.
    std::int32_t min = 0;
    Descriptor in(1);
    in.Int(&min);
    // Opens straight from the statement number and names the cursor on the way, with no declare
    // before it.
    dbpp_open(&ca_, "C1", nullptr, kModule, &number, in, 0, 0, 0x4003);
    ASSERT_EQ(0, ca_.sqlcode) << Message(&ca_);

    // One column for 100 rows, so one entry per row.
    SQLDA* out = alloc_sqlda(100);
    ASSERT_NE(nullptr, out);
    dbpp_describe(&ca_, nullptr, kModule, &number, out, 1);
    ASSERT_EQ(0, ca_.sqlcode);
    EXPECT_EQ(1, out->sqld);
    // In embedded SQL a type code raised by one marks a value that may be NULL and comes with an
    // indicator.
    EXPECT_EQ(DT_STRING + 1, out->sqlvar[0].sqltype);
    EXPECT_EQ(32767, out->sqlvar[0].sqllen);
    // The name is taken by its length, without relying on a terminator.
    EXPECT_EQ(std::string("name"),
              std::string(out->sqlvar[0].sqlname.data, out->sqlvar[0].sqlname.length));
    // The describe has set sqld to 1, the column count, and filled in entry 0 alone. Before
    // buffers are attached, sqld must cover all 100 entries and the rest must take over the type
    // and length of the first, since a wide fetch wants its rows alike.
    out->sqld = 100;
    for (int i = 1; i < 100; ++i) {
        out->sqlvar[i].sqltype = out->sqlvar[0].sqltype;
        out->sqlvar[i].sqllen = out->sqlvar[0].sqllen;
    }
    // Returning the same pointer is the sign of success.
    ASSERT_EQ(out, fill_sqlda(out));

    std::vector<std::int32_t> counts;
    std::vector<std::string> names;
    for (;;) {
        dbpp_fetch_array(&ca_, "C1", 2, 1, out, 0, 0, 100);
        // A block that is partly filled still reports 0. The end shows in the next call, which
        // delivers nothing: 250 rows come as 100, 100 and 50, and the fourth fetch ends the loop.
        if (ca_.sqlcode != 0) break;
        // sqlerrd[2] holds the number of rows this fetch delivered.
        counts.push_back(ca_.sqlerrd[2]);
        for (int r = 0; r < ca_.sqlerrd[2]; ++r)
            names.emplace_back(static_cast<char*>(out->sqlvar[r].sqldata));
        // The guard also keeps the index in range: after 50 rows entry 50 is the first unfilled
        // one, but after 100 rows there is no entry 100.
        if (ca_.sqlerrd[2] < 100) {
            EXPECT_EQ(-1, *out->sqlvar[ca_.sqlerrd[2]].sqlind)
                << "rows the cursor could not fill are NULL";
        }
    }
    EXPECT_EQ(DBCL_SQLCODE_NOT_FOUND, ca_.sqlcode);
    EXPECT_EQ(0, ca_.sqlerrd[2]);
    EXPECT_EQ((std::vector<std::int32_t>{100, 100, 50}), counts);
    ASSERT_EQ(250u, names.size());
    EXPECT_EQ("item-1", names.front());
    EXPECT_EQ("item-250", names.back());
    dbpp_fetch_array(&ca_, "C1", 2, 1, out, 0, 0, 100);
    EXPECT_EQ(DBCL_SQLCODE_NOT_FOUND, ca_.sqlcode) << "an exhausted cursor stays exhausted";

    dbpp_close(&ca_, "C1");
    EXPECT_EQ(0, ca_.sqlcode);
    dbpp_dropstmt(&ca_, nullptr, kModule, &number);
    EXPECT_EQ(0, ca_.sqlcode);
    // The free function must match how the descriptor was built: this one goes with fill_sqlda,
    // free_sqlda with a plain alloc_sqlda, and free_sqlda_noind with alloc_sqlda_noind.
    free_filled_sqlda(out);

    // The missing descriptor does not matter here, because the closed cursor is what gets
    // reported.
    dbpp_fetch(&ca_, "C1", 2, 1, nullptr, 0, 0);
    EXPECT_EQ(DBCL_SQLCODE_CURSOR_NOT_OPEN, ca_.sqlcode);
    // The variable still holds the old number, but the drop has made it refer to nothing.
    dbpp_open(&ca_, "C1", nullptr, kModule, &number, in, 0, 0, 0x4003);
    EXPECT_EQ(DBCL_SQLCODE_INVALID_STATEMENT, ca_.sqlcode) << "the number died with the statement";
}

// The bulk-read sequence: count through a declared cursor and a one-row
// fetch, then wide fetches of three columns per row into caller indicators.
TEST_F(CursorTest, DeclaredCursorsCountAndReadColumnsRowAfterRow) {
    Fill(7);
    std::int16_t count_number = Prepare("SELECT COUNT (*) FROM items;");
    // The declare ties the cursor name to the statement, which is why the open that follows can
    // leave module and number null.
    dbpp_declare(&ca_, "CountCursor", nullptr, kModule, &count_number, 0x4002);
    ASSERT_EQ(0, ca_.sqlcode) << Message(&ca_);
    dbpp_open(&ca_, "CountCursor", nullptr, nullptr, nullptr, nullptr, 0, 0, 1);
    ASSERT_EQ(0, ca_.sqlcode) << Message(&ca_);
    // This descriptor comes without indicators. The entry for the count leaves its indicator
    // unset, which suits COUNT, as it does not yield NULL.
    SQLDA* one = alloc_sqlda_noind(1);
    one->sqld = one->sqln;
    std::int32_t count = 0;
    one->sqlvar[0].sqltype = DT_INT;
    one->sqlvar[0].sqllen = 4;
    one->sqlvar[0].sqldata = &count;
    dbpp_fetch(&ca_, "CountCursor", 2, 1, one, 0, 0);
    ASSERT_EQ(0, ca_.sqlcode);
    EXPECT_EQ(1, ca_.sqlerrd[2]);
    EXPECT_EQ(7, count);
    dbpp_close(&ca_, "CountCursor");
    dbpp_dropstmt(&ca_, nullptr, kModule, &count_number);
    free_sqlda_noind(one);

    std::int16_t read_number = Prepare("SELECT id, name, note FROM items;");
    dbpp_declare(&ca_, "LoadLineSnCursor", nullptr, kModule, &read_number, 0x4002);
    dbpp_open(&ca_, "LoadLineSnCursor", nullptr, nullptr, nullptr, nullptr, 0, 0, 1);
    ASSERT_EQ(0, ca_.sqlcode);
    constexpr int kRows = 5;
    // Fifteen entries, laid out row after row: column c of row r is entry 3 * r + c, so the note
    // of the second row is entry 5.
    SQLDA* wide = alloc_sqlda_noind(3 * kRows);
    wide->sqld = wide->sqln;
    std::int16_t indicators[3 * kRows] = {};
    struct Row {
        std::int32_t id;
        char name[6];  // "item-N" is cut to "item-"
        char note[10];
    } rows[kRows];
    std::vector<std::string> seen;
    std::vector<std::int32_t> fetched;
    int codes_truncated = 0;
    // The earlier count decides how many fetches run: 7 remaining asks for 5 rows, then 2
    // remaining asks for 2, and the loop ends without having to meet the end of the cursor.
    for (int remaining = count; remaining > 0; remaining -= kRows) {
        int n = remaining < kRows ? remaining : kRows;
        // Binds the full five rows each time, also when fewer are asked for. The last fetch needs
        // 6 of the 15 entries, and a descriptor with spare entries is accepted.
        for (int r = 0; r < kRows; ++r) {
            SQLVAR* v = &wide->sqlvar[3 * r];
            // The members are type, length, data, indicator and name. The length is the size of
            // the buffer including the terminator, so 6 leaves room for five characters.
            v[0] = SQLVAR{DT_INT, 4, &rows[r].id, &indicators[3 * r], {}};
            v[1] = SQLVAR{DT_STRING, 6, rows[r].name, &indicators[3 * r + 1], {}};
            v[2] = SQLVAR{DT_STRING, 10, rows[r].note, &indicators[3 * r + 2], {}};
        }
        dbpp_fetch_array(&ca_, "LoadLineSnCursor", 2, 1, wide, 0, 0, static_cast<unsigned>(n));
        // Truncation is a positive warning and the rows are still delivered, so only negative
        // codes count as failures here.
        ASSERT_GE(ca_.sqlcode, 0) << Message(&ca_);
        if (ca_.sqlcode == DBCL_SQLCODE_TRUNCATED) ++codes_truncated;
        fetched.push_back(ca_.sqlerrd[2]);
        // Goes by the rows delivered, because in the second round rows 2 to 4 still hold data from
        // the first.
        for (int r = 0; r < ca_.sqlerrd[2]; ++r) {
            seen.push_back(std::to_string(rows[r].id) + ":" + rows[r].name + ":" +
                           (indicators[3 * r + 2] < 0 ? "NULL" : rows[r].note));
            // On truncation the indicator carries the length before the cut: "item-1" has 6
            // characters, of which the buffer kept 5.
            EXPECT_EQ(6, indicators[3 * r + 1]) << "full length of the cut name";
        }
    }
    EXPECT_EQ((std::vector<std::int32_t>{5, 2}), fetched);
    // The warning comes once per fetch and not per row: seven names are cut, in two fetches.
    EXPECT_EQ(2, codes_truncated);
    EXPECT_EQ(
        (std::vector<std::string>{"1:item-:odd", "2:item-:NULL", "3:item-:odd", "4:item-:NULL",
                                  "5:item-:odd", "6:item-:NULL", "7:item-:odd"}),
        seen);
    dbpp_close(&ca_, "LoadLineSnCursor");
    dbpp_dropstmt(&ca_, nullptr, kModule, &read_number);
    free_sqlda_noind(wide);
}

// A count and then a read of the same rows, through declared cursors as
// the bulk read runs them: the count, and the ids the read delivers.
struct CountedRead {
    std::int32_t count = -1;
    std::vector<std::int32_t> ids;
};

// Runs the count and the read under fixed cursor names, each with its own prepare and drop, so a
// test can put other statements between the two.
class CountThenReadTest : public CursorTest {
protected:
    // Returns the single value of a count query. The result starts at -1, which no count can
    // equal, so a fetch that delivers nothing cannot pass for an empty table.
    std::int32_t Count(const char* text) {
        std::int16_t number = Prepare(text);
        dbpp_declare(&ca_, "CountCursor", nullptr, kModule, &number, 0x4002);
        dbpp_open(&ca_, "CountCursor", nullptr, nullptr, nullptr, nullptr, 0, 0, 1);
        EXPECT_EQ(0, ca_.sqlcode) << Message(&ca_);
        std::int32_t count = -1;
        Descriptor one(1);
        one.Int(&count);
        dbpp_fetch(&ca_, "CountCursor", 2, 1, one, 0, 0);
        EXPECT_EQ(0, ca_.sqlcode) << Message(&ca_);
        dbpp_close(&ca_, "CountCursor");
        dbpp_dropstmt(&ca_, nullptr, kModule, &number);
        return count;
    }
    // Reads the first column row by row until the cursor reports its end, and returns the values
    // sorted. Statements with more columns also work with the one-variable descriptor.
    std::vector<std::int32_t> Read(const char* text) {
        std::int16_t number = Prepare(text);
        dbpp_declare(&ca_, "LoadLineSnCursor", nullptr, kModule, &number, 0x4002);
        dbpp_open(&ca_, "LoadLineSnCursor", nullptr, nullptr, nullptr, nullptr, 0, 0, 1);
        EXPECT_EQ(0, ca_.sqlcode) << Message(&ca_);
        std::vector<std::int32_t> ids;
        for (;;) {
            std::int32_t id = 0;
            Descriptor one(1);
            one.Int(&id);
            dbpp_fetch(&ca_, "LoadLineSnCursor", 2, 1, one, 0, 0);
            // Stops on errors as well as at the end; the check after the loop tells the two apart.
            if (ca_.sqlcode != 0) break;
            ids.push_back(id);
        }
        EXPECT_EQ(DBCL_SQLCODE_NOT_FOUND, ca_.sqlcode) << Message(&ca_);
        dbpp_close(&ca_, "LoadLineSnCursor");
        dbpp_dropstmt(&ca_, nullptr, kModule, &number);
        // The queries have no ORDER BY, so the order of the rows is not promised and must not
        // decide the comparison.
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Both ends are included: Ids(4, 8) gives 4, 5, 6, 7, 8. A start above the end gives an empty
    // list.
    static std::vector<std::int32_t> Ids(int from, int to) {
        std::vector<std::int32_t> ids;
        for (int i = from; i <= to; ++i) ids.push_back(i);
        return ids;
    }
};

// After a session has seen a count followed by a read of the same rows,
// the next count may run the read ahead (on an engine that receives whole
// results) and keep its rows for the read. Every count must still be
// exact and every read current: a write or a rollback between the count and
// the read, or a read of other rows, must not see rows kept from before.
TEST_F(CountThenReadTest, CountsAndReadsStayExactWhateverRunsBetweenThem) {
    Fill(7);
    ASSERT_EQ(0, Imm("CREATE TABLE tags (id INTEGER, tag VARCHAR(10))"));
    ASSERT_EQ(0, Imm("INSERT INTO tags (id, tag) VALUES (2, 'two')"));
    ASSERT_EQ(0, Imm("INSERT INTO tags (id, tag) VALUES (5, 'five')"));
    constexpr const char* kCount = "SELECT COUNT (*) FROM items;";
    // Selects other columns than the count but covers the same rows, which is what makes the pair
    // a count and its read.
    constexpr const char* kRead = "SELECT items.id, items.name FROM items;";
    // The first round shows the session the pair; the later rounds are where rows may be fetched
    // ahead and kept.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(7, Count(kCount)) << round;
        EXPECT_EQ(Ids(1, 7), Read(kRead)) << round;
    }

    // A write between them.
    EXPECT_EQ(7, Count(kCount));
    // Rows kept from the count would lack id 8, so a read served from them would return seven ids.
    ASSERT_EQ(0, Imm("INSERT INTO items (id, name) VALUES (8, 'item-8')"));
    EXPECT_EQ(Ids(1, 8), Read(kRead));

    // A rollback between them undoes what the count saw.
    ASSERT_EQ(0, dbcl_begin(&ca_));
    ASSERT_EQ(0, Imm("INSERT INTO items (id, name) VALUES (9, 'item-9')"));
    // The count runs inside the transaction and includes the uncommitted row 9. Rows kept from it
    // would bring that row back after the rollback.
    EXPECT_EQ(9, Count(kCount));
    ASSERT_EQ(0, dbcl_rollback(&ca_));
    EXPECT_EQ(Ids(1, 8), Read(kRead));

    // A read of fewer rows after the count is no read of the counted rows.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(8, Count(kCount)) << round;
        // Five of the eight counted rows qualify, so neither the count nor rows kept with it fit
        // this read.
        EXPECT_EQ(Ids(4, 8), Read("SELECT id FROM items WHERE id > 3;")) << round;
        EXPECT_EQ(8, Count(kCount)) << round;
        // One row with the value 8: an aggregate over the counted table is not a read of its rows.
        // The second round repeats this once the session has seen both sequences.
        EXPECT_EQ((std::vector<std::int32_t>{8}), Read("SELECT MAX(id) FROM items;")) << round;
    }

    // An inner join counted one way round and read the other.
    constexpr const char* kJoinCount =
        "SELECT COUNT (*) FROM tags INNER JOIN items ON items.id = tags.id;";
    // Names the tables in the opposite order and swaps the sides of the condition's join, yet an
    // inner join yields the same rows: the tags with ids 2 and 5.
    constexpr const char* kJoinRead =
        "SELECT items.id, tags.tag FROM items INNER JOIN tags ON items.id = tags.id;";
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(2, Count(kJoinCount)) << round;
        EXPECT_EQ((std::vector<std::int32_t>{2, 5}), Read(kJoinRead)) << round;
    }
}

TEST_F(CursorTest, WideFetchFullPartialAndEmpty) {
    struct Case {
        int rows_in_table;
        unsigned int asked;
        int expected_code;
        int expected_rows;
    };
    // A full block, a partial one and an empty result. The first two both report 0, so the row
    // count alone separates them.
    constexpr Case kCases[] = {{4, 4, 0, 4}, {3, 4, 0, 3}, {0, 4, DBCL_SQLCODE_NOT_FOUND, 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.rows_in_table);
        // The result is left unchecked, because a delete that finds no rows reports a non-zero
        // code, as it does in the first round on the empty table.
        Exec("DELETE FROM items");
        if (c.rows_in_table > 0) Fill(c.rows_in_table);
        std::int16_t number = Prepare("SELECT id FROM items");
        dbpp_declare(&ca_, "W", nullptr, kModule, &number, 0);
        dbpp_open(&ca_, "W", nullptr, nullptr, nullptr, nullptr, 0, 0, 1);
        SQLDA* out = alloc_sqlda(c.asked);
        out->sqld = out->sqln;
        std::int32_t ids[8];
        // Presets each indicator to 9, a value that is neither 0 nor -1, so that an entry the
        // fetch left alone can be recognised afterwards.
        for (unsigned i = 0; i < c.asked; ++i) {
            out->sqlvar[i].sqltype = DT_INT + 1;
            out->sqlvar[i].sqldata = &ids[i];
            *out->sqlvar[i].sqlind = 9;
        }
        dbpp_fetch_array(&ca_, "W", 2, 1, out, 0, 0, c.asked);
        EXPECT_EQ(c.expected_code, ca_.sqlcode);
        EXPECT_EQ(c.expected_rows, ca_.sqlerrd[2]);
        for (unsigned i = 0; i < c.asked; ++i) {
            // Filled rows have 0. With 3 rows of 4 the last entry is set to -1, but a fetch that
            // finds nothing leaves the indicators untouched at 9.
            int expected_ind = static_cast<int>(i) < c.expected_rows ? 0
                               : c.expected_rows == 0                ? 9
                                                                     : -1;
            EXPECT_EQ(expected_ind, *out->sqlvar[i].sqlind) << "row " << i;
        }
        dbpp_close(&ca_, "W");
        dbpp_dropstmt(&ca_, nullptr, kModule, &number);
        free_sqlda(out);
    }
}

TEST_F(CursorTest, DescribeReportsTypesAndColumnCount) {
    std::int16_t number =
        Prepare("SELECT id, name, note, COUNT(*) FROM items GROUP BY id, name, note");
    // With room for two of four columns, sqld comes back larger than the number of entries. A
    // caller must compare the two before walking the entries, and can use sqld to allocate a
    // larger descriptor.
    SQLDA* out = alloc_sqlda(2);  // smaller than the column count
    dbpp_describe(&ca_, nullptr, kModule, &number, out, 1);
    ASSERT_EQ(0, ca_.sqlcode);
    EXPECT_EQ(4, out->sqld) << "sqld receives the column count";
    EXPECT_EQ(DT_INT + 1, out->sqlvar[0].sqltype);
    EXPECT_EQ(4, out->sqlvar[0].sqllen);
    EXPECT_EQ(DT_STRING + 1, out->sqlvar[1].sqltype);
    // Strings are described with this general length and not with the VARCHAR(40) of the column.
    EXPECT_EQ(32767, out->sqlvar[1].sqllen);
    free_sqlda(out);
    dbpp_dropstmt(&ca_, nullptr, kModule, &number);
}

TEST_F(CursorTest, CursorAndStatementErrors) {
    std::int16_t number = Prepare("SELECT id FROM items");
    // A number that no prepare in this test has handed out.
    std::int16_t unknown = 999;
    dbpp_declare(&ca_, "D", nullptr, kModule, &unknown, 0);
    EXPECT_EQ(DBCL_SQLCODE_INVALID_STATEMENT, ca_.sqlcode);
    dbpp_open(&ca_, "NEVER", nullptr, nullptr, nullptr, nullptr, 0, 0, 1);
    EXPECT_EQ(DBCL_SQLCODE_CURSOR_NOT_OPEN, ca_.sqlcode);
    dbpp_close(&ca_, "NEVER");
    EXPECT_EQ(DBCL_SQLCODE_CURSOR_NOT_OPEN, ca_.sqlcode);
    dbpp_fetch_array(&ca_, "NEVER", 2, 1, nullptr, 0, 0, 10);
    EXPECT_EQ(DBCL_SQLCODE_CURSOR_NOT_OPEN, ca_.sqlcode);
    dbpp_dropstmt(&ca_, nullptr, kModule, &unknown);
    EXPECT_EQ(DBCL_SQLCODE_INVALID_STATEMENT, ca_.sqlcode);
    dbpp_execute_array(&ca_, nullptr, kModule, &unknown, nullptr, nullptr, 1);
    EXPECT_EQ(DBCL_SQLCODE_INVALID_STATEMENT, ca_.sqlcode);
    // A missing statement text is reported as a syntax error; the unknown number plays no part in
    // that.
    dbpp_prepare_describe_16(&ca_, nullptr, kModule, &unknown, nullptr, nullptr, nullptr, 3, 0, 2);
    EXPECT_EQ(DBCL_SQLCODE_SYNTAX, ca_.sqlcode);
    std::string bad = "SELECT x FROM nowhere";
    std::int16_t fresh = 0;
    dbpp_prepare_describe_16(&ca_, nullptr, kModule, &fresh, bad.data(), nullptr, nullptr, 3, 0, 2);
    EXPECT_EQ(DBCL_SQLCODE_TABLE_NOT_FOUND, ca_.sqlcode)
        << "a prepare reports what it cannot prepare";
    // A failed prepare leaves the caller's number as it was, so 0 can stand for "no statement".
    EXPECT_EQ(0, fresh);

    dbpp_open(&ca_, "O", nullptr, kModule, &number, nullptr, 0, 0, 0x4003);
    ASSERT_EQ(0, ca_.sqlcode);
    // The second open is refused, but the cursor from the first stays open and serves the wide
    // fetches below.
    dbpp_open(&ca_, "O", nullptr, kModule, &number, nullptr, 0, 0, 0x4003);
    EXPECT_EQ(DBCL_SQLCODE_CURSOR_ALREADY_OPEN, ca_.sqlcode);
    // A wide fetch needs rows x columns variables, all rows alike.
    SQLDA* small = alloc_sqlda(2);
    small->sqld = 2;
    // Three rows of one column need three variables and the descriptor has two.
    dbpp_fetch_array(&ca_, "O", 2, 1, small, 0, 0, 3);
    EXPECT_EQ(DBCL_SQLCODE_DESCRIPTOR, ca_.sqlcode);
    small->sqlvar[0].sqltype = DT_INT;
    small->sqlvar[1].sqltype = DT_STRING;
    // Two variables are enough for two rows, but their types differ. Both entries belong to the
    // same column, so that is a mismatch between rows.
    dbpp_fetch_array(&ca_, "O", 2, 1, small, 0, 0, 2);
    EXPECT_EQ(DBCL_SQLCODE_WIDE_MISMATCH, ca_.sqlcode);
    free_sqlda(small);
    // Dropping the statement closes its cursor.
    dbpp_dropstmt(&ca_, nullptr, kModule, &number);
    // Finds no open cursor, because the drop has already closed it.
    dbpp_close(&ca_, "O");
    EXPECT_EQ(DBCL_SQLCODE_CURSOR_NOT_OPEN, ca_.sqlcode);
}

TEST_F(CursorTest, SameTextInTwoCursorsAndASingleRowSelectAtOnce) {
    Fill(3);
    std::int16_t a = Prepare("SELECT id FROM items");
    std::int16_t b = Prepare("SELECT id FROM items");
    // Equal text must not share a statement, or dropping one would take the other's cursor with
    // it.
    EXPECT_NE(a, b);
    dbpp_open(&ca_, "A", nullptr, kModule, &a, nullptr, 0, 0, 0x4003);
    dbpp_open(&ca_, "B", nullptr, kModule, &b, nullptr, 0, 0, 0x4003);
    std::int32_t x = 0;
    Descriptor out(1);
    out.Int(&x);
    dbpp_fetch(&ca_, "A", 2, 1, out, 0, 0);
    dbpp_fetch(&ca_, "A", 2, 1, out, 0, 0);
    EXPECT_EQ(2, x);
    // Cursor A stands at row 2 by now; B must still begin at row 1.
    dbpp_fetch(&ca_, "B", 2, 1, out, 0, 0);
    EXPECT_EQ(1, x) << "each cursor has its own position";
    // The table has three rows, too many for a single-row select. It runs the same text while both
    // cursors are open, and the fetch after it checks that A has kept its place and moves on to
    // row 3.
    EXPECT_EQ(DBCL_SQLCODE_TOO_MANY_ROWS, Exec("SELECT id FROM items", nullptr, out));
    dbpp_fetch(&ca_, "A", 2, 1, out, 0, 0);
    EXPECT_EQ(3, x);
    dbpp_close(&ca_, "A");
    dbpp_close(&ca_, "B");
    dbpp_dropstmt(&ca_, nullptr, kModule, &a);
    dbpp_dropstmt(&ca_, nullptr, kModule, &b);
}

TEST_F(CursorTest, OpenCopiesItsInputs) {
    Fill(5);
    // The names sort as text, so "item-4" and "item-5" qualify and the ORDER BY makes 4 the first
    // id.
    std::int16_t number = Prepare("SELECT id FROM items WHERE name >= :from ORDER BY id");
    char from[40] = "item-4";
    Descriptor in(1);
    in.Str(from, sizeof from);
    dbpp_open(&ca_, "C", nullptr, kModule, &number, in, 0, 0, 0x4003);
    // Copies the terminator as well, making the buffer "zzz". That sorts after every item name, so
    // a cursor that read its input at fetch time would find no row.
    std::memcpy(from, "zzz", 4);  // the caller reuses its buffer
    std::int32_t id = 0;
    Descriptor out(1);
    out.Int(&id);
    dbpp_fetch(&ca_, "C", 2, 1, out, 0, 0);
    ASSERT_EQ(0, ca_.sqlcode);
    EXPECT_EQ(4, id);
    dbpp_close(&ca_, "C");
    dbpp_dropstmt(&ca_, nullptr, kModule, &number);
}

TEST_F(CursorTest, WideExecuteInsertsEveryRow) {
    std::int16_t number = Prepare("INSERT INTO items (id, name) VALUES (:id, :name)");
    constexpr int kRows = 3;
    std::int32_t ids[kRows] = {10, 20, 30};
    char names[kRows][40] = {"a", "b", "c"};
    Descriptor in(2 * kRows);
    // Six entries, row after row: id and name of the first row, then of the second, then of the
    // third.
    for (int r = 0; r < kRows; ++r) in.Int(&ids[r]).Str(names[r], 40);
    dbpp_execute_array(&ca_, nullptr, kModule, &number, in, nullptr, kRows);
    EXPECT_EQ(0, ca_.sqlcode) << Message(&ca_);
    EXPECT_EQ(kRows, ca_.sqlerrd[2]);
    // The same descriptor with a row count of 1 uses its first two entries and inserts id 10
    // again. That makes four rows in total, two of them with id 10.
    dbpp_execute_array(&ca_, nullptr, kModule, &number, in, nullptr, 1);
    EXPECT_EQ(1, ca_.sqlerrd[2]);
    EXPECT_EQ(4, Scalar("SELECT COUNT(*) FROM items"));
    EXPECT_EQ(2, Scalar("SELECT COUNT(*) FROM items WHERE id = 10"));
    // Four rows of two variables need eight entries where the descriptor has six.
    dbpp_execute_array(&ca_, nullptr, kModule, &number, in, nullptr, kRows + 1);
    EXPECT_EQ(DBCL_SQLCODE_HOST_VARS, ca_.sqlcode) << "more rows than the descriptor holds";
    dbpp_dropstmt(&ca_, nullptr, kModule, &number);
}

// A row the database refuses stops a wide execute there, whether the engine
// sent the rows one by one or together: the rows before it stay, in a
// transaction and in autocommit, and the transaction goes on.
TEST_F(CursorTest, AWideExecuteStopsAtTheRowTheDatabaseRefuses) {
    std::int16_t number = Prepare("INSERT INTO items (id, note) VALUES (:id, :note)");
    // Large enough that the refused row, index 1700, has many rows before and after it.
    constexpr int kRows = 2500;
    // Both vectors get their full size up front, because the descriptor keeps pointers into them
    // and growing them later would leave those pointers dangling.
    std::vector<std::int32_t> ids(kRows);
    std::vector<std::array<char, 20>> notes(kRows);
    Descriptor in(2 * kRows);
    for (int r = 0; r < kRows; ++r) {
        ids[static_cast<std::size_t>(r)] = r + 1;
        // Wider than the column: refused by the database, not the client.
        std::snprintf(notes[static_cast<std::size_t>(r)].data(), 20, "%s",
                      r == 1700 ? "much too long" : "fits");
        in.Int(&ids[static_cast<std::size_t>(r)])
            .Str(notes[static_cast<std::size_t>(r)].data(), 20);
    }
    // The same descriptor serves both rounds, as its data does not change between them.
    for (bool inTransaction : {true, false}) {
        SCOPED_TRACE(inTransaction ? "in a transaction" : "autocommit");
        ASSERT_GE(Imm("DELETE FROM items"), 0);  // 100 when already empty
        if (inTransaction) {
            ASSERT_EQ(0, dbcl_begin(&ca_));
        }
        dbpp_execute_array(&ca_, nullptr, kModule, &number, in, nullptr, kRows);
        EXPECT_LT(ca_.sqlcode, 0) << "row 1701 is wider than its column";
        // The count covers the rows before the refused one: indexes 0 to 1699, ids 1 to 1700.
        EXPECT_EQ(1700, ca_.sqlerrd[2]) << Message(&ca_);
        if (inTransaction) {
            // Sends the first row once more to show that the transaction still accepts work after
            // the failure. It adds a second row with id 1, so the commit keeps 1701 rows, against
            // 1700 in autocommit.
            dbpp_execute_array(&ca_, nullptr, kModule, &number, in, nullptr, 1);
            EXPECT_EQ(0, ca_.sqlcode) << Message(&ca_);
            ASSERT_EQ(0, dbcl_commit(&ca_)) << Message(&ca_);
        }
        EXPECT_EQ(inTransaction ? 1701 : 1700, Scalar("SELECT COUNT(*) FROM items"));
        // Neither the refused row nor one behind it may have arrived, even if the engine had
        // already sent them.
        EXPECT_EQ(0, Scalar("SELECT COUNT(*) FROM items WHERE id > 1700"));
    }
    dbpp_dropstmt(&ca_, nullptr, kModule, &number);
}

}  // namespace
}  // namespace sqltest
