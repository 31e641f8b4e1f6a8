// The rewriting that both engines' translators share, in the dialect layer:
// CREATE TABLE and CREATE GLOBAL TEMPORARY TABLE read and planned once, and
// the frame of the set-oriented plan a MERGE becomes (work table, matched
// flag, insert of the unmatched rows). Each engine supplies only its
// spelling: how one column definition is written, its catalog statements,
// the name of a row's physical id and the steps that differ (numbering the
// source rows, updating the matched target rows).
//
// Below it: dialect.h (tokens, ParseMerge, Render); above it: the engines'
// translators (engines/*_translator.cpp), which add what is theirs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dialect.h"
#include "engines/engine.h"

namespace dbcl {

// The statements a translator rewrites on its own; the rest go through as
// one rendered step (PlainStep).
enum class StatementForm : std::uint8_t { kMerge, kGlobalTemporary, kCreateTable, kOther };
StatementForm FormOf(TokenSpan s);
// `s` rendered as one step, with @@identity bound when it is used.
PlanStep PlainStep(TokenSpan s, const RenderOptions& o);
// The table an INSERT INTO names; empty for any other statement.
TokenSpan InsertTarget(TokenSpan s);

// True for a word that starts a column constraint (NOT, DEFAULT, CHECK...).
bool IsConstraintWord(const Token& t);

// One column definition of CREATE TABLE, as both engines read it.
struct ColumnDef {
    TokenSpan def;              // name, type, constraints
    std::size_t autoinc = 0;    // index of AUTOINCREMENT after DEFAULT; 0 none
    std::size_t primary = 0;    // index of KEY after PRIMARY; 0 none
    std::size_t type_end = 1;   // first token after the type
    bool integer_type = false;  // the type names an integer
};

// Writes one column definition in the engine's spelling. Answers 0, or a
// SQLCODE with `message`.
using ColumnSpelling =
    std::function<std::int32_t(const ColumnDef& column, std::string* out, std::string* message)>;

// A VARCHAR(n) column is held to n on both engines by a CHECK constraint
// named kWidthCheckPrefix, n, ") " and the column, whose failure the engine
// answers with -638 (SQLite has no width; the server's bpchar neither).
inline constexpr char kWidthCheckPrefix[] = "dbcl_varchar(";
// n of a "name VARCHAR(n) ..." definition; empty for any other.
std::string_view VarcharWidth(TokenSpan def);
// The width check's name for that definition, unquoted.
std::string WidthCheckName(TokenSpan def);

// DEFAULT AUTOINCREMENT is only taken on an integer PRIMARY KEY column, on
// every engine, so that a schema works on all of them. Answers 0 or -134.
std::int32_t CheckAutoincrement(const ColumnDef& column, std::string* message);

// CREATE TABLE [IF NOT EXISTS] name (columns) rest, its columns written by
// `spell`; CREATE TABLE ... AS SELECT and the like are rendered as they are
// (`name` then empty). Answers 0, or a SQLCODE with `message`.
struct CreateTable {
    TokenSpan name;  // possibly qualified
    std::string sql;
};
std::int32_t RenderCreateTable(TokenSpan s, const RenderOptions& o, const ColumnSpelling& spell,
                               CreateTable* out, std::string* message);

// CREATE GLOBAL TEMPORARY TABLE [owner.]name (columns) ON COMMIT PRESERVE ROWS.
struct GlobalTemporary {
    std::string owner;  // empty when unqualified
    std::string name;
    std::string columns;  // "(...)" as `spell` wrote them
};
std::int32_t ParseGlobalTemporary(TokenSpan s, const ColumnSpelling& spell, GlobalTemporary* out,
                                  std::string* message);

// The engine's catalog of global temporary definitions.
struct CatalogSpelling {
    const char* create;  // creates the catalog table when missing
    const char* record;  // inserts (name, owner, columns) from parameters 1 to 3
};
// Plans the catalog, this connection's TEMP table (of `table_columns`, which
// the engine may extend) and the record of the definition; remembers
// owner.name in `known`, so that later statements drop the owner.
void PlanGlobalTemporary(const GlobalTemporary& g, const std::string& table_columns,
                         const CatalogSpelling& catalog, std::vector<OwnedName>* known,
                         std::vector<PlanStep>* steps);

// The names a MERGE plan uses, rendered for the engine.
struct MergeNames {
    std::string work;           // the TEMP work table of this statement
    std::string alias;          // the source alias, also the work table's
    std::string target;         // the target table
    std::string target_ref;     // the target with its alias, for FROM
    std::string row_of_target;  // the physical id of a target row
    std::string source;         // the source query or table
    std::string condition;      // the ON condition
    int identity_param = 0;     // parameter of @@identity in every step; 0 none
};
// `row_id` is the engine's name of a row's physical id; `number` makes the
// work table's name unique on the connection.
MergeNames NameMerge(TokenSpan s, const MergeStatement& m, const RenderOptions& o,
                     std::string_view row_id, int number);
// Appends a step of the plan; answers it.
PlanStep* AddMergeStep(std::vector<PlanStep>* steps, const MergeNames& n, std::string sql,
                       bool lazy, bool counts);
// "EXISTS (...)": the source row matches a target row before anything changes.
std::string MatchedFlag(const MergeNames& n);
// True when every value a MERGE assigns is a plain column of its source
// ("alias.col"): such a value cannot read the target while the update
// changes it, so whether a row changes can be told before the update.
bool MergeValuesAreSourceColumns(const MergeStatement& m);
// INSERT ... SELECT of the unmatched source rows, in source order (the work
// table's column `order`).
std::string MergeInsert(const MergeStatement& m, const MergeNames& n, const RenderOptions& o,
                        std::string_view order);

}  // namespace dbcl
