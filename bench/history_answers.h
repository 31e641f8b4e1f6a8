// What the company file's history triggers ask the connection that writes
// (the writer, the transaction's id and its time, through a built-in
// function's name that our SQL client answers on its connections), answered
// on a floor's own connection the way the client answers them: so that a
// floor leaves the library's history rows, and pays for them what the
// library pays, rather than SQLite's per-row time formatting and an empty
// writer, as another program does.
#pragma once

#include <sqlite3.h>

#include <string>

namespace bench {

// Now, UTC, to the millisecond, as the history stores it: 24 characters and
// a NUL into `text`.
void HistoryTime(char* text);

class HistoryAnswers {
public:
    // Answers on `db` (open, and outliving this) for the writer `writer`,
    // the stored form of the signed-in user.
    HistoryAnswers(sqlite3* db, std::string writer);
    HistoryAnswers(const HistoryAnswers&) = delete;
    HistoryAnswers& operator=(const HistoryAnswers&) = delete;

private:
    static void Answer(sqlite3_context* context, int argc, sqlite3_value** argv);
    static void OnRowChange(void* self, int op, const char* database, const char* table,
                            sqlite3_int64 rowid);
    static int OnCommit(void* self);
    static void OnRollback(void* self);
    void End();

    std::string writer_;
    sqlite3_int64 first_ = 0;  // the transaction's first history row, once inserted
    char time_[32] = {};       // the transaction's time, once asked
};

}  // namespace bench
