// Writes that cannot change a row, left out of the SQLite statements. An UPDATE that assigns an
// indexed column makes SQLite rewrite that column's index entries for every row it touches, whether
// the value changes or not; a single value write sends
//
//   UPDATE t SET id = :id, user = :user, value = :value WHERE id = :id AND user IS NULL
//
// where the WHERE already pins `id` (and `user` when :user is NULL), so those
// assignments only cost index pages and WAL frames. The translation keeps
// the statement's meaning exactly:
// - `col = :h` is dropped when the WHERE is a conjunction holding `col = :h`
//   with the same host variable and the column compares byte for byte (the
//   BINARY collation), so every row the WHERE matches already holds it;
// - where such a column compares otherwise (RTRIM, as the user name does, or
//   NOCASE), a matched row may hold other bytes ("bob " for "bob"), which the
//   assignment would replace. When the connection holds the write lock (a
//   writing transaction), a probe then asks first whether any matched row
//   holds other bytes than :h's (CAST AS BLOB): if none does, the assignment
//   is left out, else the statement runs as written (PlanStep::probe); the
//   lock keeps every other writer from coming between the two.
//   (Two statements, one with the assignment for the rows that need it,
//   would cost more than they save on a table with triggers: SQLite sets
//   an UPDATE with triggers up for two passes even when it matches no row.)
//   A subquery anywhere, or anything after the WHERE's conjunction, keeps
//   the statement whole;
// - `col = :h` where the WHERE holds `col IS NULL` is dropped only when :h is
//   NULL at run time (whatever the collation): the core runs
//   PlanStep::sql_if_null then;
// - nothing is dropped on a table with triggers (they may watch the column),
//   but for triggers its owner declared to act on changed values only
//   (dbcl_set_change_only_triggers: the history's), when a top-level OR makes
//   the WHERE more than a conjunction, or when no assignment would be left.
// The rows matched, the rows counted and the SQLCODEs stay those of the
// statement as written. A MERGE's update likewise skips the target rows that
// already hold exactly their new values (UnchangedByMerge): a bulk write of
// names that have not changed renames nothing.
#include <algorithm>
#include <string>
#include <vector>

#include "sqlite_engine.h"

namespace dbcl {
namespace {

// Index of the first top-level word `word` in `t` at or after `from`, or npos.
std::size_t FindTopLevel(TokenSpan t, std::size_t from, std::string_view word) {
    int depth = 0;
    for (std::size_t i = from; i < t.size(); ++i) {
        if (t[i].IsPunct("(")) {
            ++depth;
        } else if (t[i].IsPunct(")")) {
            --depth;
        } else if (depth == 0 && t[i].IsWord(word)) {
            return i;
        }
    }
    return std::string_view::npos;
}

// Splits at the top-level word AND.
std::vector<TokenSpan> Conjuncts(TokenSpan t) {
    std::vector<TokenSpan> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = FindTopLevel(t, start, "AND")) != std::string_view::npos;
         start = at + 1) {
        parts.push_back(t.subspan(start, at - start));
    }
    parts.push_back(t.subspan(start));
    return parts;
}

// The bare column of "col" or "alias.col"; null for anything else.
const Token* Column(TokenSpan t) {
    if (t.size() == 1 && t[0].IsName()) return &t[0];
    if (t.size() == 3 && t[0].IsName() && t[1].IsPunct(".") && t[2].IsName()) return &t[2];
    return nullptr;
}

struct Assignment {
    TokenSpan tokens;
    const Token* column = nullptr;  // null: not of the form col = :h
    int host = -1;
};

bool SameColumn(const Token& a, const Token& b) {
    return Lower(NameOf(a)) == Lower(NameOf(b));
}

// True when `s` holds a subquery or a clause after its WHERE's conjunction,
// where a probe over the rows the WHERE matches could not be sure to see
// the rows the UPDATE writes.
bool ProbeUnsafe(TokenSpan s, TokenSpan condition) {
    for (const Token& t : s) {
        if (t.IsWord("SELECT")) return true;
    }
    for (std::string_view word : {"ORDER", "LIMIT", "RETURNING"}) {
        if (FindTopLevel(condition, 0, word) != std::string_view::npos) return true;
    }
    return false;
}

// The assignments of an UPDATE's SET list.
std::vector<Assignment> AssignmentsOf(TokenSpan list) {
    std::vector<Assignment> assignments;
    for (TokenSpan a : SplitTopLevel(list, ",")) {
        Assignment& entry = assignments.emplace_back();
        entry.tokens = a;
        std::size_t eq = 0;
        while (eq < a.size() && !a[eq].IsPunct("=")) ++eq;
        if (eq + 2 == a.size() && a[eq + 1].kind == TokenKind::kHostVar) {
            entry.column = Column(a.subspan(0, eq));
            entry.host = a[eq + 1].host_index;
        }
    }
    return assignments;
}

