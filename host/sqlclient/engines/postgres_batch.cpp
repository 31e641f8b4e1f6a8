// Rows held back for one COPY (see postgres_batch.h): the parse of the
// insert form, what a row must be to be held, reading a work table's
// definition from the catalog, and the COPY that sends the held rows. The
// engine's statements and transactions (postgres_engine.cpp) call
// FlushBatch before anything else reaches the server.
#include "postgres_batch.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "SQLClient/sqlclient.h"
#include "postgres_engine.h"
#include "rewrite.h"

namespace dbcl {
namespace {

// Every Take helper below starts here, so blanks between tokens are free. It stops at the end of
// the text at the latest, which keeps the position within s.size() for the subtractions that
// follow.
void SkipSpace(const std::string& s, std::size_t* i) {
    while (*i < s.size() && std::isspace(static_cast<unsigned char>(s[*i])) != 0) ++*i;
}

bool IsNameStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
}
bool IsNamePart(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// A keyword, case-blind, followed by something that is not a name's part.
bool TakeWord(const std::string& s, std::size_t* i, std::string_view word) {
    SkipSpace(s, i);
    // The position is at most s.size() after the skip, so this unsigned difference cannot wrap.
    if (s.size() - *i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
        // Only the statement's side is raised to upper case, so callers must pass `word` in
        // capitals.
        if (std::toupper(static_cast<unsigned char>(s[*i + k])) != word[k]) return false;
    }
    // INSERTED must not pass for INSERT: the keyword has to end where the name characters end.
    if (*i + word.size() < s.size() && IsNamePart(s[*i + word.size()])) return false;
    *i += word.size();
    return true;
}

// On a mismatch only blanks are consumed. That lets ParsePlainInsert probe for an optional comma
// or semicolon and carry on from the same place when there is none.
bool TakeChar(const std::string& s, std::size_t* i, char c) {
    SkipSpace(s, i);
    if (*i >= s.size() || s[*i] != c) return false;
    ++*i;
    return true;
}

// A bare or double-quoted name as written; `folded` gets the name as the
// server stores it.
bool TakeName(const std::string& s, std::size_t* i, std::string* written, std::string* folded) {
    SkipSpace(s, i);
    const std::size_t start = *i;
    folded->clear();
    // Within quotes the case is kept and a doubled quote stands for one, so "a""B" folds to a"B.
    // The first single quote ends the name.
    if (*i < s.size() && s[*i] == '"') {
        for (++*i; *i < s.size(); ++*i) {
            if (s[*i] != '"') {
                folded->push_back(s[*i]);
            } else if (*i + 1 < s.size() && s[*i + 1] == '"') {
                folded->push_back('"');
                ++*i;
            } else {
                break;
            }
        }
        // Reaching the end of the text means the closing quote is missing. An empty quoted name is
        // refused as well.
        if (*i >= s.size() || folded->empty()) return false;
        ++*i;
    } else {
        if (*i >= s.size() || !IsNameStart(s[*i])) return false;
        while (*i < s.size() && IsNamePart(s[*i])) {
            // An unquoted name is folded to lower case, so that it can be compared with attname
            // from the catalog in ReadBatchTarget.
            folded->push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[*i]))));
            ++*i;
        }
    }
    *written = s.substr(start, *i - start);
    return true;
}

// $n, n from 1.
bool TakePlaceholder(const std::string& s, std::size_t* i, int* number) {
    SkipSpace(s, i);
    if (*i >= s.size() || s[*i] != '$') return false;
    const char* first = s.data() + *i + 1;
    const char* last = s.data() + s.size();
    auto [end, error] = std::from_chars(first, last, *number);
    // from_chars accepts a minus sign, so $-1 parses as -1 and is refused here by the lower bound,
    // as is $0. For $12) it stops at the bracket and leaves that for the caller.
    if (error != std::errc() || end == first || *number < 1) return false;
    *i = static_cast<std::size_t>(end - s.data());
    return true;
}

