// Opening the company file for a command, judging what the library reported,
// and the outer transaction of writing commands.
#include "session.h"

#include <cstdio>
#include <filesystem>

#include "Util/platform.h"
#include "Util/tstring.h"
#include "errors.h"
#include "names.h"
#include "terminal.h"

namespace dmtavlin {

namespace {

// Opens, creates and closes the company file through the process-wide database manager, and turns
// failed statuses into thrown errors. A Diagnostics object has to exist first: its sink gathers
// the records from which Session and WriteTransaction word their failures. Session clears those
// records before it opens the file, so that an open is judged by its own records. A
// WriteTransaction has to end before its Session does, because the session's destructor closes the
// file under it.
const char* KindName(Util::Diagnostic::Kind kind) {
    switch (kind) {
        case Util::Diagnostic::Kind::kReport:
            return "report";
        case Util::Diagnostic::Kind::kAssert:
            return "assert";
        case Util::Diagnostic::Kind::kMessage:
            return "message";
        case Util::Diagnostic::Kind::kDatabaseError:
            return "database";
    }
    return "?";
}

void PrintTrace(const Util::Diagnostic& d) {
    // Appended piece by piece: g++ 12 at -O2 takes long chains of string
    // additions for overlapping copies (-Wrestrict).
    std::string line = "trace: ";
    line.append(KindName(d.kind)).append(" ").append(d.file).append(":");
    line.append(std::to_string(d.line)).append(" ").append(d.function);
    if (d.kind == Util::Diagnostic::Kind::kReport ||
        d.kind == Util::Diagnostic::Kind::kDatabaseError) {
        line.append(" ").append(std::to_string(d.code));
    }
    if (!d.text.empty()) line.append(" ").append(d.text);
    PrintUsageNote(line);
}

// The busy wait the last opened company file was given, for messages.
int g_waitInForce = 5000;
// Whether that file was opened to read only: a wait then held up a read (on
// a server, behind a schema migration's last step).
bool g_readOnly = false;

// A server that does not answer at all gets a little more than a busy one:
// its statements may wait for a lock and then still have work to do.
void ApplyWaits(const GlobalOptions& options) {
    g_waitInForce = options.waitMilliseconds;
    DBMgr::DBManager::SetBusyTimeout(options.waitMilliseconds);
    DBMgr::DBManager::SetServerTimeouts(options.waitMilliseconds + 5000,
                                        options.waitMilliseconds + 120000);
}

bool FileExists(const std::string& location) {
    return Util::platform::PathExists(location);
}

// A folder given as the company file: the engine would answer only "disk
// I/O error" for it.
void RefuseFolder(const GlobalOptions& options) {
    std::error_code ignored;  // what cannot be looked at is left to the open to judge
    const std::filesystem::path path(reinterpret_cast<const char8_t*>(options.location.c_str()));
    if (options.server || !std::filesystem::is_directory(path, ignored)) return;
    std::string folder = options.shown;
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    throw Failure(options.shown + " is a directory, not a company file; give the path of a " +
                  "file (for example " + Util::platform::JoinPath(folder, "company.db") + ")");
}

// Why a write waited in vain, with the wait that was in force.
std::string BusyReason() {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", g_waitInForce / 1000.0);
    return std::string(g_readOnly ? "the company file cannot be read now: a writer held it for "
                                  : "the company file cannot be written now: another writer "
                                    "held it for ") +
           "longer than the wait in force (--wait " + seconds + ")";
}

// The SQLCODE behind a failed status: the one it carries, else the last
// statement that failed.
std::int32_t SqlcodeOf(const Util::Status& status, const Diagnostics* diagnostics) {
    if (const auto* c = status.FindAttribute("DMExtendedError");
        c != nullptr && c->kind != Util::Status::AttributeKind::kText && c->number < 0) {
        return static_cast<std::int32_t>(c->number);
    }
    if (diagnostics != nullptr && diagnostics->LastDatabaseError() != nullptr) {
        return diagnostics->LastDatabaseError()->code;
    }
    return 0;
}

}  // namespace

Diagnostics::Diagnostics(bool verbose) : verbose_(verbose) {
    // The sink captures `this`, so the object must stay where it is until the destructor puts the
    // previous sink back. Nested Diagnostics must therefore end in the reverse order of their
    // making.
    previous_ = Util::SetDiagnosticSink([this](const Util::Diagnostic& d) {
        records_.push_back(d);
        if (verbose_) PrintTrace(d);
    });
}

Diagnostics::~Diagnostics() {
    Util::SetDiagnosticSink(previous_);
}

// Walks from the newest record back. A report of `function` wins even over later reports of other
// functions; `any` remembers the newest of those as the fallback. The pointer goes into records_,
// so the next diagnostic or Clear may invalidate it.
const Util::Diagnostic* Diagnostics::LastReport(std::string_view function) const {
    const Util::Diagnostic* any = nullptr;
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (it->kind != Util::Diagnostic::Kind::kReport) continue;
        if (it->function == function) return &*it;
        if (any == nullptr) any = &*it;
    }
    return any;
}

