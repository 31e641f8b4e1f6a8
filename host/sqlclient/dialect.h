// The original server's SQL dialect as the SQL client receives it: a lexer
// that finds host variables and @@identity outside string literals, and the
// parsers that every engine's translator shares (BEGIN ... END batches,
// MERGE). Nothing here knows an engine; each engine renders the tokens into
// its own dialect (placeholders, names) through RenderOptions.
//
// Tokens point into the text they were made from: that text must outlive them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dbcl {

enum class TokenKind : std::uint8_t {
    kWord,    // keyword or plain identifier
    kQuoted,  // "identifier", [identifier] or `identifier`
    kString,  // 'literal' (quotes included)
    kNumber,
    kHostVar,   // :name or ?
    kIdentity,  // @@identity
    kPunct,     // operator or punctuation, one to two characters
};

struct Token {
    std::string_view text;
    TokenKind kind;
    bool space_before;    // whitespace or a comment preceded it
    int host_index = -1;  // kHostVar: 0-based descriptor entry

    // Case-insensitive keyword test (kWord only).
    bool IsWord(std::string_view word) const;
    bool IsPunct(std::string_view p) const { return kind == TokenKind::kPunct && text == p; }
    bool IsName() const { return kind == TokenKind::kWord || kind == TokenKind::kQuoted; }
};

using TokenSpan = std::span<const Token>;

struct LexedText {
    std::vector<Token> tokens;
    // Distinct host variables in order of first appearance; a name used twice
    // is one entry, each "?" is an entry of its own (its name is empty).
    std::vector<std::string_view> host_names;
    bool uses_identity = false;
};

// Splits `text` into tokens. Answers 0, or -131 with `message` for an
// unterminated literal, quoted name or comment.
std::int32_t Lex(std::string_view text, LexedText* out, std::string* message);

// The unquoted name of a kWord or kQuoted token.
std::string_view NameOf(const Token& t);
bool SameName(const Token& t, std::string_view name);

enum class StatementKind : std::uint8_t {
    kQuery,   // yields rows
    kChange,  // INSERT, UPDATE, DELETE, MERGE: counts rows, 100 when none
    kOther,   // DDL and the rest
};
StatementKind KindOf(TokenSpan statement);

// A "BEGIN ... END" batch (not BEGIN TRANSACTION): fills `pieces` with its
// statements, empty ones dropped. Answers false for any other text.
bool SplitCompound(TokenSpan text, std::vector<TokenSpan>* pieces);

// One statement: drops trailing semicolons. Answers 0, or -131 when a
// semicolon separates several statements outside a BEGIN ... END batch.
std::int32_t SingleStatement(TokenSpan text, TokenSpan* statement, std::string* message);

// Index of the parenthesis that closes the one at `open`, or npos.
std::size_t MatchParen(TokenSpan tokens, std::size_t open);

// Splits at commas outside parentheses.
std::vector<TokenSpan> SplitTopLevel(TokenSpan tokens, std::string_view separator);

// MERGE INTO target [[AS] alias] USING (query) | table [AS] alias ON condition
// followed by WHEN MATCHED THEN UPDATE SET col = expr, ... and/or
// WHEN NOT MATCHED THEN INSERT [(cols)] VALUES (exprs), in either order.
struct MergeStatement {
    TokenSpan target;        // the table name, owner-qualified or not
    TokenSpan target_alias;  // one token or empty
    TokenSpan source;        // "( query )" with its parentheses, or a table name
    TokenSpan source_alias;  // one token or empty
    TokenSpan condition;
    struct Assignment {
        const Token* column;  // the bare column: "t.col" arrives as "col"
        TokenSpan value;
    };
    bool has_update = false;
    std::vector<Assignment> assignments;
    bool has_insert = false;
    TokenSpan insert_columns;  // inside the parentheses; empty: every column
    TokenSpan insert_values;   // inside the parentheses
};
// Answers 0, -131 for a malformed MERGE, -134 for a form no engine supports
// here (WHEN ... AND, DELETE, several clauses of one kind).
std::int32_t ParseMerge(TokenSpan statement, MergeStatement* out, std::string* message);

struct OwnedName {
    std::string owner;
    std::string name;
};

struct RenderOptions {
    // Writes the engine's placeholder for parameter `number` (1-based).
    void (*placeholder)(std::string* out, int number) = nullptr;
    int identity_param = 0;  // parameter that @@identity becomes
    // owner.name pairs written as the bare name (the engine keeps them unqualified).
    const std::vector<OwnedName>* unqualify = nullptr;
};

// Appends the tokens to `out` with single blanks where the text had space,
// host variable i as parameter i + 1 and @@identity as identity_param.
void Render(TokenSpan tokens, const RenderOptions& options, std::string* out);

// Lower-case ASCII copy, for catalog keys.
std::string Lower(std::string_view s);

// Helpers both engines' translators share.
// The text of `tokens` rendered with `options`.
std::string Rendered(TokenSpan tokens, const RenderOptions& options);
// True when `tokens` hold @@identity.
bool UsesIdentity(TokenSpan tokens);
// Length of the (possibly qualified) name at tokens[i]: name(.name)*, or 0.
std::size_t NameLength(TokenSpan tokens, std::size_t i);
// `name` as a quoted identifier, inner quotes doubled.
std::string Quoted(std::string_view name);

}  // namespace dbcl
