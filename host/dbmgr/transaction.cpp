// Transactions of the database manager: the connection transaction that
// every database operation of a company file runs in, and the helper that
// holds or supplies one for the length of a scope.
//
// The engine transaction is begun by the outermost Enter and ended by the
// outermost Leave, so nested operations of one call share one unit of work.
// An Enter that joins a transaction its caller began marks a savepoint
// there: a fatal error before its Leave then undoes only what was done since
// the mark, and the caller keeps its transaction and its earlier work.
// A failure to end it often happens in a destructor, where no caller can
// receive a status; it is therefore kept (GetLastEndStatus) and emitted as a
// diagnostic as well.
#include "DBMgr/dbmgr.h"
#include "dbmgr_internal.h"

namespace DBMgr {

DMTransaction::~DMTransaction() = default;

namespace internal {

namespace {

const Util::Status kBeginFailedStatus(kTransactionBeginFailed,
                                      "The transaction could not be begun.");
const Util::Status kEndFailedStatus(kTransactionFailed, "The transaction could not be ended.");
const Util::Status kUnbalancedLeaveStatus(kTransactionNotEntered,
                                          "The transaction was left more often than entered.");

Util::Status FileClosedStatus() {
    Util::Status status = kEndFailedStatus;
    status.SetAttribute("DMExtendedErrorString",
                        "The company file was closed while the transaction was open; it was "
                        "rolled back.");
    return status;
}
const Util::Status kFileClosedStatus = FileClosedStatus();

Util::Status WriteInReadStatus() {
    Util::Status status = kBeginFailedStatus;
    status.SetAttribute("DMExtendedErrorString",
                        "Work that writes cannot join a transaction begun for reading.");
    return status;
}
const Util::Status kWriteInReadStatus = WriteInReadStatus();

}  // namespace

ConnectionTransaction::ConnectionTransaction(CompanyFileMgr* fileMgr, SQLCA* ca)
    : fileMgr_(fileMgr),
      ca_(ca),
      beginStatus_(Util::Status::GetSucceeded()),
      lastEnd_(Util::Status::GetSucceeded()) {}

ConnectionTransaction::~ConnectionTransaction() = default;

IDBFileMgr* ConnectionTransaction::GetFileMgr() const {
    return fileMgr_;
}

Util::Status ConnectionTransaction::EnterFor(bool reading) {
    if (fileClosed_) {
        ++depth_;
        return kFileClosedStatus;
    }
    if (depth_ > 0) {
        ++depth_;
        return beginFailed_ ? beginStatus_ : Join(reading);
    }
    // A new outermost transaction: nothing of the previous one carries over.
    depth_ = 1;
    fatal_ = false;
    beginFailed_ = false;
    owned_ = false;
    reading_ = false;
    lastSqlCode_ = 0;
    marks_.clear();
    failedMarks_ = 0;
    beginStatus_ = Util::Status::GetSucceeded();
    if (ca_ == nullptr) {
        beginFailed_ = true;
        beginStatus_ = Util::Status::GetNullPtrArg();
        return beginStatus_;
    }
    if (dbcl_in_transaction(ca_) != 0) {
        // Someone else began it on this connection; it is theirs to end.
        return Join(reading);
    }
    if ((reading ? dbcl_begin_read(ca_) : dbcl_begin(ca_)) != 0) {
        beginFailed_ = true;
        lastSqlCode_ = ca_->sqlcode;
        beginStatus_ = StatementFailure(kBeginFailedStatus.GetStatusCode(),
                                        kBeginFailedStatus.GetMessage(), ca_);
        EmitDatabaseError(__FILE__, __LINE__, "DBMgr::internal::ConnectionTransaction::Enter",
                          ca_->sqlcode, ClientMessage(ca_));
        return beginStatus_;
    }
    owned_ = true;
    reading_ = reading;
    return Util::Status::GetSucceeded();
}

Util::Status ConnectionTransaction::Join(bool reading) {
    if (reading_ && !reading) {
        // A read transaction cannot take writes (on a server it refuses
        // them; on a file it would take the lock only now, after its reads).
        marks_.push_back(Mark{depth_, false, true});
        ++failedMarks_;
        return kWriteInReadStatus;
    }
    // A read leaves nothing to undo, and in a doomed transaction nothing
    // runs any more: neither needs a savepoint.
    if (reading || !IsValid()) {
        marks_.push_back(Mark{depth_, false, false});
        return Util::Status::GetSucceeded();
    }
    if (dbcl_savepoint(ca_) != 0) {
        // Without a mark this Enter's work could not be undone alone: it
        // gets none to do.
        lastSqlCode_ = ca_->sqlcode;
        const Util::Status failed = StatementFailure(kBeginFailedStatus.GetStatusCode(),
                                                     kBeginFailedStatus.GetMessage(), ca_);
        EmitDatabaseError(__FILE__, __LINE__, "DBMgr::internal::ConnectionTransaction::Join",
                          ca_->sqlcode, ClientMessage(ca_));
        marks_.push_back(Mark{depth_, false, true});
        ++failedMarks_;
        return failed;
    }
    marks_.push_back(Mark{depth_, true, false});
    return Util::Status::GetSucceeded();
}

void ConnectionTransaction::OnFatalError() {
    if (marks_.empty()) {
        fatal_ = true;
        return;
    }
    Mark& innermost = marks_.back();
    if (!innermost.failed) {
        innermost.failed = true;
        ++failedMarks_;
    }
}

void ConnectionTransaction::EndMark() {
    const Mark mark = marks_.back();
    marks_.pop_back();
    if (mark.failed) --failedMarks_;
    if (!mark.savepoint || fileClosed_) return;
    if ((mark.failed ? dbcl_rollback_to_savepoint(ca_) : dbcl_release_savepoint(ca_)) == 0) return;
    // The work since the mark can be neither kept apart nor undone alone:
    // the whole transaction goes.
    fatal_ = true;
    lastSqlCode_ = ca_->sqlcode;
    EmitDatabaseError(__FILE__, __LINE__, "DBMgr::internal::ConnectionTransaction::EndMark",
                      ca_->sqlcode, ClientMessage(ca_));
}

Util::Status ConnectionTransaction::Leave() {
    if (depth_ == 0) return kUnbalancedLeaveStatus;
    if (!marks_.empty() && marks_.back().depth == depth_) EndMark();
    if (--depth_ > 0) return Util::Status::GetSucceeded();

    if (fileClosed_) {
        // Closing the file rolled the transaction back already.
        owned_ = false;
        lastEnd_ = kFileClosedStatus;
        return lastEnd_;
    }

    if (beginFailed_) {
        // Nothing was begun, so nothing was committed.
        lastEnd_ = beginStatus_;
        return lastEnd_;
    }
    if (!owned_) {
        lastEnd_ = Util::Status::GetSucceeded();
        return lastEnd_;
    }
    owned_ = false;
    if (!fatal_ && dbcl_commit(ca_) == 0) {
        lastEnd_ = Util::Status::GetSucceeded();
        return lastEnd_;
    }
    Util::Status ended = Util::Status::GetSucceeded();
    if (!fatal_) {
        // The commit failed: keep its reason, then make sure nothing of the
        // transaction stays open on the connection.
        ended =
            StatementFailure(kEndFailedStatus.GetStatusCode(), kEndFailedStatus.GetMessage(), ca_);
        lastSqlCode_ = ca_->sqlcode;
        EmitDatabaseError(__FILE__, __LINE__, "DBMgr::internal::ConnectionTransaction::Leave",
                          ca_->sqlcode, ClientMessage(ca_));
    }
    if (dbcl_in_transaction(ca_) != 0 && dbcl_rollback(ca_) != 0) {
        if (ended.Succeeded()) {
            ended = StatementFailure(kEndFailedStatus.GetStatusCode(),
                                     kEndFailedStatus.GetMessage(), ca_);
            lastSqlCode_ = ca_->sqlcode;
        }
        EmitDatabaseError(__FILE__, __LINE__, "DBMgr::internal::ConnectionTransaction::Leave",
                          ca_->sqlcode, ClientMessage(ca_));
    }
    lastEnd_ = ended;
    return lastEnd_;
}

}  // namespace internal

DMTransactionHelper::DMTransactionHelper(IDBFileMgr* fileMgr, DMTransaction* transaction)
    : DMTransactionHelper(fileMgr, transaction, Purpose::kReadWrite) {}

DMTransactionHelper::DMTransactionHelper(IDBFileMgr* fileMgr, DMTransaction* transaction,
                                         Purpose purpose)
    : m_pTransaction(transaction), m_entered(false) {
    if (m_pTransaction != nullptr) return;
    IDBFileMgr* file = fileMgr != nullptr ? fileMgr : DBManager::GetActiveFileMgr();
    if (file == nullptr) return;
    m_pTransaction = file->GetConnectionTransaction();
    if (m_pTransaction == nullptr) return;
    // A begin that fails leaves the transaction invalid (callers test
    // IsValid); it still counts as entered so that the Leave balances it.
    if (purpose == Purpose::kRead) {
        m_pTransaction->EnterToRead();
    } else {
        m_pTransaction->Enter();
    }
    m_entered = true;
}

DMTransactionHelper::~DMTransactionHelper() {
    if (m_entered) m_pTransaction->Leave();
}

}  // namespace DBMgr
