// The company store's reads and writes (DBMgr/companystore.h): whole-table
// reads through the row reader, whole-table writes through multi-row
// inserts, all in the server's dialect on the file's connection.
#include "DBMgr/companystore.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "dbmgr_internal.h"
#include "sqlrows.h"
#include "store_internal.h"

namespace DBMgr::store {

namespace {

using internal::Sql;
using internal::rows::Column;
using internal::rows::Param;
namespace rows = internal::rows;

constexpr const char kCursor[] = "dmtavlin_store_cursor";
constexpr const char kDefinitionsCursor[] = "DefinitionsCursor";
constexpr const char kFailureAttribute[] = "DMStoreFailure";

}  // namespace

Util::Status Failed(const std::string& sentence, const rows::Failure* failure) {
    Util::Status status(kStoreFailed, "The company store could not be read or written.");
    if (failure != nullptr && failure->width == 0) {
        status.SetAttribute("DMExtendedError", static_cast<long>(failure->sqlcode));
        status.SetAttribute("DMExtendedErrorString", failure->message.c_str());
    }
    status.SetAttribute(kFailureAttribute, sentence.c_str());
    return status;
}

namespace {

// "WHAT failed (SQLCODE N: message)", the message left out when empty.
std::string FailedSentence(const std::string& what, const rows::Failure& f) {
    return what + " failed (SQLCODE " + std::to_string(f.sqlcode) +
           (f.message.empty() ? "" : ": " + f.message) + ")";
}

std::string WidthSentence(const rows::Failure& f) {
    return "a stored text is longer than its column allows (" + std::to_string(f.bytes) +
           " bytes, at most " + std::to_string(f.width) +
           "); it cannot be read whole, so nothing is answered";
}

}  // namespace

// A failed read of the preference tables, worded as the store words it.
Util::Status ReadFailed(const rows::Failure& f) {
    if (f.width != 0) return Failed(WidthSentence(f), &f);
    if (f.step == "prepare")
        return Failed(FailedSentence("preparing a read of the preference tables", f), &f);
    return Failed("reading the preference tables failed (SQLCODE " + std::to_string(f.sqlcode) +
                      ": " + f.message + ")",
                  &f);
}

Util::Status StoreFailure(const std::string& what, const rows::Failure& f) {
    return Failed(FailedSentence(what, f), &f);
}

Util::Status Read(SQLCA* ca, const std::string& query, const std::vector<Column>& columns,
                  const std::function<void(const std::vector<rows::Cell>&)>& onRow) {
    const rows::Result r = rows::ForEachRow(ca, kCursor, query.c_str(), columns, onRow);
    return r ? ReadFailed(*r) : Util::Status::GetSucceeded();
}

namespace {

Util::Status Count(SQLCA* ca, const std::string& query, std::int64_t* count) {
    return Read(ca, query, {{Column::Kind::kInt64}},
                [&](const std::vector<rows::Cell>& row) { *count = row[0].number; });
}

Util::Status Run(SQLCA* ca, const std::string& statement, const std::vector<Param>& params,
                 const std::string& what) {
    const rows::Result r = rows::Execute(ca, statement, params);
    return r ? Failed(FailedSentence(what, *r), &*r) : Util::Status::GetSucceeded();
}

SQLCA* Connection(IDBFileMgr& file) {
    return file.GetSQLCA();
}

// The record id as a number; -1 when it is not one (or null).
std::int64_t RecordNumber(const std::optional<std::string>& abmId) {
    if (!abmId || abmId->empty() || abmId->size() > 18) return -1;
    std::int64_t value = 0;
    for (char c : *abmId) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string CheckText(const std::optional<std::string>& text, std::size_t limit,
                      const std::string& what) {
    if (!text) return {};
    if (text->size() > limit) {
        return what + " is " + std::to_string(text->size()) + " bytes; the column holds " +
               std::to_string(limit);
    }
    if (const std::size_t at = text->find('\0'); at != std::string::npos) {
        return what + " holds a NUL byte (at offset " + std::to_string(at) +
               "), which the database cannot store";
    }
    return {};
}

// The first fault of the snapshot in words; "" when it has none.
std::string FirstFault(const Snapshot& snapshot) {
    std::set<std::int32_t> ids;
    std::string fault;
    for (const Definition& def : snapshot.definitions) {
        const std::string what = "definition " + std::to_string(def.id);
        if (def.id <= 0) return what + ": a preference_id is a positive number";
        if (!ids.insert(def.id).second) return what + " appears twice";
        if (!(fault = CheckText(def.abmId, kAbmIdBytes, what + ": the abm_id")).empty() ||
            !(fault = CheckText(def.name, kNameBytes, what + ": the name")).empty() ||
            !(fault = CheckText(def.description, kNameBytes, what + ": the description")).empty())
            return fault;
    }
    std::size_t index = 0;
    for (const ValueRow& row : snapshot.values) {
        const std::string what = "value row " + std::to_string(++index) + " (preference " +
                                 std::to_string(row.preferenceId) + ")";
        if (ids.count(row.preferenceId) == 0) return what + ": no such definition";
        if (!(fault = CheckText(row.abmId, kAbmIdBytes, what + ": the abm_id")).empty() ||
            !(fault = CheckText(row.userName, kUserNameBytes, what + ": the user name")).empty() ||
            !(fault = CheckText(row.value, kValueBytes, what + ": the value")).empty())
            return fault;
    }
    if (snapshot.nextRecordId < 1) return "the next record id must be at least 1";
    return {};
}

std::vector<Param> DefinitionParams(const Definition& d) {
    return {Param::Int32(d.id), Param::Text(d.abmId), Param::Text(d.name),
            Param::Text(d.description), Param::Int32(d.companyId)};
}
std::vector<Param> ValueParams(const ValueRow& v) {
    return {Param::Int32(v.preferenceId), Param::Text(v.abmId), Param::Text(v.userName),
            Param::Text(v.value), Param::Int32(v.companyId)};
}

}  // namespace

std::string FailureText(const Util::Status& status) {
    if (const auto* a = status.FindAttribute(kFailureAttribute);
        a != nullptr && a->kind == Util::Status::AttributeKind::kText)
        return a->text;
    return status.GetMessage() != nullptr ? status.GetMessage() : "";
}

Util::Status ReadSnapshot(IDBFileMgr& file, Snapshot* out) {
    SQLCA* ca = Connection(file);
    Snapshot snapshot;
    bool sequence = false;
    Util::Status status = internal::ReadNextRecordId(ca, &sequence, &snapshot.nextRecordId);
    if (status.Failed()) return status;
    if (!sequence) return Failed("the record-id sequence (dm_abm_sequence) is missing");
    status = internal::ReadAllRows(ca, kCursor, &snapshot);
    if (status.Failed()) return status;
    std::sort(snapshot.definitions.begin(), snapshot.definitions.end(),
              [](const Definition& a, const Definition& b) { return a.id < b.id; });
    // Stable: the rows of one level keep the database's order, a list's order.
    std::stable_sort(
        snapshot.values.begin(), snapshot.values.end(), [](const ValueRow& a, const ValueRow& b) {
            return std::tie(a.preferenceId, a.userName) < std::tie(b.preferenceId, b.userName);
        });
    *out = std::move(snapshot);
    return Util::Status::GetSucceeded();
}

Util::Status CheckSnapshot(const Snapshot& snapshot) {
    const std::string fault = FirstFault(snapshot);
    return fault.empty() ? Util::Status::GetSucceeded() : Failed(fault);
}

Util::Status ListLevels(IDBFileMgr& file, bool withEmpty, std::vector<LevelCount>* out) {
    SQLCA* ca = Connection(file);
    std::vector<LevelCount> levels;
    Util::Status status = Read(
        ca,
        Sql("SELECT a.preference_id, a.preference_name, v.user_name, COUNT(*) FROM {def} a JOIN "
            "{val} v ON v.preference_id = a.preference_id GROUP BY a.preference_id, "
            "a.preference_name, v.user_name"),
        {{Column::Kind::kInt32},
         {Column::Kind::kText, kNameBytes},
         {Column::Kind::kText, kUserNameBytes},
         {Column::Kind::kInt64}},
        [&](const std::vector<rows::Cell>& row) {
            levels.push_back({static_cast<std::int32_t>(row[0].number), rows::TextOf(row[1]),
                              rows::TextOf(row[2]), row[3].number});
        });
    if (status.Succeeded() && withEmpty) {
        status = Read(ca,
                      Sql("SELECT a.preference_id, a.preference_name FROM {def} a WHERE NOT "
                          "EXISTS (SELECT 1 FROM {val} v WHERE v.preference_id = "
                          "a.preference_id)"),
                      {{Column::Kind::kInt32}, {Column::Kind::kText, kNameBytes}},
                      [&](const std::vector<rows::Cell>& row) {
                          levels.push_back({static_cast<std::int32_t>(row[0].number),
                                            rows::TextOf(row[1]), std::nullopt, 0});
                      });
    }
    if (status.Failed()) return status;
    std::sort(levels.begin(), levels.end(), [](const LevelCount& a, const LevelCount& b) {
        return std::tie(a.name, a.preferenceId, a.userName) <
               std::tie(b.name, b.preferenceId, b.userName);
    });
    *out = std::move(levels);
    return status;
}

Util::Status ListUsers(IDBFileMgr& file, std::vector<UserCount>* out) {
    std::vector<UserCount> users;
    const Util::Status status =
        Read(Connection(file),
             Sql("SELECT user_name, COUNT(*) FROM {val} WHERE user_name IS NOT NULL GROUP BY "
                 "user_name"),
             {{Column::Kind::kText, kUserNameBytes}, {Column::Kind::kInt64}},
             [&](const std::vector<rows::Cell>& row) {
                 users.push_back({row[0].text, row[1].number});
             });
    if (status.Failed()) return status;
    std::sort(users.begin(), users.end(),
              [](const UserCount& a, const UserCount& b) { return a.userName < b.userName; });
    *out = std::move(users);
    return status;
}

Util::Status HoldsAnyRow(IDBFileMgr& file, bool* any) {
    std::int64_t definitions = 0;
    std::int64_t values = 0;
    Util::Status status = Count(Connection(file), Sql("SELECT COUNT(*) FROM {def}"), &definitions);
    if (status.Succeeded() && definitions == 0)
        status = Count(Connection(file), Sql("SELECT COUNT(*) FROM {val}"), &values);
    if (status.Succeeded()) *any = definitions > 0 || values > 0;
    return status;
}

Util::Status KeepsHistory(IDBFileMgr& file, bool* keeps) {
    // The history came with version 3, and the open refused every version
    // newer than this program's; a file without a recorded version is of the
    // first schema.
    std::string version = "1";
    Util::Status status =
        Read(Connection(file), Sql("SELECT property_value FROM {file} WHERE property = 'schema'"),
             {{Column::Kind::kText, 255}}, [&](const std::vector<rows::Cell>& row) {
                 if (!row[0].null) version = row[0].text;
             });
    if (status.Succeeded()) *keeps = version != "1" && version != "2";
    return status;
}

Util::Status ReadDefinitions(IDBFileMgr& file, std::vector<DefinitionCount>* out) {
    SQLCA* ca = Connection(file);
    if (ca == nullptr) return Failed("the company file has no connection");
    std::vector<DefinitionCount> definitions;
    const rows::Result r = rows::ForEachRow(
        ca, kDefinitionsCursor,
        Sql("SELECT a.preference_id, a.preference_name, COUNT(v.preference_id) FROM {def} a LEFT "
            "OUTER JOIN {val} v ON v.preference_id = a.preference_id GROUP BY a.preference_id, "
            "a.preference_name ORDER BY a.preference_id")
            .c_str(),
        {{Column::Kind::kInt32}, {Column::Kind::kText, kNameBytes}, {Column::Kind::kInt64}},
        [&](const std::vector<rows::Cell>& row) {
            definitions.push_back({static_cast<std::int32_t>(row[0].number),
                                   rows::TextOf(row[1]).value_or(""), row[2].number});
        });
    if (r) {
        if (r->width != 0) return Failed(WidthSentence(*r), &*r);
        return Failed("cannot read the definitions of the company file (" + r->step + ": SQLCODE " +
                          std::to_string(r->sqlcode) +
                          (r->message.empty() ? "" : ": " + r->message) + ")",
                      &*r);
    }
    *out = std::move(definitions);
    return Util::Status::GetSucceeded();
}

Util::Status WriteSnapshot(
    IDBFileMgr& file, const Snapshot& snapshot, bool replace,
    const std::function<void(std::size_t done, std::size_t total)>& progress) {
    if (Util::Status checked = CheckSnapshot(snapshot); checked.Failed()) return checked;
    SQLCA* ca = Connection(file);
    if (replace) {
        Util::Status status = Run(ca, Sql("DELETE FROM {val}"), {}, "removing the stored values");
        if (status.Succeeded())
            status = Run(ca, Sql("DELETE FROM {def}"), {}, "removing the stored definitions");
        if (status.Failed()) return status;
    } else {
        bool any = false;
        if (Util::Status status = HoldsAnyRow(file, &any); status.Failed()) return status;
        if (any) return Failed("the company file holds preferences already; nothing was restored");
    }
    const std::size_t total = snapshot.definitions.size() + snapshot.values.size();
    std::size_t done = 0;
    const std::function<void(std::size_t)> batchDone = [&](std::size_t rows) {
        done += rows;
        if (progress) progress(std::min(done, total), total);
    };
    rows::Result r = rows::InsertRows(
        ca,
        Sql("INSERT INTO {def} (preference_id, abm_id, preference_name, description, "
            "company_id) VALUES "),
        snapshot.definitions.size(), 5,
        [&](std::size_t i) { return DefinitionParams(snapshot.definitions[i]); }, batchDone);
    if (r) return Failed(FailedSentence("writing the definitions (" + r->step + ")", *r), &*r);
    r = rows::InsertRows(
        ca,
        Sql("INSERT INTO {val} (preference_id, abm_id, user_name, preference_value, "
            "company_id) VALUES "),
        snapshot.values.size(), 5, [&](std::size_t i) { return ValueParams(snapshot.values[i]); },
        batchDone);
    if (r) return Failed(FailedSentence("writing the values (" + r->step + ")", *r), &*r);
    if (snapshot.withHistory) {
        if (Util::Status history = WriteHistory(ca, snapshot.history); history.Failed())
            return history;
    }

    // The definitions' identity follows explicit ids by itself on both
    // engines; the record-id sequence is an ordinary row, moved never
    // backwards so that ids drawn after the dump stay unique.
    std::int64_t next = snapshot.nextRecordId;
    for (const Definition& d : snapshot.definitions)
        next = std::max(next, RecordNumber(d.abmId) + 1);
    for (const ValueRow& v : snapshot.values) next = std::max(next, RecordNumber(v.abmId) + 1);
    return Run(ca,
               Sql("UPDATE {seq} SET next_value = :h_next WHERE sequence_name = 'abm_id' AND "
                   "next_value < :h_next"),
               {Param::Int64(next)}, "moving the record-id sequence");
}

Util::Status DataVersion(IDBFileMgr& file, std::int64_t* version) {
    SQLCA* ca = Connection(file);
    std::int64_t v = 0;
    if (dbcl_data_version(ca, &v) != 0) {
        const rows::Failure f{"execute", ca->sqlcode, rows::EngineMessage(ca), 0, 0};
        return Failed(FailedSentence("reading the data version", f), &f);
    }
    *version = v;
    return Util::Status::GetSucceeded();
}

}  // namespace DBMgr::store

namespace DBMgr::internal {

std::string Sql(std::string_view statement) {
    static constexpr std::pair<std::string_view, const char*> kNames[] = {
        {"{def}", schema::kDefinitionTable},
        {"{val}", schema::kValueTable},
        {"{seq}", schema::kSequenceTable},
        {"{file}", schema::kFileTable}};
    std::string out;
    while (!statement.empty()) {
        bool replaced = false;
        for (const auto& [key, name] : kNames) {
            if (statement.starts_with(key)) {
                out += name;
                statement.remove_prefix(key.size());
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out += statement.front();
            statement.remove_prefix(1);
        }
    }
    return out;
}

Util::Status ReadNextRecordId(SQLCA* ca, bool* found, std::int64_t* next) {
    *found = false;
    return store::Read(ca, Sql("SELECT next_value FROM {seq} WHERE sequence_name = 'abm_id'"),
                       {{rows::Column::Kind::kInt64}}, [&](const std::vector<rows::Cell>& row) {
                           *found = true;
                           *next = row[0].number;
                       });
}

Util::Status ReadAllRows(SQLCA* ca, const char* cursor, store::Snapshot* snapshot) {
    using rows::Column;
    const std::vector<Column> columns = {{Column::Kind::kInt32},
                                         {Column::Kind::kInt32},
                                         {Column::Kind::kText, schema::kAbmIdBytes},
                                         {Column::Kind::kText, schema::kNameBytes},
                                         {Column::Kind::kText, schema::kValueBytes},
                                         {Column::Kind::kInt32}};
    // Both tables in one statement: one snapshot on either engine, without
    // the write lock a transaction would take.
    const std::string query = Sql(
        "SELECT 0, preference_id, abm_id, preference_name, description, company_id FROM {def} "
        "UNION ALL SELECT 1, preference_id, abm_id, user_name, preference_value, company_id FROM "
        "{val}");
    const rows::Result r = rows::ForEachRow(
        ca, cursor, query.c_str(), columns, [&](const std::vector<rows::Cell>& row) {
            const auto id = static_cast<std::int32_t>(row[1].number);
            const auto company = static_cast<std::int32_t>(row[5].number);
            if (row[0].number == 0) {
                snapshot->definitions.push_back({id, rows::TextOf(row[2]), rows::TextOf(row[3]),
                                                 rows::TextOf(row[4]), company});
            } else {
                snapshot->values.push_back({id, rows::TextOf(row[2]), rows::TextOf(row[3]),
                                            rows::TextOf(row[4]), company});
            }
        });
    return r ? store::ReadFailed(*r) : Util::Status::GetSucceeded();
}

}  // namespace DBMgr::internal