// Integers as the client binds them: digits with an optional minus sign,
// within the column type's range. Anything else the server may read
// otherwise (blanks, a plus sign) runs as its own statement.
bool FitsInteger(const std::string& text, BatchTarget::Kind kind) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first == last) return false;
    const char* digits = *first == '-' ? first + 1 : first;
    // A lone minus sign has no digits.
    if (digits == last) return false;
    for (const char* p = digits; p != last; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    std::int64_t value = 0;
    // A value beyond 64 bits comes back as an error, so 9223372036854775808 is refused. Passing
    // this step is already the whole range test for kInt8, which is why the switch has no case for
    // it.
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return false;
    switch (kind) {
        case BatchTarget::Kind::kInt2:
            return value >= INT16_MIN && value <= INT16_MAX;
        case BatchTarget::Kind::kInt4:
            return value >= INT32_MIN && value <= INT32_MAX;
        default:
            return true;
    }
}

// The characters of `text` when it is valid under `rule`; -1 when not.
// UTF-8 as the server takes it: shortest forms, no surrogates, at most
// U+10FFFF.
long long CharactersUnder(const std::string& text, PostgresBatch::TextRule rule) {
    if (rule == PostgresBatch::TextRule::kAnyBytes) {
        // Here each byte counts as one character, the way a SQL_ASCII database measures length. A
        // NUL is refused because the server's text cannot contain one.
        return std::memchr(text.data(), 0, text.size()) == nullptr
                   ? static_cast<long long>(text.size())
                   : -1;
    }
    long long count = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c == 0) return -1;
        ++count;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // Under kAscii one byte from 0x80 up is enough to refuse the text, because its validity or
        // length on the server cannot be judged here.
        if (rule == PostgresBatch::TextRule::kAscii) return -1;
        int extra = 0;
        unsigned int low = 0x80;
        unsigned int high = 0xBF;  // the second byte's range
        // The lead byte fixes how many bytes follow. C0 and C1 could only start overlong forms,
        // and 80 to BF cannot start a character, so these fall through to the refusal.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            // The narrowed second byte does the rest of the work: E0 and F0 raise the low bound to
            // exclude overlong forms, ED lowers the high bound to exclude surrogates, and F4
            // lowers it to stop at U+10FFFF.
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return -1;
        }
        // A sequence needs extra + 1 bytes, so with two bytes left and extra at 2 it is cut short.
        // This has to come before p[1] is read.
        if (end - p <= extra) return -1;
        if (p[1] < low || p[1] > high) return -1;
        for (int k = 2; k <= extra; ++k) {
            if (p[k] < 0x80 || p[k] > 0xBF) return -1;
        }
        p += extra + 1;
    }
    return count;
}

// COPY's text format: backslash, tab, new line and carriage return escaped.
void AppendCopyText(const std::string& text, std::string* out) {
    // Plain stretches are copied whole and only the special characters are replaced. For a, tab, b
    // the loop appends "a" and the two characters \t, and the last append adds "b". Since a
    // backslash is doubled, a value spelled \N arrives as text and not as NULL.
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char* escape = c == '\\'   ? "\\\\"
                             : c == '\t' ? "\\t"
                             : c == '\n' ? "\\n"
                             : c == '\r' ? "\\r"
                                         : nullptr;
        if (escape == nullptr) continue;
        out->append(text, from, i - from);
        out->append(escape);
        from = i + 1;
    }
    out->append(text, from, std::string::npos);
}

