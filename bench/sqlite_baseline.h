// The engine's floor: each preference path written directly against the
// SQLite C API, doing the SQL work that the library's call does and nothing
// else. It is what the library's time is measured against.
//
// Same work means: the same tables, constraints and indexes (the file is made
// from the host's own CREATE statements, bench_common.h's CompanySchema), the
// same connection settings (WAL,
// synchronous=NORMAL, foreign_keys=ON, temp_store=MEMORY); one BEGIN IMMEDIATE
// ... COMMIT per call, as the host's transaction helper runs it; the same
// statements in the same order (definition by name, value by id and user,
// record ids reserved from dm_abm_sequence, the temporary table and two set
// operations for a bulk write), each prepared once and reused. What the
// floor leaves out is everything between the caller and the engine: status
// objects, reporting scopes, descriptors, the dialect translation, fixed
// field buffers. Where SQLite lacks a statement of the original server's
// dialect the floor uses SQLite's direct form (UPDATE ... FROM and INSERT ...
// SELECT for MERGE, sqlite3_last_insert_rowid for @@identity).
//
// Failures throw std::runtime_error with SQLite's message, after rolling the
// call's transaction back.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "history_answers.h"

namespace bench {

class Baseline {
public:
    // Creates a company file at `path` (create true) with the tables that
    // the host creates, or opens an existing one.
    Baseline(const std::string& path, bool create);
    ~Baseline();
    Baseline(const Baseline&) = delete;
    Baseline& operator=(const Baseline&) = delete;

    sqlite3* db() { return db_; }

    // `user` null addresses the company-wide value, otherwise the stored
    // user name. Get answers false when there is no definition or value.
    bool GetValue(const std::string& name, const char* user, std::string* value);
    void SetValue(const std::string& name, const std::string& value, const char* user);
    // Replaces `values` with the list; false when the name has no definition.
    bool GetList(const std::string& name, const char* user, std::vector<std::string>* values);
    void SetList(const std::string& name, const char* user, const std::vector<std::string>& values);
    // Removes every value of `storedUser`; answers the rows removed.
    long Purge(const char* storedUser);
    // Appends one record per value row that has a definition.
    void BulkRead(TagVector& prefs);
    // Gives every record two new record ids, then renames or creates the
    // definitions and overwrites or creates the values, as the bulk write does.
    void BulkWrite(TagVector& prefs);

    // The engine's plan of one of the statements above, for a check that the
    // floor uses the indexes it should.
    std::vector<std::string> Plan(const char* sql);

private:
    enum Id : int;
    sqlite3_stmt* Get(Id id);
    void Run(sqlite3_stmt* stmt);  // steps to the end, then resets
    [[noreturn]] void Fail(const char* what);
    // Moves the sequence on by `count`; answers the first id reserved.
    long long ReserveIds(long long count);
    bool LoadDefinition(const std::string& upperName, long long* id);
    friend class CallTransaction;

    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;
    // Last, so that it outlives the connection: the triggers' answers.
    std::unique_ptr<HistoryAnswers> answers_;
};

}  // namespace bench
