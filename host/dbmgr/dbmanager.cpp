// DBManager: the host-facing entry points that create, open and close a
// company file and sign a user in, the process-wide active file, and the
// error handler that every failed statement of the library passes through.
//
// A company file is created by sending the schema statements, in the
// original server's dialect, through the SQL client inside one transaction;
// the client translates them for its engine. A file is recognised as a
// company file by its format property.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DBMgr/companyschema.h"
#include "DBMgr/dbmgr.h"
#include "DBMgr/location.h"
#include "Util/diagnostics.h"
#include "Util/platform.h"
#include "Util/tstring.h"
#include "dbmgr_internal.h"
#include "platform/files.h"
#include "sqlrows.h"

UTIL_DEFINE_MODULE_EMPTY_STRING()

namespace DBMgr {
namespace internal {

namespace {

constexpr const char kOpenFailureAttribute[] = "DMOpenFailure";

// Files the engine keeps beside a database file whose contents it applies
// to the file when it opens it: a new file must not find one left over.
constexpr const char* kJournalSuffixes[] = {"-wal", "-journal"};

const Util::Status kNoActiveFileStatus(kNoActiveFile, "No company file is open.");
const Util::Status kCreateFailedStatus(kFileCreateFailed, "The company file could not be created.");
const Util::Status kOpenFailedStatus(kFileOpenFailed, "The company file could not be opened.");

// The active file and the process-wide settings. One company file is active
// per process and it belongs to the thread that opened it.
std::unique_ptr<CompanyFileMgr> g_activeFile;
ErrorHandlerHook g_errorHook;
int g_busyTimeoutMs = 5000;

Util::Status WithExtendedText(const Util::Status& base, const char* text) {
    Util::Status status = base;
    status.SetAttribute("DMExtendedErrorString", text);
    return status;
}

// Sends every schema statement in one transaction. On failure the
// transaction is rolled back and the status names the failed statement's
// SQLCODE and the engine's message.
Util::Status CreateSchema(SQLCA* ca) {
    if (dbcl_begin(ca) != 0) {
        return StatementFailure(kFileCreateFailed, kCreateFailedStatus.GetMessage(), ca);
    }
    for (const char* statement : schema::SchemaStatements()) {
        std::string text(statement);  // the client takes a writable buffer
        dbpp_execute_imm(ca, text.data(), 1);
        if (ca->sqlcode < 0) {
            Util::Status failed =
                StatementFailure(kFileCreateFailed, kCreateFailedStatus.GetMessage(), ca);
            dbcl_rollback(ca);
            return failed;
        }
    }
    if (Util::Status history = AddHistory(ca, kFileCreateFailed, kCreateFailedStatus.GetMessage());
        history.Failed()) {
        dbcl_rollback(ca);
        return history;
    }
    if (dbcl_commit(ca) != 0) {
        Util::Status failed =
            StatementFailure(kFileCreateFailed, kCreateFailedStatus.GetMessage(), ca);
        if (dbcl_in_transaction(ca) != 0) dbcl_rollback(ca);
        return failed;
    }
    return Util::Status::GetSucceeded();
}

// Answers success when the connected file carries this system's format.
Util::Status CheckFormat(SQLCA* ca) {
    std::vector<rows::Cell> row;
    bool found = false;
    if (const rows::Result r = rows::ReadSingleRow(
            ca, Sql("SELECT property_value FROM {file} WHERE property = 'format'"),
            {{rows::Column::Kind::kText, 255}}, &row, &found)) {
        Util::Status failed = kOpenFailedStatus;
        failed.SetAttribute("DMExtendedError", static_cast<long>(r->sqlcode));
        failed.SetAttribute("DMExtendedErrorString", r->message.c_str());
        return failed;
    }
    if (!found || row[0].null || row[0].text != schema::kFormatMark) {
        return WithOpenFailure(
            WithExtendedText(kOpenFailedStatus, "The file is not a company file."),
            OpenFailure::kNoFormatMark);
    }
    return Util::Status::GetSucceeded();
}

// The reason of an open that failed on a statement, by its SQLCODE: the
// engine tells a file that is no database, or one without our tables.
Util::Status Classified(Util::Status status) {
    if (status.FindAttribute(kOpenFailureAttribute) != nullptr) return status;
    const auto* code = status.FindAttribute("DMExtendedError");
    if (code == nullptr || code->kind == Util::Status::AttributeKind::kText) return status;
    if (code->number == DBCL_SQLCODE_TABLE_NOT_FOUND ||
        code->number == DBCL_SQLCODE_COLUMN_NOT_FOUND)
        return WithOpenFailure(std::move(status), OpenFailure::kNoCompanyTables);
    if (code->number == DBCL_SQLCODE_DB_INVALID)
        return WithOpenFailure(std::move(status), OpenFailure::kNotADatabase);
    return status;
}

// A create that failed in the file system rather than in a statement: it
// carries the SQLCODE the SQL client gives a file it cannot make (-82), as
// an engine failure would.
Util::Status FileFailure(const std::string& why) {
    Util::Status status = WithExtendedText(kCreateFailedStatus, why.c_str());
    status.SetAttribute("DMExtendedError", static_cast<long>(DBCL_SQLCODE_DB_NOT_STARTED));
    return status;
}

// Creates a company file at `location` (a path) and connects `*out` to it.
// The schema is built in a scratch folder beside the path and the finished
// file moved into place without replacing anything, so the path holds a
// complete company file or nothing, and a create that loses a race to
// another one touches nothing of the winner's.
Util::Status CreateFile(const char* location, std::unique_ptr<SQLCA>* out) {
    const std::string base(location);
    if (Util::platform::PathExists(base))
        return WithExtendedText(kCreateFailedStatus, "The file exists.");
    for (const char* suffix : kJournalSuffixes) {
        if (Util::platform::PathExists(base + suffix)) {
            const std::string why = "A file " + DisplayLocation(base + suffix) +
                                    " of an earlier database lies beside it; remove it first.";
            return WithExtendedText(kCreateFailedStatus, why.c_str());
        }
    }
    std::string error;
    const std::string scratch = platform::MakeScratchFolderBeside(base, &error);
    if (scratch.empty()) return FileFailure(DisplayLocation(error));
    const std::string built = scratch + "/company.db";

    std::unique_ptr<SQLCA> ca = NewSQLCA();
    if (dbcl_connect(ca.get(), built.c_str(), DBCL_CONNECT_CREATE) != 0) {
        Util::Status failed =
            StatementFailure(kFileCreateFailed, kCreateFailedStatus.GetMessage(), ca.get());
        platform::RemoveScratchFolder(scratch);
        return failed;
    }
    dbcl_set_busy_timeout(ca.get(), g_busyTimeoutMs);
    Util::Status created = CreateSchema(ca.get());
    // Disconnecting folds the write-ahead log into the file: it is whole
    // on its own before it gets its name.
    dbcl_disconnect(ca.get());
    if (created.Succeeded() && Util::platform::PathExists(built + "-wal")) {
        created = FileFailure("The new file could not take in its write-ahead log.");
    } else if (created.Succeeded() && !platform::SyncFile(built, &error)) {
        created = FileFailure(DisplayLocation(error));
    }
    if (created.Failed()) {
        platform::RemoveScratchFolder(scratch);
        return created;
    }
    const platform::LinkResult linked = platform::LinkNewName(built, base, &error);
    platform::RemoveScratchFolder(scratch);
    if (linked == platform::LinkResult::kExists) {
        return WithExtendedText(kCreateFailedStatus, "The file exists.");
    }
    if (linked == platform::LinkResult::kFailed) return FileFailure(DisplayLocation(error));
    // The file is complete and may be in use already: from here on nothing
    // removes it.
    if (dbcl_connect(ca.get(), location, DBCL_CONNECT_OPEN) != 0) {
        return StatementFailure(kFileCreateFailed, kCreateFailedStatus.GetMessage(), ca.get());
    }
    dbcl_set_busy_timeout(ca.get(), g_busyTimeoutMs);
    *out = std::move(ca);
    return Util::Status::GetSucceeded();
}

// Files closed while a DMTransactionHelper still held their transaction: the
// helper keeps a pointer to it, so they live on (disconnected) until no
// helper is left.
std::vector<std::unique_ptr<CompanyFileMgr>> g_closedInUse;

// Replaces the active file with `file` (null closes it).
void SetActive(std::unique_ptr<CompanyFileMgr> file) {
    std::unique_ptr<CompanyFileMgr> previous = std::move(g_activeFile);
    std::erase_if(g_closedInUse,
                  [](const std::unique_ptr<CompanyFileMgr>& f) { return !f->InUse(); });
    if (previous != nullptr) {
        previous->Close();
        if (previous->InUse()) g_closedInUse.push_back(std::move(previous));
    }
    g_activeFile = std::move(file);
}

Util::Status Report(const Util::LocalOps& ops, const Util::Status& status, std::int32_t line) {
    return status.Succeeded() ? status : ops.ReportStatus(status, line);
}

}  // namespace

Util::Status WithOpenFailure(Util::Status status, OpenFailure reason) {
    status.SetAttribute(kOpenFailureAttribute, static_cast<int>(reason));
    return status;
}

std::string ClientMessage(SQLCA* ca) {
    if (ca == nullptr) return std::string();
    char buffer[512];
    const char* message = sqlerror_message(ca, buffer, sizeof(buffer));
    return message != nullptr ? std::string(message) : std::string();
}

Util::Status StatementFailure(std::int32_t code, const char* message, SQLCA* ca) {
    Util::Status status(code, message);
    if (ca != nullptr) {
        status.SetAttribute("DMExtendedError", static_cast<long>(ca->sqlcode));
        status.SetAttribute("DMExtendedErrorString", ClientMessage(ca).c_str());
    }
    return status;
}

void EmitDatabaseError(const char* file, std::int32_t line, const char* function,
                       std::int32_t sqlcode, const std::string& text) {
    Util::Diagnostic record;
    record.kind = Util::Diagnostic::Kind::kDatabaseError;
    record.file = file;
    record.line = static_cast<std::int32_t>(line);
    record.function = function;
    record.code = sqlcode;
    record.level = 0;
    record.eventType = 0;
    record.text = text;
    Util::EmitDiagnostic(record);
}

}  // namespace internal

using internal::CompanyFileMgr;

IDBFileMgr* DBManager::GetActiveFileMgr() {
    return internal::g_activeFile.get();
}

ErrorHandlerCodes DBManager::ErrorHandler(const Util::SourceContext& where, int sqlcode,
                                          char* message, int /*flags*/) {
    Util::Diagnostic record;
    record.kind = Util::Diagnostic::Kind::kDatabaseError;
    record.file = where.GetFile() != nullptr ? where.GetFile() : "";
    record.line = where.GetLine();
    record.function = where.GetFunction() != nullptr ? where.GetFunction() : "";
    record.signature = where.GetSignature() != nullptr ? where.GetSignature() : "";
    record.code = sqlcode;
    record.level = 0;
    record.eventType = 0;
    record.text = message != nullptr ? message : "";
    Util::EmitDiagnostic(record);
    if (internal::g_errorHook) {
        return internal::g_errorHook(where, sqlcode, message != nullptr ? message : "");
    }
    // A failed statement leaves its transaction in a state nobody checked:
    // committing it could store half of a call (an old list deleted, the new
    // one cut short). Without a host's judgement every error dooms the
    // transaction, so each call lands whole or not at all.
    return sqlcode < 0 ? kFatal : kContinue;
}

void DBManager::SetErrorHandlerHook(ErrorHandlerHook hook) {
    internal::g_errorHook = std::move(hook);
}

Util::Status DBManager::CreateCompanyFile(const char* location) {
    Util::LocalOps ops(
        Util::SourceContext(__FILE__, __LINE__, "DBMgr::DBManager::CreateCompanyFile",
                            "static Util::Status DBMgr::DBManager::CreateCompanyFile("
                            "const char* location)"));
    if (location == nullptr || *location == 0) {
        return internal::Report(
            ops, internal::WithExtendedText(internal::kCreateFailedStatus, "No location given."),
            __LINE__);
    }
    if (dbcl_location_is_server(location) != 0) {
        // A server creates the company tables in one transaction of its own:
        // a failed create leaves nothing to remove.
        std::unique_ptr<SQLCA> ca = internal::NewSQLCA();
        if (dbcl_connect(ca.get(), location, DBCL_CONNECT_CREATE) != 0) {
            return internal::Report(
                ops,
                internal::StatementFailure(kFileCreateFailed,
                                           internal::kCreateFailedStatus.GetMessage(), ca.get()),
                __LINE__);
        }
        dbcl_set_busy_timeout(ca.get(), internal::g_busyTimeoutMs);
        Util::Status created = internal::CreateSchema(ca.get());
        if (created.Failed()) {
            dbcl_disconnect(ca.get());
            return internal::Report(ops, created, __LINE__);
        }
        internal::SetActive(
            std::make_unique<CompanyFileMgr>(std::move(ca), location, kCompanyFile));
        return Util::Status::GetSucceeded();
    }
    std::unique_ptr<SQLCA> ca;
    Util::Status created = internal::CreateFile(location, &ca);
    if (created.Failed()) return internal::Report(ops, created, __LINE__);
    internal::SetActive(std::make_unique<CompanyFileMgr>(std::move(ca), location, kCompanyFile));
    return Util::Status::GetSucceeded();
}

Util::Status DBManager::OpenCompanyFile(const char* location, FileType type, OpenMode mode) {
    Util::LocalOps ops(Util::SourceContext(__FILE__, __LINE__, "DBMgr::DBManager::OpenCompanyFile",
                                           "static Util::Status DBMgr::DBManager::OpenCompanyFile("
                                           "const char* location, DBMgr::FileType type, "
                                           "DBMgr::OpenMode mode)"));
    if (location == nullptr || *location == 0) {
        return internal::Report(
            ops, internal::WithExtendedText(internal::kOpenFailedStatus, "No location given."),
            __LINE__);
    }
    std::unique_ptr<SQLCA> ca = internal::NewSQLCA();
    const int connectMode = mode == kReadOnly ? DBCL_CONNECT_READ_ONLY : DBCL_CONNECT_OPEN;
    if (dbcl_connect(ca.get(), location, connectMode) != 0) {
        return internal::Report(
            ops,
            internal::Classified(internal::StatementFailure(
                kFileOpenFailed, internal::kOpenFailedStatus.GetMessage(), ca.get())),
            __LINE__);
    }
    dbcl_set_busy_timeout(ca.get(), internal::g_busyTimeoutMs);
    Util::Status checked = internal::CheckFormat(ca.get());
    // A read-only open works with the file as it is: an earlier schema
    // compares names exactly until a writing open migrates it.
    if (checked.Succeeded() && mode != kReadOnly) checked = internal::MigrateCompanyFile(ca.get());
    // A migration replaces both preference tables: a reader that waits for
    // it must read the new ones as committed, not through an earlier snapshot.
    if (checked.Succeeded()) {
        const std::string tables =
            std::string(schema::kDefinitionTable) + ", " + schema::kValueTable;
        dbcl_set_reader_tables(ca.get(), tables.c_str());
    }
    if (checked.Failed()) {
        dbcl_disconnect(ca.get());
        return internal::Report(ops, internal::Classified(checked), __LINE__);
    }
    internal::SetActive(std::make_unique<CompanyFileMgr>(std::move(ca), location, type));
    return Util::Status::GetSucceeded();
}

OpenFailure DBManager::GetOpenFailure(const Util::Status& status) {
    if (status.GetStatusCode() != kFileOpenFailed) return OpenFailure::kNone;
    const auto* reason = status.FindAttribute(internal::kOpenFailureAttribute);
    if (reason == nullptr || reason->kind == Util::Status::AttributeKind::kText)
        return OpenFailure::kNone;
    return static_cast<OpenFailure>(reason->number);
}

void DBManager::CloseCompanyFile() {
    internal::SetActive(nullptr);
}

namespace {

// The failure of a call that needs the active file when none is open.
Util::Status NoActiveFile(const char* function, const char* signature) {
    Util::LocalOps ops(Util::SourceContext(__FILE__, __LINE__, function, signature));
    return ops.ReportStatus(internal::kNoActiveFileStatus, __LINE__);
}

}  // namespace

Util::Status DBManager::SignIn(const char* userName) {
    if (internal::g_activeFile == nullptr) {
        return NoActiveFile("DBMgr::DBManager::SignIn",
                            "static Util::Status DBMgr::DBManager::SignIn(const char* userName)");
    }
    internal::g_activeFile->SetUser(userName);
    return Util::Status::GetSucceeded();
}

Util::Status DBManager::ActFor(const char* userName) {
    if (internal::g_activeFile == nullptr) {
        return NoActiveFile("DBMgr::DBManager::ActFor",
                            "static Util::Status DBMgr::DBManager::ActFor(const char* userName)");
    }
    internal::g_activeFile->ActFor(userName);
    return Util::Status::GetSucceeded();
}

void DBManager::SetServerTimeouts(int connectMilliseconds, int statementMilliseconds) {
    dbcl_set_server_timeouts(connectMilliseconds, statementMilliseconds);
}

void DBManager::SetBusyTimeout(int milliseconds) {
    internal::g_busyTimeoutMs = milliseconds < 0 ? 0 : milliseconds;
    if (internal::g_activeFile != nullptr) {
        dbcl_set_busy_timeout(internal::g_activeFile->GetSQLCA(), internal::g_busyTimeoutMs);
    }
}

}  // namespace DBMgr
