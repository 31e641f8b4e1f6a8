// Declared column widths on every engine: a string longer than its column's
// VARCHAR(n) is refused with -638 (right truncation), whether it comes as a
// host variable or a literal, into a table or the global temporary table,
// by INSERT or UPDATE; the row stays as it was. Widths count bytes (on a
// UTF8 server database: characters), and blanks beyond the width are not an
// error.
#include "client_support.h"

namespace sqltest {
namespace {

class ColumnWidthTest : public ClientDb {
protected:
    void SetUp() override {
        ClientDb::SetUp();
        CreateSchema();
    }
    // Inserts one dm_company_file row (property VARCHAR(64), property_value
    // VARCHAR(255)) through host variables; answers the SQLCODE.
    int InsertProperty(const std::string& property, const std::string& value) {
        std::vector<char> p(property.begin(), property.end());
        std::vector<char> v(value.begin(), value.end());
        p.push_back(0);
        v.push_back(0);
        Descriptor in(2);
        in.Str(p.data(), static_cast<std::int16_t>(p.size()))
            .Str(v.data(), static_cast<std::int16_t>(v.size()));
        return Exec("INSERT INTO dm_company_file (property, property_value) VALUES (:p, :v)", in);
    }
    std::int64_t Rows() { return Scalar("SELECT COUNT(*) FROM dm_company_file"); }
};

TEST_F(ColumnWidthTest, LongerThanTheColumnIsRightTruncation) {
    std::string thirty_two_wide;  // 64 bytes
    std::string thirty_three_wide;
    for (int i = 0; i < 32; ++i) thirty_two_wide += "\xc3\xa9";
    thirty_three_wide = thirty_two_wide + "\xc3\xa9";
    struct Case {
        const char* what;
        std::string property;
        std::string value;
        int expected;
    };
    const Case kCases[] = {
        {"both at their width", std::string(64, 'p'), std::string(255, 'v'), 0},
        {"property one too long", std::string(65, 'p'), "v", DBCL_SQLCODE_RIGHT_TRUNCATION},
        {"value one too long", "p", std::string(256, 'v'), DBCL_SQLCODE_RIGHT_TRUNCATION},
        {"two-byte characters at the width", thirty_two_wide, "v", 0},
        // SQLite and a SQL_ASCII server count bytes, a UTF8 server characters.
        {"width counts bytes", thirty_three_wide, "v",
         dmtest::CarriesAnyBytes(path_) ? DBCL_SQLCODE_RIGHT_TRUNCATION : 0},
        {"blanks beyond the width", "p", std::string(255, 'v') + "   ", 0},
        {"other text beyond blanks", "p", std::string(254, 'v') + "  x",
         DBCL_SQLCODE_RIGHT_TRUNCATION},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, dbcl_begin(&ca_)) << Message(&ca_);
        const std::int64_t before = Rows();
        EXPECT_EQ(c.expected, InsertProperty(c.property, c.value)) << Message(&ca_);
        if (c.expected < 0) {
            EXPECT_NE("(no message)", Message(&ca_));
            EXPECT_EQ(before, Rows()) << "nothing stored";
        } else {
            EXPECT_EQ(before + 1, Rows());
        }
        ASSERT_EQ(0, dbcl_rollback(&ca_)) << Message(&ca_);
    }
}

TEST_F(ColumnWidthTest, UpdatesLiteralsAndTheTemporaryTableAreHeldToo) {
    ASSERT_EQ(0, InsertProperty("kept", "old"));
    struct Case {
        const char* what;
        std::string statement;
    };
    const Case kCases[] = {
        {"update from a literal", "UPDATE dm_company_file SET property_value = '" +
                                      std::string(256, 'x') + "' WHERE property = 'kept'"},
        {"insert of a literal",
         "INSERT INTO dm_company_file (property) VALUES ('" + std::string(65, 'q') + "')"},
        {"temporary table",
         "INSERT INTO ZelmoAdminGroup.temp_pref_attribute (preference_id, "
         "preference_name) VALUES (1, '" +
             std::string(48, 'n') + "')"},
        {"40 bytes into 16",
         "INSERT INTO cf_pref_attribute (abm_id, preference_name, company_id) "
         "VALUES ('" +
             std::string(40, '1') + "', 'A', 0)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DBCL_SQLCODE_RIGHT_TRUNCATION, Exec(c.statement)) << Message(&ca_);
    }
    EXPECT_EQ(1, Scalar("SELECT COUNT(*) FROM dm_company_file WHERE property_value = 'old'"));
    EXPECT_EQ(0, Scalar("SELECT COUNT(*) FROM cf_pref_attribute"));
    EXPECT_EQ(0, Scalar("SELECT COUNT(*) FROM ZelmoAdminGroup.temp_pref_attribute"));
    // At the width, each of them is accepted.
    EXPECT_EQ(0, Exec("UPDATE dm_company_file SET property_value = '" + std::string(255, 'x') +
                      "' WHERE property = 'kept'"))
        << Message(&ca_);
    EXPECT_EQ(0, Exec("INSERT INTO ZelmoAdminGroup.temp_pref_attribute (preference_id, "
                      "preference_name) VALUES (1, '" +
                      std::string(47, 'n') + "')"))
        << Message(&ca_);
}

}  // namespace
}  // namespace sqltest
