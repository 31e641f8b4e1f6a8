// The company store: every row of the two preference tables exactly as
// stored, read and written on the connection of an open company file, and
// the name rule that merges names equal but for trailing blanks.
//
// The preference library's exported interface sees a store one preference at
// a time, and its bulk record cuts names and values and carries no user names;
// a backup, a listing of every level and a watcher need all of it, and the
// open-time migration of an earlier file needs the rows it merges. Callers
// (the command-line tool, its web page, tests) get data structures here and
// never a statement or a table name.
//
// Failures: every function that touches the database answers a Util::Status.
// A failure has the code kStoreFailed; when a statement failed it carries the
// SQLCODE as "DMExtendedError" and the engine's message as
// "DMExtendedErrorString"; always, "DMStoreFailure" holds one sentence that
// says what failed, in words fit for a person (FailureText gives it). Output
// arguments are left as they were on failure.
//
// Thread-safety: the connection belongs to the thread that opened the file;
// call these on that thread only. The pure functions (the name rule,
// CheckSnapshot, Escaped) may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DBMgr/companyschema.h"
#include "DBMgr/dbmgr.h"
#include "Util/status.h"

namespace DBMgr::store {

using schema::kAbmIdBytes;
using schema::kNameBytes;
using schema::kUserNameBytes;
using schema::kValueBytes;

// -7007 "The company store could not be read or written."
inline constexpr std::int32_t kStoreFailed = -7007;

// The sentence of a store failure ("DMStoreFailure"); the status's message
// when it has none.
DBMGR_API std::string FailureText(const Util::Status& status);

// One row of the definitions. Every text column may be NULL (nullopt).
struct Definition {
    std::int32_t id = 0;  // preference_id
    std::optional<std::string> abmId;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::int32_t companyId = 0;

    bool operator==(const Definition&) const = default;
};

// One value row. A null userName is the company-wide level; any other (even
// "") is that user's level.
struct ValueRow {
    std::int32_t preferenceId = 0;
    std::optional<std::string> abmId;
    std::optional<std::string> userName;
    std::optional<std::string> value;
    std::int32_t companyId = 0;

    bool operator==(const ValueRow&) const = default;
};

// One row of the change history: a value row inserted, changed or removed,
// or a definition renamed, as the engine's triggers recorded it.
struct HistoryEntry {
    std::int64_t changeId = 0;            // rises with every change recorded
    std::int64_t transactionId = 0;       // the first change id of its transaction
    std::string time;                     // UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ"
    std::string user;                     // the writer's stored form; "" when unknown
    std::optional<std::string> name;      // the preference's name
    std::optional<std::string> level;     // nullopt: the company level
    std::string action;                   // "insert", "update", "delete" or "rename"
    std::optional<std::string> oldValue;  // as stored, byte for byte (the old name for a rename)
    std::optional<std::string> newValue;

    bool operator==(const HistoryEntry&) const = default;
};

// Every row of both tables, and the next record id the file would issue.
struct Snapshot {
    std::vector<Definition> definitions;  // by preference_id
    // Grouped by preference_id, then level (company first, then user names
    // in byte order); within one level in the order the database keeps them,
    // which is the order of a list's elements.
    std::vector<ValueRow> values;
    std::int64_t nextRecordId = 1;
    // The change history, oldest first, when it was asked for.
    bool withHistory = false;
    std::vector<HistoryEntry> history;

    bool operator==(const Snapshot&) const = default;
};

// Reads every row of both tables in one statement, so that the two tables
// are seen at one moment on either engine without taking the write lock.
// Fails when a statement fails or a stored text does not fit its column's
// width (it could not be copied whole).
DBMGR_API Util::Status ReadSnapshot(IDBFileMgr& file, Snapshot* snapshot);
// The same, and with `withHistory` the change history too, in the same
// transaction of the caller's (or one of its own).
DBMGR_API Util::Status ReadSnapshot(IDBFileMgr& file, Snapshot* snapshot, bool withHistory);

// Fails naming the first row that the tables cannot take as it is: a
// preference_id twice or not positive, a value row of no definition, a text
// wider than its column or holding a NUL byte, a next record id below 1.
DBMGR_API Util::Status CheckSnapshot(const Snapshot& snapshot);

// Writes `snapshot` into the store, inside the transaction the caller holds
// open on the file's connection (the caller commits or rolls back). With
// `replace`, every row of both tables goes first; without it the tables must
// be empty. Rows are written exactly as given, ids included; the
// definitions' identity and the record-id sequence are then moved past every
// restored id (never backwards). Checks the rows first (CheckSnapshot) and
// fails before writing anything when one fails. `progress` (may be empty) is
// called with the rows written so far. The writes are recorded in the change
// history like any other, as one change; a snapshot `withHistory` then
// replaces the whole history with its own, the restore's rows included, and
// change ids continue after the highest restored one.
DBMGR_API Util::Status WriteSnapshot(
    IDBFileMgr& file, const Snapshot& snapshot, bool replace,
    const std::function<void(std::size_t done, std::size_t total)>& progress);

// One level that MergeSnapshot writes (or, on a dry run, would write).
struct MergeChange {
    enum class Kind { kCreate, kReplace };
    Kind kind = Kind::kReplace;       // kCreate: the definition is new
    std::string name;                 // the store's stored name; the snapshot's when created
    std::optional<std::string> user;  // nullopt: the company level
    std::size_t before = 0;           // the level's value rows in the store
    std::size_t after = 0;            // the snapshot's

