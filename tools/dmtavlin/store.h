// The tool's own view of the whole preference store: every row of the two
// preference tables exactly as stored, read and written through the SQL
// client on the connection of the company file the database manager has open.
//
// The preference library's exported interface sees a store one preference at
// a time, and its bulk record cuts names and values and carries no user names;
// a backup, a listing of every level and a watcher need all of it. So this
// module sends statements of its own, in the server's dialect, which the SQL
// client translates for whichever engine runs. It knows the company-file
// schema (cf_pref_attribute, cf_pref_attribute_value, dm_abm_sequence) and
// nothing of the library.
//
// Everything here answers data structures and throws ToolError (terminal.h)
// on failure, with the statement's SQLCODE and the engine's message in the
// text; the command-line formatting lives elsewhere (dump.h, the commands).
// A caller other than the command line (a web page) calls the same functions.
//
// Thread-safety: the connection belongs to the thread that opened the file;
// call these on that thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct SQLCA;

namespace dmtavlin::store {

// Widths of the schema's columns, in bytes: what a restore accepts.
inline constexpr std::size_t kAbmIdBytes = 16;
inline constexpr std::size_t kNameBytes = 2047;     // preference_name, description
inline constexpr std::size_t kUserNameBytes = 127;  // user_name
inline constexpr std::size_t kValueBytes = 31999;   // preference_value

// One row of cf_pref_attribute. Every text column may be NULL (nullopt).
struct Definition {
    std::int32_t id = 0;  // preference_id
    std::optional<std::string> abmId;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::int32_t companyId = 0;

    bool operator==(const Definition&) const = default;
};

// One row of cf_pref_attribute_value. A null userName is the company-wide
// level; any other (even "") is that user's level.
struct ValueRow {
    std::int32_t preferenceId = 0;
    std::optional<std::string> abmId;
    std::optional<std::string> userName;
    std::optional<std::string> value;
    std::int32_t companyId = 0;

    bool operator==(const ValueRow&) const = default;
};

// Every row of both tables, and the next record id of dm_abm_sequence.
struct Snapshot {
    std::vector<Definition> definitions;  // by preference_id
    // Grouped by preference_id, then level (company first, then user names
    // in byte order); within one level in the order the database keeps them,
    // which is the order of a list's elements.
    std::vector<ValueRow> values;
    std::int64_t nextRecordId = 1;

    bool operator==(const Snapshot&) const = default;
};

// Reads every row of both tables in one statement, so that the two tables
// are seen at one moment on either engine without taking the write lock.
// Throws when a statement fails or a stored text does not fit its column's
// width (it could not be copied whole).
Snapshot ReadSnapshot(SQLCA* ca);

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
std::vector<LevelCount> ListLevels(SQLCA* ca, bool withEmpty);

// The users that hold values, with how many value rows each, by name.
struct UserCount {
    std::string userName;
    std::int64_t values = 0;
};
std::vector<UserCount> ListUsers(SQLCA* ca);

// Whether either preference table holds a row.
bool HoldsAnyRow(SQLCA* ca);

// Throws a failure naming the first row that the tables cannot take as it
// is: a preference_id twice or not positive, a value row of no definition, a
// text wider than its column or holding a NUL byte, a next record id below 1.
void CheckSnapshot(const Snapshot& snapshot);

// Merges what the store's name rule merges, in memory: names compare with
// trailing blanks insignificant. A definition whose name is null, empty or all
// blanks goes with its value rows; definitions of one name but for trailing
// blanks become the one with the lowest id (its name trimmed), keeping at each
// level the rows of the newest definition holding that level; user names of
// one definition equal but for trailing blanks become one level (trimmed),
// keeping the spelling that holds the newest record id. Answers a line per
// value row removed (and one per removed definition without values, or merge
// that removed none), word for word as the database manager's open-time
// migration reports them. Rows that need no change stay as they are.
// Checks the snapshot first (CheckSnapshot).
std::vector<std::string> ApplyNameRule(Snapshot& snapshot);

// Writes `snapshot` into the store, inside the transaction the caller holds
// open on `ca` (the caller commits or rolls back). With `replace`, every row of
// both tables goes first; without it the tables must be empty. Rows are written
// exactly as given, ids included; the definitions' identity and the record-id
// sequence are then moved past every restored id (never backwards). Checks the
// rows first (unique ids, values of a defined preference, widths, no NUL
// byte, texts and ids the columns hold) and throws before writing anything
// when one fails. `progress` (may be empty) is called with rows written so far.
void WriteSnapshot(SQLCA* ca, const Snapshot& snapshot, bool replace,
                   const std::function<void(std::size_t done, std::size_t total)>& progress);

// A text as report lines show it: in double quotes, with quotes and
// backslashes escaped and control bytes as \xNN; NULL for NULL. The same form
// as the database manager's migration report.
std::string Escaped(const std::optional<std::string>& text);

// A number that changes when another connection commits a change to the
// store; cheap to ask. Throws when the statement fails.
std::int64_t DataVersion(SQLCA* ca);

}  // namespace dmtavlin::store