// The width of a check the client made, "CHECK ((char_length(column) <= n))"
// as the server prints it; -1 for any other check.
int WidthOfCheck(const std::string& definition, std::string* column) {
    // For CHECK ((char_length(name) <= 30)) the text between kStart and kMiddle is name and the
    // text between kMiddle and kEnd is 30. The match is exact on purpose: a check printed in
    // another way gives -1, and ReadBatchTarget then holds no rows for the table.
    static constexpr std::string_view kStart = "CHECK ((char_length(";
    static constexpr std::string_view kMiddle = ") <= ";
    static constexpr std::string_view kEnd = "))";
    if (!definition.starts_with(kStart) || !definition.ends_with(kEnd)) return -1;
    const std::size_t middle = definition.find(kMiddle, kStart.size());
    if (middle == std::string::npos) return -1;
    std::string written = definition.substr(kStart.size(), middle - kStart.size());
    std::size_t i = 0;
    std::string ignored;
    // The name must fill the whole stretch, so an expression such as (name)::text is not mistaken
    // for a bare column.
    if (!TakeName(written, &i, &ignored, column) || i != written.size()) return -1;
    const char* first = definition.data() + middle + kMiddle.size();
    const char* last = definition.data() + definition.size() - kEnd.size();
    int width = -1;
    auto [end, error] = std::from_chars(first, last, width);
    // The number must run up to the closing brackets, which refuses a check with a further
    // condition after the width.
    if (error != std::errc() || end != last || width < 0) return -1;
    return width;
}

}  // namespace

// Reads the text from left to right and gives up at the first token outside the plain form. `out`
// may be partly filled when the result is false, so callers must not use it then.
bool ParsePlainInsert(const std::string& sql, PlainInsert* out) {
    std::size_t i = 0;
    std::string folded;
    if (!TakeWord(sql, &i, "INSERT") || !TakeWord(sql, &i, "INTO")) return false;
    if (!TakeName(sql, &i, &out->table, &folded)) return false;
    // A qualified name may reach another schema's table of the same name.
    SkipSpace(sql, &i);
    if (i < sql.size() && sql[i] == '.') return false;
    if (!TakeChar(sql, &i, '(')) return false;
    out->columns.clear();
    do {
        std::string written;
        if (!TakeName(sql, &i, &written, &folded)) return false;
        out->columns.push_back(folded);
    } while (TakeChar(sql, &i, ','));
    if (!TakeChar(sql, &i, ')') || !TakeWord(sql, &i, "VALUES") || !TakeChar(sql, &i, '('))
        return false;
    const int n = static_cast<int>(out->columns.size());
    // For INSERT INTO w (a, b) VALUES ($2, $1) the result is {1, 0}: $1 goes to b and $2 to a.
    // There are n placeholders, each from 1 to n and none repeated, so on success no entry is
    // still -1. Add relies on that.
    out->column_of_param.assign(static_cast<std::size_t>(n), -1);
    for (int k = 0; k < n; ++k) {
        if (k > 0 && !TakeChar(sql, &i, ',')) return false;
        int number = 0;
        if (!TakePlaceholder(sql, &i, &number) || number > n) return false;
        int& column = out->column_of_param[static_cast<std::size_t>(number - 1)];
        if (column != -1) return false;  // a parameter used twice
        column = k;
    }
    if (!TakeChar(sql, &i, ')')) return false;
    TakeChar(sql, &i, ';');
    SkipSpace(sql, &i);
    // Anything left over, such as RETURNING, ON CONFLICT or a second row of values, makes the
    // statement one that has to run by itself.
    return i == sql.size();
}

// Each text is parsed once and the answer is kept, including a null one. The cache is consulted
// before excluded_, so Exclude has an effect only if it comes before the first request for that
// text.
std::shared_ptr<BatchTarget> PostgresBatch::TargetOf(const std::string& sql) {
    auto it = targets_.find(sql);
    if (it != targets_.end()) return it->second;
    std::shared_ptr<BatchTarget> target;
    PlainInsert parsed;
    if (excluded_.count(sql) == 0 && ParsePlainInsert(sql, &parsed)) {
        // A new target has generation 0 while the batch starts at 1, so HoldOrFlush reads the
        // catalog before it holds a first row.
        target = std::make_shared<BatchTarget>();
        target->form = std::move(parsed);
    }
    targets_.emplace(sql, target);
    return target;
}

