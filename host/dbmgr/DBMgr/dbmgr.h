// The host's database manager: the open company file, its signed-in user,
// the transactions that database operations run in, and the error handler
// that sees every failed statement.
//
// A host program (the command-line tool, a test) opens a company file through
// the host-facing part of DBManager; the preference library then finds it
// through GetActiveFileMgr and runs every statement inside a transaction that
// a DMTransactionHelper holds or supplies.
//
// Thread-safety: one company file is active per process; the file manager,
// its connection and its transaction belong to the thread that opened it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "DBMgr/api.h"
#include "SQLClient/sqlclient.h"
#include "Util/diagnostics.h"
#include "Util/status.h"
#include "Util/tstring.h"

namespace DBMgr {

class IDBFileMgr;

// What the error handler answers after a failed statement. The library acts
// on kFatal (1) only: it then calls the transaction's OnFatalError.
enum ErrorHandlerCodes : int { kContinue = 0, kFatal = 1 };

// File types a file manager answers from GetFileType.
enum FileType : int { kCompanyFile = 0, kCIndexFile = 1 };

// How OpenCompanyFile opens a file. kReadOnly: every write fails, and the
// file's transactions take no lock, so they never wait for (or block) a
// writer; a file the process may not write, or in a folder it may not
// write, can be read this way.
enum OpenMode : int { kReadWrite = 0, kReadOnly = 1 };

// A transaction on the connection of one company file. The virtual slot
// order is part of the contract: GetSQLCA is the 8th entry of the virtual
// table, IsValid the 10th, OnFatalError the 11th, SetLastSQLCode the 12th.
// The destructor comes last, because on the Itanium ABI it takes two entries
// and would push every slot after it. Tests may derive their own transactions.
class DBMGR_API DMTransaction {
public:
    virtual bool HadFatalError() const = 0;  // 1
    // Joins the transaction open on the connection, or begins one. A begin
    // that fails (kTransactionBeginFailed) leaves the transaction invalid
    // until the balancing Leave; the Enter still counts. An Enter that joins
    // a transaction its caller began (an outer Enter's, or one begun on the
    // connection directly) marks a savepoint there, so that what happens
    // until its Leave can be undone alone (see OnFatalError); a mark that
    // cannot be set leaves the transaction invalid until that Leave.
    virtual Util::Status Enter() = 0;  // 2
    // Ends one Enter. The Leave of a joining Enter keeps what was done since
    // its mark, or undoes it after OnFatalError. The outermost end commits,
    // or rolls back when OnFatalError was called outside every joining Enter
    // or the begin failed; its status is kept in GetLastEndStatus, and a
    // failed end is also emitted as a diagnostic.
    virtual Util::Status Leave() = 0;                   // 3
    virtual int GetDepth() const = 0;                   // 4
    virtual IDBFileMgr* GetFileMgr() const = 0;         // 5
    virtual bool IsActive() const = 0;                  // 6
    virtual Util::Status GetLastEndStatus() const = 0;  // 7
    // The communication area of the connection; null when there is none.
    virtual SQLCA* GetSQLCA() = 0;           // 8
    virtual int GetLastSQLCode() const = 0;  // 9
    // False once the transaction could not begin or a fatal error struck it
    // (inside a joining Enter: until that Enter's Leave).
    virtual bool IsValid() const = 0;  // 10
    // Dooms the work since the innermost joining Enter: its Leave rolls back
    // to that Enter's mark, and the transaction is valid again with all that
    // was done before it. With no joining Enter open it dooms the whole
    // transaction: the outermost Leave rolls back. A mark that cannot be
    // rolled back to dooms the whole transaction too.
    virtual void OnFatalError() = 0;               // 11
    virtual void SetLastSQLCode(int sqlcode) = 0;  // 12
    virtual ~DMTransaction();                      // 13 (and 14 on the Itanium ABI)
    // Enter for work that only reads: a transaction it begins is a read
    // transaction (dbcl_begin_read: no writers' lock, never waiting for a
    // writer), and joining needs no savepoint, since a read leaves nothing
    // to undo. An Enter (for writing) that joins a read transaction gets an
    // invalid transaction until its Leave. Not part of the original
    // interface: it comes after the destructor so that every slot above
    // keeps its place; a transaction that does not tell reads apart enters
    // as for writing.
    virtual Util::Status EnterToRead() { return Enter(); }  // 15 (14 elsewhere)
};

// Holds the caller's transaction, or supplies one from the active file for
// its own lifetime: it joins a transaction already open on that connection
// (with a savepoint of its own, so that a fatal error during its lifetime
// undoes only the work done during it) or begins one, which the outermost
// helper ends (commit, or rollback after OnFatalError). Never commits a
// transaction it was given.
class DBMGR_API DMTransactionHelper {
public:
    // What the work in the helper's lifetime does: kRead enters with
    // EnterToRead, so that a transaction the helper begins takes no writers'
    // lock; a transaction it was given is held as it is either way.
    enum class Purpose : std::uint8_t { kReadWrite, kRead };

