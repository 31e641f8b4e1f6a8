// The fastest program we know for the single write of bench/history_bench,
// straight on the SQLite C API, on a company file the library made: the
// floor that tells how much of the history's cost any writer of such a file
// must pay, and so how low the ratio of "on" to "off" can go at all.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "history_answers.h"

enum class FloorWrite {
    kThroughTriggers,  // one UPDATE; the file's triggers record it (on, off)
    kRecordsItself,    // a file without triggers: the program writes the row
};

class HistoryFloor {
public:
    // Opens `path` as our client does (WAL, synchronous NORMAL, foreign
    // keys) and answers the triggers' questions as our connections do.
    HistoryFloor(const std::string& path, FloorWrite how);
    ~HistoryFloor();
    HistoryFloor(const HistoryFloor&) = delete;
    HistoryFloor& operator=(const HistoryFloor&) = delete;

    // Sets the company value of `name` to `value` in one transaction,
    // leaving what the library's write leaves (with its history row).
    void Write(const char* name, const char* value);

private:
    void Step(sqlite3_stmt* statement);

    FloorWrite how_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* update_ = nullptr;
    sqlite3_stmt* record_ = nullptr;  // kRecordsItself: the history row
    std::unique_ptr<bench::HistoryAnswers> answers_;
};