// What a conjunction pins: col = :h, and col IS NULL.
struct Pins {
    std::vector<std::pair<const Token*, int>> equal;
    std::vector<const Token*> null;
};

Pins PinsOf(TokenSpan condition) {
    Pins pins;
    for (TokenSpan c : Conjuncts(condition)) {
        if (c.size() == 3 && c[1].IsPunct("=")) {
            if (c[0].IsName() && c[2].kind == TokenKind::kHostVar) {
                pins.equal.emplace_back(&c[0], c[2].host_index);
            } else if (c[2].IsName() && c[0].kind == TokenKind::kHostVar) {
                pins.equal.emplace_back(&c[2], c[0].host_index);
            }
        } else if (c.size() == 3 && c[0].IsName() && c[1].IsWord("IS") && c[2].IsWord("NULL")) {
            pins.null.push_back(&c[0]);
        }
    }
    return pins;
}

// "CAST(col AS BLOB) IS CAST(?n AS BLOB)" for each assignment marked in
// `which`, joined by AND.
std::string SameBytes(const std::vector<Assignment>& assignments, const std::vector<char>& which,
                      const RenderOptions& o) {
    std::string same;
    for (std::size_t i = 0; i < assignments.size(); ++i) {
        if (!which[i]) continue;
        same += same.empty() ? "CAST(" : " AND CAST(";
        Render(TokenSpan(assignments[i].column, 1), o, &same);
        same += " AS BLOB) IS CAST(";
        o.placeholder(&same, assignments[i].host + 1);
        same += " AS BLOB)";
    }
    return same;
}

}  // namespace

// The rules of the file's opening comment, checked in the order they are
// stated there: each needs what the ones before it found (hence the length).
bool SqliteConnection::TrimPinned(TokenSpan s, const RenderOptions& o, PlanStep* step) {
    // UPDATE name SET assignments WHERE condition, nothing else.
    const std::size_t name = NameLength(s, 1);
    if (name != 1 || s.size() < 4 || !s[2].IsWord("SET")) return false;
    const std::size_t where = FindTopLevel(s, 3, "WHERE");
    if (where == std::string_view::npos || FindTopLevel(s, 3, "FROM") < where) return false;
    const TokenSpan condition = s.subspan(where + 1);
    if (FindTopLevel(condition, 0, "OR") != std::string_view::npos) return false;

    const std::vector<Assignment> assignments = AssignmentsOf(s.subspan(3, where - 3));
    const Pins pins = PinsOf(condition);

    const std::string table(NameOf(s[1]));
    std::vector<char> pinned(assignments.size(), 0);       // always a no-op
    std::vector<char> collated(assignments.size(), 0);     // a no-op where the bytes agree
    std::vector<char> null_pinned(assignments.size(), 0);  // a no-op when its host is NULL
    int null_host = -1;
    bool any = false;
    for (std::size_t i = 0; i < assignments.size(); ++i) {
        const Assignment& a = assignments[i];
        if (a.column == nullptr) continue;
        for (const auto& [column, host] : pins.equal) {
            if (host == a.host && SameColumn(*column, *a.column)) pinned[i] = 1;
        }
        for (const Token* column : pins.null) {
            // One host variable decides the variant.
            if (!pinned[i] && SameColumn(*column, *a.column) &&
                (null_host < 0 || null_host == a.host)) {
                null_pinned[i] = 1;
                null_host = a.host;
            }
        }
        if (pinned[i]) {
            // Equal under the column's collation must mean the same bytes
            // (not so for RTRIM or NOCASE). A NULL is a NULL under any.
            const char* collation = nullptr;
            const std::string column(NameOf(*a.column));
            if (sqlite3_table_column_metadata(db_, nullptr, table.c_str(), column.c_str(), nullptr,
                                              &collation, nullptr, nullptr, nullptr) != SQLITE_OK ||
                collation == nullptr) {
                pinned[i] = 0;
            } else if (sqlite3_stricmp(collation, "BINARY") != 0) {
                pinned[i] = 0;
                collated[i] = 1;
            }
        }
        any = any || pinned[i] || null_pinned[i];
    }
    // The probe needs no NULL variant beside it.
    const bool probe = null_host < 0 &&
                       std::find(collated.begin(), collated.end(), 1) != collated.end() &&
                       !ProbeUnsafe(s, condition);
    if (!(any || probe) || HasOtherTriggers(table)) return false;
    // `drop`: also the NULL-pinned (the NULL variant) or the collated ones
    // (the probed variant).
    auto render = [&](bool drop, std::string* out) {
        out->clear();
        Render(s.subspan(0, 3), o, out);
        bool first = true;
        for (std::size_t i = 0; i < assignments.size(); ++i) {
            if (pinned[i] || (drop && (null_pinned[i] || (probe && collated[i])))) continue;
            if (!first) out->push_back(',');
            out->push_back(' ');
            Render(assignments[i].tokens, o, out);
            first = false;
        }
        if (first) return false;  // nothing left to assign
        out->push_back(' ');
        Render(s.subspan(where), o, out);
        return true;
    };
    std::string kept;
    std::string whole;
    if (probe && render(true, &kept) && render(false, &whole)) {
        step->sql = std::move(kept);
        step->sql_if_probe = std::move(whole);
        step->probe = "SELECT 1 FROM ";
        Render(s.subspan(1, 1), o, &step->probe);
        step->probe.push_back(' ');
        Render(s.subspan(where), o, &step->probe);
        step->probe += " AND NOT (" + SameBytes(assignments, collated, o) + ") LIMIT 1";
        return true;
    }
    std::string if_null;
    const bool has_kept = render(false, &kept);
    const bool has_if_null = null_host >= 0 && render(true, &if_null);
    if (!has_kept) return false;
    step->sql = std::move(kept);
    if (has_if_null) {
        step->sql_if_null = std::move(if_null);
        step->null_host = null_host;
    }
    return true;
}

