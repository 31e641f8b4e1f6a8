// Columns declared COLLATE RTRIM on every engine: equality ignores trailing
// blanks (in a WHERE, a join and through an index), the text is stored as
// given, the VARCHAR width still holds (-638 past it, blanks beyond it
// allowed), and other differences, leading blanks included, still count.
#include "client_support.h"

namespace sqltest {
namespace {

class TrailingBlanksTest : public ClientDb {
protected:
    void SetUp() override {
        ClientDb::SetUp();
        ASSERT_EQ(0, Imm("CREATE TABLE names (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(8) "
                         "COLLATE RTRIM, plain VARCHAR(8))"))
            << Message(&ca_);
        ASSERT_EQ(0, Imm("CREATE INDEX names_name ON names (name)")) << Message(&ca_);
        ASSERT_EQ(0, Imm("INSERT INTO names (id, name, plain) VALUES (1, 'THEME', 'THEME'), "
                         "(2, 'ab  ', 'ab  ')"))
            << Message(&ca_);
    }
    // Rows whose `column` equals `text`, sent as a host variable.
    std::int64_t Matches(const char* column, const std::string& text) {
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back(0);
        Descriptor in(1);
        in.Str(buffer.data(), static_cast<std::int16_t>(buffer.size()));
        std::int64_t count = -1;
        std::int16_t ind = 0;
        Descriptor out(1);
        out.Add(DT_BIGINT, 8, &count, &ind);
        EXPECT_EQ(
            0, Exec(std::string("SELECT COUNT(*) FROM names WHERE ") + column + " = :t", in, out))
            << Message(&ca_);
        return count;
    }
};

TEST_F(TrailingBlanksTest, EqualityIgnoresTrailingBlanksOnly) {
    struct Case {
        const char* text;
        std::int64_t name;   // matches in the COLLATE RTRIM column
        std::int64_t plain;  // and in the plain one
    };
    constexpr Case kCases[] = {
        {"THEME", 1, 1}, {"THEME   ", 1, 0}, {" THEME", 0, 0},   {"theme", 0, 0},
        {"ab", 1, 0},    {"ab  ", 1, 1},     {"ab      ", 1, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        EXPECT_EQ(c.name, Matches("name", c.text));
        EXPECT_EQ(c.plain, Matches("plain", c.text));
    }
    // Stored as given; a join on the column matches across spellings.
    char stored[16] = {};
    std::int16_t ind = 0;
    Descriptor out(1);
    out.Str(stored, sizeof stored, &ind);
    ASSERT_EQ(0, Exec("SELECT name FROM names WHERE id = 2", nullptr, out)) << Message(&ca_);
    EXPECT_STREQ("ab  ", stored);
    EXPECT_EQ(1, Scalar("SELECT COUNT(*) FROM names a INNER JOIN names b ON a.name = b.name "
                        "WHERE a.id = 1 AND b.id = 1"));
    ASSERT_EQ(0, Imm("INSERT INTO names (id, name) VALUES (3, 'ab')")) << Message(&ca_);
    EXPECT_EQ(2, Scalar("SELECT COUNT(*) FROM names a INNER JOIN names b ON a.name = b.name "
                        "WHERE a.id = 2"));
}

TEST_F(TrailingBlanksTest, TheWidthStillHolds) {
    EXPECT_EQ(0, Imm("INSERT INTO names (id, name) VALUES (10, '12345678')")) << Message(&ca_);
    EXPECT_EQ(0, Imm("INSERT INTO names (id, name) VALUES (11, '12345678    ')")) << Message(&ca_);
    EXPECT_EQ(DBCL_SQLCODE_RIGHT_TRUNCATION,
              Imm("INSERT INTO names (id, name) VALUES (12, '123456789')"));
    EXPECT_EQ(0, Scalar("SELECT COUNT(*) FROM names WHERE id = 12"));
}

}  // namespace
}  // namespace sqltest