// A false result is not an error. HoldOrFlush then sends what is held and the row runs as its own
// statement, which leaves any complaint to the server.
bool PostgresBatch::Fits(const BatchTarget& target,
                         const std::vector<std::optional<std::string>>& params,
                         TextRule rule) const {
    if (!target.usable || params.size() != target.params.size()) return false;
    for (std::size_t k = 0; k < params.size(); ++k) {
        const BatchTarget::Param& p = target.params[k];
        // NULL satisfies a width limit, so only the NOT NULL flag matters for it.
        if (!params[k]) {
            if (p.not_null) return false;
            continue;
        }
        if (p.kind != BatchTarget::Kind::kText) {
            if (!FitsInteger(*params[k], p.kind)) return false;
            continue;
        }
        const long long characters = CharactersUnder(*params[k], rule);
        if (characters < 0) return false;
        // The limit counts characters, not bytes: under kUtf8 a two-byte letter uses up one of
        // them.
        if (p.max_chars >= 0 && characters > p.max_chars) return false;
    }
    return true;
}

// The caller must have had a true answer from Fits, and must have flushed any rows of another
// target, because data_ belongs to one COPY statement.
void PostgresBatch::Add(std::shared_ptr<BatchTarget> target,
                        const std::vector<std::optional<std::string>>& params) {
    // Values arrive in parameter order but COPY wants them in column order. With column_of_param
    // {1, 0} and the values x, y the line becomes y, tab, x. Pointers avoid copying the values.
    std::vector<const std::optional<std::string>*> fields(params.size());
    for (std::size_t k = 0; k < params.size(); ++k)
        fields[static_cast<std::size_t>(target->form.column_of_param[k])] = &params[k];
    for (std::size_t c = 0; c < fields.size(); ++c) {
        if (c > 0) data_.push_back('\t');
        if (!*fields[c]) {
            // This marker is written unescaped, which is what separates it from a text value with
            // the same two characters.
            data_.append("\\N");
        } else {
            AppendCopyText(**fields[c], &data_);
        }
    }
    data_.push_back('\n');
    ++rows_;
    holding_ = std::move(target);
}

// Lifts a doom as well as dropping the rows, so it belongs at the end of a transaction or after a
// COPY that succeeded. targets_ and the generation stay, as what was read about a table can
// outlast one batch.
void PostgresBatch::Clear() {
    data_.clear();
    // Keep the buffer for the next batch, but not a large one for ever.
    if (data_.capacity() > 2 * kMaxBytes) data_.shrink_to_fit();
    rows_ = 0;
    holding_.reset();
    doom_code_ = 0;
    doom_message_.clear();
}

// `code` must not be 0, because doomed() and idle() test it. The rows go at once, but idle() stays
// false, so FlushBatch keeps reporting the failure until Clear.
void PostgresBatch::Doom(std::int32_t code, std::string message) {
    data_.clear();
    rows_ = 0;
    holding_.reset();
    doom_code_ = code;
    doom_message_ = std::move(message);
}