void SqliteConnection::SetChangeOnlyTriggers(std::string names) {
    change_only_.clear();
    for (std::size_t start = 0; start < names.size();) {
        std::size_t end = names.find(',', start);
        if (end == std::string::npos) end = names.size();
        std::string name = names.substr(start, end - start);
        for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (!name.empty()) change_only_.push_back(std::move(name));
        start = end + 1;
    }
}

bool SqliteConnection::HasOtherTriggers(const std::string& table) {
    sqlite3_stmt* triggers = nullptr;
    const char* sql =
        "SELECT lower(name) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?1 COLLATE "
        "NOCASE UNION ALL SELECT lower(name) FROM sqlite_temp_master WHERE type = 'trigger' AND "
        "tbl_name = ?1 COLLATE NOCASE";
    if (sqlite3_prepare_v2(db_, sql, -1, &triggers, nullptr) != SQLITE_OK) return true;
    sqlite3_bind_text(triggers, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
    bool other = false;
    int rc = SQLITE_DONE;
    while (!other && (rc = sqlite3_step(triggers)) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(triggers, 0));
        other = name == nullptr ||
                std::find(change_only_.begin(), change_only_.end(), name) == change_only_.end();
    }
    sqlite3_finalize(triggers);
    return other || rc != SQLITE_DONE;  // another trigger, or no way to tell
}

bool SqliteConnection::IsKeyColumn(const std::string& table, const std::string& column) {
    int primary = 0;
    if (sqlite3_table_column_metadata(db_, nullptr, table.c_str(), column.c_str(), nullptr, nullptr,
                                      nullptr, &primary, nullptr) != SQLITE_OK ||
        primary != 0) {
        return true;
    }
    // A column of a UNIQUE index may be a parent key of a foreign key.
    sqlite3_stmt* unique = nullptr;
    const char* sql =
        "SELECT 1 FROM pragma_index_list(?1) AS l JOIN pragma_index_info(l.name) AS i WHERE "
        "l.\"unique\" AND i.name = ?2 COLLATE NOCASE";
    if (sqlite3_prepare_v2(db_, sql, -1, &unique, nullptr) != SQLITE_OK) return true;
    sqlite3_bind_text(unique, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(unique, 2, column.data(), static_cast<int>(column.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(unique);
    sqlite3_finalize(unique);
    return rc != SQLITE_DONE;
}

// A row is left as it is when every assigned column IS its new value under
// the BINARY collation: the comparison applies the column's affinity to the
// value, as the assignment would, and then compares types and bytes, so
// "equal" means the stored value would not change (RTRIM or NOCASE
// columns are compared byte for byte all the same).
std::string SqliteConnection::UnchangedByMerge(const MergeStatement& m, const RenderOptions& o,
                                               const std::string& open, const std::string& close) {
    if (m.target.size() != 1 || m.assignments.empty()) return {};
    const std::string table(NameOf(m.target[0]));
    if (HasOtherTriggers(table)) return {};
    const std::string qualifier = m.target_alias.empty() ? std::string(NameOf(m.target[0]))
                                                         : std::string(NameOf(m.target_alias[0]));
    std::string condition;
    for (const MergeStatement::Assignment& a : m.assignments) {
        const std::string column(NameOf(*a.column));
        if (IsKeyColumn(table, column)) return {};
        std::string value;
        Render(a.value, o, &value);
        if (!condition.empty()) condition += " AND ";
        condition += "\"" + qualifier + "\".\"" + column + "\" IS " + open + value + close +
                     " COLLATE BINARY";
    }
    return condition;
}

}  // namespace dbcl
