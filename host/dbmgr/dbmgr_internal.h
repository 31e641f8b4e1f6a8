// Internals of the database manager: the concrete file manager of an open
// company file and the transaction that lives on its connection. Neither
// class is exported; callers reach them only through IDBFileMgr and
// DMTransaction.
//
// The file manager owns the SQL communication area (and with it the
// connection) and the one transaction object of that connection; nested
// DMTransactionHelpers share that object, so its depth counts the Enter
// calls not yet balanced by a Leave.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DBMgr/companystore.h"
#include "DBMgr/dbmgr.h"
#include "SQLClient/sqlclient.h"
#include "Util/status.h"
#include "Util/tstring.h"

namespace DBMgr::internal {

// Failure status `code`/`message` carrying the connection's SQLCODE
// ("DMExtendedError") and the client's message ("DMExtendedErrorString").
Util::Status StatementFailure(std::int32_t code, const char* message, SQLCA* ca);

// The client's message for the SQLCA's current error; "" when none is set.
std::string ClientMessage(SQLCA* ca);

// Hands a kDatabaseError record for a failure that no statement caller sees
// (a begin or commit inside a destructor) to the diagnostic sink.
void EmitDatabaseError(const char* file, std::int32_t line, const char* function,
                       std::int32_t sqlcode, const std::string& text);

class CompanyFileMgr;

// The function name that the migration's report lines carry.
inline constexpr char kMigrationFunction[] = "DBMgr::MigrateCompanyFile";

// `statement` with the schema's table names put in for {def} (definitions),
// {val} (values), {seq} (the record-id sequence) and {file} (properties).
std::string Sql(std::string_view statement);

// The next record id of the sequence; `*found` false when its row is missing.
Util::Status ReadNextRecordId(SQLCA* ca, bool* found, std::int64_t* next);

// Every row of both preference tables, in one statement through `cursor`,
// appended to the snapshot in the order the database answers them.
Util::Status ReadAllRows(SQLCA* ca, const char* cursor, store::Snapshot* snapshot);

// The reason of an open failure, as DBManager::GetOpenFailure answers it, put
// on `status`.
Util::Status WithOpenFailure(Util::Status status, OpenFailure reason);

// The schema version of the connected company file.
Util::Status SchemaVersion(SQLCA* ca, std::string* version);

// Adds the change history (version 3 on) to a file of version 2, inside the
// caller's transaction: its table and the triggers of both preference
// tables, in the connection engine's own dialect; with `upgrade`, gives a
// file of version 3 the triggers of version 4 instead. A failure has `code`
// and `message` and the failed statement's SQLCODE and text.
Util::Status AddHistory(SQLCA* ca, std::int32_t code, const char* message, bool upgrade = false);

// Brings an open company file to kSchemaVersion in one transaction (nothing
// when it is there already): merges names equal but for trailing blanks and
// removes unreachable definitions, each removed value reported as a message
// diagnostic, then rebuilds both preference tables. A failure leaves the
// file as it was.
Util::Status MigrateCompanyFile(SQLCA* ca);

// The transaction of one connection. Only the outermost Enter begins and only
// the outermost Leave ends; between them every Enter joins.
class ConnectionTransaction final : public DMTransaction {
public:
    ConnectionTransaction(CompanyFileMgr* fileMgr, SQLCA* ca);
    ~ConnectionTransaction() override;

    Util::Status Enter() override { return EnterFor(false); }
    Util::Status EnterToRead() override { return EnterFor(true); }
    Util::Status Leave() override;
    int GetDepth() const override { return depth_; }
    IDBFileMgr* GetFileMgr() const override;
    bool IsActive() const override { return depth_ > 0; }
    Util::Status GetLastEndStatus() const override { return lastEnd_; }
    SQLCA* GetSQLCA() override { return ca_; }
    int GetLastSQLCode() const override { return lastSqlCode_; }
    bool IsValid() const override {
        return ca_ != nullptr && !beginFailed_ && !fatal_ && !fileClosed_ && failedMarks_ == 0;
    }
    void OnFatalError() override;
    void SetLastSQLCode(int sqlcode) override { lastSqlCode_ = sqlcode; }
    bool HadFatalError() const override { return fatal_ || failedMarks_ > 0; }

    // The file was closed (or replaced) under helpers still alive: from now
    // on the transaction is invalid, never touches the connection again, and
    // its outermost Leave answers kTransactionFailed.
    void FileClosed() { fileClosed_ = true; }

private:
    // Where a joining Enter began: the depth it entered at, whether a
    // savepoint marks the state then, and whether a fatal error struck
    // since (its work is to be undone at its Leave).
    struct Mark {
        int depth;
        bool savepoint;
        bool failed;
    };
    Util::Status EnterFor(bool reading);
    Util::Status Join(bool reading);
    void EndMark();

    CompanyFileMgr* fileMgr_;  // owner; outlives this object
    SQLCA* ca_;                // owned by fileMgr_
    int depth_ = 0;            // Enter calls not yet balanced by Leave
    bool owned_ = false;       // the outermost Enter began the engine transaction
    bool reading_ = false;     // ... as a read transaction
    bool beginFailed_ = false;
    bool fatal_ = false;
    bool fileClosed_ = false;
    int lastSqlCode_ = 0;
    std::vector<Mark> marks_;   // of the joining Enters not yet left, innermost last
    int failedMarks_ = 0;       // marks whose work is doomed
    Util::Status beginStatus_;  // why the outermost Enter could not begin
    Util::Status lastEnd_;      // outcome of the last outermost Leave
};

// An open company file: its connection, its type and its signed-in user.
class CompanyFileMgr final : public IDBFileMgr {
public:
    // Takes ownership of `ca`, which must be connected to `location`.
    CompanyFileMgr(std::unique_ptr<SQLCA> ca, const char* location, FileType type);
    ~CompanyFileMgr() override;

    int GetFileType() const override { return type_; }
    const char* GetLocation() const override { return location_.c_str(); }
    const char* GetCurrentUserName() const override { return userName_.c_str(); }
    DMTransaction* GetConnectionTransaction() override { return &transaction_; }
    SQLCA* GetSQLCA() override { return ca_.get(); }

    // Stores the encoded form of `name`; null or "" signs out. The
    // connection marks it for the change history with each transaction's
    // first change.
    void SetUser(const char* name) {
        userName_ = EncodeUserName(name);
        dbcl_set_writer(ca_.get(), userName_.c_str());
    }
    // Stores the encoded form of `name` as the addressed user and leaves
    // the writer the connection marks as it was.
    void ActFor(const char* name) { userName_ = EncodeUserName(name); }

    // Rolls back a transaction still open and disconnects. Idempotent. When
    // helpers still hold the transaction it learns that its file is gone;
    // this object must then outlive them (InUse).
    void Close();
    bool InUse() const { return transaction_.GetDepth() > 0; }

private:
    std::unique_ptr<SQLCA> ca_;
    std::string location_;
    FileType type_;
    Util::TString<> userName_;
    ConnectionTransaction transaction_;
};

// A zeroed communication area with its identifier and size filled in.
std::unique_ptr<SQLCA> NewSQLCA();

}  // namespace DBMgr::internal