// Every catalog check that makes a work table safe to hold client-side sits
// here together: each is one reason to refuse, and a reader sees them all at
// once (hence the length).
std::int32_t PostgresConnection::ReadBatchTarget(BatchTarget* target, const PGresult* description) {
    target->usable = false;
    // Set before any test, so a refusal is remembered too and the queries are not repeated for
    // each row until CatalogMayHaveChanged.
    target->generation = batch_.generation();
    target->params.clear();
    const PlainInsert& form = target->form;
    const std::size_t n = form.column_of_param.size();
    if (description == nullptr || static_cast<std::size_t>(PQnparams(description)) != n) return 0;
    // A TEMP table of this session that nothing fires on and that holds no
    // key or reference the client cannot see.
    PgResult r;
    const char* kTable =
        "SELECT c.oid::text, c.relpersistence = 't' AND c.relnamespace = pg_my_temp_schema() "
        "AND c.relkind = 'r' AND NOT c.relhastriggers AND NOT c.relhasrules AND NOT "
        "c.relrowsecurity AND NOT c.relhassubclass AND NOT c.relispartition FROM pg_class c "
        "WHERE c.oid = to_regclass($1)";
    if (std::int32_t code = Query(kTable, {form.table}, &r); code != 0) return code;
    // to_regclass gives NULL for a name it cannot find, which leaves no row here.
    if (PQntuples(r.get()) != 1 || PQgetvalue(r.get(), 0, 1)[0] != 't') return 0;
    // Copied, because the next Query replaces the result that owns the characters.
    const std::string oid = PQgetvalue(r.get(), 0, 0);

    const char* kColumns =
        "SELECT a.attname, a.atttypid::int, a.atttypmod, a.attnotnull, a.attidentity <> '' OR "
        "a.attgenerated <> '', a.atthasdef, coalesce(pg_get_expr(d.adbin, d.adrelid), '') FROM "
        "pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        "WHERE a.attrelid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped";
    if (std::int32_t code = Query(kColumns, {oid}, &r); code != 0) return code;
    // Maps each listed column to its row in the catalog result. An entry still at -1 later means
    // that the table has no such column or that the insert lists it twice, as the search stops at
    // the first match.
    std::vector<int> row_of_column(form.columns.size(), -1);
    for (int row = 0; row < PQntuples(r.get()); ++row) {
        const std::string name = PQgetvalue(r.get(), row, 0);
        const auto listed = std::find(form.columns.begin(), form.columns.end(), name);
        if (listed != form.columns.end()) {
            int& seen = row_of_column[static_cast<std::size_t>(listed - form.columns.begin())];
            if (seen != -1) return 0;
            seen = row;
            continue;
        }
        // A column the insert leaves out takes NULL or a sequence's next
        // value, which cannot fail as a row's own value could.
        const bool computed = PQgetvalue(r.get(), row, 4)[0] == 't';
        const bool not_null = PQgetvalue(r.get(), row, 3)[0] == 't';
        const bool has_default = PQgetvalue(r.get(), row, 5)[0] == 't';
        const std::string_view expression = PQgetvalue(r.get(), row, 6);
        if (computed) return 0;
        // With a default, only one that starts with nextval( is accepted. Without one the column
        // becomes NULL, so it must allow NULL.
        if (has_default ? !expression.starts_with("nextval(") : not_null) return 0;
    }
    // Filled aside and moved into the target at the very end, so an early return leaves no
    // half-read parameters behind.
    std::vector<BatchTarget::Param> params(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t column = static_cast<std::size_t>(form.column_of_param[k]);
        const int row = row_of_column[column];
        if (row < 0 || PQgetvalue(r.get(), row, 4)[0] == 't') return 0;
        const Oid type = static_cast<Oid>(std::strtoul(PQgetvalue(r.get(), row, 1), nullptr, 10));
        // The parameter must be read by the column's own type, no cast between.
        if (PQparamtype(description, static_cast<int>(k)) != type) return 0;
        const int typmod = std::atoi(PQgetvalue(r.get(), row, 2));
        BatchTarget::Param& p = params[k];
        p.not_null = PQgetvalue(r.get(), row, 3)[0] == 't';
        switch (type) {
            case kInt2Oid:
                p.kind = BatchTarget::Kind::kInt2;
                break;
            case kInt4Oid:
                p.kind = BatchTarget::Kind::kInt4;
                break;
            case kInt8Oid:
                p.kind = BatchTarget::Kind::kInt8;
                break;
            case kTextOid:
            case kVarcharOid:
            case kBpcharOid:
                p.kind = BatchTarget::Kind::kText;
                // The server stores a declared length plus 4 in atttypmod: varchar(30) shows 34
                // and gives 30. A type without a length shows -1 and gets no limit.
                p.max_chars = typmod >= 4 ? typmod - 4 : -1;
                break;
            default:
                // Values of other types cannot be judged by Fits, so one such column rules out the
                // whole insert.
                return 0;
        }
    }

    // Only the client's own width checks, which it can judge.
    const char* kConstraints =
        "SELECT contype::text, conname, pg_get_constraintdef(oid) FROM pg_constraint WHERE "
        "conrelid = $1::oid";
    if (std::int32_t code = Query(kConstraints, {oid}, &r); code != 0) return code;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
        const std::string_view type = PQgetvalue(r.get(), row, 0);
        const std::string_view name = PQgetvalue(r.get(), row, 1);
        if (type == "n") continue;  // NOT NULL, as attnotnull says
        std::string column;
        const int width = type == "c" && name.starts_with(kWidthCheckPrefix)
                              ? WidthOfCheck(PQgetvalue(r.get(), row, 2), &column)
                              : -1;
        // Primary keys, unique constraints, foreign keys and foreign checks all end here, since
        // only the server can tell whether a row meets them.
        if (width < 0) return 0;
        const auto listed = std::find(form.columns.begin(), form.columns.end(), column);
        if (listed == form.columns.end()) continue;  // its NULL passes
        const int place = static_cast<int>(listed - form.columns.begin());
        for (std::size_t k = 0; k < n; ++k) {
            if (form.column_of_param[k] != place) continue;
            int& max = params[k].max_chars;
            // The tighter limit wins: varchar(40) with a check of 30 leaves 30.
            max = max < 0 ? width : std::min(max, width);
        }
    }

    std::string columns;
    for (const std::string& c : form.columns) {
        if (!columns.empty()) columns += ", ";
        // The names are in stored form, so they need quoting to keep capitals or odd characters.
        // Their order is that of form.columns, the same order in which Add writes the fields.
        char* quoted = PQescapeIdentifier(conn_, c.c_str(), c.size());
        if (quoted == nullptr) return 0;
        columns += quoted;
        PQfreemem(quoted);
    }
    target->copy_sql = "COPY " + form.table + " (" + columns + ") FROM STDIN";
    target->params = std::move(params);
    target->usable = true;
    return 0;
}

