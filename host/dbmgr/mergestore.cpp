// The company store's writes into a store that holds rows already
// (DBMgr/companystore.h): merging a snapshot level by level, and removing
// chosen levels. Both run inside the caller's transaction, so that the
// caller decides whether all of it lands.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>
#include <tuple>

#include "DBMgr/companystore.h"
#include "dbmgr_internal.h"
#include "sqlrows.h"
#include "store_internal.h"

namespace DBMgr::store {

namespace {

using internal::Sql;
using internal::rows::Column;
using internal::rows::Param;
namespace rows = internal::rows;

using Text = std::optional<std::string>;

// Record ids are 16 decimal digits, as the record-id issuer writes them.
constexpr std::int64_t kLargestRecordId = 9999999999999999;

// Names and user names compare with trailing blanks insignificant, as the
// columns' collation and the name rule have them.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}
// A definition's name as a merge matches it: also case-blind in ASCII, as
// the bulk write and every pattern match names (a dump's "theme" is the
// file's "THEME", never a second definition beside it).
std::string NameKey(const Text& name) {
    std::string key(Trimmed(name.value_or("")));
    for (char& c : key) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}
Text LevelKey(const Text& user) {
    return user ? Text(std::string(Trimmed(*user))) : std::nullopt;
}

// "user_name IS NULL" for the company level, else a comparison with `param`.
std::string UserCondition(const Text& user, const char* param) {
    return user ? std::string("user_name = ") + param : std::string("user_name IS NULL");
}

// One level of one definition: its rows in the store's order.
struct Level {
    Text user;  // as stored (the first spelling met)
    std::vector<const ValueRow*> rows;
};
using Levels = std::map<Text, Level>;  // by LevelKey

std::map<std::int32_t, Levels> LevelsById(const std::vector<ValueRow>& values) {
    std::map<std::int32_t, Levels> out;
    for (const ValueRow& row : values) {
        Level& level = out[row.preferenceId][LevelKey(row.userName)];
        if (level.rows.empty()) level.user = row.userName;
        level.rows.push_back(&row);
    }
    return out;
}

bool SameValues(const std::vector<const ValueRow*>& a, const std::vector<const ValueRow*>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const ValueRow* x, const ValueRow* y) { return x->value == y->value; });
}

// What the merge writes: the definitions to create and the levels to
// replace, each with its change.
struct Plan {
    struct Write {
        const Definition* from = nullptr;  // the snapshot's definition
        std::int32_t into = 0;             // the store's id; 0: the definition is created
        Text user;                         // the level as it will be stored
        Text storedUser;                   // the store's spelling, when it holds the level
        std::vector<const ValueRow*> rows;
        MergeChange change;
    };
    std::vector<const Definition*> created;
    std::vector<Write> writes;
    std::size_t newRows = 0;  // record ids to draw
};

// The snapshot's definitions by NameKey: the lowest id stands for the name,
// and at each level the rows of the newest definition holding it count, as
// the name rule has it for names equal but for trailing blanks.
struct Incoming {
    const Definition* definition = nullptr;
    Levels levels;
};
std::map<std::string, Incoming> IncomingByName(const Snapshot& snapshot) {
    const auto levels = LevelsById(snapshot.values);
    std::map<std::string, Incoming> out;
    for (const Definition& d : snapshot.definitions) {  // by id
        Incoming& incoming = out[NameKey(d.name)];
        if (incoming.definition == nullptr) incoming.definition = &d;
        if (const auto found = levels.find(d.id); found != levels.end()) {
            for (const auto& [key, level] : found->second) incoming.levels[key] = level;
        }
    }
    return out;
}

Plan MakePlan(const Snapshot& store, const Snapshot& snapshot) {
    std::map<std::string, const Definition*> byName;  // the lowest id of each name
    for (const Definition& d : store.definitions) {
        if (d.name) byName.emplace(NameKey(d.name), &d);
    }
    const auto storeLevels = LevelsById(store.values);
    Plan plan;
    for (const auto& [nameKey, incoming] : IncomingByName(snapshot)) {
        const Definition* d = incoming.definition;
        const auto found = byName.find(nameKey);
        const Definition* into = found != byName.end() ? found->second : nullptr;
        const MergeChange::Kind kind =
            into ? MergeChange::Kind::kReplace : MergeChange::Kind::kCreate;
        const std::string name = (into ? into->name : d->name).value_or("");
        if (!into) {
            plan.created.push_back(d);
            ++plan.newRows;
            if (incoming.levels.empty())
                plan.writes.push_back({d, 0, {}, {}, {}, {kind, name, std::nullopt, 0, 0}});
        }
        const auto stored = into ? storeLevels.find(into->id) : storeLevels.end();
        for (const auto& [key, level] : incoming.levels) {
            const Level* had = nullptr;
            if (stored != storeLevels.end()) {
                const auto it = stored->second.find(key);
                if (it != stored->second.end()) had = &it->second;
            }
            if (had != nullptr && SameValues(had->rows, level.rows)) continue;
            const Text user = had != nullptr ? had->user : level.user;
            const std::size_t before = had != nullptr ? had->rows.size() : 0;
            plan.writes.push_back({d,
                                   into ? into->id : 0,
                                   user,
                                   had ? had->user : Text(),
                                   level.rows,
                                   {kind, name, user, before, level.rows.size()}});
            plan.newRows += level.rows.size();
        }
    }
    std::stable_sort(plan.writes.begin(), plan.writes.end(), [](const auto& a, const auto& b) {
        return std::tie(a.change.name, a.change.user) < std::tie(b.change.name, b.change.user);
    });
    return plan;
}

