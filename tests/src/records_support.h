// Shared pieces of the record tests (definition and value records): a
// company-file fixture with raw row access, a transaction of the test's own
// that can be made invalid or SQLCA-less and records what the library asks of
// it, and small readers of the client trace and of status attributes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "SQLClient/sqlclient.h"
#include "Util/status.h"
#include "support/fixtures.h"

namespace records_test {

// A transaction that answers IsValid and GetSQLCA as the test says and
// records the calls the library makes. With the active file's SQLCA its
// statements run on the real connection, outside any transaction of the
// database manager (each commits by itself).
class ScriptedTransaction : public DBMgr::DMTransaction {
public:
    ScriptedTransaction(SQLCA* ca, bool valid) : ca_(ca), valid_(valid) {}

    Util::Status Enter() override { return Util::Status::GetSucceeded(); }
    Util::Status Leave() override { return Util::Status::GetSucceeded(); }
    int GetDepth() const override { return 0; }
    DBMgr::IDBFileMgr* GetFileMgr() const override { return nullptr; }
    bool IsActive() const override { return false; }
    Util::Status GetLastEndStatus() const override { return Util::Status::GetSucceeded(); }
    SQLCA* GetSQLCA() override {
        ++sqlcaCalls;
        return ca_;
    }
    int GetLastSQLCode() const override { return lastSqlCodes.empty() ? 0 : lastSqlCodes.back(); }
    bool IsValid() const override {
        ++validCalls;
        return valid_;
    }
    void OnFatalError() override { ++fatalCalls; }
    void SetLastSQLCode(int sqlcode) override { lastSqlCodes.push_back(sqlcode); }
    bool HadFatalError() const override { return fatalCalls > 0; }

    int sqlcaCalls = 0;
    mutable int validCalls = 0;
    int fatalCalls = 0;
    std::vector<int> lastSqlCodes;

private:
    SQLCA* ca_;
    bool valid_;
};

// The SQLCA of the active company file.
SQLCA* ActiveSqlca();

// The integer value of "DMExtendedError", or nullopt when it is not set.
std::optional<std::int32_t> ExtendedError(const Util::Status& status);

// The statement calls of the trace (dbpp_*: no version checks, no
// transaction begin or end), in order.
std::vector<dmtest::TracedCall> StatementCalls(const dmtest::ClientTrace& trace);

// One expected descriptor entry.
struct Var {
    std::int16_t sqltype;
    std::int16_t sqllen;
    bool is_null;
};

// Checks the shape of a traced descriptor: -1 when none, else its entries.
void ExpectShape(int count, const std::vector<dmtest::TracedVar>& vars,
                 const std::vector<Var>& expected, const char* which);

// A company file with "alice" signed in and a raw connection to its rows.
class RecordsTest : public testing::Test {
protected:
    RecordsTest() : raw_(file_.path()) {}

    // Inserts a definition row behind the library's back; answers its id.
    std::int32_t AddDefinition(const std::string& name);
    // Inserts a value row; a null user or value is stored as NULL.
    void AddValue(std::int32_t id, const char* user, const char* value);
    // "NULL" or the text of a column of the one row `sql` answers.
    std::string One(const std::string& sql);

    dmtest::CompanyFile file_;
    dmtest::RawDb raw_;
};

}  // namespace records_test
