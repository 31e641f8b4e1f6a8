/*
 * Overrides a built-in SQLite function on one connection, so that the argument -1, -2 or -3
 * fetches the writer, the transaction's first history rowid or its time. The update hook captures
 * that rowid as rows go in, and the time is formatted when first asked for. Both then stay fixed
 * until the commit or rollback hook clears them for the next transaction.
 */
#include "history_answers.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace bench {
namespace {

constexpr std::size_t kTimeBytes = sizeof "YYYY-MM-DDTHH:MM:SS.mmmZ" - 1;

}  // namespace

// The date and second are formatted once a second, the milliseconds by
// hand, as the fastest way.
void HistoryTime(char* text) {
    static std::time_t second = -1;
    static char prefix[kTimeBytes + 1];  // "YYYY-MM-DDTHH:MM:SS."
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The initial -1 makes the first call fill the prefix.
    if (ms / 1000 != second) {
        second = static_cast<std::time_t>(ms / 1000);
        std::tm parts{};
        gmtime_r(&second, &parts);
        std::strftime(prefix, sizeof prefix, "%Y-%m-%dT%H:%M:%S.", &parts);
    }
    // Copies 24 - 4 = 20 characters, up to and including the dot; 47 ms then gives the digits 0,
    // 4, 7.
    std::memcpy(text, prefix, kTimeBytes - 4);
    const auto milli = static_cast<int>(ms % 1000);
    text[kTimeBytes - 4] = static_cast<char>('0' + milli / 100);
    text[kTimeBytes - 3] = static_cast<char>('0' + milli / 10 % 10);
    text[kTimeBytes - 2] = static_cast<char>('0' + milli % 10);
    text[kTimeBytes - 1] = 'Z';
    text[kTimeBytes] = 0;
}

HistoryAnswers::HistoryAnswers(sqlite3* db, std::string writer) : writer_(std::move(writer)) {
    if (sqlite3_create_function_v2(db, "sqlite_compileoption_get", 1,
                                   SQLITE_UTF8 | SQLITE_INNOCUOUS, this, &Answer, nullptr, nullptr,
                                   nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("answering the history: ") + sqlite3_errmsg(db));
    // A connection holds one hook of each kind, so registering another on `db` later would replace
    // these and leave stale answers.
    sqlite3_update_hook(db, &OnRowChange, this);
    sqlite3_commit_hook(db, &OnCommit, this);
    sqlite3_rollback_hook(db, &OnRollback, this);
}

void HistoryAnswers::Answer(sqlite3_context* context, int, sqlite3_value** argv) {
    auto* self = static_cast<HistoryAnswers*>(sqlite3_user_data(context));
    switch (sqlite3_value_int(argv[0])) {
        case -1:
            sqlite3_result_text(context, self->writer_.c_str(),
                                static_cast<int>(self->writer_.size()), SQLITE_STATIC);
            return;
        case -2:  // NULL until the first row is in: that row is its own transaction
            // Setting no result makes SQLite return NULL.
            if (self->first_ != 0) sqlite3_result_int64(context, self->first_);
            return;
        case -3:
            // An empty string marks the time as not yet asked, so later rows of the transaction
            // share the first one's text.
            if (self->time_[0] == 0) HistoryTime(self->time_);
            sqlite3_result_text(context, self->time_, kTimeBytes, SQLITE_STATIC);
            return;
        default:  // the triggers ask nothing else
            return;
    }
}

void HistoryAnswers::OnRowChange(void* self, int op, const char*, const char* table,
                                 sqlite3_int64 rowid) {
    auto* a = static_cast<HistoryAnswers*>(self);
    if (op == SQLITE_INSERT && a->first_ == 0 && std::strcmp(table, "dm_pref_history") == 0)
        a->first_ = rowid;
}

int HistoryAnswers::OnCommit(void* self) {
    static_cast<HistoryAnswers*>(self)->End();
    // A nonzero return would turn the commit into a rollback.
    return 0;
}

void HistoryAnswers::OnRollback(void* self) {
    static_cast<HistoryAnswers*>(self)->End();
}

void HistoryAnswers::End() {
    first_ = 0;
    time_[0] = 0;
}

}  // namespace bench