// A text shorter than `prefix` cannot match, since substr stops at its end; an empty prefix
// matches the newest message.
const Util::Diagnostic* Diagnostics::FindMessage(std::string_view prefix) const {
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (it->kind == Util::Diagnostic::Kind::kMessage &&
            std::string_view(it->text).substr(0, prefix.size()) == prefix) {
            return &*it;
        }
    }
    return nullptr;
}

bool Diagnostics::HasReportCode(std::int32_t code) const {
    for (const Util::Diagnostic& d : records_) {
        if (d.kind == Util::Diagnostic::Kind::kReport && d.code == code) return true;
    }
    return false;
}

const Util::Diagnostic* Diagnostics::LastDatabaseError() const {
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (it->kind == Util::Diagnostic::Kind::kDatabaseError) return &*it;
    }
    return nullptr;
}

std::string DescribeDatabaseError(const Util::Diagnostic& d) {
    std::string text = "SQLCODE " + std::to_string(d.code) + (d.text.empty() ? "" : ": " + d.text);
    if (d.code == DBMgr::kSqlcodeLocked) text += "; " + BusyReason();
    return text;
}

std::string DescribeStatus(const Util::Status& status, const Diagnostics* diagnostics) {
    std::string text = "error " + std::to_string(status.GetStatusCode()) + ": " +
                       (status.GetMessage() != nullptr ? status.GetMessage() : "");
    // The reason a statement failed, when there was a failed statement: the
    // client's own text first, else the SQLCODE the status carries.
    std::string reason;
    bool busyNoted = false;  // DescribeDatabaseError gives the busy reason itself
    if (const auto* s = status.FindAttribute("DMExtendedErrorString"); s != nullptr) {
        reason = s->text;
    } else if (diagnostics != nullptr && diagnostics->LastDatabaseError() != nullptr) {
        reason = DescribeDatabaseError(*diagnostics->LastDatabaseError());
        busyNoted = diagnostics->LastDatabaseError()->code == DBMgr::kSqlcodeLocked;
    } else if (const auto* c = status.FindAttribute("DMExtendedError");
               c != nullptr && c->kind != Util::Status::AttributeKind::kText && c->number < 0) {
        reason = "SQLCODE " + std::to_string(c->number);
    }
    // A lock wait that ran out surfaces as whatever the library was doing
    // (a load, a delete, a prepare) on a server, where the wait falls on the
    // transaction's first statement rather than on its begin.
    if (!busyNoted && status.Failed() && SqlcodeOf(status, diagnostics) == DBMgr::kSqlcodeLocked) {
        reason += (reason.empty() ? "" : "; ") + BusyReason();
    }
    if (!reason.empty()) text += " (" + reason + ")";
    return text;
}

std::string WithBusyReason(std::string text, const Util::Status& status) {
    if (status.Failed() && SqlcodeOf(status, nullptr) == DBMgr::kSqlcodeLocked)
        text += "; " + BusyReason();
    return text;
}

void ThrowStatus(const Util::Status& status, const Diagnostics& diagnostics,
                 const std::string& context) {
    std::string text = DescribeStatus(status, &diagnostics);
    if (!context.empty()) text += " [" + context + "]";
    throw ToolError(ToolError::Kind::kFailure, status.GetStatusCode(), text);
}

