// The company store's calls with their failures as the tool's errors; see
// store.h.
#include "store.h"

#include "session.h"
#include "terminal.h"

namespace dmtavlin::store {

// The wrappers below hand this the status that the host's function of the same name returns. A
// status that has not failed passes through silently; a failed one leaves as an exception before
// the wrapper reaches its return, so a caller gets no half-filled result. WithBusyReason receives
// the status beside the text, since the sentence alone does not carry the status.
void ThrowIfFailed(const Util::Status& status) {
    if (status.Failed()) throw Failure(WithBusyReason(DBMgr::store::FailureText(status), status));
}

Snapshot ReadSnapshot(DBMgr::IDBFileMgr& file, bool withHistory) {
    Snapshot snapshot;
    ThrowIfFailed(DBMgr::store::ReadSnapshot(file, &snapshot, withHistory));
    return snapshot;
}

// Passes no history flag at all, so whether history is read stays the host's default rather than
// one chosen here.
Snapshot ReadSnapshot(DBMgr::IDBFileMgr& file) {
    Snapshot snapshot;
    ThrowIfFailed(DBMgr::store::ReadSnapshot(file, &snapshot));
    return snapshot;
}

std::vector<LevelCount> ListLevels(DBMgr::IDBFileMgr& file, bool withEmpty) {
    std::vector<LevelCount> levels;
    ThrowIfFailed(DBMgr::store::ListLevels(file, withEmpty, &levels));
    return levels;
}

std::vector<UserCount> ListUsers(DBMgr::IDBFileMgr& file) {
    std::vector<UserCount> users;
    ThrowIfFailed(DBMgr::store::ListUsers(file, &users));
    return users;
}

std::vector<HistoryEntry> ListHistory(DBMgr::IDBFileMgr& file, const HistoryFilter& filter) {
    std::vector<HistoryEntry> entries;
    ThrowIfFailed(DBMgr::store::ListHistory(file, filter, &entries));
    return entries;
}

std::vector<HistoryEntry> ReadTransactionOf(DBMgr::IDBFileMgr& file, std::int64_t changeId) {
    std::vector<HistoryEntry> entries;
    ThrowIfFailed(DBMgr::store::ReadTransactionOf(file, changeId, &entries));
    return entries;
}

std::int64_t PruneHistory(DBMgr::IDBFileMgr& file, const std::string& before) {
    std::int64_t removed = 0;
    ThrowIfFailed(DBMgr::store::PruneHistory(file, before, &removed));
    return removed;
}

void SetHistoryEnabled(DBMgr::IDBFileMgr& file, bool enabled) {
    ThrowIfFailed(DBMgr::store::SetHistoryEnabled(file, enabled));
}

bool KeepsHistory(DBMgr::IDBFileMgr& file) {
    bool keeps = false;
    ThrowIfFailed(DBMgr::store::KeepsHistory(file, &keeps));
    return keeps;
}

bool HoldsAnyRow(DBMgr::IDBFileMgr& file) {
    bool any = false;
    ThrowIfFailed(DBMgr::store::HoldsAnyRow(file, &any));
    return any;
}

void CheckSnapshot(const Snapshot& snapshot) {
    ThrowIfFailed(DBMgr::store::CheckSnapshot(snapshot));
}

// Works on the caller's snapshot in place and returns one report line per finding. RunRestore
// therefore calls it before it counts or writes rows, and prints the lines as warnings.
std::vector<std::string> ApplyNameRule(Snapshot& snapshot) {
    std::vector<std::string> report;
    ThrowIfFailed(DBMgr::store::ApplyNameRule(snapshot, &report));
    return report;
}

// Opens no transaction of its own. RunRestore holds a WriteTransaction around the call, so that
// the removal asked for by `replace` and the new rows are committed together.
void WriteSnapshot(DBMgr::IDBFileMgr& file, const Snapshot& snapshot, bool replace,
                   const std::function<void(std::size_t done, std::size_t total)>& progress) {
    ThrowIfFailed(DBMgr::store::WriteSnapshot(file, snapshot, replace, progress));
}

std::int64_t DataVersion(DBMgr::IDBFileMgr& file) {
    std::int64_t version = 0;
    ThrowIfFailed(DBMgr::store::DataVersion(file, &version));
    return version;
}

// The host fills two vectors here, not a whole Snapshot, so the other fields keep the values of a
// fresh one. Do not treat the result as a full dump of the store.
Snapshot ReadPreference(DBMgr::IDBFileMgr& file, const std::string& name) {
    Snapshot snapshot;
    ThrowIfFailed(
        DBMgr::store::ReadPreference(file, name, &snapshot.definitions, &snapshot.values));
    return snapshot;
}

Snapshot ReadNamesBelow(DBMgr::IDBFileMgr& file, const std::string& prefix) {
    Snapshot snapshot;
    ThrowIfFailed(
        DBMgr::store::ReadNamesBelow(file, prefix, &snapshot.definitions, &snapshot.values));
    return snapshot;
}

NamePage FindNames(DBMgr::IDBFileMgr& file, const NameQuery& query) {
    NamePage page;
    ThrowIfFailed(DBMgr::store::FindNames(file, query, &page));
    return page;
}

// The separator is fixed to a dot, so the commands see names as dotted paths.
std::vector<NameSegment> ListSegments(DBMgr::IDBFileMgr& file, const std::string& prefix) {
    std::vector<NameSegment> segments;
    ThrowIfFailed(DBMgr::store::ListSegments(file, prefix, '.', &segments));
    return segments;
}

// The list of changes comes back with `dryRun` on or off, so a caller can print the same report
// for a rehearsal and for a real merge.
std::vector<MergeChange> MergeSnapshot(DBMgr::IDBFileMgr& file, const Snapshot& snapshot,
                                       bool dryRun) {
    std::vector<MergeChange> changes;
    ThrowIfFailed(DBMgr::store::MergeSnapshot(file, snapshot, dryRun, &changes));
    return changes;
}

void RemoveLevels(DBMgr::IDBFileMgr& file, const std::vector<LevelCount>& levels) {
    ThrowIfFailed(DBMgr::store::RemoveLevels(file, levels));
}

}  // namespace dmtavlin::store
