// Helpers for the SQL client's tests: descriptors in local storage, a fresh
// database file connected through the client, and the first version of the
// company schema sent as the database manager sends its statements.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "SQLClient/sqlclient.h"
#include "support/fixtures.h"

namespace sqltest {

// The company schema as the first schema version had it, one statement per
// dbpp_execute_imm: names compare exactly (no COLLATE RTRIM columns) and no
// schema version is recorded. The client's tests pin its behaviour on these
// statements; the current schema is DBMgr::schema::SchemaStatements().
inline constexpr const char* kSchema[] = {
    "CREATE TABLE cf_pref_attribute (preference_id INTEGER NOT NULL DEFAULT AUTOINCREMENT PRIMARY "
    "KEY, abm_id "
    "VARCHAR(16), preference_name VARCHAR(2047), description VARCHAR(2047), company_id INTEGER NOT "
    "NULL DEFAULT 0)",
    "CREATE INDEX cf_pref_attribute_name ON cf_pref_attribute (preference_name)",
    "CREATE INDEX cf_pref_attribute_upper_name ON cf_pref_attribute (UPPER(preference_name))",
    "CREATE TABLE cf_pref_attribute_value (preference_id INTEGER NOT NULL REFERENCES "
    "cf_pref_attribute "
    "(preference_id), abm_id VARCHAR(16), user_name VARCHAR(127), preference_value VARCHAR(31999), "
    "company_id "
    "INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX cf_pref_attribute_value_key ON cf_pref_attribute_value (preference_id, "
    "user_name)",
    "CREATE INDEX cf_pref_attribute_value_user ON cf_pref_attribute_value (user_name)",
    "CREATE GLOBAL TEMPORARY TABLE ZelmoAdminGroup.temp_pref_attribute (preference_id INTEGER, "
    "preference_name "
    "VARCHAR(47), preference_value VARCHAR(255), attr_abm_id VARCHAR(16), value_abm_id "
    "VARCHAR(16)) ON COMMIT "
    "PRESERVE ROWS",
    "CREATE TABLE dm_abm_sequence (sequence_name VARCHAR(32) NOT NULL PRIMARY KEY, next_value "
    "BIGINT NOT NULL)",
    "INSERT INTO dm_abm_sequence (sequence_name, next_value) VALUES ('abm_id', 1)",
    "CREATE TABLE dm_company_file (property VARCHAR(64) NOT NULL PRIMARY KEY, property_value "
    "VARCHAR(255))",
    "INSERT INTO dm_company_file (property, property_value) VALUES ('format', "
    "'dmtavlin-company-1')",
};

// The bulk write's two MERGE statements, byte for byte as the library sends them.
inline const std::string kDefinitionMerge =
    std::string("BEGIN") + "\n\r MERGE INTO cf_pref_attribute " +
    "\n\r USING (SELECT UPPER(preference_name) AS prefName, preference_id AS prefID, "
    "attr_abm_id AS attrAbmId" +
    "\n\r FROM ZelmoAdminGroup.temp_pref_attribute) AS temp" +
    "\n\r ON cf_pref_attribute.preference_id = temp.prefID" + "\n\r WHEN MATCHED THEN UPDATE" +
    "\n\r SET cf_pref_attribute.preference_name = temp.prefName" +
    "\n\r WHEN NOT MATCHED THEN INSERT (preference_name, abm_id, company_id)" +
    "\n\r VALUES (temp.prefName, temp.attrAbmId, 0);" + "\n\r END; ";

// The temporary rows carry names, and the inner join turns them into preference ids without regard
// to case. A name with no row in cf_pref_attribute drops out of the join, so a new definition has
// to be merged before its value can be.
inline const std::string kValueMerge =
    std::string("BEGIN") + "\n\r MERGE INTO cf_pref_attribute_value " +
    "\n\r USING (SELECT cf_pref_attribute.preference_id AS prefID, "
    "temp_pref_attribute.preference_value AS "
    "prefValue, temp_pref_attribute.value_abm_id AS valueAbmId" +
    "\n\r FROM ZelmoAdminGroup.temp_pref_attribute" +
    "\n\r INNER JOIN cf_pref_attribute ON UPPER(cf_pref_attribute.preference_name) = "
    "UPPER(temp_pref_attribute.preference_name)) AS temp" +
    "\n\r ON cf_pref_attribute_value.preference_id = temp.prefID" +
    "\n\r WHEN MATCHED THEN UPDATE" +
    "\n\r SET cf_pref_attribute_value.preference_value = temp.prefValue" +
    "\n\r WHEN NOT MATCHED THEN INSERT (preference_id, preference_value, abm_id, company_id)" +
    "\n\r VALUES (temp.prefID, temp.prefValue, temp.valueAbmId, 0);" + "\n\r END; ";

// A descriptor of up to n variables in local storage, filled by Add.
class Descriptor {
public:
    // Storage is counted in whole SQLDA elements, which keeps it aligned for that type. The
    // division rounds down and the extra element covers the remainder: a size of 2.5 elements
    // gives 2 + 1 = 3.
    explicit Descriptor(int n)
        : storage_(SQLDASIZE(static_cast<std::size_t>(n)) / sizeof(SQLDA) + 1) {
        SQLDA* d = get();
        std::memcpy(d->sqldaid, "SQLDA   ", 8);
        d->sqldabc = static_cast<std::int32_t>(SQLDASIZE(static_cast<std::size_t>(n)));
        // sqln is the capacity and sqld the number in use, which Add moves on from 0.
        d->sqln = static_cast<std::int16_t>(n);
        d->sqld = 0;
    }
    SQLDA* get() { return storage_.data(); }
    // Lets a Descriptor be passed straight to the client calls; the pointer is good as long as the
    // object lives.
    operator SQLDA*() { return get(); }
    // Adds a variable; the NULL bit of the type follows the indicator.
    Descriptor& Add(std::int16_t type, std::int16_t len, void* data, std::int16_t* ind = nullptr) {
        SQLDA* d = get();
        // Variables take their place in the order of the Add calls, and a caller adds at most the
        // n given to the constructor. Just the pointers are kept, so data and indicator must
        // outlive the client call that uses them.
        SQLVAR& v = d->sqlvar[d->sqld++];
        // The lowest bit marks a variable that can be NULL: with an indicator DT_INT becomes
        // DT_INT + 1, without one it stays as it is.
        v.sqltype = static_cast<std::int16_t>(type | (ind != nullptr ? 1 : 0));
        v.sqllen = len;
        v.sqldata = data;
        v.sqlind = ind;
        return *this;
    }
    // The length is that of the whole buffer, terminator included, as callers pass sizeof.
    Descriptor& Str(char* buffer, std::int16_t len, std::int16_t* ind = nullptr) {
        return Add(DT_STRING, len, buffer, ind);
    }
    Descriptor& Int(std::int32_t* value, std::int16_t* ind = nullptr) {
        return Add(DT_INT, 4, value, ind);
    }

private:
    std::vector<SQLDA> storage_;
};

// A client connection to a new database file of its own.
class ClientDb : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dmtest::FreshLocation(dir_, "client.db");
        ASSERT_EQ(0, dbcl_connect(&ca_, path_.c_str(), 1)) << Message(&ca_);
    }
    // Also runs after a failed SetUp and after tests that disconnected ca_ themselves, so it
    // relies on a disconnect of an unconnected area being harmless. It comes before the members
    // are destroyed, so the connection ends while dir_ still exists.
    void TearDown() override { dbcl_disconnect(&ca_); }

    static std::string Message(SQLCA* ca) {
        char buffer[512];
        const char* m = sqlerror_message(ca, buffer, sizeof buffer);
        // A null message means that the area holds no error.
        return m == nullptr ? std::string("(no message)") : std::string(m);
    }

    // Runs `text` through prepare-execute-drop; answers the SQLCODE.
    int Exec(const std::string& text, SQLDA* in = nullptr, SQLDA* out = nullptr,
             SQLCA* ca = nullptr) {
        // The client takes a writable char pointer, so the text is copied rather than cast.
        std::string buffer(text);
        dbpp_prepare_exec_drop(ca != nullptr ? ca : &ca_, buffer.data(), in, out);
        return (ca != nullptr ? ca : &ca_)->sqlcode;
    }
    int Imm(const std::string& text, SQLCA* ca = nullptr) {
        std::string buffer(text);
        dbpp_execute_imm(ca != nullptr ? ca : &ca_, buffer.data(), 1);
        return (ca != nullptr ? ca : &ca_)->sqlcode;
    }
    // The integer a one-row, one-column SELECT answers (-1 for NULL).
    std::int64_t Scalar(const std::string& text, SQLCA* ca = nullptr) {
        // Starting from -1 gives a failed statement the same answer as NULL. A stored -1 looks
        // alike too, so callers use this for counts and identities.
        std::int64_t value = -1;
        std::int16_t ind = 0;
        Descriptor out(1);
        out.Add(DT_BIGINT, 8, &value, &ind);
        int code = Exec(text, nullptr, out, ca);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot stand in a function that answers one.
        EXPECT_EQ(0, code) << text << ": " << Message(ca != nullptr ? ca : &ca_);
        return ind < 0 ? -1 : value;
    }
    // The first company schema, in one transaction, as the database manager
    // sends its statements.
    void CreateSchema(SQLCA* ca = nullptr) {
        SQLCA* c = ca != nullptr ? ca : &ca_;
        // A failed ASSERT returns from this helper alone, not from the calling test, and leaves
        // the transaction open until the area is disconnected.
        ASSERT_EQ(0, dbcl_begin(c)) << Message(c);
        for (const char* statement : kSchema) {
            ASSERT_EQ(0, Imm(statement, c)) << statement << ": " << Message(c);
        }
        ASSERT_EQ(0, dbcl_commit(c)) << Message(c);
    }
    // Inserts a definition; answers its identity.
    std::int32_t AddDefinition(const char* name) {
        // Room for the 2047 bytes of preference_name and the terminator; snprintf cuts a longer
        // name silently.
        char buffer[2048];
        std::snprintf(buffer, sizeof buffer, "%s", name);
        Descriptor in(1);
        in.Str(buffer, sizeof buffer);
        EXPECT_EQ(
            0,
            Exec("INSERT INTO cf_pref_attribute (preference_name, company_id) VALUES (:n, 0)", in))
            << Message(&ca_);
        // @@identity belongs to the connection's latest insert, so it is asked for on the same
        // area with no other insert in between.
        return static_cast<std::int32_t>(Scalar("SELECT @@identity "));
    }
    void AddValue(std::int32_t id, const char* user, const char* value) {
        // The buffers are one byte wider than their columns, 127 + 1 for user_name and 31999 + 1
        // for preference_value, so a value at full width still fits with its terminator.
        char u[128];
        char v[32000];
        // An indicator of -1 sends NULL. The buffer is then filled with an empty string, which the
        // indicator overrides, so a null pointer and "" stay different inputs.
        std::int16_t uind = user == nullptr ? -1 : 0;
        std::int16_t vind = value == nullptr ? -1 : 0;
        std::snprintf(u, sizeof u, "%s", user == nullptr ? "" : user);
        std::snprintf(v, sizeof v, "%s", value == nullptr ? "" : value);
        Descriptor in(3);
        // The variables carry no names and are matched by position, so this order has to follow
        // :id, :u, :v in the statement.
        in.Int(&id).Str(u, sizeof u, &uind).Str(v, sizeof v, &vind);
        EXPECT_EQ(
            0,
            Exec("INSERT INTO cf_pref_attribute_value (preference_id, user_name, preference_value, "
                 "company_id) VALUES (:id, :u, :v, 0)",
                 in))
            << Message(&ca_);
    }

    dmtest::TempDir dir_;
    std::string path_;
    SQLCA ca_{};
};

}  // namespace sqltest
