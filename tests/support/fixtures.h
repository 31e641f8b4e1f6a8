// Shared test fixtures: temporary folders, real company files, direct SQLite
// access to check what was stored, and capture of diagnostics and of the SQL
// client's trace.
//
// Engine: with DMTAVLIN_TEST_PG set to a libpq connection string of a
// throwaway PostgreSQL server, company databases are made on that server
// (a fresh schema per database) instead of in SQLite files, and RawDb talks
// to the server.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "SQLClient/sqlclient.h"
#include "Util/diagnostics.h"
#include "Util/platform.h"

// libpq's connection, when the build has the PostgreSQL engine (fixtures_with_postgres.cpp).
struct pg_conn;

namespace dmtest {

// The test server's connection string (DMTAVLIN_TEST_PG), or null on SQLite.
const char* TestServer();
inline bool OnPostgres() {
    return TestServer() != nullptr;
}

// True when the database at `location` stores any bytes in its texts: every
// SQLite file, and a server database whose encoding is SQL_ASCII (a UTF8 one
// refuses bytes that are not UTF-8).
bool CarriesAnyBytes(const std::string& location);

// Skips a test that only holds on SQLite (files, PRAGMA, query plans).
#define DMTEST_SKIP_ON_POSTGRES(reason) \
    if (::dmtest::OnPostgres()) GTEST_SKIP() << "SQLite only: " << reason

class TempDir;
// A location for a new, empty database: the file `name` in `dir` on SQLite;
// on PostgreSQL a schema of its own on the test server (made when the
// location is first connected with create 1).
std::string FreshLocation(const TempDir& dir, const std::string& name);
// Drops the schema of a location from FreshLocation (nothing on SQLite).
void DropLocation(const std::string& location);
// Takes the company file at `location` (closed) back to the first schema:
// names compare exactly and no schema version is recorded, so the next
// writing open migrates it. On either engine.
void MakeSchemaOne(const std::string& location);
// Takes the company file at `location` (closed) back to version 2: no change
// history, so the next writing open adds it. On either engine.
void MakeSchemaTwo(const std::string& location);
// Takes the company file at `location` (closed) back to version 3: on
// SQLite its history triggers read the writer from the table dbcl_writer, as
// they did then (the objects are the same on PostgreSQL).
void MakeSchemaThree(const std::string& location);

// A fresh folder under $TMPDIR, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const {
        return Util::platform::JoinPath(path_, name);
    }

private:
    std::string path_;
};

// A new company file in its own temporary folder (on PostgreSQL a schema of
// its own), active and with `user` signed in; closed (and its schema dropped)
// at the end of the test.
class CompanyFile {
public:
    explicit CompanyFile(const char* user = "alice");
    ~CompanyFile();
    const std::string& path() const { return path_; }

private:
    TempDir dir_;
    std::string path_;
};

using Row = std::vector<std::optional<std::string>>;

// A second, independent connection to a company database (SQLite, or libpq
// for a PostgreSQL location), to check stored rows with plain SQL and to
// change them behind the library's back.
class RawDb {
public:
    explicit RawDb(const std::string& path);
    ~RawDb();
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    // Every row of `sql`, each column as text (nullopt for NULL). Fails the test on an error.
    std::vector<Row> Query(const std::string& sql);
    // A single integer answer (COUNT(*) and the like).
    std::int64_t Scalar(const std::string& sql);
    void Exec(const std::string& sql);
    // Null on PostgreSQL.
    sqlite3* handle() { return db_; }

private:
    sqlite3* db_ = nullptr;
    pg_conn* pg_ = nullptr;
};

// Captures every diagnostic while alive.
class DiagnosticCapture {
public:
    DiagnosticCapture();
    ~DiagnosticCapture();
    const std::vector<Util::Diagnostic>& records() const { return records_; }
    std::vector<Util::Diagnostic> OfKind(Util::Diagnostic::Kind kind) const;
    void Clear() { records_.clear(); }

private:
    std::vector<Util::Diagnostic> records_;
    Util::DiagnosticSink previous_;
};

// One traced client call, with every text copied.
struct TracedVar {
    std::int16_t sqltype;
    std::int16_t sqllen;
    bool is_null;
};
struct TracedCall {
    std::string entry;
    std::optional<std::string> text;
    std::optional<std::string> cursor;
    std::optional<std::string> module;
    int in_count;
    std::vector<TracedVar> in;
    int out_count;
    std::vector<TracedVar> out;
    unsigned int rows;
    std::int32_t sqlcode;
    std::int32_t rows_done;
};

// Records the SQL client's trace while alive and clears injected faults at
// the end.
class ClientTrace {
public:
    ClientTrace();
    ~ClientTrace();
    const std::vector<TracedCall>& calls() const { return calls_; }
    std::vector<TracedCall> Entries(const std::string& entry) const;
    void Clear() { calls_.clear(); }

private:
    static void OnEvent(const dbcl_trace_event* event, void* self);
    std::vector<TracedCall> calls_;
};

// Makes DBManager::ErrorHandler answer `answer` while alive and counts its calls.
class ErrorHandlerAnswer {
public:
    explicit ErrorHandlerAnswer(DBMgr::ErrorHandlerCodes answer);
    ~ErrorHandlerAnswer();
    int calls() const { return calls_; }
    const std::vector<int>& sqlcodes() const { return sqlcodes_; }

private:
    int calls_ = 0;
    std::vector<int> sqlcodes_;
};

}  // namespace dmtest