// Asked again for each row, because a SET can change client_encoding. libpq keeps both values
// locally, so this costs no round trip.
PostgresBatch::TextRule PostgresConnection::BatchTextRule() const {
    const char* server = PQparameterStatus(conn_, "server_encoding");
    const char* client = PQparameterStatus(conn_, "client_encoding");
    // When the encodings differ the server converts the text, and that can fail or change its
    // length. ASCII text is the part that can still be judged.
    if (server == nullptr || client == nullptr || std::strcmp(server, client) != 0)
        return PostgresBatch::TextRule::kAscii;
    if (std::strcmp(server, "SQL_ASCII") == 0) return PostgresBatch::TextRule::kAnyBytes;
    if (std::strcmp(server, "UTF8") == 0) return PostgresBatch::TextRule::kUtf8;
    return PostgresBatch::TextRule::kAscii;
}

// The answer steers PostgresStatement::Step: 1 means the row is held and counts as one change, 0
// means the caller must now run the statement, and an error code means that rows held earlier
// could not be sent.
std::int32_t PostgresConnection::HoldOrFlush(const std::shared_ptr<BatchTarget>& target,
                                             const std::vector<std::optional<std::string>>& params,
                                             bool changes_catalog, const PGresult* description) {
    // Rows are held only in a transaction the server has already opened. In autocommit, or while
    // BEGIN is still deferred, the insert runs by itself; in the deferred case that first
    // statement also carries the BEGIN.
    if (target != nullptr && !read_only_ && !batch_.doomed() && !begin_pending_ &&
        !commit_in_flight_ && PQtransactionStatus(conn_) == PQTRANS_INTRANS) {
        // A catalog that cannot be read holds nothing back: the row runs.
        if (target->generation != batch_.generation() &&
            ReadBatchTarget(target.get(), description) != 0)
            target->usable = false;
        if (batch_.Fits(*target, params, BatchTextRule())) {
            // One target at a time: rows of another insert text go out first, which keeps the
            // order in which the statements were made.
            if (batch_.holding() != nullptr && batch_.holding() != target.get()) {
                if (std::int32_t code = FlushBatch(); code != 0) return code;
            }
            batch_.Add(target, params);
            // Tested after the row was added, so the data can exceed kMaxBytes by part of the last
            // row. A failure here is reported by the insert that filled the batch.
            if (batch_.Full()) {
                if (std::int32_t code = FlushBatch(); code != 0) return code;
            }
            return 1;
        }
    }
    // Only the generation moves, so rows already held are still sent with the COPY text they were
    // held for, before the statement itself runs.
    if (changes_catalog) batch_.CatalogMayHaveChanged();
    return FlushBatch();
}

