// The rewriting both engines' translators share; see rewrite.h.
#include "rewrite.h"

#include "SQLClient/sqlclient.h"

namespace dbcl {

// Sorts tokenised statements by form and builds the engine-neutral part of their plans. For the
// two CREATE forms, the column list is cut at top-level commas, each definition is read into a
// ColumnDef, and the engine's callback writes it out. For MERGE, NameMerge renders the names and
// clauses once, and the other merge helpers assemble SQL and steps from them. Parsing failures
// come back as a SQLCODE with a message, and nothing is kept here between calls: output and the
// list of known tables belong to the caller.
StatementForm FormOf(TokenSpan s) {
    if (!s.empty() && s[0].IsWord("MERGE")) return StatementForm::kMerge;
    if (s.size() > 3 && s[0].IsWord("CREATE")) {
        if (s[1].IsWord("GLOBAL") && s[2].IsWord("TEMPORARY") && s[3].IsWord("TABLE"))
            return StatementForm::kGlobalTemporary;
        if (s[1].IsWord("TABLE")) return StatementForm::kCreateTable;
    }
    return StatementForm::kOther;
}

PlanStep PlainStep(TokenSpan s, const RenderOptions& o) {
    PlanStep step;
    Render(s, o, &step.sql);
    if (UsesIdentity(s)) {
        step.identity_param = o.identity_param;
        // With the identity in use, two tokens starting with SELECT can only be a bare select of
        // it.
        step.integer_result = s.size() == 2 && s[0].IsWord("SELECT");
    }
    return step;
}

TokenSpan InsertTarget(TokenSpan s) {
    if (s.empty() || !s[0].IsWord("INSERT")) return {};
    std::size_t i = 1;
    while (i < s.size() && !s[i].IsWord("INTO")) ++i;
    // Covers both a missing INTO and an INTO with nothing after it. For INSERT INTO dba.t (a), i
    // stops at 1 and the answer is the three tokens from index 2. The span points into the
    // caller's tokens.
    if (i + 1 >= s.size()) return {};
    return s.subspan(i + 1, NameLength(s, i + 1));
}

// ReadColumn ends the type at the first of these words, so a constraint word left out of the list
// would be read as part of the type.
bool IsConstraintWord(const Token& t) {
    static constexpr std::string_view kWords[] = {"NOT",     "NULL",     "DEFAULT",    "PRIMARY",
                                                  "UNIQUE",  "CHECK",    "REFERENCES", "CONSTRAINT",
                                                  "COLLATE", "IDENTITY", "COMPUTE",    "GENERATED"};
    for (std::string_view w : kWords) {
        if (t.IsWord(w)) return true;
    }
    return false;
}

namespace {

// For id INTEGER DEFAULT AUTOINCREMENT PRIMARY KEY this gives autoinc 3, primary 5 and type_end 2.
// Zero can mean "none" because both indexes are those of a second word, hence at least 1.
ColumnDef ReadColumn(TokenSpan def) {
    ColumnDef c;
    c.def = def;
    int depth = 0;
    for (std::size_t k = 0; k + 1 < def.size(); ++k) {
        if (def[k].IsPunct("(")) ++depth;
        if (def[k].IsPunct(")")) --depth;
        // Words inside parentheses, as in a CHECK expression, are not constraints of the column
        // itself.
        if (depth != 0) continue;
        if (def[k].IsWord("DEFAULT") && def[k + 1].IsWord("AUTOINCREMENT")) c.autoinc = k + 1;
        if (def[k].IsWord("PRIMARY") && def[k + 1].IsWord("KEY")) c.primary = k + 1;
    }
    // The type runs from after the name up to the first constraint.
    while (c.type_end < def.size() && !IsConstraintWord(def[c.type_end])) {
        // A substring test, so that bigint and smallint count as well as int and integer.
        if (def[c.type_end].kind == TokenKind::kWord &&
            Lower(def[c.type_end].text).find("int") != std::string::npos)
            c.integer_type = true;
        ++c.type_end;
    }
    return c;
}

// Splitting only at the top level keeps DECIMAL(10, 2) in one piece. When `spell` fails, `out` is
// left with the columns written so far, so a caller must not use it after a nonzero answer.
std::int32_t RenderColumnList(TokenSpan defs, const ColumnSpelling& spell, std::string* out,
                              std::string* message) {
    out->push_back('(');
    bool first = true;
    for (TokenSpan def : SplitTopLevel(defs, ",")) {
        if (!first) out->append(", ");
        first = false;
        if (std::int32_t code = spell(ReadColumn(def), out, message); code != 0) return code;
    }
    out->push_back(')');
    return 0;
}

}  // namespace

std::string_view VarcharWidth(TokenSpan def) {
    // The size test must come first, as it makes the fixed indexes valid. Tokens after the closing
    // parenthesis are allowed: city VARCHAR(20) NOT NULL answers 20.
    if (def.size() < 5 || !def[0].IsName() || !def[1].IsWord("VARCHAR") || !def[2].IsPunct("(") ||
        def[3].kind != TokenKind::kNumber || !def[4].IsPunct(")"))
        return {};
    return def[3].text;
}

// For city VARCHAR(20) the name is "dbcl_varchar(20) city". Meant for definitions where
// VarcharWidth found a width; otherwise the name would carry no number.
std::string WidthCheckName(TokenSpan def) {
    return std::string(kWidthCheckPrefix) + std::string(VarcharWidth(def)) + ") " +
           std::string(NameOf(def[0]));
}

std::int32_t CheckAutoincrement(const ColumnDef& column, std::string* message) {
    // A nonzero primary proves the definition has tokens, so testing it first makes def[0] valid.
    if (column.primary == 0 || !column.def[0].IsName()) {
        *message = "DEFAULT AUTOINCREMENT needs PRIMARY KEY on the same column";
        return DBCL_SQLCODE_NOT_IMPLEMENTED;
    }
    if (!column.integer_type) {
        *message = "DEFAULT AUTOINCREMENT needs an integer column";
        return DBCL_SQLCODE_NOT_IMPLEMENTED;
    }
    return 0;
}

std::int32_t RenderCreateTable(TokenSpan s, const RenderOptions& o, const ColumnSpelling& spell,
                               CreateTable* out, std::string* message) {
    std::size_t i = 2;  // after CREATE TABLE
    if (i + 2 < s.size() && s[i].IsWord("IF") && s[i + 1].IsWord("NOT") &&
        s[i + 2].IsWord("EXISTS"))
        i += 3;
    const std::size_t n = NameLength(s, i);
    const std::size_t open = i + n;
    // No parenthesis right after the name means there is no column list to respell.
    if (n == 0 || open >= s.size() || !s[open].IsPunct("(")) {
        Render(s, o, &out->sql);
        return 0;
    }
    const std::size_t close = MatchParen(s, open);
    if (close == std::string_view::npos) {
        *message = "unbalanced parentheses in CREATE TABLE";
        return DBCL_SQLCODE_SYNTAX;
    }
    out->name = s.subspan(i, n);
    // The statement is joined from three parts: everything before the parenthesis, including IF
    // NOT EXISTS, the respelled columns, and the tail. In CREATE TABLE t (a INT), open is 3 and
    // close is 6, so the columns are the two tokens from index 4.
    Render(s.first(open), o, &out->sql);
    out->sql.push_back(' ');
    if (std::int32_t code =
            RenderColumnList(s.subspan(open + 1, close - open - 1), spell, &out->sql, message);
        code != 0)
        return code;
    Render(s.subspan(close + 1), o, &out->sql);
    return 0;
}

// Expects a statement that FormOf answered kGlobalTemporary for, since the first four tokens are
// not checked again. `out` may be partly filled on failure.
std::int32_t ParseGlobalTemporary(TokenSpan s, const ColumnSpelling& spell, GlobalTemporary* out,
                                  std::string* message) {
    const std::size_t i = 4;  // after CREATE GLOBAL TEMPORARY TABLE
    const std::size_t n = NameLength(s, i);
    // A name is one token, or three with the owner and the dot; the last token is the table's name
    // either way.
    if (n != 1 && n != 3) {
        *message = "expected [owner.]name after CREATE GLOBAL TEMPORARY TABLE";
        return DBCL_SQLCODE_SYNTAX;
    }
    out->owner = n == 3 ? std::string(NameOf(s[i])) : std::string();
    out->name = std::string(NameOf(s[i + n - 1]));
    const std::size_t open = i + n;
    const std::size_t close =
        open < s.size() && s[open].IsPunct("(") ? MatchParen(s, open) : std::string_view::npos;
    if (close == std::string_view::npos) {
        *message = "expected (columns) in CREATE GLOBAL TEMPORARY TABLE";
        return DBCL_SQLCODE_SYNTAX;
    }
    TokenSpan rest = s.subspan(close + 1);
    // The clause must be exactly these four words; leaving it out or adding to it is refused.
    const bool preserve = rest.size() == 4 && rest[0].IsWord("ON") && rest[1].IsWord("COMMIT") &&
                          rest[2].IsWord("PRESERVE") && rest[3].IsWord("ROWS");
    if (!preserve) {
        *message = "global temporary tables need ON COMMIT PRESERVE ROWS on this engine";
        return DBCL_SQLCODE_NOT_IMPLEMENTED;
    }
    return RenderColumnList(s.subspan(open + 1, close - open - 1), spell, &out->columns, message);
}

void PlanGlobalTemporary(const GlobalTemporary& g, const std::string& table_columns,
                         const CatalogSpelling& catalog, std::vector<OwnedName>* known,
                         std::vector<PlanStep>* steps) {
    PlanStep create;
    // The catalog must exist before the last step can insert into it, so the steps keep this
    // order.
    create.sql = catalog.create;
    PlanStep table;
    table.sql = "CREATE TEMP TABLE " + Quoted(g.name) + " " + table_columns;
    table.lazy = true;
    PlanStep record;
    record.sql = catalog.record;
    record.lazy = true;
    // Records the columns as parsed, not `table_columns`, which may hold the engine's additions.
    record.text_params = {g.name, g.owner, g.columns};
    steps->push_back(std::move(create));
    steps->push_back(std::move(table));
    steps->push_back(std::move(record));
    if (g.owner.empty()) return;
    // Compared without case, so planning the same table again adds no second entry.
    for (const OwnedName& k : *known) {
        if (Lower(k.owner) == Lower(g.owner) && Lower(k.name) == Lower(g.name)) return;
    }
    known->push_back(OwnedName{g.owner, g.name});
}

MergeNames NameMerge(TokenSpan s, const MergeStatement& m, const RenderOptions& o,
                     std::string_view row_id, int number) {
    MergeNames n;
    n.work = "dbcl_merge_src_" + std::to_string(number);
    n.alias = Rendered(m.source_alias, o);
    n.target = Rendered(m.target, o);
    const std::string target_alias = Rendered(m.target_alias, o);
    // With target stock, alias t and row_id rowid, this gives "stock AS t" and "t.rowid"; without
    // an alias, "stock" and "stock.rowid".
    n.target_ref = m.target_alias.empty() ? n.target : n.target + " AS " + target_alias;
    n.row_of_target =
        (m.target_alias.empty() ? n.target : target_alias) + "." + std::string(row_id);
    n.source = Rendered(m.source, o);
    n.condition = Rendered(m.condition, o);
    n.identity_param = UsesIdentity(s) ? o.identity_param : 0;
    return n;
}

bool MergeValuesAreSourceColumns(const MergeStatement& m) {
    if (m.source_alias.size() != 1 || m.assignments.empty()) return false;
    const std::string alias(NameOf(m.source_alias[0]));
    for (const MergeStatement::Assignment& a : m.assignments) {
        const TokenSpan v = a.value;
        // Only the exact shape alias, dot, name passes; a literal, an expression or an unqualified
        // column makes the whole answer false.
        if (v.size() != 3 || !SameName(v[0], alias) || !v[1].IsPunct(".") || !v[2].IsName())
            return false;
    }
    return true;
}

PlanStep* AddMergeStep(std::vector<PlanStep>* steps, const MergeNames& n, std::string sql,
                       bool lazy, bool counts) {
    PlanStep step;
    step.sql = std::move(sql);
    step.lazy = lazy;
    step.counts = counts;
    step.identity_param = n.identity_param;
    steps->push_back(std::move(step));
    // The pointer lasts only until the next step is appended, which may move the vector's
    // elements.
    return &steps->back();
}

std::string MatchedFlag(const MergeNames& n) {
    return "EXISTS (SELECT 1 FROM " + n.target_ref + " WHERE " + n.condition + ")";
}

std::string MergeInsert(const MergeStatement& m, const MergeNames& n, const RenderOptions& o,
                        std::string_view order) {
    std::string insert = "INSERT INTO " + n.target;
    if (!m.insert_columns.empty()) insert += " (" + Rendered(m.insert_columns, o) + ")";
    // Reads the stored dbcl_matched flag instead of testing the condition again, so target rows
    // changed by earlier steps cannot alter which source rows are inserted. The work table takes
    // the source's alias so that the insert values can keep their references to it.
    insert += " SELECT " + Rendered(m.insert_values, o) + " FROM " + n.work + " AS " + n.alias +
              " WHERE NOT " + n.alias + ".dbcl_matched ORDER BY " + n.alias + "." +
              std::string(order);
    return insert;
}

}  // namespace dbcl
