// Translation of the original server's dialect into SQLite's, once per
// distinct statement text (the core caches the result with the prepared
// statements). Host variables become ?N, @@identity a parameter the core
// binds, owner-qualified global temporary tables their bare TEMP names.
// What both engines rewrite alike (CREATE TABLE, global temporary tables,
// the frame of a MERGE plan) is in ../rewrite.h; this file gives SQLite's
// spelling.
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
//        upsert in source order: the later source row overwrites the earlier),
//        with that row's verdict on whether the update would change the
//        target row when the values are plain source columns;
//     3. UPDATE the mapped target rows (found by rowid), each from its source row,
//        except those that already hold exactly the new values (see
//        sqlite_pinned.cpp; the map then counts the matched rows);
//     4. INSERT ... SELECT the unmatched source rows, in source order;
//     5. empty the work tables.
//   Inside a transaction only steps 3 and 4 run in the atomic unit's
//   savepoint (PlanStep::Scope).
//   Each step is a join driven by the work table and probing the target
//   through the index that the ON condition names.
// - A VARCHAR(n) column gets a named CHECK on its length, so that a longer
//   value fails with -638 as on the server (AppendWidthCheck).
#include <string>

#include "SQLClient/sqlclient.h"
#include "rewrite.h"
#include "sqlite_engine.h"