Util::Status Run(SQLCA* ca, const std::string& statement, const std::vector<Param>& params,
                 const std::string& what) {
    const rows::Result r = rows::Execute(ca, statement, params);
    return r ? StoreFailure(what, *r) : Util::Status::GetSucceeded();
}

// Reserves `count` record ids from the store's sequence; `*first` the first.
Util::Status DrawRecordIds(SQLCA* ca, std::int64_t count, std::int64_t* first) {
    Util::Status status =
        Run(ca,
            Sql("UPDATE {seq} SET next_value = next_value + :h_count WHERE sequence_name = "
                "'abm_id'"),
            {Param::Int64(count)}, "reserving record ids");
    if (status.Failed()) return status;
    bool found = false;
    std::int64_t next = 0;
    status = internal::ReadNextRecordId(ca, &found, &next);
    if (status.Failed()) return status;
    if (!found || next - count < 1 || next - 1 > kLargestRecordId) {
        return Failed("the record-id sequence is missing or exhausted");
    }
    *first = next - count;
    return Util::Status::GetSucceeded();
}

std::string RecordId(std::int64_t id) {
    char text[24];
    std::snprintf(text, sizeof text, "%016lld", static_cast<long long>(id));
    return text;
}

// Creates `d` with a preference_id and record id of the store's own.
Util::Status Create(SQLCA* ca, const Definition& d, const std::string& recordId, std::int32_t* id) {
    Util::Status status =
        Run(ca,
            Sql("INSERT INTO {def} (abm_id, preference_name, description, company_id) VALUES "
                "(:p0, :p1, :p2, :p3)"),
            {Param::Text(recordId), Param::Text(d.name), Param::Text(d.description),
             Param::Int32(d.companyId)},
            "creating a definition");
    if (status.Failed()) return status;
    std::vector<rows::Cell> row;
    bool found = false;
    if (const rows::Result r =
            rows::ReadSingleRow(ca, "SELECT @@identity ", {{Column::Kind::kInt64}}, &row, &found))
        return StoreFailure("reading a created definition's id", *r);
    if (!found || row[0].null || row[0].number <= 0) {
        return Failed("a created definition answered no preference_id");
    }
    *id = static_cast<std::int32_t>(row[0].number);
    return status;
}

// Replaces the level of `w` (already created when new) with its rows.
Util::Status WriteLevel(SQLCA* ca, const Plan::Write& w, std::int32_t into,
                        std::int64_t* nextRecord) {
    if (w.change.kind == MergeChange::Kind::kReplace && w.change.before > 0) {
        std::vector<Param> params{Param::Int32(into)};
        if (w.storedUser) params.push_back(Param::Text(w.storedUser));
        Util::Status status = Run(ca,
                                  Sql("DELETE FROM {val} WHERE preference_id = :p0 AND " +
                                      UserCondition(w.storedUser, ":p1")),
                                  params, "removing the values a merge replaces");
        if (status.Failed()) return status;
    }
    const std::int64_t first = *nextRecord;
    *nextRecord += static_cast<std::int64_t>(w.rows.size());
    const rows::Result r = rows::InsertRows(
        ca,
        Sql("INSERT INTO {val} (preference_id, abm_id, user_name, preference_value, company_id) "
            "VALUES "),
        w.rows.size(), 5,
        [&](std::size_t i) {
            return std::vector<Param>{Param::Int32(into),
                                      Param::Text(RecordId(first + static_cast<std::int64_t>(i))),
                                      Param::Text(w.user), Param::Text(w.rows[i]->value),
                                      Param::Int32(w.rows[i]->companyId)};
        },
        {});
    return r ? StoreFailure("writing the merged values (" + r->step + ")", *r)
             : Util::Status::GetSucceeded();
}

}  // namespace

Util::Status MergeSnapshot(IDBFileMgr& file, const Snapshot& snapshot, bool dryRun,
                           std::vector<MergeChange>* changes) {
    if (Util::Status checked = CheckSnapshot(snapshot); checked.Failed()) return checked;
    Snapshot store;
    if (Util::Status read = ReadSnapshot(file, &store); read.Failed()) return read;
    const Plan plan = MakePlan(store, snapshot);
    std::vector<MergeChange> out;
    for (const Plan::Write& w : plan.writes) out.push_back(w.change);
    if (!dryRun && plan.newRows > 0) {
        SQLCA* ca = file.GetSQLCA();
        std::int64_t next = 0;
        Util::Status status = DrawRecordIds(ca, static_cast<std::int64_t>(plan.newRows), &next);
        std::map<const Definition*, std::int32_t> createdIds;
        for (const Definition* d : plan.created) {
            if (status.Failed()) return status;
            status = Create(ca, *d, RecordId(next++), &createdIds[d]);
        }
        for (const Plan::Write& w : plan.writes) {
            if (status.Failed()) return status;
            if (!w.rows.empty())
                status = WriteLevel(ca, w, w.into != 0 ? w.into : createdIds.at(w.from), &next);
        }
        if (status.Failed()) return status;
    }
    *changes = std::move(out);
    return Util::Status::GetSucceeded();
}

Util::Status RemoveLevels(IDBFileMgr& file, const std::vector<LevelCount>& levels) {
    SQLCA* ca = file.GetSQLCA();
    for (const LevelCount& level : levels) {
        std::vector<Param> params{Param::Int32(level.preferenceId)};
        if (level.userName) params.push_back(Param::Text(level.userName));
        Util::Status status = Run(ca,
                                  Sql("DELETE FROM {val} WHERE preference_id = :p0 AND " +
                                      UserCondition(level.userName, ":p1")),
                                  params, "removing the values of " + Escaped(level.name));
        if (status.Failed()) return status;
    }
    return Util::Status::GetSucceeded();
}

}  // namespace DBMgr::store
