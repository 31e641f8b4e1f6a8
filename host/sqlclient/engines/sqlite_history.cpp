// What the company file's history triggers read of a connection of ours
// (DBCL_SQLITE_WRITER, DBCL_SQLITE_TRANSACTION, DBCL_SQLITE_CHANGE_TIME).
//
// A trigger stored in the file runs on every connection that writes it, and
// a function it names must exist on each of them, or the trigger does not
// prepare and that program can no longer write. So the triggers call one of
// SQLite's own functions, sqlite_compileoption_get, which answers NULL for a
// negative index everywhere; a connection may define a function of a
// built-in's name, and ours answers three of those indexes with what the
// history records. Nothing of it is written to the file, so no other writer
// can ever see, or be recorded under, our writer's name.
//
// Per transaction: its id is the change id of its first history row, learnt
// from the row's insert (the update hook); its time is taken once, when the
// first trigger asks. Both end with the transaction (the commit and rollback
// hooks, which run for every transaction, autocommit ones included).
#include <chrono>
#include <cstring>

#include "sqlite_engine.h"

namespace dbcl {
namespace {

constexpr int kWriter = -1;
constexpr int kTransaction = -2;
constexpr int kChangeTime = -3;
constexpr std::size_t kTimeBytes = sizeof "YYYY-MM-DDTHH:MM:SS.mmmZ" - 1;

// Writes `value` as `width` decimal digits at `out`.
char* Digits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
    return out + width;
}

// Now, UTC, to the millisecond, as the history's text has it, into `text`
// (kTimeBytes). By hand: the formatting functions of the C library
// cost more than the rest of a trigger's row.
void UtcMillisecondsText(char* text) {
    using namespace std::chrono;
    const auto now = floor<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{now - day};
    std::memcpy(text, "0000-00-00T00:00:00.000Z", kTimeBytes);
    Digits(text, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    Digits(text + 5, static_cast<unsigned>(date.month()), 2);
    Digits(text + 8, static_cast<unsigned>(date.day()), 2);
    Digits(text + 11, static_cast<unsigned>(time.hours().count()), 2);
    Digits(text + 14, static_cast<unsigned>(time.minutes().count()), 2);
    Digits(text + 17, static_cast<unsigned>(time.seconds().count()), 2);
    Digits(text + 20, static_cast<unsigned>(time.subseconds().count()), 3);
}

}  // namespace

std::int32_t SqliteConnection::InstallHistoryHooks() {
    // Innocuous: a trigger may call it even where the schema is not trusted.
    const int rc = sqlite3_create_function_v2(db_, "sqlite_compileoption_get", 1,
                                              SQLITE_UTF8 | SQLITE_INNOCUOUS, this,
                                              &HistoryFunction, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Fail(rc);
    sqlite3_update_hook(db_, &OnRowChange, this);
    sqlite3_commit_hook(db_, &OnCommit, this);
    sqlite3_rollback_hook(db_, &OnRollback, this);
    return 0;
}

void SqliteConnection::HistoryFunction(sqlite3_context* context, int, sqlite3_value** argv) {
    auto* self = static_cast<SqliteConnection*>(sqlite3_user_data(context));
    // The texts are answered without a copy, for the triggers' sake, which
    // put them into their row at once: they change only when a writer is
    // set or the transaction ends, so a statement that selects one must read
    // it before then.
    const int index = sqlite3_value_int(argv[0]);  // as SQLite's own function reads it
    switch (index) {
        case kWriter:
            if (!self->writer_.empty())
                sqlite3_result_text64(context, self->writer_.data(), self->writer_.size(),
                                      SQLITE_STATIC, SQLITE_UTF8);
            return;
        case kTransaction:
            if (self->transaction_first_ != 0)
                sqlite3_result_int64(context, self->transaction_first_);
            return;
        case kChangeTime:
            if (self->change_time_[0] == 0) UtcMillisecondsText(self->change_time_);
            sqlite3_result_text(context, self->change_time_, kTimeBytes, SQLITE_STATIC);
            return;
        default:
            if (const char* option = sqlite3_compileoption_get(index))
                sqlite3_result_text(context, option, -1, SQLITE_STATIC);
    }
}

void SqliteConnection::OnRowChange(void* self, int op, const char* database, const char* table,
                                   sqlite3_int64 rowid) {
    auto* c = static_cast<SqliteConnection*>(self);
    if (op != SQLITE_INSERT || c->transaction_first_ != 0 || c->history_table_.empty()) return;
    if (std::strcmp(database, "main") == 0 && c->history_table_ == table)
        c->transaction_first_ = rowid;
}

int SqliteConnection::OnCommit(void* self) {
    static_cast<SqliteConnection*>(self)->EndHistoryTransaction();
    return 0;
}

void SqliteConnection::OnRollback(void* self) {
    static_cast<SqliteConnection*>(self)->EndHistoryTransaction();
}

void SqliteConnection::EndHistoryTransaction() {
    transaction_first_ = 0;
    change_time_[0] = 0;
}

}  // namespace dbcl
