// The count answered from the read that follows it; see runahead.h.
#include "runahead.h"

#include <string_view>
#include <vector>

#include "SQLClient/sqlclient.h"

namespace dbcl {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Words are matched through IsWord and every other kind by its exact text, so two tokens of
// different kinds never match, even when spelled alike.
bool SameToken(const Token& a, const Token& b) {
    if (a.kind != b.kind) return false;
    return a.kind == TokenKind::kWord ? b.IsWord(a.text) : a.text == b.text;
}

bool SameTokens(TokenSpan a, TokenSpan b) {
    // Equal lengths keep b[i] in range below and stop a list from matching one that merely begins
    // with it.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!SameToken(a[i], b[i])) return false;
    }
    return true;
}

// Index of the first top-level FROM of a SELECT, or npos.
std::size_t TopLevelFrom(TokenSpan s) {
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i].IsPunct("(")) ++depth;
        if (s[i].IsPunct(")")) --depth;
        // In "SELECT (SELECT x FROM y) FROM t" the inner FROM is met at depth 1 and passed over;
        // the second one, at depth 0, is the answer.
        if (depth == 0 && s[i].IsWord("FROM")) return i;
    }
    return kNone;
}

// Words after FROM that make the rows differ from those of the FROM part.
bool ShapesRows(const Token& t) {
    static constexpr std::string_view kWords[] = {"GROUP",  "HAVING",    "ORDER", "UNION",
                                                  "EXCEPT", "INTERSECT", "LIMIT", "OFFSET",
                                                  "FETCH",  "FOR",       "INTO",  "WINDOW"};
    for (std::string_view w : kWords) {
        if (t.IsWord(w)) return true;
    }
    return false;
}

// A table name, owner-qualified or not: its length at `i`, or 0.
std::size_t TableAt(TokenSpan s, std::size_t i) {
    if (i >= s.size() || !s[i].IsName()) return 0;
    // "dbo.orders" takes 3 tokens and "orders" takes 1.
    if (i + 2 < s.size() && s[i + 1].IsPunct(".") && s[i + 2].IsName()) return 3;
    return 1;
}

// "A [INNER] JOIN B ON <condition>": the two tables and the condition.
struct InnerJoin {
    TokenSpan left, right, condition;
};

// Fails on a table alias or an outer join, because only INNER or JOIN may follow the first table.
// `out` may be partly filled on failure, so use it only after true.
bool ParseInnerJoin(TokenSpan s, InnerJoin* out) {
    std::size_t n = TableAt(s, 0);
    if (n == 0) return false;
    out->left = s.subspan(0, n);
    std::size_t i = n;
    if (i < s.size() && s[i].IsWord("INNER")) ++i;
    if (i >= s.size() || !s[i].IsWord("JOIN")) return false;
    n = TableAt(s, ++i);
    if (n == 0) return false;
    out->right = s.subspan(i, n);
    i += n;
    if (i >= s.size() || !s[i].IsWord("ON")) return false;
    out->condition = s.subspan(i + 1);
    for (const Token& t : out->condition) {
        // A further JOIN or a WHERE would end up inside the condition, so the text is no longer a
        // plain join of two tables.
        if (t.IsWord("JOIN") || t.IsWord("WHERE")) return false;
    }
    return !out->condition.empty();
}

// An inner join yields the same rows whichever table comes first, so "a JOIN b ON a.id = b.id"
// matches "b INNER JOIN a ON a.id = b.id". The condition must keep its token order: "b.id = a.id"
// is not recognised.
bool SameRows(TokenSpan a, TokenSpan b) {
    if (SameTokens(a, b)) return true;
    InnerJoin x;
    InnerJoin y;
    return ParseInnerJoin(a, &x) && ParseInnerJoin(b, &y) && SameTokens(x.left, y.right) &&
           SameTokens(x.right, y.left) && SameTokens(x.condition, y.condition);
}

// Every item of a select list a column: "name" or "table.name" (or owner.table.name).
bool PlainColumns(TokenSpan list) {
    if (list.empty()) return false;
    for (TokenSpan item : SplitTopLevel(list, ",")) {
        // Names and dots alternate, so a column has an odd number of tokens: "a.id" has 3. An
        // alias such as "id n" has 2 and is refused.
        if (item.empty() || item.size() % 2 == 0) return false;
        for (std::size_t i = 0; i < item.size(); ++i) {
            if (i % 2 == 0 ? !item[i].IsName() : !item[i].IsPunct(".")) return false;
        }
        if (item[0].IsWord("DISTINCT") || item[0].IsWord("ALL") || item[0].IsWord("TOP"))
            return false;
    }
    return true;
}

// Stands in for an engine's statement with a value already known: nothing to bind, one row, then
// the end until Reset.
class CountStatement final : public EngineStatement {
public:
    explicit CountStatement(std::int64_t value) : value_(value) {}
    int ParameterCount() const override { return 0; }
    std::int32_t BindNull(int) override { return DBCL_SQLCODE_HOST_VARS; }
    std::int32_t BindInt64(int, std::int64_t) override { return DBCL_SQLCODE_HOST_VARS; }
    std::int32_t BindText(int, const char*, std::size_t, bool) override {
        return DBCL_SQLCODE_HOST_VARS;
    }
    StepResult Step() override { return stepped_++ == 0 ? StepResult::kRow : StepResult::kDone; }
    void Reset() override { stepped_ = 0; }
    int ColumnCount() const override { return 1; }
    ColumnClass Describe(int) const override { return ColumnClass::kInteger; }
    std::string_view ColumnName(int) const override { return {}; }
    ValueType Type(int) override { return ValueType::kInteger; }
    std::int64_t Int64(int) override { return value_; }
    double Double(int) override { return static_cast<double>(value_); }
    std::string_view Text(int) override {
        // The view returned points into this member, so the next Text call or the statement's
        // destruction invalidates it.
        spelled_ = std::to_string(value_);
        return spelled_;
    }
    std::int64_t Changes() const override { return 0; }

private:
    std::int64_t value_;
    int stepped_ = 0;
    std::string spelled_;
};

}  // namespace

TokenSpan CountedRows(TokenSpan s) {
    // Six fixed tokens and at least one of a table make the minimum of 7.
    if (s.size() < 7 || !s[0].IsWord("SELECT") || !s[1].IsWord("COUNT") || !s[2].IsPunct("(") ||
        !s[3].IsPunct("*") || !s[4].IsPunct(")") || !s[5].IsWord("FROM"))
        return {};
    TokenSpan rows = s.subspan(6);
    for (const Token& t : rows) {
        // Brackets rule out subqueries and function calls. Host variables are refused because the
        // statement CountRow makes accepts no parameters.
        if (ShapesRows(t) || t.IsPunct("(") || t.kind == TokenKind::kHostVar ||
            t.kind == TokenKind::kIdentity)
            return {};
    }
    return rows;
}

bool ReadsCountedRows(TokenSpan counted, TokenSpan read) {
    if (counted.empty() || read.empty() || !read[0].IsWord("SELECT")) return false;
    const std::size_t from = TopLevelFrom(read);
    if (from == kNone) return false;
    // `from` is at least 1, as token 0 is SELECT, so the subtraction cannot wrap; "SELECT FROM t"
    // leaves an empty list, which PlainColumns refuses. A read with its own ORDER BY or LIMIT
    // fails too, since CountedRows lets neither into `counted`.
    return PlainColumns(read.subspan(1, from - 1)) && SameRows(counted, read.subspan(from + 1));
}

std::unique_ptr<EngineStatement> CountRow(std::int64_t value) {
    return std::make_unique<CountStatement>(value);
}

}  // namespace dbcl
