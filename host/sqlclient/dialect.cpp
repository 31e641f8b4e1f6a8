// Lexer and shared parsers of the original server's dialect; see dialect.h.
// The engines' translators sit on top of this file; the core of the client
// uses it to number host variables and to split BEGIN ... END batches.
#include "dialect.h"

#include <cctype>
#include <cstring>

namespace dbcl {
namespace {

// Bytes of 0x80 and above count as letters, so a multi-byte UTF-8 character stays inside one word
// token. The cast to unsigned char matters: the ctype functions have undefined behaviour for
// negative values.
bool IsIdentStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}
// Digits, $, # and @ may continue a word but not begin one, so Lex sends a leading @ or # down
// other branches.
bool IsIdentPart(char c) {
    return IsIdentStart(c) || std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '$' ||
           c == '#' || c == '@';
}
// Compares byte by byte after tolower, with no decoding of multi-byte characters; different
// lengths are rejected first, which keeps the index valid for both views.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Returned for text that breaks the grammar; kNotImplemented is for constructs that are recognised
// but not supported, so callers can tell the two apart.
constexpr std::int32_t kSyntaxError = -131;
constexpr std::int32_t kNotImplemented = -134;

}  // namespace

// The kind check keeps quoted names and string literals from matching a keyword: [select] is not
// the word SELECT.
bool Token::IsWord(std::string_view word) const {
    return kind == TokenKind::kWord && EqualsNoCase(text, word);
}

// Strips the delimiters of a quoted token by cutting one character at each end, so [Order] gives
// Order; other kinds come back unchanged. The result is a view into the token's text, not a copy.
std::string_view NameOf(const Token& t) {
    if (t.kind == TokenKind::kQuoted && t.text.size() >= 2)
        return t.text.substr(1, t.text.size() - 2);
    return t.text;
}

bool SameName(const Token& t, std::string_view name) {
    return t.IsName() && EqualsNoCase(NameOf(t), name);
}