Session::Session(const GlobalOptions& options, Diagnostics& diagnostics, Access access,
                 const std::function<void(const std::string&)>& warn)
    : diagnostics_(diagnostics) {
    RefuseFolder(options);
    if (!options.server && !FileExists(options.location)) {
        throw ToolError(ToolError::Kind::kFailure, std::nullopt,
                        "error: no company file at " + options.shown,
                        "(create one with 'dmtavlin init', or give --db or DMTAVLIN_DB)");
    }
    diagnostics_.Clear();
    ApplyWaits(options);
    g_readOnly = access == Access::kReadOnly;
    Util::Status opened = DBMgr::DBManager::OpenCompanyFile(
        options.location.c_str(), DBMgr::kCompanyFile,
        access == Access::kReadOnly ? DBMgr::kReadOnly : DBMgr::kReadWrite);
    if (opened.Failed()) ThrowOpenFailure(opened, diagnostics_, options);
    // A file brought to the current schema on this open: what the merge of
    // names equal but for trailing blanks removed.
    for (const Util::Diagnostic& d : diagnostics_.records()) {
        if (d.kind == Util::Diagnostic::Kind::kMessage &&
            d.function == "DBMgr::MigrateCompanyFile") {
            if (warn) {
                warn(d.text);
            } else {
                PrintWarning(d.text);
            }
        }
    }
    file_ = DBMgr::DBManager::GetActiveFileMgr();
    if (file_ == nullptr) {
        DBMgr::DBManager::CloseCompanyFile();
        throw Failure("the database manager has no active file after opening " + options.shown);
    }
    if (!options.user.empty()) {
        Util::Status signedIn = DBMgr::DBManager::SignIn(options.user.c_str());
        if (signedIn.Failed()) {
            DBMgr::DBManager::CloseCompanyFile();
            ThrowStatus(signedIn, diagnostics_, "signing in " + options.user);
        }
    }
}

Session::~Session() {
    DBMgr::DBManager::CloseCompanyFile();
}

void Session::Create(const GlobalOptions& options, Diagnostics& diagnostics) {
    RefuseFolder(options);
    if (!options.server && FileExists(options.location)) {
        throw Failure("a file already exists at " + options.shown + "; init makes new files only");
    }
    diagnostics.Clear();
    ApplyWaits(options);
    Util::Status created = DBMgr::DBManager::CreateCompanyFile(options.location.c_str());
    DBMgr::DBManager::CloseCompanyFile();
    if (created.Failed()) ThrowStatus(created, diagnostics, options.shown);
}

// Asks the open file who is signed in instead of trusting the options; a null and an empty name
// both mean nobody.
std::string Session::RequireUser(std::string_view forWhat) const {
    const char* name = file_->GetCurrentUserName();
    if (name == nullptr || *name == 0) {
        throw UsageError(std::string(forWhat) +
                         " needs a signed-in user: give --as USER or set DMTAVLIN_USER");
    }
    return name;
}

std::string EncodeUserOrThrow(const std::string& name, std::string_view what) {
    Util::TString<> encoded = DBMgr::IDBFileMgr::EncodeUserName(name.c_str());
    if (encoded.empty()) {
        throw UsageError(std::string(what) + " '" + name +
                         "' is empty once stored (blanks are trimmed); give a real user name");
    }
    // Copied with its length, since `encoded` ends with this function.
    return std::string(encoded.c_str(), encoded.length());
}

WriteTransaction::WriteTransaction(const Session& session) : session_(session) {
    helper_.emplace(nullptr, nullptr);
    transaction_ = helper_->GetTransaction();
    if (transaction_ == nullptr || !transaction_->IsValid()) {
        const int sqlcode = transaction_ != nullptr ? transaction_->GetLastSQLCode() : 0;
        helper_.reset();
        std::string text = sqlcode == DBMgr::kSqlcodeLocked
                               ? BusyReason()
                               : "the company file cannot be written now";
        text += " (the transaction could not be begun";
        if (sqlcode != 0) text += ", SQLCODE " + std::to_string(sqlcode);
        if (const auto* d = session_.diagnostics().LastDatabaseError(); d != nullptr) {
            text += ": " + d->text;
        }
        throw Failure(text + ")");
    }
}

WriteTransaction::~WriteTransaction() {
    // A helper still present means neither Commit nor Abandon has run. Both reset it, and Commit
    // does so before it throws, so a failed commit does not lead to a second rollback here.
    if (helper_) Abandon();
}

void WriteTransaction::Abandon() {
    if (!helper_) return;
    // Marks the transaction as failed, so that the helper's destruction on the next line ends it
    // with a rollback instead of a commit.
    transaction_->OnFatalError();
    helper_.reset();
}

void WriteTransaction::Commit() {
    // After Abandon or an earlier Commit this does nothing and reports no failure.
    if (!helper_) return;
    // A statement whose failure the database manager judged fatal dooms the
    // transaction; its end then rolls back, which is a failure to report.
    const bool doomed = transaction_->HadFatalError();
    helper_.reset();
    if (doomed) {
        throw Failure(
            "the database rolled the transaction back after a fatal error; nothing "
            "was written");
    }
    // Destroying the helper is what ends the transaction, so its end status can be asked for only
    // now, whereas the fatal flag was taken before.
    Util::Status ended = transaction_->GetLastEndStatus();
    if (ended.Failed()) ThrowStatus(ended, session_.diagnostics(), "ending the transaction");
}

}  // namespace dmtavlin