    // `fileMgr` null means the active file manager.
    DMTransactionHelper(IDBFileMgr* fileMgr, DMTransaction* transaction);
    DMTransactionHelper(IDBFileMgr* fileMgr, DMTransaction* transaction, Purpose purpose);
    DMTransactionHelper(const DMTransactionHelper&) = delete;
    DMTransactionHelper& operator=(const DMTransactionHelper&) = delete;
    virtual ~DMTransactionHelper();

    DMTransaction* GetTransaction() const { return m_pTransaction; }

    // Null when the helper holds no transaction (no file is open). Callers
    // test it directly.
    DMTransaction* m_pTransaction;

private:
    bool m_entered;  // this helper called Enter and must call Leave
};

// Builds DMTransactionHelper(nullptr, nullptr, Purpose::kRead) in `storage`
// (`size` bytes, aligned for a DMTransactionHelper) and answers it, or null
// when `size` is below sizeof(DMTransactionHelper); the caller ends it
// through its virtual destructor. An entry point beyond the original host
// interface, with C linkage so that a library can look it up when it is
// loaded and keep to DMTransactionHelper(nullptr, nullptr) against a host
// that lacks it.
extern "C" DBMGR_API DMTransactionHelper* DMConstructReadTransactionHelper(void* storage,
                                                                           std::size_t size);

// A company file opened by DBManager.
class DBMGR_API IDBFileMgr {
public:
    virtual int GetFileType() const = 0;          // 1: kCIndexFile for a CIndex file
    virtual const char* GetLocation() const = 0;  // 2
    // The signed-in user's name, as EncodeUserName gives it; "" when nobody
    // has signed in.
    virtual const char* GetCurrentUserName() const = 0;     // 3
    virtual DMTransaction* GetConnectionTransaction() = 0;  // 4
    virtual SQLCA* GetSQLCA() = 0;                          // 5
    virtual ~IDBFileMgr();

    // The stored form of a user name: ASCII letters folded to lower case and
    // blanks (space, tab) at both ends removed; every other byte unchanged. A
    // null name gives the empty string. Deterministic: the same name always
    // gives the same text.
    static Util::TString<> EncodeUserName(const char* name);
};

// Why OpenCompanyFile failed, as far as the file is at fault.
enum class OpenFailure : int {
    kNone = 0,         // opened, or failed for another reason (the status says which)
    kNotADatabase,     // the file is not a database at all
    kNoCompanyTables,  // a database, but without the company tables
    kNoFormatMark,     // a database whose format property is not this system's
    kNewerSchema,      // a company file of a schema version newer than this program's
};

using ErrorHandlerHook = std::function<ErrorHandlerCodes(const Util::SourceContext& where,
                                                         int sqlcode, const char* message)>;

class DBMGR_API DBManager {
public:
    // The file manager of the open company file; null when none is open.
    static IDBFileMgr* GetActiveFileMgr();

