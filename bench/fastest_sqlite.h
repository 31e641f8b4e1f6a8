// The fastest floor on SQLite: each preference path written as the quickest
// correct program we know for the same job and the same end state, on the
// same company file, straight on the SQLite C API. Where sqlite_baseline.h
// repeats the library's statements in the library's order (and so measures
// only the layers between), this one measures how fast the job can be done.
//
// What it does differently, and why it is still the same job:
// - a read is one join in SQLite's own statement transaction, not a
//   definition lookup and a value lookup inside BEGIN IMMEDIATE; it still
//   fails when a name has two definitions or a single value has two rows;
// - a write over a value is one UPDATE of the value column, inside BEGIN
//   IMMEDIATE so that a name holding several rows is refused and rolled back;
//   only when it changes nothing does the program look for the definition,
//   reserve record ids (one UPDATE ... RETURNING) and insert;
// - a list read is one loop over the value rows, the definition's id and
//   the check that the name has only one definition being constant
//   subqueries (a join costs SQLite a fifth more per row);
// - a list write reserves all its record ids in one step (the same ids, in
//   the same order, as one at a time);
// - a bulk read reads the join once, without counting first;
// - a bulk write fills a work table and runs four set statements: renames
//   where the stored name differs, definitions the ids match none of, every
//   value row of each definition of the record's upper-cased name whose
//   value changes, and a company-wide row where a definition has none. Row
//   by row with prepared statements was faster for records that carry their
//   ids until the value table had triggers (the change history's): on such a
//   table SQLite runs every UPDATE in two passes and every row's trigger in
//   a frame of its own, per statement. Names are upper-cased once, before
//   the work table; record ids come from the same reservation in the same
//   order.
//
// Both floors and the library must leave byte-for-byte equal tables; the
// benchmark program's --verify run checks that before any figure is taken.
// Failures throw std::runtime_error with SQLite's message.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "history_answers.h"

namespace bench {

class FastestSqlite {
public:
    // Opens the existing company file at `path` (sqlite_baseline.h makes
    // one) with the library's connection settings (WAL, synchronous=NORMAL,
    // foreign_keys=ON, temp_store=MEMORY).
    explicit FastestSqlite(const std::string& path);
    ~FastestSqlite();
    FastestSqlite(const FastestSqlite&) = delete;
    FastestSqlite& operator=(const FastestSqlite&) = delete;

    // `user` null reads the company-wide value. False when there is none.
    bool GetValue(const std::string& name, const char* user, std::string* value);
    void SetValue(const std::string& name, const std::string& value);  // company-wide
    bool GetList(const std::string& name, std::vector<std::string>* values);
    void SetList(const std::string& name, const std::vector<std::string>& values);
    void Purge(const char* storedUser);
    void BulkRead(TagVector& prefs);
    void BulkWrite(TagVector& prefs);

private:
    enum Id : int;
    sqlite3_stmt* Get(Id id);
    void Run(sqlite3_stmt* stmt);
    [[noreturn]] void Fail(const std::string& what);
    long long ReserveIds(long long count);
    // The id of the definition named `upper`; false when there is none.
    bool DefinitionId(const std::string& upper, long long* id);
    long long InsertDefinition(const std::string& upper, long long abmId);
    void BulkWriteSets(const TagVector& prefs, const std::vector<std::string>& names);
    friend class FastTransaction;

    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;
    // Last, so that it outlives the connection: the triggers' answers.
    std::unique_ptr<HistoryAnswers> answers_;
};

}  // namespace bench
