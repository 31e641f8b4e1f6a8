// A count of rows answered from the read that follows it.
//
// A caller that counts the rows of a query and then reads the same rows
// through a cursor makes the engine run the query twice. Once a session has
// seen a count followed by such a read, its next run of that count runs the
// read instead, on an engine that receives whole results
// (EngineStatement::RunAhead): the count is the number of the read's rows,
// which the session keeps for the read's cursor. (On an engine that steps
// through its rows, keeping a copy of them costs about what the count does,
// so the count runs as written there.) They serve that cursor only when its
// open is the next statement the session runs (a commit may come between,
// since the count and the read may each have a transaction of their own);
// anything else that runs drops them. The read then answers as of the
// count, a moment between the caller's two statements, which it could have
// seen anyway had no other connection committed in between.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dialect.h"
#include "engines/engine.h"

namespace dbcl {

// For "SELECT COUNT(*) FROM <rows>" (nothing that groups, orders or limits
// after FROM): <rows>; otherwise empty.
TokenSpan CountedRows(TokenSpan statement);

// True when `read` is "SELECT <columns> FROM <rows>", every selected item a
// plain column, and its rows are those `counted` (from CountedRows) counts:
// the same text, or the two tables of one inner join named the other way
// round with the same condition.
bool ReadsCountedRows(TokenSpan counted, TokenSpan read);

// A statement of one row with one integer column, `value`.
std::unique_ptr<EngineStatement> CountRow(std::int64_t value);

}  // namespace dbcl