// Sends what is held, or repeats the failure that doomed the transaction. It must use libpq
// directly for the COPY, because Exec and Query call it first.
std::int32_t PostgresConnection::FlushBatch() {
    if (batch_.idle()) return 0;
    // An idle server has no transaction left, and with it the rows or the doom have lost their
    // meaning. Rows still held are reported as an error instead of being sent outside their
    // transaction.
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) {
        // Commit and rollback end a batch; nothing else should.
        const bool lost = batch_.rows() != 0;
        batch_.Clear();
        if (lost)
            return Fail(DBCL_SQLCODE_RUNTIME,
                        "rows held for a work table outlived their transaction");
        return 0;
    }
    if (batch_.doomed()) return Fail(batch_.doom_code(), batch_.doom_message());
    // Not null here: the batch is neither idle nor doomed, so it has rows, and Add sets the target
    // with each row.
    const BatchTarget& target = *batch_.holding();
    const std::size_t rows = batch_.rows();
    PgResult r;
    {
        Deadline deadline(this);
        // A COMMIT still in flight leaves the connection in pipeline mode, which has to end before
        // PQexec can be used.
        Drain();
        // The rows change the transaction: a savepoint that reads share
        // (dbcl_base) marks a state before them, and its rollback would
        // lose them; the next statement makes a new one.
        base_ = false;
        // Commit takes its shortcut of not waiting for the answer only when nothing was written;
        // with this set it waits for the server.
        wrote_ = true;
        r.reset(PQexec(conn_, target.copy_sql.c_str()));
        if (PQresultStatus(r.get()) == PGRES_COPY_IN) {
            const std::string& data = batch_.data();
            int sent = 1;
            for (std::size_t at = 0; at < data.size() && sent == 1;) {
                // libpq takes the length as an int, so a long buffer goes in pieces of at most 1
                // MiB: 2.5 MiB makes three. A piece may end in the middle of a row, since the
                // server joins the stream.
                const std::size_t piece = std::min<std::size_t>(data.size() - at, 1 << 20);
                sent = PQputCopyData(conn_, data.data() + at, static_cast<int>(piece));
                at += piece;
            }
            // With a message instead of null the server fails the COPY, so a partly sent batch is
            // not kept.
            PQputCopyEnd(conn_, sent == 1 ? nullptr : "the client could not send every row");
            // The first result is the verdict on the COPY. The rest must be read until null before
            // the connection accepts another command.
            r.reset(PQgetResult(conn_));
            while (PGresult* more = PQgetResult(conn_)) PQclear(more);
        }
    }
    const bool copied = r != nullptr && PQresultStatus(r.get()) == PGRES_COMMAND_OK;
    // Success alone is not enough: the server's own count must match the rows held before they are
    // dropped from the client.
    if (copied && std::strtoull(PQcmdTuples(r.get()), nullptr, 10) == rows) {
        batch_.Clear();
        return 0;
    }
    if (copied) {
        // Fail and FailWith leave the cause in code_ and message_, from which the final message is
        // built below.
        Fail(DBCL_SQLCODE_RUNTIME, std::string("the server counted ") + PQcmdTuples(r.get()) +
                                       " rows of " + std::to_string(rows));
    } else {
        FailWith(r.get());
    }
    // The transaction is lost with the rows, whatever the server still holds.
    std::string message = "sending the " + std::to_string(rows) + " rows held for " +
                          target.form.table + " failed: " + message_;
    // From here on each FlushBatch in this transaction returns this failure. Commit meets it too,
    // sends ROLLBACK and clears the batch; Rollback clears it first.
    batch_.Doom(code_, message);
    return Fail(code_, std::move(message));
}

}  // namespace dbcl