    // Called after every statement that left a negative SQLCODE. Records the
    // failure (a kDatabaseError diagnostic) and answers what the hook says;
    // without a hook, kFatal for every negative SQLCODE (the transaction
    // rolls back) and kContinue otherwise.
    static ErrorHandlerCodes ErrorHandler(const Util::SourceContext& where, int sqlcode,
                                          char* message, int flags);
    // Installs the answer of ErrorHandler (an empty function: the default).
    static void SetErrorHandlerHook(ErrorHandlerHook hook);

    // --- Host-facing API ---------------------------------------------------
    // Creates a new, empty company file at `location` with every table the
    // preference library needs, and makes it the active file (closing the
    // one active before). Fails when the file exists, whoever made it, even
    // when several processes create the same file at once: exactly one
    // succeeds. A file is built beside its name and moved into place whole,
    // so a crash leaves either a complete company file or none (and at most
    // a folder named LOCATION.creating-XXXXXX, safe to remove); a failed
    // create removes only what it made. A failed statement's SQLCODE and the
    // engine's message travel as "DMExtendedError" and
    // "DMExtendedErrorString".
    static Util::Status CreateCompanyFile(const char* location);
    // Opens an existing company file and makes it the active file (closing
    // the one active before). A file that is missing, is not a database or
    // lacks the company-file format property fails with kFileOpenFailed and
    // leaves the active file as it was. With kCIndexFile the file manager
    // answers 1 from GetFileType. With kReadOnly every write fails and no
    // transaction of the file waits for a writer.
    static Util::Status OpenCompanyFile(const char* location, FileType type = kCompanyFile,
                                        OpenMode mode = kReadWrite);
    // The reason a failed OpenCompanyFile gave (kNone for any other status).
    static OpenFailure GetOpenFailure(const Util::Status& status);
    // Closes the active file; a transaction still open is rolled back. A
    // DMTransactionHelper still alive then holds a transaction that is no
    // longer valid: it ends without touching any file, and its end status
    // (GetLastEndStatus) is kTransactionFailed. Opening or creating another
    // file closes the active one the same way.
    static void CloseCompanyFile();
    // Signs `userName` in to the active file (null or "" signs out); fails
    // with kNoActiveFile when no file is open.
    static Util::Status SignIn(const char* userName);
    // Addresses `userName`'s values as the signed-in user's for the calls
    // that follow, while the change history keeps naming the user signed in
    // last as their writer: a change made on another user's behalf. Fails
    // with kNoActiveFile when no file is open; SignIn ends it.
    static Util::Status ActFor(const char* userName);
    // Milliseconds a writer waits for another process's lock (default 5000),
    // for the active file and every file opened later.
    static void SetBusyTimeout(int milliseconds);
    // How long to wait for a database server that does not answer: to
    // connect, and for each statement (0: without end; defaults 10000 and
    // 300000). Past it the statement is cancelled and fails. Process-wide.
    static void SetServerTimeouts(int connectMilliseconds, int statementMilliseconds);
};

// Status codes of the host-facing API, with their messages:
// -7001 "No company file is open."
// -7002 "The company file could not be created."
// -7003 "The company file could not be opened."
// -7004 "The transaction could not be ended."
// and of DMTransaction:
// -7005 "The transaction could not be begun."
// -7006 "The transaction was left more often than entered."
// and of the company store (DBMgr/companystore.h, kStoreFailed):
// -7007 "The company store could not be read or written."
inline constexpr std::int32_t kNoActiveFile = -7001;
inline constexpr std::int32_t kFileCreateFailed = -7002;
inline constexpr std::int32_t kFileOpenFailed = -7003;
inline constexpr std::int32_t kTransactionFailed = -7004;
inline constexpr std::int32_t kTransactionBeginFailed = -7005;
inline constexpr std::int32_t kTransactionNotEntered = -7006;

// The SQLCODE a statement answers when another writer held the company file
// (or the server's rows) for longer than the busy timeout: what a host tells
// its user as "try again later" rather than as a fault.
inline constexpr std::int32_t kSqlcodeLocked = DBCL_SQLCODE_LOCKED;

}  // namespace DBMgr