namespace dbcl {
namespace {

void Placeholder(std::string* out, int number) {
    out->push_back('?');
    out->append(std::to_string(number));
}

// SQLite keeps any length in a VARCHAR(n) column, where the server refuses a
// value longer than n (SQLSTATE 22001, -638) unless the excess is all blanks,
// which it cuts. A named CHECK gives the same answer here; the engine maps
// its failure by the name (kWidthCheckPrefix). The width counts bytes, as on
// a server database of the byte-transparent SQL_ASCII encoding and as the
// callers' buffers do. Blanks beyond n are kept, not cut: a CHECK cannot
// change the value.
void AppendWidthCheck(TokenSpan def, const RenderOptions& o, std::string* out) {
    const std::string_view width = VarcharWidth(def);
    if (width.empty()) return;
    // The untrimmed length first: it settles nearly every value without
    // making a trimmed copy of it.
    const std::string column = Rendered(def.first(1), o);
    const std::string limit = " <= " + std::string(width);
    out->append(" CONSTRAINT " + Quoted(WidthCheckName(def)) + " CHECK (length(CAST(" + column +
                " AS BLOB))" + limit + " OR length(CAST(rtrim(" + column + ", ' ') AS BLOB))" +
                limit + ")");
}

// A column as SQLite writes it: DEFAULT AUTOINCREMENT on the primary key
// becomes INTEGER PRIMARY KEY AUTOINCREMENT (the identity is the rowid), and
// a VARCHAR(n) gets its width check. `o` must outlive the answer.
ColumnSpelling Spelling(const RenderOptions& o) {
    return [&o](const ColumnDef& c, std::string* out, std::string* message) -> std::int32_t {
        TokenSpan def = c.def;
        if (c.autoinc == 0) {
            Render(def, o, out);
            AppendWidthCheck(def, o, out);
            return 0;
        }
        if (std::int32_t code = CheckAutoincrement(c, message); code != 0) return code;
        std::vector<Token> kept;
        for (std::size_t k = c.type_end; k < def.size(); ++k) {
            if (k == c.autoinc - 1 || k == c.autoinc || k == c.primary - 1 || k == c.primary)
                continue;
            if (def[k].IsWord("NOT") && k + 1 < def.size() && def[k + 1].IsWord("NULL")) {
                ++k;
                continue;
            }
            if (k == c.primary + 1 && (def[k].IsWord("ASC") || def[k].IsWord("DESC"))) continue;
            kept.push_back(def[k]);
        }
        Render(def.first(1), o, out);
        out->append(" INTEGER PRIMARY KEY AUTOINCREMENT");
        if (!kept.empty()) {
            out->push_back(' ');
            Render(kept, o, out);
        }
        return 0;
    };
}

}  // namespace

std::int32_t SqliteConnection::Translate(TokenSpan s, int host_count,
                                         std::vector<PlanStep>* steps) {
    RenderOptions o;
    o.placeholder = &Placeholder;
    o.identity_param = host_count + 1;
    o.unqualify = &global_temporaries_;
    if (s.empty()) return Fail(DBCL_SQLCODE_SYNTAX, "empty statement");
    switch (FormOf(s)) {
        case StatementForm::kMerge:
            return TranslateMerge(s, o, steps);
        case StatementForm::kGlobalTemporary:
            return TranslateGlobalTemporary(s, o, steps);
        case StatementForm::kCreateTable:
            return TranslateCreateTable(s, o, steps);
        case StatementForm::kOther:
            break;
    }
    PlanStep step = PlainStep(s, o);
    if (s[0].IsWord("UPDATE")) TrimPinned(s, o, &step);
    if (TokenSpan table = InsertTarget(s); !table.empty()) step.identity = IdentityOf(table, o);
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

std::int32_t SqliteConnection::TranslateCreateTable(TokenSpan s, const RenderOptions& o,
                                                    std::vector<PlanStep>* steps) {
    CreateTable table;
    std::string message;
    if (std::int32_t code = RenderCreateTable(s, o, Spelling(o), &table, &message); code != 0)
        return Fail(code, std::move(message));
    PlanStep step;
    step.sql = std::move(table.sql);
    steps->push_back(std::move(step));
    return 0;
}

std::int32_t SqliteConnection::TranslateGlobalTemporary(TokenSpan s, const RenderOptions& o,
                                                        std::vector<PlanStep>* steps) {
    static constexpr CatalogSpelling kCatalog = {
        "CREATE TABLE IF NOT EXISTS main.dbcl_global_temporary (name TEXT NOT NULL PRIMARY KEY "
        "COLLATE NOCASE, owner TEXT NOT NULL, columns TEXT NOT NULL)",
        "INSERT INTO main.dbcl_global_temporary (name, owner, columns) VALUES (?1, ?2, ?3)"};
    GlobalTemporary g;
    std::string message;
    if (std::int32_t code = ParseGlobalTemporary(s, Spelling(o), &g, &message); code != 0)
        return Fail(code, std::move(message));
    PlanGlobalTemporary(g, g.columns, kCatalog, &global_temporaries_, steps);
    return 0;
}

// The MERGE becomes a fixed sequence of steps (work table, match map,
// update, insert, cleanup) that share the names NameMerge made; they are
// built here in the order they run, so the sequence reads at once (hence
// the length).
std::int32_t SqliteConnection::TranslateMerge(TokenSpan s, const RenderOptions& o,
                                              std::vector<PlanStep>* steps) {
    MergeStatement m;
    if (std::int32_t code = ParseMerge(s, &m, &message_); code != 0) return code;
    const MergeNames n = NameMerge(s, m, o, "rowid", ++merge_count_);
    const std::string& work = n.work;
    const std::string& alias = n.alias;
    const std::string& target_ref = n.target_ref;
    const std::string& row_of_target = n.row_of_target;
    const std::string& condition = n.condition;
    auto add = [&](std::string sql, bool lazy, bool counts) {
        return AddMergeStep(steps, n, std::move(sql), lazy, counts);
    };
    // The work tables are filled before the atomic unit and emptied after
    // it (see PlanStep::Scope): inside a savepoint SQLite would keep a copy
    // of every temporary page they write, as much again as the work rows.
    auto scratch = [&](std::string sql, bool lazy, bool counts) {
        add(std::move(sql), lazy, counts)->scope = PlanStep::Scope::kScratch;
    };
    auto cleanup = [&](std::string sql, bool lazy, bool counts) {
        add(std::move(sql), lazy, counts)->scope = PlanStep::Scope::kCleanup;
    };

    bool skip_unchanged = false;
    bool flagged = false;  // the map tells which matched rows the update changes
    scratch("CREATE TEMP TABLE IF NOT EXISTS " + work + " AS SELECT " + alias +
                ".*, 0 AS dbcl_matched FROM " + n.source + " AS " + alias + " WHERE 0",
            false, false);
    if (m.has_update) {
        scratch(
            "CREATE TEMP TABLE IF NOT EXISTS dbcl_merge_map (trow INTEGER PRIMARY KEY, seq INTEGER "
            "NOT NULL, changed INTEGER NOT NULL DEFAULT 1)",
            false, false);
    }
    scratch("INSERT INTO " + work + " SELECT " + alias + ".*, " + MatchedFlag(n) + " FROM " +
                n.source + " AS " + alias,
            true, false);
    if (m.has_update) {
        // Where every assigned value is a column of the source row, the map
        // notes once per matched row, from its last source row, whether the
        // update would change it, and the update skips the rows it would
        // not change without reading their source row a second time. An
        // expression that might read the target while the update changes it
        // is left to the update.
        const std::string unchanged_in_map =
            MergeValuesAreSourceColumns(m) ? UnchangedByMerge(m, o, "(", ")") : std::string();
        flagged = !unchanged_in_map.empty();
        scratch("INSERT INTO dbcl_merge_map (trow, seq" + std::string(flagged ? ", changed" : "") +
                    ") SELECT " + row_of_target + ", " + alias + ".rowid" +
                    (flagged ? ", NOT (" + unchanged_in_map + ")" : std::string()) + " FROM " +
                    work + " AS " + alias + " CROSS JOIN " + target_ref + " WHERE " + alias +
                    ".dbcl_matched AND (" + condition + ") ORDER BY " + alias +
                    ".rowid ON CONFLICT (trow) DO UPDATE SET seq = excluded.seq" +
                    (flagged ? ", changed = excluded.changed" : ""),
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
                             (flagged ? " IN (SELECT trow FROM dbcl_merge_map WHERE changed)"
                                      : " IN (SELECT trow FROM dbcl_merge_map)");
        // Rows whose assigned columns already hold their new values are
        // left alone (no index rewrites); the map, emptied at the end,
        // still counts every matched row.
        const std::string unchanged = UnchangedByMerge(m, o, "(SELECT ", from_source);
        skip_unchanged = !unchanged.empty();
        if (skip_unchanged && !flagged) update += " AND NOT (" + unchanged + ")";
        add(std::move(update), true, !skip_unchanged);
    }
    if (m.has_insert) {
        PlanStep* step = add(MergeInsert(m, n, o, "rowid"), true, true);
        step->identity = IdentityOf(m.target, o);
    }
    cleanup("DELETE FROM " + work, true, false);
    if (m.has_update) cleanup("DELETE FROM dbcl_merge_map", true, skip_unchanged);
    return 0;
}

}  // namespace dbcl