    bool operator==(const MergeChange&) const = default;
};

// Merges `snapshot` into a store that may hold rows, inside the transaction
// the caller holds open (with the writers' lock, so that no writer comes
// between the read and the writes). Definitions match by name, ASCII case
// and trailing blanks insignificant (the lowest id when the store holds
// several); the snapshot's definitions of one name so compared count as
// one, the lowest id's, holding at each level the rows of the newest one
// that holds it. A
// definition the store lacks is created with its description. At each level
// the snapshot holds (the company, or one user name, trailing blanks
// insignificant) whose rows differ from the store's, the store's rows go and
// the snapshot's are written in their order. Levels the snapshot does not
// hold, and the definitions the store has (descriptions included), stay.
// Ids are the store's own: a created definition takes the next
// preference_id, every written row (definition or value) a new record id;
// the snapshot's ids and its history are not used. Checks the snapshot first
// (CheckSnapshot); with `dryRun` nothing is written. `changes` lists each
// level written, by name then level (a created definition without values
// once, with user nullopt and after 0).
DBMGR_API Util::Status MergeSnapshot(IDBFileMgr& file, const Snapshot& snapshot, bool dryRun,
                                     std::vector<MergeChange>* changes);

// One level of one stored name: how many value rows it holds there.
struct LevelCount {
    std::int32_t preferenceId = 0;
    std::optional<std::string> name;
    std::optional<std::string> userName;  // nullopt: the company level
    std::int64_t values = 0;              // 0 only for a definition without any value row
};

// Every (definition, level) that holds values, by name then level (company
// first); with `withEmpty`, also each definition that holds no value at all
// (userName nullopt, values 0). Counted by the database.
DBMGR_API Util::Status ListLevels(IDBFileMgr& file, bool withEmpty,
                                  std::vector<LevelCount>* levels);

// Removes every value row of each level in `levels` (its preferenceId and
// userName as ListLevels answers them; the count is not used) inside the
// transaction the caller holds open. The definitions stay.
DBMGR_API Util::Status RemoveLevels(IDBFileMgr& file, const std::vector<LevelCount>& levels);

// The users that hold values, with how many value rows each, by name.
struct UserCount {
    std::string userName;
    std::int64_t values = 0;
};
DBMGR_API Util::Status ListUsers(IDBFileMgr& file, std::vector<UserCount>* users);

// Whether either preference table holds a row.
DBMGR_API Util::Status HoldsAnyRow(IDBFileMgr& file, bool* any);

// One definition with the number of its value rows at every level.
struct DefinitionCount {
    std::int32_t id = 0;
    std::string name;         // as stored, whole; "" for NULL
    std::int64_t values = 0;  // value rows, at every level
};
// Every definition, valueless ones too, by id, in the connection's current
// transaction (if any).
DBMGR_API Util::Status ReadDefinitions(IDBFileMgr& file, std::vector<DefinitionCount>* out);

// A number that changes when another connection commits a change to the
// store; cheap to ask.
DBMGR_API Util::Status DataVersion(IDBFileMgr& file, std::int64_t* version);

// --- a part of the store, for a view of a large one ---------------------------
// Each reads only what it answers, through the indexes where one serves, in
// the transaction open on the file's connection (if any).

// The definitions named exactly `name` (as stored) by id, and their value
// rows ordered as a Snapshot orders them.
DBMGR_API Util::Status ReadPreference(IDBFileMgr& file, const std::string& name,
                                      std::vector<Definition>* definitions,
                                      std::vector<ValueRow>* values);

// The same for every definition whose name starts with `prefix` (byte for byte).
DBMGR_API Util::Status ReadNamesBelow(IDBFileMgr& file, const std::string& prefix,
                                      std::vector<Definition>* definitions,
                                      std::vector<ValueRow>* values);

// Which definitions FindNames answers, in the database's order of names
// (then ids).
struct NameQuery {
    std::string prefix;  // names that start with it, byte for byte ("" every name)
    // Names whose name, some value or some level's user name (as `field`
    // says) holds `text`, ASCII letters compared case-blind; "" no filter.
    std::string text;
    enum class Field { kName, kValue, kUser } field = Field::kName;
    std::size_t offset = 0;  // the first answered is the offset-th match
    std::size_t limit = 100;
    // Also answer how many matches sort before it (where a jump to `seek`
    // lands); "" none.
    std::string seek;
    // Also count the value rows of every match.
    bool countValues = false;
};
struct NamePage {
    std::int64_t total = 0;   // every match, not only the page's
    std::int64_t before = 0;  // matches sorting before the query's seek
    std::int64_t values = 0;  // value rows of every match, when counted
    // The page's definitions: each with its levels (company first), or one
    // entry of no level (values 0) when it holds no value.
    std::vector<LevelCount> levels;
};
DBMGR_API Util::Status FindNames(IDBFileMgr& file, const NameQuery& query, NamePage* page);

// The next segment of the names below `prefix` (which ends in the
// separator, or is "" for the top), split at `separator`.
struct NameSegment {
    std::string segment;     // without the separator
    std::int64_t names = 0;  // names at or below it
    bool leaf = false;       // a name ends here
    bool branch = false;     // names go on below it
};
DBMGR_API Util::Status ListSegments(IDBFileMgr& file, const std::string& prefix, char separator,
                                    std::vector<NameSegment>* segments);

// A connection of its own, read-only, to a company location, that answers its
// data version (DataVersion) while the active file is opened and closed
// around it: a watcher beside the per-request opens of a server.
class DBMGR_API VersionWatch {
public:
    ~VersionWatch();
    VersionWatch(const VersionWatch&) = delete;
    VersionWatch& operator=(const VersionWatch&) = delete;
    static Util::Status Open(const std::string& location, std::unique_ptr<VersionWatch>* out);
    Util::Status Version(std::int64_t* version);
    // The id of the newest change the history holds (0 when it holds none),
    // nullopt when the history is off or the file has none: while it is on,
    // it moves with every change of a value and with nothing else, where the
    // data version of a server also moves with any write elsewhere (a
    // reader's temporary tables, the server's own statistics).
    Util::Status LatestChange(std::optional<std::int64_t>* changeId);

private:
    VersionWatch() = default;
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

// A text as report lines show it: in double quotes, with quotes and
// backslashes escaped and control bytes as \xNN; NULL for NULL.
DBMGR_API std::string Escaped(const std::optional<std::string>& text);

// --- the change history -------------------------------------------------------
// Kept by the engine for every writer (DBMgr/companyschema.h); these read and
// look after it. Each runs in the transaction open on the file's connection,
// or in one of its own.

// Which rows ListHistory answers.
struct HistoryFilter {
    // Names matching it (NameMatches); "" for every name.
    std::string pattern;
    enum class Level { kAny, kCompany, kUser } level = Level::kAny;
    std::string levelUser;          // with kUser: that user's level (stored form)
    std::optional<std::string> by;  // only changes of this writer ("" the unknown one)
    std::string since;              // only changes at or after this time (the form of `time`)
    std::size_t limit = 0;          // at most this many, the newest; 0 for all
    std::int64_t after = 0;         // only changes with a higher change id
};

// The matching changes, newest first.
DBMGR_API Util::Status ListHistory(IDBFileMgr& file, const HistoryFilter& filter,
                                   std::vector<HistoryEntry>* entries);

// The changes of the transaction that change `changeId` belongs to, in the
// order they were made (empty when no such change is recorded).
DBMGR_API Util::Status ReadTransactionOf(IDBFileMgr& file, std::int64_t changeId,
                                         std::vector<HistoryEntry>* entries);

// Removes every change recorded before `before` (the form of `time`) in one
// transaction and answers how many it removed.
DBMGR_API Util::Status PruneHistory(IDBFileMgr& file, const std::string& before,
                                    std::int64_t* removed);

// Whether the file has the change history at all: false for a file of an
// earlier schema that no writing open has brought to the current one (a
// read-only open never migrates), where the history's reads fail.
DBMGR_API Util::Status KeepsHistory(IDBFileMgr& file, bool* keeps);

// Whether the file records changes; stored in the file, so that every writer
// (another program's too) follows it. Switching it off keeps the rows there.
DBMGR_API Util::Status HistoryEnabled(IDBFileMgr& file, bool* enabled);
DBMGR_API Util::Status SetHistoryEnabled(IDBFileMgr& file, bool enabled);

// Whether `name` matches a glob: '*' any run of bytes, '?' one byte,
// [...] a class of bytes or ranges ([!...] or [^...] its complement; a '['
// that no ']' closes is itself); ASCII letters compare case-blind, as
// preference names do. The pattern of HistoryFilter, and the tool's.
DBMGR_API bool NameMatches(std::string_view pattern, std::string_view name);

// --- the name rule -----------------------------------------------------------
// Names compare with trailing blanks insignificant:
//   1. A definition whose name is NULL, empty or all blanks is removed with
//      its value rows.
//   2. Definitions whose names are equal but for trailing blanks form a
//      group; the lowest preference_id survives, its name trimmed. At each
//      level (the company, or one user name without trailing blanks) the
//      rows of the newest definition holding that level (highest id) move to
//      the survivor; the rows they supersede are removed.
//   3. Within one definition, user names equal but for trailing blanks are
//      one level, stored trimmed; the spelling holding the newest record id
//      (highest abm_id) keeps its rows, the others are removed.
// Every value row removed gets a report line (a removed definition without
// values, or a merge that removed none, one of its own).

// What the rule changes. The rows of one definition and one user spelling
// (compared exactly) are removed or moved as a whole.
struct NamePlan {
    struct Rows {
        std::int32_t preference = 0;
        std::optional<std::string> user;  // as stored
        bool operator==(const Rows&) const = default;
    };
    struct Move {
        Rows from;
        std::int32_t to = 0;
        std::optional<std::string> user;  // trimmed
        bool operator==(const Move&) const = default;
    };
    struct Rename {
        std::int32_t id = 0;
        std::string name;
        bool operator==(const Rename&) const = default;
    };
    std::vector<std::int32_t> removedDefinitions;
    std::vector<Rename> renamed;
    std::vector<Rows> removed;
    std::vector<Move> moved;
    std::vector<std::string> report;

