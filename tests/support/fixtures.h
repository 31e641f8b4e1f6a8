// Shared test fixtures: temporary folders, real company files, direct SQLite
// access to check what was stored, and capture of diagnostics and of the SQL
// client's trace.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "SQLClient/sqlclient.h"
#include "Util/diagnostics.h"

namespace dmtest {

// A fresh folder under $TMPDIR, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A new company file in its own temporary folder, active and with `user`
// signed in; closed at the end of the test.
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

// A second, independent SQLite connection to a company file, to check stored
// rows with plain SQL and to change them behind the library's back.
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
    sqlite3* handle() { return db_; }

private:
    sqlite3* db_ = nullptr;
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
