// The tool's side of the company store (DBMgr/companystore.h): the host's
// rows and functions under the names the commands use, each failure turned
// into the tool's error (a ToolError, exit 1, with the store's sentence).
//
// Thread-safety: the connection belongs to the thread that opened the file;
// call these on that thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DBMgr/companystore.h"

namespace dmtavlin::store {

using DBMgr::store::Definition;
using DBMgr::store::Escaped;
using DBMgr::store::HistoryEntry;
using DBMgr::store::HistoryFilter;
using DBMgr::store::kAbmIdBytes;
using DBMgr::store::kNameBytes;
using DBMgr::store::kUserNameBytes;
using DBMgr::store::kValueBytes;
using DBMgr::store::LevelCount;
using DBMgr::store::MergeChange;
using DBMgr::store::NamePage;
using DBMgr::store::NameQuery;
using DBMgr::store::NameSegment;
using DBMgr::store::Snapshot;
using DBMgr::store::UserCount;
using DBMgr::store::ValueRow;

// Throws the tool's failure for a failed store call.
void ThrowIfFailed(const Util::Status& status);

// As the host's functions of the same names, throwing on failure.
Snapshot ReadSnapshot(DBMgr::IDBFileMgr& file);
Snapshot ReadSnapshot(DBMgr::IDBFileMgr& file, bool withHistory);
std::vector<LevelCount> ListLevels(DBMgr::IDBFileMgr& file, bool withEmpty);
std::vector<UserCount> ListUsers(DBMgr::IDBFileMgr& file);
bool HoldsAnyRow(DBMgr::IDBFileMgr& file);
std::vector<HistoryEntry> ListHistory(DBMgr::IDBFileMgr& file, const HistoryFilter& filter);
std::vector<HistoryEntry> ReadTransactionOf(DBMgr::IDBFileMgr& file, std::int64_t changeId);
std::int64_t PruneHistory(DBMgr::IDBFileMgr& file, const std::string& before);
void SetHistoryEnabled(DBMgr::IDBFileMgr& file, bool enabled);
bool KeepsHistory(DBMgr::IDBFileMgr& file);
void CheckSnapshot(const Snapshot& snapshot);
std::vector<std::string> ApplyNameRule(Snapshot& snapshot);
void WriteSnapshot(DBMgr::IDBFileMgr& file, const Snapshot& snapshot, bool replace,
                   const std::function<void(std::size_t done, std::size_t total)>& progress);
std::int64_t DataVersion(DBMgr::IDBFileMgr& file);
// The definitions named exactly `name` and their value rows, as a snapshot
// of only those (no next record id).
Snapshot ReadPreference(DBMgr::IDBFileMgr& file, const std::string& name);
// The same for every name that starts with `prefix`.
Snapshot ReadNamesBelow(DBMgr::IDBFileMgr& file, const std::string& prefix);
NamePage FindNames(DBMgr::IDBFileMgr& file, const NameQuery& query);
std::vector<NameSegment> ListSegments(DBMgr::IDBFileMgr& file, const std::string& prefix);
std::vector<MergeChange> MergeSnapshot(DBMgr::IDBFileMgr& file, const Snapshot& snapshot,
                                       bool dryRun);
void RemoveLevels(DBMgr::IDBFileMgr& file, const std::vector<LevelCount>& levels);

}  // namespace dmtavlin::store
