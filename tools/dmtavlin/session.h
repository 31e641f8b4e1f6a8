// The tool's hold on the host: the open company file with its signed-in
// user, the library's diagnostics, and the outer transaction that makes a
// writing command land entirely or not at all.
//
// Everything here goes through the database manager's host-facing API and
// the utility library's diagnostic sink; the preference library itself is
// called only by the commands.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "Util/diagnostics.h"
#include "Util/status.h"

namespace dmtavlin {

struct GlobalOptions {
    std::string location;  // the company file, or a database server
    std::string shown;     // the location as messages show it (no password)
    bool server = false;   // the location names a database server, not a file
    std::string user;      // signed in after opening; empty signs nobody in
    bool verbose = false;  // print every diagnostic of the library
    // How long a call waits for a busy file or server (--wait).
    int waitMilliseconds = 5000;
};

// How a command opens the company file: commands that only read open it
// read-only, so that they never wait for a writer and work on files and
// folders the user may not write.
enum class Access { kReadWrite, kReadOnly };

// Collects the diagnostics of the library for the life of the tool; with
// `verbose` it also prints each one on standard error as it comes.
class Diagnostics {
public:
    explicit Diagnostics(bool verbose);
    ~Diagnostics();
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    // Forgets what was collected (call before the library call to judge).
    void Clear() { records_.clear(); }
    const std::vector<Util::Diagnostic>& records() const { return records_; }

    // The last status report of the function named `function` (its
    // reporting scope's name), or, when there is none, the last report of
    // any function; null when nothing was reported.
    const Util::Diagnostic* LastReport(std::string_view function) const;
    // The last message whose text starts with `prefix`; null when none.
    const Util::Diagnostic* FindMessage(std::string_view prefix) const;
    // Whether a status report with this code was made.
    bool HasReportCode(std::int32_t code) const;
    // The last failed statement, null when none.
    const Util::Diagnostic* LastDatabaseError() const;

private:
    std::vector<Util::Diagnostic> records_;
    bool verbose_;
    Util::DiagnosticSink previous_;
};

// "SQLCODE n: TEXT" of a failed statement; for a lock wait that ran out,
// with the wait that was in force.
std::string DescribeDatabaseError(const Util::Diagnostic& d);

// "error CODE: MESSAGE", followed by the database's reason in parentheses
// when the status or the diagnostics carry one for a failed statement.
std::string DescribeStatus(const Util::Status& status, const Diagnostics* diagnostics);
// `text`, and when `status` failed on a lock that was waited for in vain,
// why and for how long.
std::string WithBusyReason(std::string text, const Util::Status& status);

// Throws the failure (exit 1) for a status the library answered: a
// ToolError carrying the status code.
[[noreturn]] void ThrowStatus(const Util::Status& status, const Diagnostics& diagnostics,
                              const std::string& context = {});

// An open company file, closed (rolling back anything left open) at the end.
class Session {
public:
    // Opens the existing file at options.location and signs options.user in.
    // What a migration of the file on this open removed goes to `warn`, a
    // line each (empty: printed as warnings on standard error).
    Session(const GlobalOptions& options, Diagnostics& diagnostics,
            Access access = Access::kReadWrite,
            const std::function<void(const std::string&)>& warn = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Creates a new company file (failing when one exists) and closes it.
    static void Create(const GlobalOptions& options, Diagnostics& diagnostics);

    DBMgr::IDBFileMgr& file() const { return *file_; }
    Diagnostics& diagnostics() const { return diagnostics_; }
    // The signed-in user's stored name; throws a usage error when nobody is
    // signed in (a user-level call would otherwise reach the company value).
    std::string RequireUser(std::string_view forWhat) const;

private:
    Diagnostics& diagnostics_;
    DBMgr::IDBFileMgr* file_ = nullptr;
};

// The stored form of a user name; throws a usage error when it is empty
// (an empty stored name addresses the company-wide values).
std::string EncodeUserOrThrow(const std::string& name, std::string_view what);

// The outer transaction of a writing command: every library call made while
// it lives joins it. Commit ends it and throws when the end failed; a
// transaction neither committed nor abandoned is rolled back.
class WriteTransaction {
public:
    explicit WriteTransaction(const Session& session);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    // Rolls back everything done in the transaction.
    void Abandon();
    void Commit();

private:
    const Session& session_;
    std::optional<DBMgr::DMTransactionHelper> helper_;
    DBMgr::DMTransaction* transaction_ = nullptr;
};

}  // namespace dmtavlin
