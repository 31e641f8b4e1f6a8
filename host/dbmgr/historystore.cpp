// The company store's side of the change history (DBMgr/companystore.h):
// listing, pruning and switching it, and its part of a snapshot. The rows
// themselves are written by the engine's triggers (history.cpp), never here.
#include <algorithm>
#include <cstring>

#include "DBMgr/companyschema.h"
#include "DBMgr/companystore.h"
#include "dbmgr_internal.h"
#include "sqlrows.h"
#include "store_internal.h"

namespace DBMgr::store {

namespace {

using internal::rows::Column;
using internal::rows::Param;
namespace rows = internal::rows;

// Reading runs one way: HistorySql builds the query, ReadEntries turns rows into entries by column
// position, and each caller filters or collects them. The writing functions for pruning and
// switching go through InTransaction, so their statements succeed or fail as one, while
// WriteHistory opens no transaction itself. Results are gathered in locals and handed to the
// caller's pointer only on success, so a failed call leaves that output as it was. The nine
// columns keep one order in this list, HistorySql, HistoryColumns, EntryOf and the parameters of
// WriteHistory; a change to one must be made in all.
constexpr char kColumns[] =
    "change_id, transaction_id, changed_at, user_name, preference_name, level_user, action, "
    "old_value, new_value";

// The columns as kColumns names them, the transaction id as it is meant.
std::string HistorySql(std::string_view rest) {
    // Only reads put the expression in place of transaction_id; the insert in WriteHistory names
    // the plain column through kColumns.
    return std::string("SELECT change_id, ") + schema::kTransactionIdSql +
           ", changed_at, user_name, preference_name, level_user, action, old_value, new_value "
           "FROM " +
           schema::kHistoryTable + " " + std::string(rest);
}

const std::vector<Column>& HistoryColumns() {
    static const std::vector<Column> columns{{Column::Kind::kInt64},
                                             {Column::Kind::kInt64},
                                             {Column::Kind::kText, 64},
                                             {Column::Kind::kText, kUserNameBytes},
                                             {Column::Kind::kText, kNameBytes},
                                             {Column::Kind::kText, kUserNameBytes},
                                             {Column::Kind::kText, 16},
                                             {Column::Kind::kText, kValueBytes},
                                             {Column::Kind::kText, kValueBytes}};
    return columns;
}

// Name, level and both values go through TextOf so that a null stays distinct from an empty text;
// a null level is the company level.
HistoryEntry EntryOf(const std::vector<rows::Cell>& row) {
    return {row[0].number, row[1].number,        row[2].text,
            row[3].text,   rows::TextOf(row[4]), rows::TextOf(row[5]),
            row[6].text,   rows::TextOf(row[7]), rows::TextOf(row[8])};
}

Util::Status ReadEntries(SQLCA* ca, const std::string& query,
                         const std::function<void(HistoryEntry&&)>& onEntry) {
    return Read(ca, query, HistoryColumns(),
                [&](const std::vector<rows::Cell>& row) { onEntry(EntryOf(row)); });
}

// The tests are joined by "and", and a filter field left unset lets every entry pass its test.
bool Matches(const HistoryFilter& f, const HistoryEntry& e) {
    using Level = HistoryFilter::Level;
    if (f.level == Level::kCompany && e.level) return false;
    if (f.level == Level::kUser && e.level != f.levelUser) return false;
    if (f.by && e.user != *f.by) return false;
    // Times compare as text, and an entry at exactly `since` is kept. A `since` of "2024-05-01"
    // also keeps "2024-05-01 08:00", since a prefix sorts before the longer text.
    if (!f.since.empty() && e.time < f.since) return false;
    // An entry with a null name is matched as if its name were empty.
    return f.pattern.empty() || NameMatches(f.pattern, e.name.value_or(""));
}

// Runs `body` in the transaction open on the file's connection, or in one of
// its own that commits when the body succeeded.
Util::Status InTransaction(IDBFileMgr& file, const std::function<Util::Status()>& body) {
    DMTransaction* t = file.GetConnectionTransaction();
    if (Util::Status entered = t->Enter(); entered.Failed()) {
        // Leave is called even when Enter failed, so that the two calls stay paired.
        t->Leave();
        return entered;
    }
    Util::Status status = body();
    // The failure must be marked before Leave, which otherwise ends the transaction as a
    // successful one.
    if (status.Failed()) t->OnFatalError();
    Util::Status left = t->Leave();
    // The body's failure wins over one from Leave, since it names the cause.
    return status.Failed() ? status : left;
}

Util::Status Execute(SQLCA* ca, const std::string& statement, const std::vector<Param>& params,
                     const std::string& what, std::int64_t* rowsChanged = nullptr) {
    if (const rows::Result r = rows::Execute(ca, statement, params)) return StoreFailure(what, *r);
    // Code 100 means that no row matched, which counts as success with 0 rows; otherwise
    // sqlerrd[2] holds the row count. It is read here, before another statement overwrites the
    // SQLCA.
    if (rowsChanged != nullptr) *rowsChanged = ca->sqlcode == 100 ? 0 : ca->sqlerrd[2];
    return Util::Status::GetSucceeded();
}

}  // namespace

Util::Status ListHistory(IDBFileMgr& file, const HistoryFilter& filter,
                         std::vector<HistoryEntry>* out) {
    std::vector<HistoryEntry> entries;
    // An `after` of zero or less sets no lower bound. The bound itself is excluded: 40 lists
    // changes from 41 on.
    const std::string after =
        filter.after > 0 ? "WHERE change_id > " + std::to_string(filter.after) + " " : "";
    Util::Status status = ReadEntries(
        file.GetSQLCA(), HistorySql(after + "ORDER BY change_id DESC"), [&](HistoryEntry&& e) {
            // The limit counts matching entries, not rows read: with a limit of 2 and matches at
            // changes 9, 7 and 4, the list is 9, 7. A limit of 0 means no limit.
            if ((filter.limit == 0 || entries.size() < filter.limit) && Matches(filter, e))
                entries.push_back(std::move(e));
        });
    if (status.Succeeded()) *out = std::move(entries);
    return status;
}

Util::Status ReadTransactionOf(IDBFileMgr& file, std::int64_t changeId,
                               std::vector<HistoryEntry>* out) {
    std::vector<HistoryEntry> entries;
    Util::Status status = ReadEntries(
        file.GetSQLCA(),
        HistorySql(std::string("WHERE ") + schema::kTransactionIdSql + " = (SELECT " +
                   schema::kTransactionIdSql + " FROM " + schema::kHistoryTable +
                   " WHERE change_id = " + std::to_string(changeId) + ") ORDER BY change_id"),
        [&](HistoryEntry&& e) { entries.push_back(std::move(e)); });
    if (status.Succeeded()) *out = std::move(entries);
    return status;
}

// Rows stamped exactly `before` stay. The count is passed on only once the transaction has ended
// well, so it never reports a removal that was undone.
Util::Status PruneHistory(IDBFileMgr& file, const std::string& before, std::int64_t* removed) {
    std::int64_t n = 0;
    Util::Status status = InTransaction(file, [&] {
        Util::Status pruned =
            Execute(file.GetSQLCA(),
                    std::string("DELETE FROM ") + schema::kHistoryTable + " WHERE changed_at < :p0",
                    {Param::Text(before)}, "removing the old history", &n);
        // A transaction's id must name one of its rows.
        if (pruned.Succeeded()) dbcl_history_rows_replaced(file.GetSQLCA());
        return pruned;
    });
    if (status.Succeeded()) *removed = n;
    return status;
}

// History is on unless a row says exactly "off"; a missing row or a null value leaves it on.
Util::Status HistoryEnabled(IDBFileMgr& file, bool* enabled) {
    bool off = false;
    Util::Status status = Read(
        file.GetSQLCA(),
        internal::Sql(std::string("SELECT property_value FROM {file} WHERE property = '") +
                      schema::kHistoryProperty + "'"),
        {{Column::Kind::kText, 255}},
        [&](const std::vector<rows::Cell>& row) { off = !row[0].null && row[0].text == "off"; });
    if (status.Succeeded()) *enabled = !off;
    return status;
}

Util::Status SetHistoryEnabled(IDBFileMgr& file, bool enabled) {
    SQLCA* ca = file.GetSQLCA();
    return InTransaction(file, [&] {
        Util::Status status =
            Execute(ca, internal::Sql("DELETE FROM {file} WHERE property = :p0"),
                    {Param::Text(std::string(schema::kHistoryProperty))}, "switching the history");
        // Removing the row is all that enabling takes. When disabling, the earlier delete keeps
        // repeated calls from adding a second row.
        if (status.Failed() || enabled) return status;
        return Execute(ca,
                       internal::Sql("INSERT INTO {file} (property, property_value) VALUES (:p0, "
                                     "'off')"),
                       {Param::Text(std::string(schema::kHistoryProperty))},
                       "switching the history");
    });
}

Util::Status ReadSnapshot(IDBFileMgr& file, Snapshot* out, bool withHistory) {
    Snapshot snapshot;
    // One transaction spans both reads, so that the rows and their history belong together.
    Util::Status status = InTransaction(file, [&] {
        Util::Status read = ReadSnapshot(file, &snapshot);
        if (read.Failed() || !withHistory) return read;
        // Set even if no entries follow, so that an empty history can be told from one that was
        // not asked for.
        snapshot.withHistory = true;
        return ReadEntries(file.GetSQLCA(), HistorySql("ORDER BY change_id"),
                           [&](HistoryEntry&& e) { snapshot.history.push_back(std::move(e)); });
    });
    if (status.Succeeded()) *out = std::move(snapshot);
    return status;
}

// The history part of WriteSnapshot: after the rows, so that the restore's
// own records go with the rest.
Util::Status WriteHistory(SQLCA* ca, const std::vector<HistoryEntry>& history) {
    // A failure from here on leaves the history partly replaced unless the caller rolls back.
    Util::Status status = Execute(ca, std::string("DELETE FROM ") + schema::kHistoryTable, {},
                                  "removing the history");
    if (status.Failed()) return status;
    const rows::Result r = rows::InsertRows(
        ca, std::string("INSERT INTO ") + schema::kHistoryTable + " (" + kColumns + ") VALUES ",
        history.size(), 9,
        [&](std::size_t i) {
            const HistoryEntry& e = history[i];
            return std::vector<Param>{
                Param::Int64(e.changeId), Param::Int64(e.transactionId), Param::Text(e.time),
                Param::Text(e.user),      Param::Text(e.name),           Param::Text(e.level),
                Param::Text(e.action),    Param::Text(e.oldValue),       Param::Text(e.newValue)};
        },
        {});
    if (r) return StoreFailure("writing the history (" + r->step + ")", *r);
    // The rows were inserted with their own change ids, so the engine's numbering has to be
    // adjusted afterwards; the statements depend on the engine.
    for (const char* statement : schema::HistoryRestoredStatements(dbcl_engine_name(ca))) {
        if (dbcl_execute_native(ca, statement) != 0) {
            // A native call returns only a code, so the failure is put together from the SQLCA,
            // while it still describes this statement.
            const rows::Failure f{"execute", ca->sqlcode, rows::EngineMessage(ca), 0, 0};
            return StoreFailure("moving the history's change ids", f);
        }
    }
    dbcl_history_rows_replaced(ca);
    return Util::Status::GetSucceeded();
}

}  // namespace DBMgr::store
