// The store module's statements: whole-table reads through a cursor and wide
// fetches, whole-table writes through wide executes, all in the server's
// dialect on the connection the database manager opened. The name rule that
// restore applies in memory sits here too, beside the rows it rewrites.
#include "store.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <tuple>

#include "SQLClient/sqlclient.h"
#include "terminal.h"

namespace dmtavlin::store {

namespace {

// Copies the preference tables between the database and a Snapshot in memory, lists the levels and
// users stored in them, and merges definitions whose names differ only in trailing blanks. Table
// reads run through ForEachRow, which turns fetched buffers into cells for a callback that builds
// the result; writes run through Execute or InsertRows, which pass host variables in a Descriptor.
// CheckSnapshot stands before both the merge and the write. WriteSnapshot issues several
// statements and begins no transaction, so its caller must hold one for the write to land whole.
// The reads share one cursor name, so a callback must not start another read.
constexpr const char kModule[] = "dmtavlin_store";
constexpr const char kCursor[] = "dmtavlin_store_cursor";

// Rows fetched or written per call.
constexpr std::size_t kBatchRows = 64;

constexpr const char kSequenceQuery[] =
    "SELECT next_value FROM dm_abm_sequence WHERE sequence_name = 'abm_id'";
// Both tables in one statement: one snapshot on either engine, without the
// write lock a transaction would take.
constexpr const char kSnapshotQuery[] =
    "SELECT 0, preference_id, abm_id, preference_name, description, company_id FROM "
    "cf_pref_attribute UNION ALL SELECT 1, preference_id, abm_id, user_name, preference_value, "
    "company_id FROM cf_pref_attribute_value";
// GROUP BY puts the NULL user names of a definition into one group, which is its company level.
// The inner join drops definitions without values; the next query finds those.
constexpr const char kLevelsQuery[] =
    "SELECT a.preference_id, a.preference_name, v.user_name, COUNT(*) FROM cf_pref_attribute a "
    "JOIN cf_pref_attribute_value v ON v.preference_id = a.preference_id GROUP BY "
    "a.preference_id, a.preference_name, v.user_name";
constexpr const char kEmptyDefinitionsQuery[] =
    "SELECT a.preference_id, a.preference_name FROM cf_pref_attribute a WHERE NOT EXISTS "
    "(SELECT 1 FROM cf_pref_attribute_value v WHERE v.preference_id = a.preference_id)";
// Company-level rows have a NULL user name and are left out, so ListUsers may read the name
// without a null test.
constexpr const char kUsersQuery[] =
    "SELECT user_name, COUNT(*) FROM cf_pref_attribute_value WHERE user_name IS NOT NULL GROUP "
    "BY user_name";
constexpr const char kCountDefinitions[] = "SELECT COUNT(*) FROM cf_pref_attribute";
constexpr const char kCountValues[] = "SELECT COUNT(*) FROM cf_pref_attribute_value";
constexpr const char kDeleteValues[] = "DELETE FROM cf_pref_attribute_value";
constexpr const char kDeleteDefinitions[] = "DELETE FROM cf_pref_attribute";
// Followed by a row of five host variables per row written: one statement
// (one round trip to a server) per batch of rows.
constexpr const char kInsertDefinitions[] =
    "INSERT INTO cf_pref_attribute (preference_id, abm_id, preference_name, description, "
    "company_id) VALUES ";
// The column order here, as in the statement above, must match vars[0] to vars[4] as WriteSnapshot
// binds them.
constexpr const char kInsertValues[] =
    "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, preference_value, "
    "company_id) VALUES ";
// Never backwards: ids drawn after the dump stay unique.
constexpr const char kMoveSequence[] =
    "UPDATE dm_abm_sequence SET next_value = :h_next WHERE sequence_name = 'abm_id' AND "
    "next_value < :h_next";

std::string ClientMessage(SQLCA* ca) {
    // The message may lie in this local buffer, so it is copied into a string before the function
    // returns.
    char buffer[512];
    const char* message = sqlerror_message(ca, buffer, sizeof buffer);
    return message != nullptr ? message : "";
}

// Reads the code and text out of `ca`, so it must be called before another client call overwrites
// them.
[[noreturn]] void ThrowStatement(SQLCA* ca, const std::string& what) {
    std::string text = what + " failed (SQLCODE " + std::to_string(ca->sqlcode);
    const std::string message = ClientMessage(ca);
    if (!message.empty()) text += ": " + message;
    throw Failure(text + ")");
}

// A descriptor of `n` variables in storage of its own.
class Descriptor {
public:
    // Storage is counted in whole SQLDA elements, rounded up by one, so that the vector gives the
    // right alignment and the variables past the declared array still fall inside it. The counts
    // are 16-bit: six columns by 64 rows need 384 variables, far below the limit of 32767.
    explicit Descriptor(std::size_t n) : storage_(SQLDASIZE(n) / sizeof(SQLDA) + 1) {
        SQLDA* d = get();
        std::memcpy(d->sqldaid, "SQLDA   ", 8);
        d->sqldabc = static_cast<std::int32_t>(SQLDASIZE(n));
        d->sqln = static_cast<std::int16_t>(n);
        d->sqld = static_cast<std::int16_t>(n);
    }
    SQLDA* get() { return storage_.data(); }
    SQLVAR& operator[](std::size_t i) { return get()->sqlvar[i]; }
    // Lowers the number of variables in use for a batch that is not full; `n` must not exceed the
    // count given to the constructor.
    void SetUsed(std::size_t n) { get()->sqld = static_cast<std::int16_t>(n); }

private:
    std::vector<SQLDA> storage_;
};

// Only pointers are stored, so `data` and `indicator` must stay alive and in place until the
// statement or fetch has run. The odd type number (type + 1) tells the client that an indicator is
// present. The length is kept in 16 bits and so must not exceed 32767.
void Bind(SQLVAR& var, std::int16_t type, std::size_t length, void* data, std::int16_t* indicator) {
    var.sqltype = static_cast<std::int16_t>(type + 1);
    var.sqllen = static_cast<std::int16_t>(length);
    var.sqldata = data;
    var.sqlind = indicator;
    var.sqlname.length = 0;
}

// What one result column is fetched into.
struct Column {
    enum class Kind { kInt32, kInt64, kText };
    Kind kind;
    std::size_t width = 0;  // text: the most bytes it may hold
};

// ForEachRow reuses its cells from row to row and leaves `number` and `text` untouched for a NULL,
// so they may hold an earlier row's value: test `null` first wherever a column can be NULL.
struct Cell {
    bool null = true;
    std::int64_t number = 0;
    std::string text;
};

// Runs a query through a cursor and wide fetches and hands each row to
// `onRow`. A text longer than its column's width fails: it could not be
// copied whole.
template <typename OnRow>
void ForEachRow(SQLCA* ca, const char* query, const std::vector<Column>& columns, OnRow onRow) {
    const std::size_t n = columns.size();
    std::vector<std::size_t> offsets(n);
    std::size_t rowBytes = 0;
    for (std::size_t c = 0; c < n; ++c) {
        offsets[c] = rowBytes;
        const std::size_t size =
            columns[c].kind == Column::Kind::kText ? columns[c].width + 1 : sizeof(std::int64_t);
        // Each column is rounded up to 8 bytes so that the next one starts aligned. An integer
        // followed by a text of width 10 gives sizes 8 and 16 (11 with the terminator, rounded
        // up), offsets 0 and 8, and a row of 24 bytes.
        rowBytes += (size + 7) / 8 * 8;
    }
    // The descriptor will point into these two vectors, so neither may be resized once the binding
    // below has begun.
    std::vector<std::int64_t> data(rowBytes / 8 * kBatchRows);
    std::vector<std::int16_t> indicators(n * kBatchRows);
    Descriptor out(n * kBatchRows);
    for (std::size_t r = 0; r < kBatchRows; ++r) {
        char* base = reinterpret_cast<char*>(data.data()) + r * rowBytes;
        for (std::size_t c = 0; c < n; ++c) {
            const Column& col = columns[c];
            const std::int16_t type = col.kind == Column::Kind::kInt32   ? DT_INT
                                      : col.kind == Column::Kind::kInt64 ? DT_BIGINT
                                                                         : DT_STRING;
            const std::size_t length = col.kind == Column::Kind::kInt32   ? 4
                                       : col.kind == Column::Kind::kInt64 ? 8
                                                                          : col.width + 1;
            // Variables lie row after row: with six columns, row 2 and column 3 is variable 15.
            // The read-out below uses the same index for the indicators.
            Bind(out[r * n + c], type, length, base + offsets[c], &indicators[r * n + c]);
        }
    }

    std::string text(query);  // the client takes a writable buffer
    std::int16_t number = 0;
    dbpp_prepare_describe_16(ca, nullptr, kModule, &number, text.data(), nullptr, nullptr, 0, 0, 0);
    if (ca->sqlcode < 0) ThrowStatement(ca, "preparing a read of the preference tables");
    // Dropping the statement is itself a client call that writes to `ca`, so code and message must
    // be saved before `drop` runs.
    auto drop = [&] { dbpp_dropstmt(ca, nullptr, kModule, &number); };
    dbpp_declare(ca, kCursor, nullptr, kModule, &number, 0);
    // Skipped when the declare failed, so that the check below reports the declare's error. Only
    // negative codes count as failures; warnings pass.
    if (ca->sqlcode >= 0) dbpp_open(ca, kCursor, nullptr, nullptr, nullptr, nullptr, 0, 0, 0);
    if (ca->sqlcode < 0) {
        const std::string message = ClientMessage(ca);
        const std::int32_t code = ca->sqlcode;
        drop();
        throw Failure("reading the preference tables failed (SQLCODE " + std::to_string(code) +
                      ": " + message + ")");
    }
    std::vector<Cell> row(n);
    std::string failure;
    try {
        for (;;) {
            dbpp_fetch_array(ca, kCursor, 2, 1, out.get(), 0, 0, kBatchRows);
            if (ca->sqlcode < 0) {
                // Kept as text instead of thrown, because the closing after the loop overwrites
                // `ca`; this way errors and normal ends share one clean-up.
                failure = "reading the preference tables failed (SQLCODE " +
                          std::to_string(ca->sqlcode) + ": " + ClientMessage(ca) + ")";
                break;
            }
            if (ca->sqlcode == DBCL_SQLCODE_NOT_FOUND) break;
            // The client leaves the number of rows of this fetch in sqlerrd[2]; buffer rows beyond
            // it still hold old data and must not be read.
            const auto fetched = static_cast<std::size_t>(ca->sqlerrd[2]);
            for (std::size_t r = 0; r < fetched && failure.empty(); ++r) {
                const char* base = reinterpret_cast<const char*>(data.data()) + r * rowBytes;
                for (std::size_t c = 0; c < n; ++c) {
                    const std::int16_t ind = indicators[r * n + c];
                    Cell& cell = row[c];
                    cell.null = ind < 0;
                    // A positive indicator means the text was cut and gives its full length. The
                    // row is not handed on, and the throw after the clean-up makes the caller lose
                    // the rows collected so far, so no partial answer gets out.
                    if (ind > 0) {
                        failure = "a stored text is longer than its column allows (" +
                                  std::to_string(ind) + " bytes, at most " +
                                  std::to_string(columns[c].width) +
                                  "); it cannot be read whole, so nothing is answered";
                        break;
                    }
                    if (cell.null) continue;
                    const char* at = base + offsets[c];
                    switch (columns[c].kind) {
                        case Column::Kind::kInt32: {
                            std::int32_t v;
                            std::memcpy(&v, at, sizeof v);
                            cell.number = v;
                            break;
                        }
                        case Column::Kind::kInt64:
                            std::memcpy(&cell.number, at, sizeof cell.number);
                            break;
                        case Column::Kind::kText:
                            // The search for the terminator is bounded by the column's buffer, so
                            // it cannot run on into the next column.
                            cell.text.assign(at, strnlen(at, columns[c].width + 1));
                            break;
                    }
                }
                if (failure.empty()) onRow(row);
            }
            // A short batch is the last one: 70 rows take fetches of 64 and 6. With exactly 128
            // rows both fetches are full, and a third one ends the loop with the not-found code.
            if (!failure.empty() || fetched < kBatchRows) break;
        }
    } catch (...) {
        // Reached when `onRow` or an allocation throws; the cursor and the statement must go
        // before the exception does, or the next read would meet them under the same name.
        dbpp_close(ca, kCursor);
        drop();
        throw;
    }
    dbpp_close(ca, kCursor);
    drop();
    if (!failure.empty()) throw Failure(failure);
}

// Keeps NULL apart from an empty text, a difference that decides between the company level and a
// user.
std::optional<std::string> TextOf(const Cell& cell) {
    return cell.null ? std::nullopt : std::optional<std::string>(cell.text);
}

std::int64_t Count(SQLCA* ca, const char* query) {
    std::int64_t count = 0;
    ForEachRow(ca, query, {{Column::Kind::kInt64}},
               [&](const std::vector<Cell>& row) { count = row[0].number; });
    return count;
}

void Execute(SQLCA* ca, const char* statement, SQLDA* in, const std::string& what) {
    std::string text(statement);
    dbpp_prepare_exec_drop(ca, text.data(), in, nullptr);
    // A positive code is no failure: a DELETE on an empty table or an UPDATE that matches no row
    // passes.
    if (ca->sqlcode < 0) ThrowStatement(ca, what);
}

// Binds an optional text for input: NULL through the indicator, else every
// byte up to its terminator.
void BindText(SQLVAR& var, const std::optional<std::string>& text, std::int16_t* indicator) {
    *indicator = text ? 0 : -1;
    // Gives a NULL a valid address to point at; the indicator of -1 is what makes it NULL.
    static char empty[1] = {0};
    if (text) {
        // Points into the caller's string, which must therefore live until the statement has run.
        // The client stops at the first NUL, which is why CheckText refuses texts that contain
        // one.
        Bind(var, DT_STRING, text->size() + 1, const_cast<char*>(text->c_str()), indicator);
    } else {
        Bind(var, DT_STRING, 1, empty, indicator);
    }
}

// Writes `rows` a batch at a time, each batch one multi-row insert.
template <typename Row, typename BindRow>
void InsertRows(SQLCA* ca, const char* statement, const std::vector<Row>& rows,
                const std::string& what, BindRow bindRow,
                const std::function<void(std::size_t)>& onBatch) {
    // Must equal the number of placeholders per row in the text built below and the number of
    // variables that `bindRow` fills.
    constexpr std::size_t kVars = 5;
    Descriptor in(kVars * kBatchRows);
    std::vector<std::int32_t> ints(2 * kBatchRows);
    std::vector<std::int16_t> indicators(kVars * kBatchRows);
    std::string text;
    std::size_t textRows = 0;
    for (std::size_t begin = 0; begin < rows.size(); begin += kBatchRows) {
        const std::size_t count = std::min(kBatchRows, rows.size() - begin);
        // The statement text depends only on the number of rows, so it is rebuilt only when that
        // changes: 150 rows go as 64, 64 and 22, and the text is built twice.
        if (count != textRows) {
            text = statement;
            for (std::size_t r = 0; r < count; ++r)
                text += r > 0 ? ", (?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?)";
            textRows = count;
        }
        for (std::size_t r = 0; r < count; ++r) {
            bindRow(rows[begin + r], &in[r * kVars], &ints[2 * r], &indicators[r * kVars]);
        }
        // The last batch may be smaller than the descriptor: 22 rows use 110 of its 320 variables,
        // and the count must agree with the placeholders in the text.
        in.SetUsed(count * kVars);
        // A fresh copy for each batch, because the client takes a writable buffer and `text` has
        // to stay intact for the next one.
        std::string writable = text;
        dbpp_prepare_exec_drop(ca, writable.data(), in.get(), nullptr);
        if (ca->sqlcode < 0) {
            ThrowStatement(ca, what + " (rows " + std::to_string(begin + 1) + " to " +
                                   std::to_string(begin + count) + ")");
        }
        // Called only after the batch was accepted, so progress never counts rows that failed. An
        // empty list runs no statement and makes no call.
        onBatch(count);
    }
}

// The record id as a number; -1 when it is not one (or null).
std::int64_t RecordNumber(const std::optional<std::string>& abmId) {
    // Eighteen digits always fit into 64 bits, so the loop below cannot overflow.
    if (!abmId || abmId->empty() || abmId->size() > 18) return -1;
    std::int64_t value = 0;
    for (char c : *abmId) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// --- the name rule -----------------------------------------------------------

bool IsBlank(char c) {
    // Only the space counts as blank; a tab or a line break at the end of a name is part of it.
    return c == ' ';
}

std::string TrimTrailing(std::string_view text) {
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

// A missing text becomes NULL without quotes, so it cannot be confused with the text "NULL". A tab
// comes out as \x09, while quotes and backslashes get a backslash before them.
std::string Escaped(const std::optional<std::string>& text) {
    if (!text) return "NULL";
    std::string out = "\"";
    for (char ch : *text) {
        // Unsigned, so that bytes from 0x80 up do not compare as negative: they pass through
        // unchanged and UTF-8 stays readable.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

namespace {

std::string LevelName(const std::optional<std::string>& userName) {
    return userName ? "user " + Escaped(userName) : "company";
}

// A level compared without trailing blanks: nullopt is the company.
std::optional<std::string> LevelKey(const std::optional<std::string>& userName) {
    // A user name made only of blanks becomes the empty string and not nullopt, so its rows are
    // never mixed with the company's.
    return userName ? std::optional<std::string>(TrimTrailing(*userName)) : std::nullopt;
}

}  // namespace

Snapshot ReadSnapshot(SQLCA* ca) {
    Snapshot snapshot;
    // Set by the callback, since a missing sequence row would otherwise look like a next id left
    // at its initial value.
    bool sequence = false;
    ForEachRow(ca, kSequenceQuery, {{Column::Kind::kInt64}}, [&](const std::vector<Cell>& row) {
        sequence = true;
        snapshot.nextRecordId = row[0].number;
    });
    if (!sequence) throw Failure("the record-id sequence (dm_abm_sequence) is missing");
    // The fourth column carries a name or a user name and the fifth a description or a value, so
    // each width must be enough for both tables.
    const std::vector<Column> columns = {{Column::Kind::kInt32},
                                         {Column::Kind::kInt32},
                                         {Column::Kind::kText, kAbmIdBytes},
                                         {Column::Kind::kText, kNameBytes},
                                         {Column::Kind::kText, kValueBytes},
                                         {Column::Kind::kInt32}};
    ForEachRow(ca, kSnapshotQuery, columns, [&](const std::vector<Cell>& row) {
        const auto id = static_cast<std::int32_t>(row[1].number);
        const auto company = static_cast<std::int32_t>(row[5].number);
        // The constant in the first column tells the tables apart: 0 is a definition, 1 a value
        // row.
        if (row[0].number == 0) {
            snapshot.definitions.push_back(
                {id, TextOf(row[2]), TextOf(row[3]), TextOf(row[4]), company});
        } else {
            snapshot.values.push_back(
                {id, TextOf(row[2]), TextOf(row[3]), TextOf(row[4]), company});
        }
    });
    // The query asks for no order. Sorting by id makes the lowest id the first of its group in
    // ApplyNameRule, and so the one that survives a merge.
    std::sort(snapshot.definitions.begin(), snapshot.definitions.end(),
              [](const Definition& a, const Definition& b) { return a.id < b.id; });
    // Stable: the rows of one level keep the database's order, a list's order.
    std::stable_sort(
        snapshot.values.begin(), snapshot.values.end(), [](const ValueRow& a, const ValueRow& b) {
            // An empty optional sorts before any text, so the company's rows come ahead of the
            // users' rows within a preference.
            return std::tie(a.preferenceId, a.userName) < std::tie(b.preferenceId, b.userName);
        });
    return snapshot;
}

std::vector<LevelCount> ListLevels(SQLCA* ca, bool withEmpty) {
    std::vector<LevelCount> levels;
    ForEachRow(ca, kLevelsQuery,
               {{Column::Kind::kInt32},
                {Column::Kind::kText, kNameBytes},
                {Column::Kind::kText, kUserNameBytes},
                {Column::Kind::kInt64}},
               [&](const std::vector<Cell>& row) {
                   levels.push_back({static_cast<std::int32_t>(row[0].number), TextOf(row[1]),
                                     TextOf(row[2]), row[3].number});
               });
    if (withEmpty) {
        ForEachRow(ca, kEmptyDefinitionsQuery,
                   {{Column::Kind::kInt32}, {Column::Kind::kText, kNameBytes}},
                   [&](const std::vector<Cell>& row) {
                       // A definition without values is listed as a company level with a count of
                       // 0; the count is what sets it apart from a real company level.
                       levels.push_back({static_cast<std::int32_t>(row[0].number), TextOf(row[1]),
                                         std::nullopt, 0});
                   });
    }
    // Sorted here by bytes, so the order does not depend on the database's collation. Definitions
    // sharing a name stay apart by id, and the company precedes the users.
    std::sort(levels.begin(), levels.end(), [](const LevelCount& a, const LevelCount& b) {
        return std::tie(a.name, a.preferenceId, a.userName) <
               std::tie(b.name, b.preferenceId, b.userName);
    });
    return levels;
}

std::vector<UserCount> ListUsers(SQLCA* ca) {
    std::vector<UserCount> users;
    ForEachRow(ca, kUsersQuery, {{Column::Kind::kText, kUserNameBytes}, {Column::Kind::kInt64}},
               [&](const std::vector<Cell>& row) {
                   users.push_back({row[0].text, row[1].number});
               });
    std::sort(users.begin(), users.end(),
              [](const UserCount& a, const UserCount& b) { return a.userName < b.userName; });
    return users;
}

bool HoldsAnyRow(SQLCA* ca) {
    // Values are counted too, so rows left without a definition also make the file count as
    // filled.
    return Count(ca, kCountDefinitions) > 0 || Count(ca, kCountValues) > 0;
}

namespace {

// Limits are in bytes, not characters, and a text of exactly `limit` bytes passes. NULL always
// passes.
void CheckText(const std::optional<std::string>& text, std::size_t limit, const std::string& what) {
    if (!text) return;
    if (text->size() > limit) {
        throw Failure(what + " is " + std::to_string(text->size()) + " bytes; the column holds " +
                      std::to_string(limit));
    }
    if (const std::size_t at = text->find('\0'); at != std::string::npos) {
        throw Failure(what + " holds a NUL byte (at offset " + std::to_string(at) +
                      "), which the database cannot store");
    }
}

}  // namespace

void CheckSnapshot(const Snapshot& snapshot) {
    std::set<std::int32_t> ids;
    for (const Definition& def : snapshot.definitions) {
        const std::string what = "definition " + std::to_string(def.id);
        if (def.id <= 0) throw Failure(what + ": a preference_id is a positive number");
        // insert answers false in `second` when the id is already in the set.
        if (!ids.insert(def.id).second) throw Failure(what + " appears twice");
        CheckText(def.abmId, kAbmIdBytes, what + ": the abm_id");
        CheckText(def.name, kNameBytes, what + ": the name");
        CheckText(def.description, kNameBytes, what + ": the description");
    }
    std::size_t index = 0;
    for (const ValueRow& row : snapshot.values) {
        const std::string what = "value row " + std::to_string(++index) + " (preference " +
                                 std::to_string(row.preferenceId) + ")";
        // All ids were gathered in the loop above, so the order of definitions in the snapshot
        // does not matter here.
        if (ids.count(row.preferenceId) == 0) throw Failure(what + ": no such definition");
        CheckText(row.abmId, kAbmIdBytes, what + ": the abm_id");
        CheckText(row.userName, kUserNameBytes, what + ": the user name");
        CheckText(row.value, kValueBytes, what + ": the value");
    }
    if (snapshot.nextRecordId < 1) throw Failure("the next record id must be at least 1");
}

// The same plan, in the same order and with the same lines, as the database
// manager's open-time migration makes for a file: the rows of one
// definition, level and user spelling are kept, moved or removed together.
std::vector<std::string> ApplyNameRule(Snapshot& snapshot) {
    // Must come before the rows are moved out below: a snapshot that fails the check is left as it
    // was.
    CheckSnapshot(snapshot);
    std::vector<std::string> report;
    std::map<std::int32_t, std::vector<ValueRow>> rowsOf;
    // From here on the rows live in `rowsOf`, and the code below keeps pointers to them. These
    // vectors must not change again; new empty entries in the map do no harm, since a map leaves
    // its existing elements in place.
    for (ValueRow& row : snapshot.values) rowsOf[row.preferenceId].push_back(std::move(row));
    snapshot.values.clear();

    // Writes one line per removed row, each with the same head, so a merge that removes three
    // values gives three lines.
    auto reportRows = [&](const std::string& head, const std::vector<const ValueRow*>& rows,
                          const std::string& why) {
        for (const ValueRow* row : rows) {
            report.push_back(head + "; removed " + LevelName(LevelKey(row->userName)) + " value " +
                             Escaped(row->value) + " (" + why + ")");
        }
    };

    // 1. Names that can never be read; the others grouped by trimmed name,
    // the groups in the order of their first definition.
    std::map<std::string, std::vector<Definition*>> groups;
    // The map sorts its groups by name; this list remembers the order in which the names first
    // came up, which is the order of the report.
    std::vector<std::string> order;
    std::set<std::int32_t> gone;
    for (Definition& def : snapshot.definitions) {
        // A missing name is treated like a blank one, so both lead to removal.
        const std::string trimmed = def.name ? TrimTrailing(*def.name) : std::string();
        if (trimmed.empty()) {
            gone.insert(def.id);
            const std::string head = "removed definition id " + std::to_string(def.id) +
                                     " with the blank name " + Escaped(def.name);
            std::vector<const ValueRow*> rows;
            for (const ValueRow& row : rowsOf[def.id]) rows.push_back(&row);
            // Without value rows reportRows would write nothing, and the removal would go
            // unreported.
            if (rows.empty()) report.push_back(head);
            reportRows(head, rows, "a blank name can never be read");
            continue;
        }
        if (groups.find(trimmed) == groups.end()) order.push_back(trimmed);
        // Points into snapshot.definitions, which must not be changed in size or moved until the
        // groups have been worked through.
        groups[trimmed].push_back(&def);
    }

    std::vector<ValueRow> kept;
    for (const std::string& name : order) {
        const std::vector<Definition*>& group = groups[name];
        // The first definition gives the merged one its id and description, even where a later one
        // supplies the values.
        Definition& survivor = *group.front();
        std::string head = "definition " + Escaped(name);
        if (group.size() > 1) {
            head = "merged definitions of " + Escaped(name) + " (ids ";
            for (std::size_t i = 0; i < group.size(); ++i) {
                head += (i > 0 ? ", " : "") + std::to_string(group[i]->id);
            }
            head += ") into id " + std::to_string(survivor.id);
        }
        for (std::size_t i = 1; i < group.size(); ++i) gone.insert(group[i]->id);
        // Done for a group of one as well, so a lone name loses its trailing blanks without a line
        // in the report.
        survivor.name = name;

        // definition -> level -> its user spellings in the order they come
        struct Spelling {
            std::optional<std::string> user;
            std::vector<const ValueRow*> rows;
            std::string newestAbm;  // the highest record id of its rows
        };
        std::map<std::int32_t, std::map<std::optional<std::string>, std::vector<Spelling>>> levels;
        std::set<std::optional<std::string>> allLevels;
        for (const Definition* def : group) {
            for (const ValueRow& row : rowsOf[def->id]) {
                const std::optional<std::string> key = LevelKey(row.userName);
                allLevels.insert(key);
                std::vector<Spelling>& spellings = levels[def->id][key];
                // Compares the user name as stored: "ann" and "ann " share a level but are two
                // spellings of it.
                auto it = std::find_if(spellings.begin(), spellings.end(),
                                       [&](const Spelling& sp) { return sp.user == row.userName; });
                if (it == spellings.end()) {
                    spellings.push_back({row.userName, {}, std::string()});
                    it = spellings.end() - 1;
                }
                it->rows.push_back(&row);
                // Record ids are compared as strings. A row without one leaves this empty, which
                // loses to any other id.
                if (row.abmId && *row.abmId > it->newestAbm) it->newestAbm = *row.abmId;
            }
        }
        const std::size_t linesBefore = report.size();
        for (const std::optional<std::string>& key : allLevels) {
            // The newest definition holding this level keeps it (rule 2).
            std::int32_t keeper = 0;
            // Decided level by level. If ids 3 and 7 both hold a company value and only 3 holds
            // one for "ann", the company rows come from 7 and ann's from 3, and all end up under
            // id 3. Ids are positive, so 0 is a usable start.
            for (const Definition* def : group) {
                if (levels[def->id].count(key) != 0) keeper = std::max(keeper, def->id);
            }
            for (const Definition* def : group) {
                const auto found = levels[def->id].find(key);
                if (found == levels[def->id].end()) continue;
                const std::vector<Spelling>& spellings = found->second;
                if (def->id != keeper) {
                    for (const Spelling& sp : spellings) {
                        reportRows(head, sp.rows, "superseded by id " + std::to_string(keeper));
                    }
                    continue;
                }
                // Rule 3: the spelling with the newest record id keeps its rows.
                std::size_t best = 0;
                for (std::size_t i = 1; i < spellings.size(); ++i) {
                    // A strict comparison, so on a tie the spelling met first stays. If "ann" has
                    // record id "15" and "ann " has "18", the second one's rows are kept, but
                    // stored under "ann".
                    if (spellings[i].newestAbm > spellings[best].newestAbm) best = i;
                }
                for (std::size_t i = 0; i < spellings.size(); ++i) {
                    if (i != best) {
                        reportRows(head, spellings[i].rows,
                                   "superseded by the spelling " + Escaped(spellings[best].user));
                        continue;
                    }
                    // All rows of the winning spelling are kept, in their order, because several
                    // rows on one level form a list.
                    for (const ValueRow* row : spellings[i].rows) {
                        ValueRow moved = *row;
                        moved.preferenceId = survivor.id;
                        moved.userName = key;
                        kept.push_back(std::move(moved));
                    }
                }
            }
        }
        // A merge that removed no value has written no line yet, so the head alone reports it.
        if (group.size() > 1 && report.size() == linesBefore) report.push_back(head);
    }

    // Moving the definitions out ends the use of the pointers in `groups`, so this has to follow
    // the loop over the names.
    std::vector<Definition> definitions;
    for (Definition& def : snapshot.definitions) {
        if (gone.count(def.id) == 0) definitions.push_back(std::move(def));
    }
    snapshot.definitions = std::move(definitions);
    // The store's order again; each level keeps the order of its rows.
    snapshot.values = std::move(kept);
    std::stable_sort(
        snapshot.values.begin(), snapshot.values.end(), [](const ValueRow& a, const ValueRow& b) {
            return std::tie(a.preferenceId, a.userName) < std::tie(b.preferenceId, b.userName);
        });
    return report;
}

void WriteSnapshot(SQLCA* ca, const Snapshot& snapshot, bool replace,
                   const std::function<void(std::size_t done, std::size_t total)>& progress) {
    // Checked before the deletes, so that a bad snapshot is refused while the stored rows are
    // still there.
    CheckSnapshot(snapshot);
    if (replace) {
        // Values go first because they refer to definitions by id; the inserts below run the other
        // way round for the same reason.
        Execute(ca, kDeleteValues, nullptr, "removing the stored values");
        Execute(ca, kDeleteDefinitions, nullptr, "removing the stored definitions");
    } else if (HoldsAnyRow(ca)) {
        throw Failure("the company file holds preferences already; nothing was restored");
    }
    const std::size_t total = snapshot.definitions.size() + snapshot.values.size();
    std::size_t done = 0;
    // Shared by both inserts, so the count runs on across the tables: 70 definitions and 10 values
    // report 64, 70 and 80 of 80.
    const std::function<void(std::size_t)> batchDone = [&](std::size_t rows) {
        done += rows;
        if (progress) progress(std::min(done, total), total);
    };
    InsertRows(
        ca, kInsertDefinitions, snapshot.definitions, "writing the definitions",
        [](const Definition& d, SQLVAR* vars, std::int32_t* ints, std::int16_t* ind) {
            // The numbers are copied into arrays that InsertRows owns, since the variables keep
            // only addresses and locals of this function would be gone when the statement runs.
            // The texts are bound in place in the snapshot.
            ints[0] = d.id;
            ints[1] = d.companyId;
            ind[0] = 0;
            ind[4] = 0;
            Bind(vars[0], DT_INT, 4, &ints[0], &ind[0]);
            BindText(vars[1], d.abmId, &ind[1]);
            BindText(vars[2], d.name, &ind[2]);
            BindText(vars[3], d.description, &ind[3]);
            Bind(vars[4], DT_INT, 4, &ints[1], &ind[4]);
        },
        batchDone);
    InsertRows(
        ca, kInsertValues, snapshot.values, "writing the values",
        [](const ValueRow& v, SQLVAR* vars, std::int32_t* ints, std::int16_t* ind) {
            ints[0] = v.preferenceId;
            ints[1] = v.companyId;
            ind[0] = 0;
            ind[4] = 0;
            Bind(vars[0], DT_INT, 4, &ints[0], &ind[0]);
            BindText(vars[1], v.abmId, &ind[1]);
            // A missing user name is written as NULL, which keeps the row on the company level.
            BindText(vars[2], v.userName, &ind[2]);
            BindText(vars[3], v.value, &ind[3]);
            Bind(vars[4], DT_INT, 4, &ints[1], &ind[4]);
        },
        batchDone);

    // The definitions' identity follows explicit ids by itself on both
    // engines; the record-id sequence is an ordinary row.
    std::int64_t next = snapshot.nextRecordId;
    for (const Definition& d : snapshot.definitions)
        next = std::max(next, RecordNumber(d.abmId) + 1);
    // RecordNumber answers -1 for an id that is not a number, which adds only 0 here and changes
    // nothing. With a stored next id of 50 and a highest record id of 72, the sequence moves to
    // 73.
    for (const ValueRow& v : snapshot.values) next = std::max(next, RecordNumber(v.abmId) + 1);
    Descriptor in(1);
    std::int16_t indicator = 0;
    Bind(in[0], DT_BIGINT, 8, &next, &indicator);
    // When the sequence is already at or past `next`, no row matches, and Execute accepts that as
    // success.
    Execute(ca, kMoveSequence, in.get(), "moving the record-id sequence");
}

std::int64_t DataVersion(SQLCA* ca) {
    std::int64_t version = 0;
    // Failure shows in the return value here, unlike the other client calls in this module, which
    // are judged by `sqlcode`.
    if (dbcl_data_version(ca, &version) != 0) ThrowStatement(ca, "reading the data version");
    return version;
}

}  // namespace dmtavlin::store
