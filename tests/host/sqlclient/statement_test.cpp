// Single statements through the SQL client: host variables, @@identity, the
// company schema and its global temporary table, SQLCODE rules, indicators,
// truncation and the host types.
#include "client_support.h"

namespace sqltest {
namespace {

// Every test starts on a connected ca_ with a new company schema. The base SetUp must come first,
// because CreateSchema runs its statements on the connection which that call opens.
class StatementTest : public ClientDb {
protected:
    void SetUp() override {
        ClientDb::SetUp();
        CreateSchema();
    }
};

TEST_F(StatementTest, SchemaIsUsable) {
    char value[256] = {};
    std::int16_t ind = 0;
    Descriptor out(1);
    out.Str(value, sizeof value, &ind);
    ASSERT_EQ(0, Exec("SELECT property_value FROM dm_company_file WHERE property = 'format'",
                      nullptr, out));
    EXPECT_STREQ("dmtavlin-company-1", value);
    EXPECT_EQ(0, ind);
    // sqlerrd[2] carries the row count of the last statement, here the one row fetched; later
    // tests read it after updates and batches too.
    EXPECT_EQ(1, ca_.sqlerrd[2]);

    // The record-id sequence, with DT_BIGINT host variables in the caller's transaction.
    std::int64_t count = 5;
    Descriptor in(1);
    in.Add(DT_BIGINT, 8, &count);
    ASSERT_EQ(0, dbcl_begin(&ca_));
    ASSERT_EQ(0, Exec("UPDATE dm_abm_sequence SET next_value = next_value + :h_count WHERE "
                      "sequence_name = 'abm_id'",
                      in));
    EXPECT_EQ(1, ca_.sqlerrd[2]);
    // A new sequence row holds 1, so adding 5 gives 6. The read comes before the commit and so
    // sees the transaction's own uncommitted update.
    EXPECT_EQ(6, Scalar("SELECT next_value FROM dm_abm_sequence WHERE sequence_name = 'abm_id'"));
    ASSERT_EQ(0, dbcl_commit(&ca_));

    if (!dmtest::OnPostgres()) {
        dmtest::RawDb raw(path_);
        EXPECT_EQ("ok", raw.Query("PRAGMA integrity_check")[0][0].value());
    }
}

TEST_F(StatementTest, NameUsedTwiceIsOneEntryAndLiteralsAreNotVariables) {
    std::int32_t id = AddDefinition("A");
    char name[2048] = "RENAMED";
    char description[2048] = "";
    std::int16_t id_ind = 0;
    std::int16_t name_ind = 0;
    // An indicator of -1 sends NULL whatever the buffer holds, which is why the check below looks
    // for description IS NULL and not for an empty string.
    std::int16_t desc_ind = -1;
    std::int32_t company = 7;
    // The statement has five markers but four entries: h_preference_id appears first and last, and
    // both places use entry 0. Entries follow the order in which names first appear, so the calls
    // below must keep that order.
    Descriptor in(4);
    in.Int(&id, &id_ind)
        .Str(name, sizeof name, &name_ind)
        .Str(description, sizeof description, &desc_ind)
        .Int(&company);
    ASSERT_EQ(0, Exec("UPDATE\n cf_pref_attribute SET\n preference_id = :h_preference_id,\n "
                      "preference_name = "
                      ":h_preference_name,\n description = :h_description,\n company_id = "
                      ":h_company_id\n WHERE "
                      "preference_id = :h_preference_id",
                      in))
        << Message(&ca_);
    EXPECT_EQ(1, ca_.sqlerrd[2]);
    EXPECT_EQ(1, Scalar("SELECT COUNT(*) FROM cf_pref_attribute WHERE preference_name = 'RENAMED' "
                        "AND company_id = 7 "
                        "AND description IS NULL"));

    // ':h_x' inside a literal is text; the one real variable is the only entry.
    char lookup[2048] = "RENAMED";
    Descriptor one(1);
    one.Str(lookup, sizeof lookup);
    std::int32_t found = 0;
    Descriptor out(1);
    out.Int(&found);
    // The RENAMED row differs from the literal text ':h_x' and equals the bound name, so the count
    // is 1. If the literal were taken for a variable, the statement would need two entries and the
    // single one would not do.
    ASSERT_EQ(0, Exec("SELECT COUNT(*) FROM cf_pref_attribute WHERE preference_name <> ':h_x' AND "
                      "preference_name = "
                      ":h_name",
                      one, out))
        << Message(&ca_);
    EXPECT_EQ(1, found);
}

TEST_F(StatementTest, IdentityFollowsTheLastInsertOfTheConnection) {
    std::int32_t first = AddDefinition("FIRST");
    std::int32_t second = AddDefinition("SECOND");
    EXPECT_GT(first, 0);
    // Nothing else inserts between the two calls, so the identities are consecutive.
    EXPECT_EQ(first + 1, second);

    struct Step {
        const char* statement;  // null: an insert into the value table for `second`
        int expected_code;
        std::int64_t expected_identity;
    };
    // The steps share one connection and depend on their order. With first = 1 and second = 2, the
    // identity reads 2, 2, 2, then 0, 0, then 3. The 'DUP' step needs id 1 to be taken already,
    // and the value insert for preference 1 needs that same row to satisfy its foreign key. The
    // final 3 also shows that the failed and empty inserts used up no number.
    const Step steps[] = {
        // A failed insert leaves it unchanged.
        {"INSERT INTO cf_pref_attribute_value (preference_id, company_id) VALUES (9999, 0)",
         DBCL_SQLCODE_FOREIGN_KEY, second},
        {"INSERT INTO cf_pref_attribute (preference_id, preference_name, company_id) VALUES (1, "
         "'DUP', 0)",
         DBCL_SQLCODE_UNIQUE, second},
        // An insert that inserts nothing leaves it too.
        {"INSERT INTO cf_pref_attribute (preference_name) SELECT preference_name FROM "
         "cf_pref_attribute WHERE 0",
         DBCL_SQLCODE_NOT_FOUND, second},
        // A table without an identity column answers 0.
        {"INSERT INTO cf_pref_attribute_value (preference_id, company_id) VALUES (1, 0)", 0, 0},
        {"INSERT INTO dm_company_file (property) VALUES ('x')", 0, 0},
        {"INSERT INTO cf_pref_attribute (preference_name, company_id) VALUES ('THIRD', 0)", 0,
         second + 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.statement);
        EXPECT_EQ(s.expected_code, Exec(s.statement)) << Message(&ca_);
        // Reading the identity does not change it, so the read after one step cannot disturb what
        // the next one expects.
        EXPECT_EQ(s.expected_identity, Scalar("SELECT @@identity "));
    }
    // The query is recognised in any letter case, with extra spaces, tabs or newlines, and with a
    // closing semicolon.
    for (const char* spelling :
         {"select @@IDENTITY", "  SELECT   @@identity;", "SELECT\n\t@@identity\n"}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(second + 1, Scalar(spelling));
    }

    // Identity is per connection.
    SQLCA other{};
    ASSERT_EQ(0, dbcl_connect(&other, path_.c_str(), 0));
    // The new connection has inserted nothing yet and so answers 0, although this one still holds
    // second + 1.
    EXPECT_EQ(0, Scalar("SELECT @@identity ", &other));
    dbcl_disconnect(&other);

    // As the library reads it: one DT_INT without an indicator.
    std::int32_t identity = -1;
    Descriptor out(1);
    out.Int(&identity);
    ASSERT_EQ(0, Exec("SELECT @@identity ", nullptr, out));
    EXPECT_EQ(second + 1, identity);

    // It describes as one integer column.
    std::int16_t number = 0;
    std::string text = "SELECT @@identity ";
    SQLDA* described = alloc_sqlda(1);
    // The same number variable goes to dbpp_dropstmt below, so it has to outlive the describe and
    // stay unchanged until the statement is dropped.
    dbpp_prepare_describe_16(&ca_, nullptr, "M", &number, text.data(), nullptr, described, 3, 0, 2);
    ASSERT_EQ(0, ca_.sqlcode);
    EXPECT_EQ(1, described->sqld);
    // The low bit added to DT_INT marks the described column as one that may be NULL; the type
    // itself is still a four-byte integer.
    EXPECT_EQ(DT_INT + 1, described->sqlvar[0].sqltype);
    EXPECT_EQ(4, described->sqlvar[0].sqllen);
    free_sqlda(described);
    dbpp_dropstmt(&ca_, nullptr, "M", &number);
}

TEST_F(StatementTest, GlobalTemporaryRowsArePrivateAndSurviveCommit) {
    const char* insert =
        "INSERT INTO ZelmoAdminGroup.temp_pref_attribute (preference_id, preference_name, "
        "preference_value, "
        "attr_abm_id, value_abm_id) VALUES (:preference_id, :preference_name, :preference_value, "
        ":attr_abm_id, "
        ":value_abm_id)";
    std::int32_t id = 1;
    char name[48] = "N";
    char value[256] = "V";
    char attr[17] = "a";
    char val[17] = "b";
    Descriptor in(5);
    // The entries match the markers of the insert by position, and each length is the size of its
    // buffer, terminator included.
    in.Int(&id).Str(name, 48).Str(value, 256).Str(attr, 17).Str(val, 17);
    // The explicit transaction is the point here: the row must still be there after the commit
    // that ends it.
    ASSERT_EQ(0, dbcl_begin(&ca_));
    ASSERT_EQ(0, Exec(insert, in)) << Message(&ca_);
    ASSERT_EQ(0, dbcl_commit(&ca_));
    EXPECT_EQ(1, Scalar("SELECT COUNT(*) FROM ZelmoAdminGroup.temp_pref_attribute"));
    EXPECT_EQ(1, Scalar("SELECT COUNT(*) FROM ZelmoAdminGroup.temp_pref_attribute WHERE "
                        "temp_pref_attribute.preference_value = 'V'"));

    // A connection opened later has the table, empty.
    SQLCA other{};
    ASSERT_EQ(0, dbcl_connect(&other, path_.c_str(), 0));
    EXPECT_EQ(0, Scalar("SELECT COUNT(*) FROM ZelmoAdminGroup.temp_pref_attribute", &other));
    // The same row goes in twice to give the two connections different counts, 2 there and 1 here,
    // which shared storage could not produce. It also shows that no key rejects the duplicate.
    ASSERT_EQ(0, Exec(insert, in, nullptr, &other));
    ASSERT_EQ(0, Exec(insert, in, nullptr, &other));
    EXPECT_EQ(2, Scalar("SELECT COUNT(*) FROM ZelmoAdminGroup.temp_pref_attribute", &other));
    EXPECT_EQ(1, Scalar("SELECT COUNT(*) FROM ZelmoAdminGroup.temp_pref_attribute"));
    dbcl_disconnect(&other);

    // Nothing of it reaches the file (the server's schema).
    dmtest::RawDb raw(path_);
    EXPECT_EQ(0, raw.Scalar(dmtest::OnPostgres()
                                ? "SELECT COUNT(*) FROM pg_tables WHERE schemaname = "
                                  "current_schema() AND tablename = 'temp_pref_attribute'"
                                : "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                                  "'temp_pref_attribute'"));
}

TEST(GlobalTemporary, DefinedAfterAnotherConnectionOpened) {
    dmtest::TempDir dir;
    std::string path = dir.File("g.db");
    SQLCA early{};
    SQLCA maker{};
    ASSERT_EQ(0, dbcl_connect(&maker, path.c_str(), 1));
    // This connection must open before the table is defined but after the maker has created the
    // database, because it connects without asking for creation.
    ASSERT_EQ(0, dbcl_connect(&early, path.c_str(), 0));
    char create[] =
        "CREATE GLOBAL TEMPORARY TABLE Owner.gt (k INTEGER, v VARCHAR(10)) ON COMMIT PRESERVE ROWS";
    dbpp_execute_imm(&maker, create, 1);
    ASSERT_EQ(0, maker.sqlcode);
    char insert[] = "INSERT INTO Owner.gt (k, v) VALUES (1, 'x')";
    dbpp_prepare_exec_drop(&early, insert, nullptr, nullptr);
    EXPECT_EQ(0, early.sqlcode) << "the early connection picks the definition up";
    // The definition belongs to the database and not to one use of it, so repeating the same
    // statement fails even on the connection that made it.
    dbpp_execute_imm(&maker, create, 1);
    EXPECT_EQ(DBCL_SQLCODE_TABLE_EXISTS, maker.sqlcode);
    dbcl_disconnect(&early);
    dbcl_disconnect(&maker);
}

// One statement and the SQLCODE it must give. Statements that do not start with SELECT are run
// twice, once prepared and once immediately, so each must leave the data as it found it for both
// runs to answer alike.
struct CodeCase {
    const char* statement;
    int expected;
};

// The expected codes depend on the rows that SqlcodeRules adds. Two definitions make the
// unfiltered select return too many rows, and the value row of the first one makes the delete of
// all definitions break a foreign key. Id 424242 must stay unused, and the schema itself has
// already stored the 'format' property. The :h_id case fails because no input descriptor is
// passed.
constexpr CodeCase kCodeCases[] = {
    {"SELECT preference_id FROM cf_pref_attribute WHERE preference_name = 'NONE'",
     DBCL_SQLCODE_NOT_FOUND},
    {"UPDATE cf_pref_attribute SET company_id = 1 WHERE preference_name = 'NONE'",
     DBCL_SQLCODE_NOT_FOUND},
    {"DELETE FROM cf_pref_attribute WHERE preference_name = 'NONE'", DBCL_SQLCODE_NOT_FOUND},
    {"SELECT preference_id FROM cf_pref_attribute", DBCL_SQLCODE_TOO_MANY_ROWS},
    {"INSERT INTO cf_pref_attribute_value (preference_id, company_id) VALUES (424242, 0)",
     DBCL_SQLCODE_FOREIGN_KEY},
    {"DELETE FROM cf_pref_attribute", DBCL_SQLCODE_FOREIGN_KEY},
    {"INSERT INTO dm_company_file (property, property_value) VALUES ('format', 'again')",
     DBCL_SQLCODE_UNIQUE},
    {"INSERT INTO cf_pref_attribute (preference_name, company_id) VALUES ('X', NULL)",
     DBCL_SQLCODE_NOT_NULL},
    {"SELEC preference_id FROM cf_pref_attribute", DBCL_SQLCODE_SYNTAX},
    {"SELECT 'unterminated FROM cf_pref_attribute", DBCL_SQLCODE_SYNTAX},
    {"SELECT 1; SELECT 2", DBCL_SQLCODE_SYNTAX},
    {"SELECT x FROM no_such_table", DBCL_SQLCODE_TABLE_NOT_FOUND},
    {"SELECT no_such_column FROM cf_pref_attribute", DBCL_SQLCODE_COLUMN_NOT_FOUND},
    {"SELECT @@version", DBCL_SQLCODE_NOT_IMPLEMENTED},
    {"SELECT preference_name FROM cf_pref_attribute WHERE preference_id = :h_id",
     DBCL_SQLCODE_HOST_VARS},
    {"CREATE GLOBAL TEMPORARY TABLE o.g2 (k INTEGER) ON COMMIT DELETE ROWS",
     DBCL_SQLCODE_NOT_IMPLEMENTED},
    {"CREATE TABLE ai (k INTEGER DEFAULT AUTOINCREMENT, v INTEGER)", DBCL_SQLCODE_NOT_IMPLEMENTED},
    {"MERGE INTO cf_pref_attribute USING (SELECT 1 AS k) AS s ON 1 = 1 WHEN MATCHED THEN DELETE",
     DBCL_SQLCODE_NOT_IMPLEMENTED},
    {"MERGE INTO cf_pref_attribute USING (SELECT 1 AS k) ON 1 = 1 WHEN MATCHED THEN UPDATE SET "
     "company_id = 1",
     DBCL_SQLCODE_SYNTAX},
};

TEST_F(StatementTest, SqlcodeRules) {
    std::int32_t id = AddDefinition("ONE");
    AddDefinition("TWO");
    AddValue(id, nullptr, "v");
    for (const CodeCase& c : kCodeCases) {
        SCOPED_TRACE(c.statement);
        std::int32_t value = 0;
        std::int16_t ind = 0;
        Descriptor out(1);
        // Every case gets one integer with an indicator, so that a missing output variable or
        // indicator cannot be the cause of the code.
        out.Int(&value, &ind);
        EXPECT_EQ(c.expected, Exec(c.statement, nullptr, out));
        char buffer[512];
        ASSERT_NE(nullptr, sqlerror_message(&ca_, buffer, sizeof buffer));
        EXPECT_NE(0u, std::strlen(buffer));
        // Execute immediate takes only the text and has nowhere to put a row, so queries are left
        // out. The misspelt SELEC differs in its sixth character and is therefore still run both
        // ways.
        if (std::strncmp(c.statement, "SELECT", 6) != 0) {
            EXPECT_EQ(c.expected, Imm(c.statement)) << "execute immediate answers the same";
        }
    }
    // A success after the failures must clear the message, for which sqlerror_message then returns
    // null.
    EXPECT_EQ(0, Exec("SELECT preference_id FROM cf_pref_attribute WHERE preference_name = 'ONE'"));
    char buffer[512];
    EXPECT_EQ(nullptr, sqlerror_message(&ca_, buffer, sizeof buffer)) << "no message after success";

    // A message is cut to the buffer and terminated.
    Exec("SELECT x FROM no_such_table");
    char small[8];
    ASSERT_NE(nullptr, sqlerror_message(&ca_, small, sizeof small));
    // Eight bytes leave room for seven characters and the terminator.
    EXPECT_EQ(7u, std::strlen(small));
}

TEST_F(StatementTest, CommentsLiteralsAndQuotedNamesAreNotVariables) {
    AddDefinition("A:B");
    // Each text holds exactly one real variable. In the first, the line comment ends at the
    // newline, so :name after it counts. In the second, the doubled quote in 'it''s :z' does not
    // end the literal, and the double-quoted name is a column. In the third, :name and :NAME
    // differ only in case and share one entry.
    const char* texts[] = {
        "SELECT COUNT(*) FROM cf_pref_attribute WHERE preference_name = ':x' -- :y\n OR "
        "preference_name = :name",
        "SELECT COUNT(*) FROM cf_pref_attribute /* :y */ WHERE \"preference_name\" = :name AND "
        "'it''s :z' <> ''",
        "SELECT COUNT(*) FROM cf_pref_attribute WHERE preference_name = :name OR preference_name = "
        ":NAME",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        char name[2048] = "A:B";
        Descriptor in(1);
        in.Str(name, sizeof name);
        std::int32_t count = -1;
        Descriptor out(1);
        out.Int(&count);
        EXPECT_EQ(0, Exec(text, in, out)) << Message(&ca_);
        // Only the 'A:B' definition exists, so a count of 1 also shows that a colon inside a bound
        // value is plain data.
        EXPECT_EQ(1, count);
    }
}

TEST_F(StatementTest, BatchesRunAsOneUnit) {
    const std::string good =
        std::string("BEGIN") +
        "\n\r INSERT INTO dm_company_file (property, property_value) VALUES ('a', '1');" +
        "\n\r UPDATE dm_company_file SET property_value = '2' WHERE property = 'a';" +
        "\n\r DELETE FROM dm_company_file WHERE property = 'none';" + "\n\r END; ";
    EXPECT_EQ(0, Imm(good)) << Message(&ca_);
    // The count adds up the whole batch: one row inserted, one updated and none deleted make 2.
    // The last delete finds nothing, yet the batch still answers 0.
    EXPECT_EQ(2, ca_.sqlerrd[2]);
    EXPECT_EQ(
        1,
        Scalar(
            "SELECT COUNT(*) FROM dm_company_file WHERE property = 'a' AND property_value = '2'"));

    // The insert of 'b' works by itself; the next one collides with the 'a' that the first batch
    // left behind. That order gives the failure an earlier success to undo.
    const std::string failing =
        std::string("BEGIN") +
        "\n\r INSERT INTO dm_company_file (property, property_value) VALUES ('b', '1');" +
        "\n\r INSERT INTO dm_company_file (property, property_value) VALUES ('a', '1');" +
        "\n\r END; ";
    EXPECT_EQ(DBCL_SQLCODE_UNIQUE, Imm(failing));
    EXPECT_EQ(0, Scalar("SELECT COUNT(*) FROM dm_company_file WHERE property = 'b'"))
        << "the batch is undone";
    // The batch was run without a surrounding transaction and must not leave one open when it
    // fails.
    EXPECT_EQ(0, dbcl_in_transaction(&ca_));

    // With no row touched by any of its statements, a batch answers not found, just as a single
    // delete would.
    EXPECT_EQ(DBCL_SQLCODE_NOT_FOUND,
              Imm("BEGIN DELETE FROM dm_company_file WHERE property = 'none'; END"));
}

TEST_F(StatementTest, FailedStatementInATransactionLeavesTheRestIntact) {
    ASSERT_EQ(0, dbcl_begin(&ca_));
    AddDefinition("KEEP");
    EXPECT_EQ(
        DBCL_SQLCODE_FOREIGN_KEY,
        Exec("INSERT INTO cf_pref_attribute_value (preference_id, company_id) VALUES (424242, 0)"));
    // The failed insert neither ends nor rolls back the caller's transaction, so the commit below
    // still has the KEEP row to store.
    EXPECT_EQ(1, dbcl_in_transaction(&ca_));
    ASSERT_EQ(0, dbcl_commit(&ca_));
    EXPECT_EQ(1, Scalar("SELECT COUNT(*) FROM cf_pref_attribute WHERE preference_name = 'KEEP'"));
}

TEST_F(StatementTest, NullsIndicatorsAndTruncation) {
    std::int32_t id = AddDefinition("ABCDEFGHIJ");
    const std::string select =
        "SELECT preference_name, description FROM cf_pref_attribute WHERE preference_id = " +
        std::to_string(id);
    // Five bytes hold four characters and a terminator, so the ten-character name comes back as
    // ABCD with 10 in its indicator. The starting text and the indicators of 99 are values that
    // the fetch would not produce, which makes an untouched variable visible.
    char name[5] = "????";
    char description[16] = "unchanged";
    std::int16_t name_ind = 99;
    std::int16_t desc_ind = 99;
    Descriptor out(2);
    out.Str(name, sizeof name, &name_ind).Str(description, sizeof description, &desc_ind);
    EXPECT_EQ(DBCL_SQLCODE_TRUNCATED, Exec(select, nullptr, out));
    EXPECT_STREQ("ABCD", name);
    EXPECT_EQ(10, name_ind) << "a cut value's indicator holds its full length";
    EXPECT_EQ(-1, desc_ind);
    EXPECT_STREQ("unchanged", description) << "a NULL leaves the data alone";
    // Truncation does not discard the row: it is still delivered and counted.
    EXPECT_EQ(1, ca_.sqlerrd[2]);

    // A NULL into a variable without an indicator is an error.
    Descriptor bare(2);
    bare.Str(name, sizeof name).Str(description, sizeof description);
    // The name is cut here as well, but the missing indicator for the NULL decides the code.
    EXPECT_EQ(DBCL_SQLCODE_NO_INDICATOR, Exec(select, nullptr, bare));

    // No row: indicators are left as they were.
    name_ind = 55;
    EXPECT_EQ(
        DBCL_SQLCODE_NOT_FOUND,
        Exec("SELECT preference_name, description FROM cf_pref_attribute WHERE preference_id = -5",
             nullptr, out));
    EXPECT_EQ(55, name_ind);

    // The indicator caps at 32767.
    std::string huge(40000, 'x');
    // The extra byte is for the terminator that snprintf writes after the 40000 characters, well
    // beyond the 32767 bytes that the descriptor entry covers.
    char big[40001];
    std::snprintf(big, sizeof big, "%s", huge.c_str());
    Descriptor in(1);
    in.Add(DT_STRING, 32767, big);  // no terminator within sqllen: sqllen bytes go
    EXPECT_EQ(DBCL_SQLCODE_RIGHT_TRUNCATION,
              Exec("UPDATE cf_pref_attribute SET description = :d WHERE preference_id = " +
                       std::to_string(id),
                   in))
        << "longer than the column's VARCHAR(2047)";
    ASSERT_EQ(0, Imm("CREATE TABLE wide_text (name VARCHAR(10), d VARCHAR(65535))"));
    // One row with a NULL d is enough, since the updates below have no WHERE clause and reach it
    // anyway.
    ASSERT_EQ(0, Imm("INSERT INTO wide_text (name) VALUES ('ABCDEFGHIJ')"));
    ASSERT_EQ(0, Exec("UPDATE wide_text SET d = :d", in)) << Message(&ca_);
    EXPECT_EQ(32767, Scalar("SELECT LENGTH(d) FROM wide_text"))
        << "DT_STRING input stops at sqllen when no terminator comes first";
    // Adding three characters makes the value 32770 long, more than a 16-bit indicator can hold.
    // The fetch below therefore reports 32767 and not the true length.
    ASSERT_EQ(0, Exec("UPDATE wide_text SET d = d || 'yyy'"));
    EXPECT_EQ(DBCL_SQLCODE_TRUNCATED, Exec("SELECT name, d FROM wide_text", nullptr, out));
    EXPECT_EQ(32767, desc_ind);
}

// A string variable tells a NULL (indicator -1, data left alone) from every
// value that has no characters, and takes any other value's text.
TEST_F(StatementTest, StringVariablesTellNullFromEmpty) {
    const std::int32_t id = AddDefinition("EMPTY");
    // What one SQL expression must leave in a string variable that starts as "unchanged" with an
    // indicator of 99. NULL keeps the text and sets -1; an empty value sets 0 and empties the
    // text.
    struct Case {
        const char* label;
        const char* value;
        bool sqlite_only;
        std::int16_t indicator;
        const char* text;
    };
    constexpr Case kCases[] = {
        {"NULL", "NULL", false, -1, "unchanged"}, {"empty text", "''", false, 0, ""},
        {"empty blob", "X''", true, 0, ""},       {"integer", "42", false, 0, "42"},
        {"text", "'abc'", false, 0, "abc"},
    };
    for (const Case& c : kCases) {
        // X'' is an empty blob literal in SQLite, so that case has no meaning on the server.
        if (c.sqlite_only && dmtest::OnPostgres()) continue;
        SCOPED_TRACE(c.label);
        char text[16] = "unchanged";
        std::int16_t indicator = 99;
        Descriptor out(1);
        out.Str(text, sizeof text, &indicator);
        // Selecting the constant from the one row with this id makes the query return exactly one
        // row on either engine.
        ASSERT_EQ(0, Exec(std::string("SELECT ") + c.value +
                              " FROM cf_pref_attribute WHERE preference_id = " + std::to_string(id),
                          nullptr, out))
            << Message(&ca_);
        EXPECT_EQ(c.indicator, indicator);
        EXPECT_STREQ(c.text, text);
    }
}

// One value of each host type through an insert and a select.
struct TypeCase {
    const char* label;
    std::int16_t type;
    std::int16_t len;
    const char* stored;  // what the column holds afterwards, as text
};

constexpr TypeCase kTypeCases[] = {
    {"string", DT_STRING, 8, "abc"},       {"fixed char, blank padded", DT_FIXCHAR, 6, "abc"},
    {"varchar", DT_VARCHAR, 6, "abc"},     {"int", DT_INT, 4, "-123456"},
    {"smallint", DT_SMALLINT, 2, "-1234"}, {"bigint", DT_BIGINT, 8, "123456789012"},
};

// Writes the value in the host layout of its type. The round-trip test uses it both to build the
// input and to build the bytes it expects back, so the two cannot drift apart.
void FillValue(const TypeCase& c, unsigned char* data) {
    switch (c.type) {
        case DT_STRING:
            std::memcpy(data, "abc", 4);
            break;
        case DT_FIXCHAR:
            // All six bytes are filled because a DT_FIXCHAR has no terminator. The padding is not
            // stored: the column holds "abc", and the blanks must be there again when it is
            // fetched.
            std::memcpy(data, "abc   ", 6);
            break;
        case DT_VARCHAR: {
            // A DT_VARCHAR is a two-byte length followed by its characters without a terminator,
            // here 2 + 3 = 5 bytes.
            std::int16_t n = 3;
            std::memcpy(data, &n, 2);
            std::memcpy(data + 2, "abc", 3);
            break;
        }
        case DT_INT: {
            std::int32_t v = -123456;
            std::memcpy(data, &v, 4);
            break;
        }
        case DT_SMALLINT: {
            std::int16_t v = -1234;
            std::memcpy(data, &v, 2);
            break;
        }
        case DT_BIGINT: {
            std::int64_t v = 123456789012;
            std::memcpy(data, &v, 8);
            break;
        }
    }
}

TEST_F(StatementTest, EveryHostTypeInAndOut) {
    // The column has no declared type, so this one table takes the strings and the integers alike.
    ASSERT_EQ(0, Imm("CREATE TABLE typed (v)"));
    for (const TypeCase& c : kTypeCases) {
        for (bool with_null_bit : {false, true}) {
            SCOPED_TRACE(std::string(c.label) +
                         (with_null_bit ? " with indicator" : " without indicator"));
            // The result is not checked because the table is empty on the first pass, where a
            // delete finds no row.
            Exec("DELETE FROM typed");
            // The eight-byte alignment lets the same buffer serve for DT_BIGINT as well as for the
            // smaller types.
            alignas(8) unsigned char data[16] = {};
            FillValue(c, data);
            std::int16_t ind = 0;
            Descriptor in(1);
            in.Add(c.type, c.len, data, with_null_bit ? &ind : nullptr);
            ASSERT_EQ(0, Exec("INSERT INTO typed (v) VALUES (:v)", in)) << Message(&ca_);
            dmtest::RawDb raw(path_);
            // The stored value is read outside the client, so two matching mistakes in its input
            // and output conversions could not hide each other.
            EXPECT_EQ(c.stored, raw.Query("SELECT v FROM typed")[0][0].value());

            alignas(8) unsigned char back[16];
            // The filler makes a byte that was never written differ from what is expected; a
            // zeroed buffer would hide a missing string terminator.
            std::memset(back, 0x5a, sizeof back);
            std::int16_t out_ind = 77;
            Descriptor out(1);
            out.Add(c.type, c.len, back, with_null_bit ? &out_ind : nullptr);
            ASSERT_EQ(0, Exec("SELECT v FROM typed", nullptr, out)) << Message(&ca_);
            unsigned char expected[16];
            std::memset(expected, 0x5a, sizeof expected);
            FillValue(c, expected);
            // Only the bytes that carry the value are compared: 2 + 3 for the varchar, three
            // letters and a terminator for the string, and the full length for the others, such as
            // 6 for the padded char.
            std::size_t size = c.type == DT_VARCHAR  ? 5
                               : c.type == DT_STRING ? 4
                                                     : static_cast<std::size_t>(c.len);
            EXPECT_EQ(0, std::memcmp(expected, back, size));
            if (with_null_bit) {
                EXPECT_EQ(0, out_ind);
            }

            // And NULL through the indicator.
            if (with_null_bit) {
                // The input descriptor points at ind and keeps no copy, so changing the variable
                // is enough to make the next execution send NULL.
                ind = -1;
                ASSERT_EQ(0, Exec("UPDATE typed SET v = :v", in));
                EXPECT_FALSE(raw.Query("SELECT v FROM typed")[0][0].has_value());
            }
        }
    }
}

struct ConversionCase {
    const char* value;  // SQL expression
    std::int16_t type;
    int expected;
};

// The limits are those of the host types: 3000000000 exceeds the 2147483647 of DT_INT but fits
// DT_BIGINT, and 40000 exceeds the 32767 of DT_SMALLINT. Text converts when it is a number, blanks
// around it included, while '4x2' does not. A fraction such as 42.9 is accepted for an integer.
constexpr ConversionCase kConversions[] = {
    {"'42'", DT_INT, 0},
    {"' 42 '", DT_INT, 0},
    {"'4x2'", DT_INT, DBCL_SQLCODE_CONVERSION},
    {"3000000000", DT_INT, DBCL_SQLCODE_OVERFLOW},
    {"40000", DT_SMALLINT, DBCL_SQLCODE_OVERFLOW},
    {"3000000000", DT_BIGINT, 0},
    {"42.9", DT_INT, 0},
    {"12345", DT_STRING, 0},
};

TEST_F(StatementTest, ConversionsIntoHostTypes) {
    for (const ConversionCase& c : kConversions) {
        SCOPED_TRACE(c.value);
        alignas(8) char data[16] = {};
        Descriptor out(1);
        // No indicator is bound because none of the values is NULL, and the 16-byte buffer has
        // room for the largest type used, the string.
        out.Add(c.type, c.type == DT_STRING ? 16 : 8, data);
        EXPECT_EQ(c.expected, Exec(std::string("SELECT ") + c.value, nullptr, out))
            << Message(&ca_);
    }
}

}  // namespace
}  // namespace sqltest
