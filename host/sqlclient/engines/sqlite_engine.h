// The SQLite engine behind the SQL client: one sqlite3 connection per
// communication area, in WAL mode with synchronous=NORMAL, foreign keys on
// and a busy timeout. sqlite_engine.cpp holds the connection and statements,
// sqlite_translator.cpp the translation of the server dialect into SQLite's,
// sqlite_pinned.cpp the UPDATE assignments that translation may leave out.
//
// Global temporary tables: their definitions live in the catalog table
// main.dbcl_global_temporary (name, owner, columns); every connection creates
// a TEMP table of each at connect, when it creates one, and when a statement
// names one that another connection defined later (Refresh). Statements name
// them owner-qualified; the translation drops the owner.
#pragma once

#include <sqlite3.h>

#include "engine.h"

namespace dbcl {

// Maps a SQLite result code (extended codes included) and its message to a SQLCODE.
std::int32_t SqliteToSqlcode(int rc, const char* message);

class SqliteConnection final : public EngineConnection {
public:
    SqliteConnection(sqlite3* db, bool read_only) : db_(db), read_only_(read_only) {}
    ~SqliteConnection() override;

    // Settings and TEMP tables of a fresh connection; 0 or a negative SQLCODE.
    // `shown` is the path as messages may show it.
    std::int32_t Setup(const std::string& shown);

    const char* Name() const override { return "sqlite"; }
    std::int32_t Translate(TokenSpan statement, int host_count,
                           std::vector<PlanStep>* steps) override;
    bool Refresh() override;
    std::int32_t Prepare(const std::string& sql, std::unique_ptr<EngineStatement>* out) override;
    std::int32_t Begin() override;
    std::int32_t BeginRead() override;
    std::int32_t Commit() override;
    std::int32_t Rollback() override;
    bool InTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }
    bool HoldsWriteLock() const override {
        return sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE;
    }
    std::int32_t BeginAtomic(bool* outermost) override;
    std::int32_t EndAtomic(bool outermost, bool keep) override;
    void SetWriter(std::string user) override { writer_ = std::move(user); }
    void SetHistoryTable(std::string table) override { history_table_ = std::move(table); }
    void HistoryRowsReplaced() override { transaction_first_ = 0; }
    void SetChangeOnlyTriggers(std::string names) override;
    void SetBusyTimeout(int milliseconds) override { sqlite3_busy_timeout(db_, milliseconds); }
    std::int64_t LastInsertId() const override { return sqlite3_last_insert_rowid(db_); }
    std::int32_t Explain(const std::string& sql, std::vector<std::string>* lines) override;
    std::int32_t DataVersion(std::int64_t* version) override;

    // Records the connection's current error; answers its SQLCODE.
    std::int32_t Fail(int rc);
    std::int32_t Fail(std::int32_t sqlcode, std::string message);
    sqlite3* db() const { return db_; }

private:
    enum Fixed {
        kBegin,
        kBeginRead,
        kCommit,
        kRollback,
        kSavepoint,
        kRelease,
        kRollbackTo,
        kFixedCount
    };
    std::int32_t RunFixed(Fixed which);
    std::int32_t Exec(const char* sql);

    // sqlite_history.cpp: what the file's history triggers read of this
    // connection (DBCL_SQLITE_WRITER and the rest), kept per transaction.
    std::int32_t InstallHistoryHooks();
    static void HistoryFunction(sqlite3_context* context, int argc, sqlite3_value** argv);
    static void OnRowChange(void* self, int op, const char* database, const char* table,
                            sqlite3_int64 rowid);
    static int OnCommit(void* self);
    static void OnRollback(void* self);
    void EndHistoryTransaction();
    // Creates the TEMP table of every catalogued global temporary table this
    // connection lacks; answers whether it created any.
    bool LoadGlobalTemporaries(std::int32_t* sqlcode);

    // sqlite_translator.cpp
    std::int32_t TranslateCreateTable(TokenSpan s, const RenderOptions& o,
                                      std::vector<PlanStep>* steps);
    std::int32_t TranslateGlobalTemporary(TokenSpan s, const RenderOptions& o,
                                          std::vector<PlanStep>* steps);
    std::int32_t TranslateMerge(TokenSpan s, const RenderOptions& o, std::vector<PlanStep>* steps);
    IdentityEffect IdentityOf(TokenSpan table, const RenderOptions& o) const;
    // sqlite_pinned.cpp: leaves out of an UPDATE the assignments its WHERE
    // makes no-ops; answers whether it rewrote `step`.
    bool TrimPinned(TokenSpan s, const RenderOptions& o, PlanStep* step);
    // The condition under which a MERGE's update leaves a target row exactly
    // as it is, each assigned value written between `open` and `close` (a
    // subquery that finds it, or plain parentheses where the source row is
    // at hand); "" when it cannot be told safely.
    std::string UnchangedByMerge(const MergeStatement& m, const RenderOptions& o,
                                 const std::string& open, const std::string& close);
    // A trigger of `table` that is not one of change_only_ (or no way to tell).
    bool HasOtherTriggers(const std::string& table);
    bool IsKeyColumn(const std::string& table, const std::string& column);

    sqlite3* db_;
    // Opened for reading only: transactions begin deferred and never take
    // the write lock, so a reader never waits for a writer.
    bool read_only_;
    std::string writer_;                    // the user the history records; "" for nobody
    std::string history_table_;             // whose first row in a transaction gives its id
    sqlite3_int64 transaction_first_ = 0;   // that row's id; 0 until there is one
    std::vector<std::string> change_only_;  // dbcl_set_change_only_triggers, lower case
    char change_time_[24] = {};             // the transaction's time once asked, else ""
    sqlite3_stmt* fixed_[kFixedCount] = {};
    int atomic_depth_ = 0;  // savepoints open in the transaction
    std::vector<OwnedName> global_temporaries_;
    int merge_count_ = 0;  // names the work table of each translated MERGE
};

}  // namespace dbcl
