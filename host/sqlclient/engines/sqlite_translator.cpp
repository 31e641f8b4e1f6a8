// Translation of the original server's dialect into SQLite's, once per
// distinct statement text (the core caches the result with the prepared
// statements). Host variables become ?N, @@identity a parameter the core
// binds, owner-qualified global temporary tables their bare TEMP names.
//
// Statements SQLite lacks:
// - DEFAULT AUTOINCREMENT on a column with PRIMARY KEY becomes
//   INTEGER PRIMARY KEY AUTOINCREMENT: the identity is the rowid.
// - CREATE GLOBAL TEMPORARY TABLE owner.name (...) ON COMMIT PRESERVE ROWS
//   records the definition in main.dbcl_global_temporary and creates a TEMP
//   table in this connection (the others create theirs at connect).
// - MERGE becomes set-oriented steps that the core runs as one atomic unit:
//     1. materialise the source into a TEMP work table, one row per source
//        row in the source's order (its rowid), with a matched flag computed
//        from the target before anything changes;
//     2. map every matched target row to the LAST matching source row (an
//        upsert in source order: the later source row overwrites the earlier);
//     3. UPDATE the mapped target rows (found by rowid), each from its source row,
//        except those that already hold exactly the new values (see
//        sqlite_pinned.cpp; the map then counts the matched rows);
//     4. INSERT ... SELECT the unmatched source rows, in source order;
//     5. empty the work tables.
//   Each step is a join driven by the work table and probing the target
//   through the index that the ON condition names.
// - A VARCHAR(n) column gets a named CHECK on its length, so that a longer
//   value fails with -638 as on the server (AppendWidthCheck).
#include <string>

#include "SQLClient/sqlclient.h"
#include "sqlite_engine.h"