    bool operator==(const NamePlan&) const = default;
};

// The rule as a pure function of the rows (definitions in any order; only
// their ids and names count). Value rows of no definition are left alone.
DBMGR_API NamePlan MakeNamePlan(const std::vector<Definition>& definitions,
                                const std::vector<ValueRow>& values);

// --- rows an earlier file may hold that the current tables cannot take ---
// A value row of no definition, and a row holding a text wider than its
// column (in bytes, as every buffer of the library counts them), could never
// be written into the rebuilt tables nor read whole. The migration neither
// deletes nor cuts them: it sets them aside, whole, into tables of their own
// kept in the file (kSetAsideDefinitions, kSetAsideValues), each with its
// reason, and reports each value row set aside. A definition with a text too
// wide goes with every value row of it; a value row with one goes with the
// other rows of its level (its definition and user spelling, compared
// exactly), so that no list is left with a part of its elements. The name
// rule then applies to the rows that stay.
inline constexpr char kSetAsideDefinitions[] = "dm_set_aside_attribute";
inline constexpr char kSetAsideValues[] = "dm_set_aside_value";

// A text that did not fit its column: the row (an index into the rows the
// plan is made of), the column's name, the stored length (at most 32767, as
// a fetch's indicator tells it) and the column's width.
struct WideText {
    std::size_t row = 0;
    std::string column;
    std::size_t bytes = 0;
    std::size_t width = 0;
    bool operator==(const WideText&) const = default;
};

// What the migration does with the rows of an earlier file: the rows set
// aside, each with the reason that the side tables record, then the name
// rule on the rest.
struct MigrationPlan {
    struct Aside {
        std::size_t row = 0;  // index into the definitions or the values
        std::string reason;
        bool operator==(const Aside&) const = default;
    };
    std::vector<Aside> definitions;
    std::vector<Aside> values;
    NamePlan names;  // its report lines follow those of the rows set aside

    bool operator==(const MigrationPlan&) const = default;
};

// The migration's decision as a pure function of the rows: `definitions` and
// `values` as stored (a text too wide cut to its column), `wide` naming each
// text that was cut. Rows in the store's order.
DBMGR_API MigrationPlan MakeMigrationPlan(const std::vector<Definition>& definitions,
                                          const std::vector<ValueRow>& values,
                                          const std::vector<WideText>& wideDefinitions,
                                          const std::vector<WideText>& wideValues);

// Checks the snapshot (CheckSnapshot), then applies the rule to it in memory
// and answers the plan's report lines. Rows that need no change stay as they
// are; the values keep the store's order.
DBMGR_API Util::Status ApplyNameRule(Snapshot& snapshot, std::vector<std::string>* report);

}  // namespace DBMgr::store
