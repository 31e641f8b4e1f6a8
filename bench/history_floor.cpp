#include "history_floor.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace {

constexpr const char* kWriter = "bench";
constexpr std::size_t kTimeBytes = sizeof "YYYY-MM-DDTHH:MM:SS.mmmZ" - 1;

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

// Now, UTC, to the millisecond: the date and second are formatted once a
// second, the milliseconds by hand, as the fastest way.
void Now(char* text) {
    static std::time_t second = -1;
    static char prefix[kTimeBytes + 1];  // "YYYY-MM-DDTHH:MM:SS."
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    if (ms / 1000 != second) {
        second = static_cast<std::time_t>(ms / 1000);
        std::tm parts{};
        gmtime_r(&second, &parts);
        std::strftime(prefix, sizeof prefix, "%Y-%m-%dT%H:%M:%S.", &parts);
    }
    std::memcpy(text, prefix, kTimeBytes - 4);
    const auto milli = static_cast<int>(ms % 1000);
    text[kTimeBytes - 4] = static_cast<char>('0' + milli / 100);
    text[kTimeBytes - 3] = static_cast<char>('0' + milli / 10 % 10);
    text[kTimeBytes - 2] = static_cast<char>('0' + milli % 10);
    text[kTimeBytes - 1] = 'Z';
    text[kTimeBytes] = 0;
}

}  // namespace

HistoryFloor::HistoryFloor(const std::string& path, FloorWrite how) : how_(how) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
        throw std::runtime_error("floor: cannot open " + path);
    const char* setup =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
        "PRAGMA temp_store=MEMORY;";
    // Only the three indexes the triggers ask: each transaction here makes
    // one history row, whose own change id is its transaction (0).
    if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_create_function_v2(db_, "sqlite_compileoption_get", 1,
                                   SQLITE_UTF8 | SQLITE_INNOCUOUS, this, &Answer, nullptr, nullptr,
                                   nullptr) != SQLITE_OK ||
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
}

HistoryFloor::~HistoryFloor() {
    for (sqlite3_stmt* s : {begin_, commit_, update_, record_}) sqlite3_finalize(s);
    sqlite3_close(db_);
}

void HistoryFloor::Answer(sqlite3_context* context, int, sqlite3_value** argv) {
    auto* self = static_cast<HistoryFloor*>(sqlite3_user_data(context));
    switch (sqlite3_value_int(argv[0])) {
        case -1:
            sqlite3_result_text(context, kWriter, -1, SQLITE_STATIC);
            return;
        case -3:
            if (self->time_[0] == 0) Now(self->time_);
            sqlite3_result_text(context, self->time_, kTimeBytes, SQLITE_STATIC);
            return;
        default:  // -2: no transaction id yet, so the row's own
            return;
    }
}

void HistoryFloor::Step(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw std::runtime_error(std::string("floor: ") + sqlite3_errmsg(db_));
    }
}

void HistoryFloor::Write(const char* name, const char* value) {
    time_[0] = 0;
    Step(begin_);
    if (how_ == FloorWrite::kRecordsItself) {
        Now(time_);
        sqlite3_bind_text(record_, 1, name, -1, SQLITE_STATIC);
        sqlite3_bind_text(record_, 2, value, -1, SQLITE_STATIC);
        sqlite3_bind_text(record_, 3, time_, kTimeBytes, SQLITE_STATIC);
        sqlite3_bind_text(record_, 4, kWriter, -1, SQLITE_STATIC);
        Step(record_);
    }
    sqlite3_bind_text(update_, 1, name, -1, SQLITE_STATIC);
    sqlite3_bind_text(update_, 2, value, -1, SQLITE_STATIC);
    Step(update_);
    if (sqlite3_changes(db_) != 1) throw std::runtime_error("floor: the write changed no row");
    Step(commit_);
}