std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// One pass with one branch per token class. The branches share the cursor
// and the pending-space flag, so they read best side by side; a new token
// class is one more branch (hence the length).
std::int32_t Lex(std::string_view text, LexedText* out, std::string* message) {
    out->tokens.clear();
    out->host_names.clear();
    out->uses_identity = false;
    // A guess of one token per four characters, so 100 characters reserve 29 slots; the vector
    // still grows if that is too few.
    out->tokens.reserve(text.size() / 4 + 4);
    const char* p = text.data();
    const char* end = p + text.size();
    // Remembers whether whitespace or a comment came before the next token. push stores it in
    // space_before and resets it, and Render later uses it to reproduce the spacing.
    bool space = false;
    auto push = [&](const char* b, const char* e, TokenKind k) {
        out->tokens.push_back(
            Token{std::string_view(b, static_cast<std::size_t>(e - b)), k, space});
        space = false;
    };
    while (p < end) {
        char c = *p;
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            space = true;
            ++p;
        } else if ((c == '-' && p + 1 < end && p[1] == '-') ||
                   (c == '/' && p + 1 < end && p[1] == '/')) {
            while (p < end && *p != '\n') ++p;
            // A comment separates tokens just as whitespace does; without this a--x followed by b
            // on the next line would depend on the newline alone.
            space = true;
        } else if (c == '/' && p + 1 < end && p[1] == '*') {
            const char* close = nullptr;
            for (const char* q = p + 2; q + 1 < end; ++q) {
                if (q[0] == '*' && q[1] == '/') {
                    close = q;
                    break;
                }
            }
            if (close == nullptr) {
                *message = "unterminated comment";
                return kSyntaxError;
            }
            p = close + 2;
            space = true;
        } else if (c == '\'') {
            const char* q = p + 1;
            for (;;) {
                if (q >= end) {
                    *message = "unterminated string literal";
                    return kSyntaxError;
                }
                if (*q == '\'') {
                    // A doubled quote is an escaped quote inside the literal, so both characters
                    // are skipped: 'it''s' becomes one token, its text kept exactly as written,
                    // quotes included.
                    if (q + 1 < end && q[1] == '\'') {
                        q += 2;
                        continue;
                    }
                    break;
                }
                ++q;
            }
            push(p, q + 1, TokenKind::kString);
            p = q + 1;
        } else if (c == '"' || c == '[' || c == '`') {
            // An opening bracket closes with ], while the other two delimiters close with
            // themselves.
            char close = c == '[' ? ']' : c;
            const char* q = static_cast<const char*>(
                std::memchr(p + 1, close, static_cast<std::size_t>(end - p - 1)));
            if (q == nullptr) {
                *message = "unterminated quoted identifier";
                return kSyntaxError;
            }
            push(p, q + 1, TokenKind::kQuoted);
            p = q + 1;
        } else if (IsIdentStart(c)) {
            const char* q = p + 1;
            while (q < end && IsIdentPart(*q)) ++q;
            push(p, q, TokenKind::kWord);
            p = q;
        } else if (std::isdigit(static_cast<unsigned char>(c)) != 0 ||
                   (c == '.' && p + 1 < end &&
                    std::isdigit(static_cast<unsigned char>(p[1])) != 0)) {
            const char* q = p;
            // Takes letters as well as digits, which covers exponents and suffixes. A sign is
            // accepted just after e or E, so 1e+5 is one token while 1-2 becomes three. Reading
            // q[-1] is fine because the first character is a digit or a dot and satisfies an
            // earlier test.
            while (q < end && (std::isalnum(static_cast<unsigned char>(*q)) != 0 || *q == '.' ||
                               ((*q == '+' || *q == '-') && (q[-1] == 'e' || q[-1] == 'E'))))
                ++q;
            push(p, q, TokenKind::kNumber);
            // Requiring a letter after the colon leaves a lone colon, or one before a digit, to
            // the punctuation branch.
            p = q;
        } else if (c == ':' && p + 1 < end && IsIdentStart(p[1])) {
            const char* q = p + 2;
            while (q < end && IsIdentPart(*q)) ++q;
            std::string_view name(p + 1, static_cast<std::size_t>(q - p - 1));
            // A repeated name reuses its first index, ignoring case, while each ? takes a new one.
            // For ":id, ?, :ID" the indexes are 0, 1, 0 and host_names holds "id" and an empty
            // entry. The empty entries stand for ? and are skipped in the search.
            int index = -1;
            for (std::size_t i = 0; i < out->host_names.size(); ++i) {
                if (!out->host_names[i].empty() && EqualsNoCase(out->host_names[i], name)) {
                    index = static_cast<int>(i);
                    break;
                }
            }
            if (index < 0) {
                index = static_cast<int>(out->host_names.size());
                out->host_names.push_back(name);
            }
            push(p, q, TokenKind::kHostVar);
            out->tokens.back().host_index = index;
            p = q;
        } else if (c == '?') {
            push(p, p + 1, TokenKind::kHostVar);
            // The index is the size before the empty entry is added, so it is the position of that
            // entry.
            out->tokens.back().host_index = static_cast<int>(out->host_names.size());
            out->host_names.emplace_back();
            ++p;
        } else if (c == '@' && p + 1 < end && p[1] == '@') {
            const char* q = p + 2;
            while (q < end && IsIdentPart(*q)) ++q;
            std::string_view name(p + 2, static_cast<std::size_t>(q - p - 2));
            // @@identity is the one global variable accepted; it gets its own token kind, so
            // Render can put a parameter in its place.
            if (!EqualsNoCase(name, "identity")) {
                *message = "unsupported global variable @@" + std::string(name);
                return kNotImplemented;
            }
            push(p, q, TokenKind::kIdentity);
            out->uses_identity = true;
            p = q;
        } else {
            static constexpr const char* kPairs[] = {
                "<=", ">=", "<>", "!=", "||", "==", "!<", "!>"};
            // Two-character operators are tried first, so <= is not split into < and =. Anything
            // else becomes a one-character token, which also guarantees that the loop advances on
            // unknown input.
            std::size_t n = 1;
            if (p + 1 < end) {
                for (const char* pair : kPairs) {
                    if (p[0] == pair[0] && p[1] == pair[1]) {
                        n = 2;
                        break;
                    }
                }
            }
            push(p, p + n, TokenKind::kPunct);
            p += n;
        }
    }
    return 0;
}