namespace dbcl {
namespace {

void Placeholder(std::string* out, int number) {
    out->push_back('?');
    out->append(std::to_string(number));
}

bool IsConstraintWord(const Token& t) {
    static constexpr std::string_view kWords[] = {"NOT",     "NULL",     "DEFAULT",    "PRIMARY",
                                                  "UNIQUE",  "CHECK",    "REFERENCES", "CONSTRAINT",
                                                  "COLLATE", "IDENTITY", "COMPUTE",    "GENERATED"};
    for (std::string_view w : kWords) {
        if (t.IsWord(w)) return true;
    }
    return false;
}

// SQLite keeps any length in a VARCHAR(n) column, where the server refuses a
// value longer than n (SQLSTATE 22001, -638) unless the excess is all blanks,
// which it cuts. A named CHECK gives the same answer here; the engine maps
// its failure by the name (kWidthCheckPrefix). The width counts bytes, as on
// a server database of the byte-transparent SQL_ASCII encoding and as the
// callers' buffers do. Blanks beyond n are kept, not cut: a CHECK cannot
// change the value.
void AppendWidthCheck(TokenSpan def, const RenderOptions& o, std::string* out) {
    if (def.size() < 5 || !def[0].IsName() || !def[1].IsWord("VARCHAR") || !def[2].IsPunct("(") ||
        def[3].kind != TokenKind::kNumber || !def[4].IsPunct(")"))
        return;
    std::string column;
    Render(def.first(1), o, &column);
    const std::string width(def[3].text);
    std::string name = std::string(kWidthCheckPrefix) + width + ") " + std::string(NameOf(def[0]));
    std::string quoted;
    for (char c : name) {
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
    }
    out->append(" CONSTRAINT \"" + quoted + "\" CHECK (length(CAST(rtrim(" + column +
                ", ' ') AS BLOB)) <= " + width + ")");
}

}  // namespace

std::int32_t SqliteConnection::Translate(TokenSpan s, int host_count,
                                         std::vector<PlanStep>* steps) {
    RenderOptions o;
    o.placeholder = &Placeholder;
    o.identity_param = host_count + 1;
    o.unqualify = &global_temporaries_;
    if (s.empty()) return Fail(DBCL_SQLCODE_SYNTAX, "empty statement");
    if (s[0].IsWord("MERGE")) return TranslateMerge(s, o, steps);
    if (s[0].IsWord("CREATE") && s.size() > 3) {
        if (s[1].IsWord("GLOBAL") && s[2].IsWord("TEMPORARY") && s[3].IsWord("TABLE"))
            return TranslateGlobalTemporary(s, o, steps);
        if (s[1].IsWord("TABLE")) return TranslateCreateTable(s, o, steps);
    }
    PlanStep step;
    Render(s, o, &step.sql);
    if (s[0].IsWord("UPDATE")) TrimPinned(s, o, &step);
    if (UsesIdentity(s)) {
        step.identity_param = o.identity_param;
        step.integer_result = s.size() == 2 && s[0].IsWord("SELECT");
    }
    if (s[0].IsWord("INSERT")) {
        std::size_t i = 1;
        while (i < s.size() && !s[i].IsWord("INTO")) ++i;
        std::size_t n = NameLength(s, i + 1);
        if (n > 0) step.identity = IdentityOf(s.subspan(i + 1, n), o);
    }
    steps->push_back(std::move(step));
    return 0;
}

IdentityEffect SqliteConnection::IdentityOf(TokenSpan table, const RenderOptions& o) const {
    std::string schema;
    std::string name;
    if (table.size() == 1) {
        name = NameOf(table[0]);
    } else if (table.size() == 3) {
        name = NameOf(table[2]);
        bool owned = false;
        for (const OwnedName& n : *o.unqualify)
            owned = owned || (SameName(table[0], n.owner) && SameName(table[2], n.name));
        if (!owned) schema = NameOf(table[0]);
    } else {
        return IdentityEffect::kZero;
    }
    int autoinc = 0;
    // "rowid" answers for the INTEGER PRIMARY KEY column when the table has one.
    int rc =
        sqlite3_table_column_metadata(db_, schema.empty() ? nullptr : schema.c_str(), name.c_str(),
                                      "rowid", nullptr, nullptr, nullptr, nullptr, &autoinc);
    return rc == SQLITE_OK && autoinc != 0 ? IdentityEffect::kFromEngine : IdentityEffect::kZero;
}

std::int32_t SqliteConnection::RenderColumns(TokenSpan defs, const RenderOptions& o,
                                             std::string* out) {
    out->push_back('(');
    bool first = true;
    for (TokenSpan def : SplitTopLevel(defs, ",")) {
        if (!first) out->append(", ");
        first = false;
        std::size_t autoinc = 0;
        std::size_t primary = 0;
        int depth = 0;
        for (std::size_t k = 0; k + 1 < def.size(); ++k) {
            if (def[k].IsPunct("(")) ++depth;
            if (def[k].IsPunct(")")) --depth;
            if (depth != 0) continue;
            if (def[k].IsWord("DEFAULT") && def[k + 1].IsWord("AUTOINCREMENT")) autoinc = k + 1;
            if (def[k].IsWord("PRIMARY") && def[k + 1].IsWord("KEY")) primary = k + 1;
        }
        if (autoinc == 0) {
            Render(def, o, out);
            AppendWidthCheck(def, o, out);
            continue;
        }
        if (primary == 0 || !def[0].IsName()) {
            return Fail(
                DBCL_SQLCODE_NOT_IMPLEMENTED,
                "DEFAULT AUTOINCREMENT needs PRIMARY KEY on the same column on this engine");
        }
        // The type runs from after the name up to the first constraint.
        std::size_t type_end = 1;
        bool integer_type = false;
        while (type_end < def.size() && !IsConstraintWord(def[type_end])) {
            if (def[type_end].kind == TokenKind::kWord &&
                Lower(def[type_end].text).find("int") != std::string::npos)
                integer_type = true;
            ++type_end;
        }
        if (!integer_type) {
            return Fail(DBCL_SQLCODE_NOT_IMPLEMENTED,
                        "DEFAULT AUTOINCREMENT needs an integer column on this engine");
        }
        std::vector<Token> kept;
        for (std::size_t k = type_end; k < def.size(); ++k) {
            if (k == autoinc - 1 || k == autoinc || k == primary - 1 || k == primary) continue;
            if (def[k].IsWord("NOT") && k + 1 < def.size() && def[k + 1].IsWord("NULL")) {
                ++k;
                continue;
            }
            if (k == primary + 1 && (def[k].IsWord("ASC") || def[k].IsWord("DESC"))) continue;
            kept.push_back(def[k]);
        }
        Render(def.first(1), o, out);
        out->append(" INTEGER PRIMARY KEY AUTOINCREMENT");
        if (!kept.empty()) {
            out->push_back(' ');
            Render(kept, o, out);
        }
    }
    out->push_back(')');
    return 0;
}

std::int32_t SqliteConnection::TranslateCreateTable(TokenSpan s, const RenderOptions& o,
                                                    std::vector<PlanStep>* steps) {
    std::size_t i = 2;
    if (i + 2 < s.size() && s[i].IsWord("IF") && s[i + 1].IsWord("NOT") &&
        s[i + 2].IsWord("EXISTS"))
        i += 3;
    std::size_t n = NameLength(s, i);
    std::size_t open = i + n;
    PlanStep step;
    if (n == 0 || open >= s.size() || !s[open].IsPunct("(")) {
        Render(s, o, &step.sql);  // CREATE TABLE ... AS SELECT and the like
    } else {
        std::size_t close = MatchParen(s, open);
        if (close == std::string_view::npos)
            return Fail(DBCL_SQLCODE_SYNTAX, "unbalanced parentheses in CREATE TABLE");
        Render(s.first(open), o, &step.sql);
        step.sql.push_back(' ');
        if (std::int32_t code = RenderColumns(s.subspan(open + 1, close - open - 1), o, &step.sql);
            code != 0)
            return code;
        Render(s.subspan(close + 1), o, &step.sql);
    }
    steps->push_back(std::move(step));
    return 0;
}

std::int32_t SqliteConnection::TranslateGlobalTemporary(TokenSpan s, const RenderOptions& o,
                                                        std::vector<PlanStep>* steps) {
    std::size_t i = 4;  // after CREATE GLOBAL TEMPORARY TABLE
    std::size_t n = NameLength(s, i);
    if (n != 1 && n != 3)
        return Fail(DBCL_SQLCODE_SYNTAX,
                    "expected [owner.]name after CREATE GLOBAL TEMPORARY TABLE");
    std::string owner = n == 3 ? std::string(NameOf(s[i])) : std::string();
    std::string name(NameOf(s[i + n - 1]));
    std::size_t open = i + n;
    std::size_t close =
        open < s.size() && s[open].IsPunct("(") ? MatchParen(s, open) : std::string_view::npos;
    if (close == std::string_view::npos)
        return Fail(DBCL_SQLCODE_SYNTAX, "expected (columns) in CREATE GLOBAL TEMPORARY TABLE");
    TokenSpan rest = s.subspan(close + 1);
    bool preserve = rest.size() == 4 && rest[0].IsWord("ON") && rest[1].IsWord("COMMIT") &&
                    rest[2].IsWord("PRESERVE") && rest[3].IsWord("ROWS");
    if (!preserve) {
        return Fail(DBCL_SQLCODE_NOT_IMPLEMENTED,
                    "global temporary tables need ON COMMIT PRESERVE ROWS on this engine");
    }
    std::string columns;
    if (std::int32_t code = RenderColumns(s.subspan(open + 1, close - open - 1), o, &columns);
        code != 0)
        return code;

    PlanStep catalog;
    catalog.sql =
        "CREATE TABLE IF NOT EXISTS main.dbcl_global_temporary (name TEXT NOT NULL PRIMARY KEY "
        "COLLATE NOCASE, "
        "owner TEXT NOT NULL, columns TEXT NOT NULL)";
    PlanStep table;
    table.sql = "CREATE TEMP TABLE " + Quoted(name) + " " + columns;
    table.lazy = true;
    PlanStep record;
    record.sql =
        "INSERT INTO main.dbcl_global_temporary (name, owner, columns) VALUES (?1, ?2, ?3)";
    record.lazy = true;
    record.text_params = {name, owner, columns};
    steps->push_back(std::move(catalog));
    steps->push_back(std::move(table));
    steps->push_back(std::move(record));
    if (!owner.empty()) {
        bool known = false;
        for (const OwnedName& g : global_temporaries_)
            known = known || (Lower(g.owner) == Lower(owner) && Lower(g.name) == Lower(name));
        if (!known) global_temporaries_.push_back(OwnedName{owner, name});
    }
    return 0;
}

std::int32_t SqliteConnection::TranslateMerge(TokenSpan s, const RenderOptions& o,
                                              std::vector<PlanStep>* steps) {
    MergeStatement m;
    if (std::int32_t code = ParseMerge(s, &m, &message_); code != 0) return code;
    const std::string work = "dbcl_merge_src_" + std::to_string(++merge_count_);
    const std::string alias = Rendered(m.source_alias, o);
    const std::string target = Rendered(m.target, o);
    const std::string target_ref =
        m.target_alias.empty() ? target : target + " AS " + Rendered(m.target_alias, o);
    const std::string row_of_target =
        (m.target_alias.empty() ? target : Rendered(m.target_alias, o)) + ".rowid";
    const std::string source = Rendered(m.source, o);
    const std::string condition = Rendered(m.condition, o);
    const int identity_param = UsesIdentity(s) ? o.identity_param : 0;
    auto add = [&](std::string sql, bool lazy, bool counts) {
        PlanStep step;
        step.sql = std::move(sql);
        step.lazy = lazy;
        step.counts = counts;
        step.identity_param = identity_param;
        steps->push_back(std::move(step));
        return &steps->back();
    };

    bool skip_unchanged = false;
    add("CREATE TEMP TABLE IF NOT EXISTS " + work + " AS SELECT " + alias +
            ".*, 0 AS dbcl_matched FROM " + source + " AS " + alias + " WHERE 0",
        false, false);
    if (m.has_update) {
        add("CREATE TEMP TABLE IF NOT EXISTS dbcl_merge_map (trow INTEGER PRIMARY KEY, seq INTEGER "
            "NOT NULL)",
            false, false);
    }
    add("INSERT INTO " + work + " SELECT " + alias + ".*, EXISTS (SELECT 1 FROM " + target_ref +
            " WHERE " + condition + ") FROM " + source + " AS " + alias,
        true, false);
    if (m.has_update) {
        add("INSERT INTO dbcl_merge_map (trow, seq) SELECT " + row_of_target + ", " + alias +
                ".rowid FROM " + work + " AS " + alias + " CROSS JOIN " + target_ref + " WHERE " +
                alias + ".dbcl_matched AND (" + condition + ") ORDER BY " + alias +
                ".rowid ON CONFLICT (trow) DO UPDATE SET seq = excluded.seq",
            true, false);
        // Driven by the map: the target rows are found by rowid and each
        // takes its values from its source row. (UPDATE ... FROM would let
        // the planner scan the whole target instead.)
        std::string columns;
        std::string values;
        for (std::size_t k = 0; k < m.assignments.size(); ++k) {
            if (k > 0) {
                columns += ", ";
                values += ", ";
            }
            columns += Rendered(TokenSpan(m.assignments[k].column, 1), o);
            values += Rendered(m.assignments[k].value, o);
        }
        if (m.assignments.size() > 1) columns = "(" + columns + ")";
        const std::string from_source = " FROM dbcl_merge_map CROSS JOIN " + work + " AS " + alias +
                                        " WHERE dbcl_merge_map.trow = " + row_of_target + " AND " +
                                        alias + ".rowid = dbcl_merge_map.seq)";
        std::string update = "UPDATE " + target_ref + " SET " + columns + " = (SELECT " + values +
                             from_source + " WHERE " + row_of_target +
                             " IN (SELECT trow FROM dbcl_merge_map)";
        // Rows whose assigned columns already hold their new values are
        // left alone (no index rewrites); the map, emptied at the end,
        // still counts every matched row.
        const std::string unchanged = UnchangedByMerge(m, o, from_source);
        skip_unchanged = !unchanged.empty();
        if (skip_unchanged) update += " AND NOT (" + unchanged + ")";
        add(std::move(update), true, !skip_unchanged);
    }
    if (m.has_insert) {
        std::string insert = "INSERT INTO " + target;
        if (!m.insert_columns.empty()) insert += " (" + Rendered(m.insert_columns, o) + ")";
        insert += " SELECT " + Rendered(m.insert_values, o) + " FROM " + work + " AS " + alias +
                  " WHERE NOT " + alias + ".dbcl_matched ORDER BY " + alias + ".rowid";
        PlanStep* step = add(std::move(insert), true, true);
        step->identity = IdentityOf(m.target, o);
    }
    add("DELETE FROM " + work, true, false);
    if (m.has_update) add("DELETE FROM dbcl_merge_map", true, skip_unchanged);
    return 0;
}

}  // namespace dbcl
