/*
 * Changes one stored company value per call in a SQLite file, each call in its own transaction,
 * with statements prepared once when the file is opened. Write takes the write lock at once with
 * BEGIN IMMEDIATE, inserts the history row itself in the mode without triggers, then updates and
 * commits. All of these statements run through Step, which resets them for the next call and turns
 * a failure into a rollback and an exception.
 */
#include "history_floor.h"

#include <stdexcept>

namespace {

constexpr const char* kWriter = "bench";

// The library's single write, as one guarded statement (bench/fastest_sqlite.cpp
// has the same; the benchmark's name holds one company value, never a list).
constexpr const char* kUpdate =
    "UPDATE cf_pref_attribute_value SET preference_value = ?2 WHERE preference_id = (SELECT "
    "preference_id FROM cf_pref_attribute WHERE preference_name = ?1) AND user_name IS NULL";

// Without triggers the program records the change itself, before the
// update, while the old value is still there to read; an unchanged value
// makes no row, as the triggers make none.
constexpr const char* kRecord =
    "INSERT INTO dm_pref_history (transaction_id, changed_at, user_name, preference_name, "
    "level_user, action, old_value, new_value) SELECT 0, ?3, ?4, a.preference_name, NULL, "
    "'update', v.preference_value, ?2 FROM cf_pref_attribute AS a JOIN cf_pref_attribute_value "
    "AS v ON v.preference_id = a.preference_id WHERE a.preference_name = ?1 AND v.user_name IS "
    "NULL AND v.preference_value IS NOT ?2";

}  // namespace

HistoryFloor::HistoryFloor(const std::string& path, FloorWrite how) : how_(how) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
        throw std::runtime_error("floor: cannot open " + path);
    const char* setup =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
        "PRAGMA temp_store=MEMORY;";
    if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db_, "BEGIN IMMEDIATE", -1, SQLITE_PREPARE_PERSISTENT, &begin_,
                           nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db_, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &commit_, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v3(db_, kUpdate, -1, SQLITE_PREPARE_PERSISTENT, &update_, nullptr) !=
            SQLITE_OK ||
        (how_ == FloorWrite::kRecordsItself &&
         sqlite3_prepare_v3(db_, kRecord, -1, SQLITE_PREPARE_PERSISTENT, &record_, nullptr) !=
             SQLITE_OK))
        throw std::runtime_error(std::string("floor: ") + sqlite3_errmsg(db_));
    answers_ = std::make_unique<bench::HistoryAnswers>(db_, kWriter);
}

HistoryFloor::~HistoryFloor() {
    // SQLite refuses to close a connection that still has statements, so they go first. record_ is
    // null in the trigger mode, and finalizing null does nothing.
    for (sqlite3_stmt* s : {begin_, commit_, update_, record_}) sqlite3_finalize(s);
    sqlite3_close(db_);
}

void HistoryFloor::Step(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    // None of the statements returns rows, so SQLITE_DONE is the one good answer.
    if (rc != SQLITE_DONE) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw std::runtime_error(std::string("floor: ") + sqlite3_errmsg(db_));
    }
}

void HistoryFloor::Write(const char* name, const char* value) {
    Step(begin_);
    if (how_ == FloorWrite::kRecordsItself) {
        char time[32];
        bench::HistoryTime(time);
        // SQLITE_STATIC makes SQLite keep the pointer and not a copy, so name, value and time must
        // stay unchanged until Step has run.
        sqlite3_bind_text(record_, 1, name, -1, SQLITE_STATIC);
        sqlite3_bind_text(record_, 2, value, -1, SQLITE_STATIC);
        sqlite3_bind_text(record_, 3, time, -1, SQLITE_STATIC);
        sqlite3_bind_text(record_, 4, kWriter, -1, SQLITE_STATIC);
        Step(record_);
    }
    sqlite3_bind_text(update_, 1, name, -1, SQLITE_STATIC);
    sqlite3_bind_text(update_, 2, value, -1, SQLITE_STATIC);
    Step(update_);
    // Rows written by triggers are not counted here, so 1 is right in both modes; 0 means that the
    // name has no company value.
    if (sqlite3_changes(db_) != 1) throw std::runtime_error("floor: the write changed no row");
    Step(commit_);
}