// Decides by the leading word alone, without checking the rest of the statement. Empty input gives
// kOther.
StatementKind KindOf(TokenSpan s) {
    if (s.empty()) return StatementKind::kOther;
    const Token& t = s.front();
    if (t.IsWord("SELECT") || t.IsWord("WITH") || t.IsWord("VALUES")) return StatementKind::kQuery;
    if (t.IsPunct("(")) {
        // A parenthesised query.
        for (const Token& x : s) {
            // Looks past all leading parentheses, so ((SELECT 1)) is a query. If there is nothing
            // but opening parentheses, the loop ends and the function falls through to kOther.
            if (!x.IsPunct("("))
                return x.IsWord("SELECT") ? StatementKind::kQuery : StatementKind::kOther;
        }
    }
    if (t.IsWord("INSERT") || t.IsWord("UPDATE") || t.IsWord("DELETE") || t.IsWord("MERGE"))
        return StatementKind::kChange;
    return StatementKind::kOther;
}

// Expects open to be the index of an opening parenthesis and returns the index of its partner, or
// npos if it is missing. For ( a ( b ) ) with open 0 the depth goes 1, 2, 1, 0 and the result is
// 5.
std::size_t MatchParen(TokenSpan tokens, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < tokens.size(); ++i) {
        if (tokens[i].IsPunct("(")) {
            ++depth;
        } else if (tokens[i].IsPunct(")")) {
            if (--depth == 0) return i;
        }
    }
    return std::string_view::npos;
}

