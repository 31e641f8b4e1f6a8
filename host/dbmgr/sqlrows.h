// The database manager's one embedded-SQL row reader and writer: whole result
// sets through a cursor and wide fetches, statements with host variables,
// multi-row inserts a batch at a time. The company store and the migration
// send every statement through here.
//
// A failure answers what failed (the step, the connection's SQLCODE and the
// engine's message) for the caller to word; nothing here knows a table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SQLClient/sqlclient.h"

namespace DBMgr::internal::rows {

// Rows fetched or written per call.
inline constexpr std::size_t kBatchRows = 64;

// Why a statement failed. `step` is "prepare", "declare", "open", "fetch" or
// "execute"; `width` is set (with `bytes`) when a stored text did not fit the
// column's width, which no SQLCODE says.
struct Failure {
    std::string step;
    std::int32_t sqlcode = 0;
    std::string message;  // the engine's; may be empty
    std::size_t width = 0;
    std::size_t bytes = 0;
};
using Result = std::optional<Failure>;  // nullopt: success

// The client's message for the connection's current error; "" when none.
std::string EngineMessage(SQLCA* ca);

// What one result column is fetched into.
struct Column {
    enum class Kind { kInt32, kInt64, kText };
    Kind kind;
    std::size_t width = 0;  // text: the most bytes it may hold
    // A longer text comes back cut to `width`, its cell marked, instead of
    // failing the read.
    bool mayCut = false;
};

struct Cell {
    bool null = true;
    std::int64_t number = 0;
    std::string text;
    std::size_t cutFrom = 0;  // a cut text's stored length (at most 32767); 0 when whole
};
std::optional<std::string> TextOf(const Cell& cell);

// Runs `query` through the cursor `cursor` and hands each row to `onRow`. A
// text longer than its column's width fails (it could not be copied whole)
// unless the column may cut it.
Result ForEachRow(SQLCA* ca, const char* cursor, const char* query,
                  const std::vector<Column>& columns,
                  const std::function<void(const std::vector<Cell>&)>& onRow);

// Runs a query that answers at most one row in one call (no cursor) and
// puts that row into `row`; `*found` false when it answered none.
Result ReadSingleRow(SQLCA* ca, const std::string& query, const std::vector<Column>& columns,
                     std::vector<Cell>* row, bool* found);

// A host variable of a statement: a 32- or 64-bit number or a text (nullopt:
// NULL).
struct Param {
    enum class Kind { kInt32, kInt64, kText };
    Kind kind = Kind::kText;
    std::int64_t number = 0;
    std::optional<std::string> text;

    static Param Int32(std::int32_t v) { return {Kind::kInt32, v, std::nullopt}; }
    static Param Int64(std::int64_t v) { return {Kind::kInt64, v, std::nullopt}; }
    static Param Text(std::optional<std::string> v) { return {Kind::kText, 0, std::move(v)}; }
};

// ForEachRow with host variables (`params`, which must outlive the call) in
// the query.
Result ForEachRow(SQLCA* ca, const char* cursor, const char* query,
                  const std::vector<Param>& params, const std::vector<Column>& columns,
                  const std::function<void(const std::vector<Cell>&)>& onRow);

// Runs one statement with host variables in order. A statement that touched
// no row (SQLCODE 100) is no failure.
Result Execute(SQLCA* ca, const std::string& statement, const std::vector<Param>& params = {});

// Writes rows a batch at a time, each batch one multi-row insert: `head` is
// "INSERT INTO t (c1, ..., cN) VALUES ", `rowParams` gives row i's N
// variables. `onBatch` (may be empty) hears the rows of each batch written.
// A failure's `step` names the rows: "rows A to B".
Result InsertRows(SQLCA* ca, const std::string& head, std::size_t rowCount, std::size_t columns,
                  const std::function<std::vector<Param>(std::size_t row)>& rowParams,
                  const std::function<void(std::size_t)>& onBatch);

}  // namespace DBMgr::internal::rows