// Separators inside parentheses are ignored, so f(a, b), c splits on commas into two parts. Empty
// parts are kept, and the result has at least one part even for empty input. The parts are views
// into the caller's tokens.
std::vector<TokenSpan> SplitTopLevel(TokenSpan tokens, std::string_view separator) {
    std::vector<TokenSpan> parts;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].IsPunct("(")) {
            ++depth;
        } else if (tokens[i].IsPunct(")")) {
            --depth;
        } else if (depth == 0 && tokens[i].IsPunct(separator)) {
            parts.push_back(tokens.subspan(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(tokens.subspan(start));
    return parts;
}

// Returns true when the text is a BEGIN ... END batch, with its statements in pieces; otherwise
// false with pieces empty. BEGIN a; b; END gives the pieces a and b: the empty part after the last
// semicolon is dropped.
bool SplitCompound(TokenSpan text, std::vector<TokenSpan>* pieces) {
    pieces->clear();
    std::size_t n = text.size();
    while (n > 0 && text[n - 1].IsPunct(";")) --n;
    // The length check comes first because text[0], text[n - 1] and, below, text[1] are read.
    if (n < 2 || !text[0].IsWord("BEGIN") || !text[n - 1].IsWord("END")) return false;
    // BEGIN TRANSACTION and the like are not batches.
    const Token& second = text[1];
    if (second.IsWord("TRANSACTION") || second.IsWord("TRAN") || second.IsWord("IMMEDIATE") ||
        second.IsWord("DEFERRED") || second.IsWord("EXCLUSIVE"))
        return false;
    for (TokenSpan piece : SplitTopLevel(text.subspan(1, n - 2), ";")) {
        if (!piece.empty()) pieces->push_back(piece);
    }
    return true;
}

// Drops trailing semicolons and rejects any remaining top-level one. Text that is empty or holds
// just semicolons succeeds with an empty statement. The output is written only on success.
std::int32_t SingleStatement(TokenSpan text, TokenSpan* statement, std::string* message) {
    std::size_t n = text.size();
    while (n > 0 && text[n - 1].IsPunct(";")) --n;
    TokenSpan s = text.first(n);
    if (SplitTopLevel(s, ";").size() > 1) {
        *message = "several statements in one text need BEGIN ... END";
        return kSyntaxError;
    }
    *statement = s;
    return 0;
}

namespace {

// Cursor over a statement's tokens for the MERGE parser.
struct Parser {
    TokenSpan t;
    std::size_t i = 0;
    std::string* message;

    bool AtEnd() const { return i >= t.size(); }
    // Moves past the word only when it matches, so a caller can try an optional keyword and ignore
    // the result.
    bool Word(std::string_view w) {
        if (!AtEnd() && t[i].IsWord(w)) {
            ++i;
            return true;
        }
        return false;
    }
    std::int32_t Fail(const std::string& what) {
        *message = "MERGE: " + what;
        return kSyntaxError;
    }
    // A possibly qualified name: name(.name)*.
    bool Name(TokenSpan* out) {
        std::size_t start = i;
        // A dot with no name after it is left unread, so the cursor stops in front of it and the
        // caller's next check sees it.
        if (AtEnd() || !t[i].IsName()) return false;
        ++i;
        while (i + 1 < t.size() && t[i].IsPunct(".") && t[i + 1].IsName()) i += 2;
        *out = t.subspan(start, i - start);
        return true;
    }
    // The tokens up to the next top-level WHEN (or the end).
    TokenSpan UntilWhen() {
        // Stops on the WHEN without consuming it, so the clause loop can read it. A WHEN inside
        // parentheses, as in (CASE WHEN ...), is passed over.
        std::size_t start = i;
        int depth = 0;
        for (; i < t.size(); ++i) {
            if (t[i].IsPunct("("))
                ++depth;
            else if (t[i].IsPunct(")"))
                --depth;
            else if (depth == 0 && t[i].IsWord("WHEN"))
                break;
        }
        return t.subspan(start, i - start);
    }
    // On success inner excludes the parentheses, so () gives an empty span, and the cursor moves
    // past the closing one. On failure the cursor stays put.
    bool Parenthesised(TokenSpan* inner) {
        if (AtEnd() || !t[i].IsPunct("(")) return false;
        std::size_t close = MatchParen(t, i);
        if (close == std::string_view::npos) return false;
        *inner = t.subspan(i + 1, close - i - 1);
        i = close + 1;
        return true;
    }
};

// Keeps a keyword that follows a table from being taken as its alias: in MERGE INTO t USING s,
// USING must not name t. A quoted "using" is still accepted as an alias, since IsWord ignores
// quoted tokens.
bool IsClauseWord(const Token& tok) {
    return tok.IsWord("USING") || tok.IsWord("ON") || tok.IsWord("WHEN");
}

}  // namespace

// MERGE's clauses come in one fixed order; the parse walks them from MERGE
// INTO to the last WHEN in that order, which reads better whole than cut
// into steps that each need the parser's position (hence the length).
std::int32_t ParseMerge(TokenSpan statement, MergeStatement* m, std::string* message) {
    Parser p{statement, 0, message};
    *m = MergeStatement{};
    if (!p.Word("MERGE") || !p.Word("INTO")) return p.Fail("expected MERGE INTO");
    if (!p.Name(&m->target)) return p.Fail("expected the target table");
    p.Word("AS");
    if (!p.AtEnd() && p.t[p.i].IsName() && !IsClauseWord(p.t[p.i]))
        m->target_alias = p.t.subspan(p.i++, 1);
    if (!p.Word("USING")) return p.Fail("expected USING");
    if (!p.AtEnd() && p.t[p.i].IsPunct("(")) {
        std::size_t close = MatchParen(p.t, p.i);
        if (close == std::string_view::npos) return p.Fail("unbalanced parentheses in USING");
        // The parentheses stay in the span; the alias check below uses the first token to tell a
        // query from a table.
        m->source = p.t.subspan(p.i, close - p.i + 1);
        p.i = close + 1;
    } else if (!p.Name(&m->source)) {
        return p.Fail("expected a query or a table after USING");
    }
    p.Word("AS");
    if (!p.AtEnd() && p.t[p.i].IsName() && !IsClauseWord(p.t[p.i]))
        m->source_alias = p.t.subspan(p.i++, 1);
    if (m->source_alias.empty()) {
        if (m->source.front().IsPunct("(")) return p.Fail("a query after USING needs an alias");
        // Without an alias a table is known by the last part of its name: dbo.src is referred to
        // as src.
        m->source_alias = m->source.last(1);
    }
    if (!p.Word("ON")) return p.Fail("expected ON");
    m->condition = p.UntilWhen();
    if (m->condition.empty()) return p.Fail("empty ON condition");
    // At least one WHEN clause is required; the loop below would otherwise accept a MERGE that
    // does nothing.
    if (p.AtEnd()) return p.Fail("expected WHEN");
    while (!p.AtEnd()) {
        if (!p.Word("WHEN")) return p.Fail("expected WHEN");
        bool negated = p.Word("NOT");
        if (!p.Word("MATCHED")) return p.Fail("expected MATCHED");
        // An extra condition, as in WHEN MATCHED AND ..., ends up here and is reported as
        // unsupported rather than as a syntax error.
        if (!p.Word("THEN")) {
            *message = "MERGE: only WHEN [NOT] MATCHED THEN is supported";
            return kNotImplemented;
        }
        if (!negated) {
            if (m->has_update) {
                *message = "MERGE: only one WHEN MATCHED clause is supported";
                return kNotImplemented;
            }
            if (!p.Word("UPDATE")) {
                *message = "MERGE: WHEN MATCHED supports only UPDATE";
                return kNotImplemented;
            }
            if (!p.Word("SET")) return p.Fail("expected SET");
            m->has_update = true;
            TokenSpan sets = p.UntilWhen();
            for (TokenSpan a : SplitTopLevel(sets, ",")) {
                std::size_t eq = 0;
                while (eq < a.size() && !a[eq].IsPunct("=")) ++eq;
                // Splits at the first =, so a value may contain further ones. This rejects a
                // missing column (eq is 0) as well as a missing = or value: for a lone x, eq stops
                // at 1, the size.
                if (eq == 0 || eq + 1 >= a.size()) return p.Fail("malformed SET assignment");
                TokenSpan col = a.first(eq);
                // Only "col" or "qualifier.col" where the qualifier is the target.
                if (col.size() == 3 && col[1].IsPunct(".")) {
                    // The qualifier may be the last part of the target's name or its alias; for
                    // dbo.t AS x both t.col and x.col pass. The qualifier is then removed, so an
                    // assignment holds the bare column.
                    bool is_target =
                        SameName(col[0], NameOf(m->target.back())) ||
                        (!m->target_alias.empty() && SameName(col[0], NameOf(m->target_alias[0])));
                    if (!is_target) return p.Fail("SET names a column of another table");
                    col = col.subspan(2);
                }
                if (col.size() != 1 || !col[0].IsName()) return p.Fail("malformed SET column");
                // Stores a pointer to the column's token, not a copy, so it is valid as long as
                // the token storage is.
                m->assignments.push_back({&col[0], a.subspan(eq + 1)});
            }
        } else {
            if (m->has_insert) {
                *message = "MERGE: only one WHEN NOT MATCHED clause is supported";
                return kNotImplemented;
            }
            if (!p.Word("INSERT")) {
                *message = "MERGE: WHEN NOT MATCHED supports only INSERT";
                return kNotImplemented;
            }
            m->has_insert = true;
            // The column list is optional; when absent, insert_columns stays empty.
            if (!p.AtEnd() && p.t[p.i].IsPunct("(")) {
                if (!p.Parenthesised(&m->insert_columns))
                    return p.Fail("unbalanced INSERT column list");
            }
            if (!p.Word("VALUES")) return p.Fail("expected VALUES");
            if (!p.Parenthesised(&m->insert_values)) return p.Fail("expected (values)");
            // The clause must end here or run into the next WHEN, so stray text is reported at
            // this point.
            if (!p.AtEnd() && !p.t[p.i].IsWord("WHEN"))
                return p.Fail("unexpected text after VALUES (...)");
        }
    }
    return 0;
}

// Appends to out without clearing it, so spacing also depends on what out already ends with. Host
// variables and @@identity go through options.placeholder; other tokens are copied as written.
void Render(TokenSpan tokens, const RenderOptions& options, std::string* out) {
    auto needs_space = [out](const Token& t, bool had_space) {
        if (out->empty()) return false;
        char last = out->back();
        // No space at the start of the output, after an existing space or after an opening
        // parenthesis, even if the source had one there.
        if (last == ' ' || last == '(') return false;
        if (had_space) return true;
        // Keep words apart when tokens between them were dropped.
        bool word_end = IsIdentPart(last) || last == '"' || last == ']' || last == '`';
        char first = t.text.empty() ? ' ' : t.text.front();
        bool word_start = IsIdentPart(first) || first == '"' || first == '[' || first == '`' ||
                          t.kind == TokenKind::kHostVar;
        return word_end && word_start;
    };
    bool pending_space = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        // A name is dropped as an owner only when a dot and another name follow and the pair is
        // listed in unqualify, ignoring case. With the pair x and id, x.id becomes id while
        // x.other is unchanged.
        if (options.unqualify != nullptr && t.IsName() && i + 2 < tokens.size() &&
            tokens[i + 1].IsPunct(".") && tokens[i + 2].IsName()) {
            bool drop = false;
            for (const OwnedName& n : *options.unqualify) {
                if (SameName(t, n.owner) && SameName(tokens[i + 2], n.name)) {
                    drop = true;
                    break;
                }
            }
            if (drop) {
                // The space in front of the dropped owner is carried to the next token written, so
                // SELECT x.id gives SELECT id. The name after the dot is then tested as a possible
                // owner itself.
                pending_space = pending_space || t.space_before;
                ++i;  // the dot; the loop steps over the owner
                continue;
            }
        }
        if (needs_space(t, t.space_before || pending_space)) out->push_back(' ');
        pending_space = false;
        if (t.kind == TokenKind::kHostVar) {
            // Lex counts from 0 but placeholders count from 1, so the first host variable is
            // passed as 1. Repeated names share a number.
            options.placeholder(out, t.host_index + 1);
        } else if (t.kind == TokenKind::kIdentity) {
            options.placeholder(out, options.identity_param);
        } else {
            out->append(t.text);
        }
    }
}

std::string Rendered(TokenSpan t, const RenderOptions& o) {
    std::string s;
    Render(t, o, &s);
    return s;
}

// Answers for one span, whereas the flag set by Lex covers the whole text, so a single statement
// of a batch can be checked.
bool UsesIdentity(TokenSpan t) {
    for (const Token& x : t) {
        if (x.kind == TokenKind::kIdentity) return true;
    }
    return false;
}

// Counts the tokens of a possibly qualified name starting at i, dots included: a.b gives 3.
// Returns 0 if i is past the end or not at a name.
std::size_t NameLength(TokenSpan t, std::size_t i) {
    if (i >= t.size() || !t[i].IsName()) return 0;
    std::size_t j = i + 1;
    while (j + 1 < t.size() && t[j].IsPunct(".") && t[j + 1].IsName()) j += 2;
    return j - i;
}

// Doubles each embedded double quote so that it cannot end the identifier early: a"b becomes
// "a""b". Expects a bare name, such as NameOf returns, since delimiters passed in would become
// part of the name.
std::string Quoted(std::string_view name) {
    std::string q = "\"";
    for (char c : name) {
        if (c == '"') q += '"';
        q += c;
    }
    q += '"';
    return q;
}

}  // namespace dbcl
