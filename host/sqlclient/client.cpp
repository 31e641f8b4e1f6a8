// The engine-independent core of the SQL client: the embedded SQL entry
// points and the host-facing connection API. Statement texts are lexed
// (dialect.cpp), translated by the connection's engine once per distinct
// text and cached with the prepared statements; this file binds descriptors
// to parameters, writes result columns into host variables (indicators,
// truncation, conversions), runs cursors and wide fetches and applies the
// SQLCODE rules. The engine behind a connection is known only through
// engines/engine.h.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "SQLClient/sqlclient.h"
#include "hooks.h"
#include "runahead.h"
#include "session.h"

namespace dbcl {

// --- Registry -------------------------------------------------------------------

namespace {

// The map owns the sessions, keyed by the address of the caller's SQLCA, so an SQLCA that is moved
// or copied is not found again. The mutex guards the map alone: work on a session after it has
// been found runs without this lock.
struct Registry {
    std::mutex mu;
    std::unordered_map<const SQLCA*, std::unique_ptr<Session>> sessions;
    // Raised under the mutex whenever a session is added or removed, which makes the per-thread
    // lookups below stale. It starts at 1 while a fresh LastLookup holds 0, so the first lookup of
    // a thread goes to the map, even for a null SQLCA.
    std::atomic<std::uint64_t> generation{1};
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // outlives every static destructor
    return *registry;
}

// One remembered answer per thread, which spares the lock on repeated calls for the same SQLCA.
// The session pointer is not owned and may be used only while `generation` equals the registry's.
struct LastLookup {
    const SQLCA* ca = nullptr;
    Session* session = nullptr;
    std::uint64_t generation = 0;
};
thread_local LastLookup t_last;

// The message of the last failed dbcl_connect on this thread.
struct ConnectFailure {
    const SQLCA* ca = nullptr;
    std::string message;
};
thread_local ConnectFailure t_connect_failure;

}  // namespace

// Answers null when the SQLCA has no session. That answer is remembered too, and stays right
// because AddSession raises the generation.
Session* FindSession(const SQLCA* ca) {
    Registry& r = TheRegistry();
    std::uint64_t g = r.generation.load(std::memory_order_acquire);
    if (t_last.ca == ca && t_last.generation == g) return t_last.session;
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.sessions.find(ca);
    Session* s = it == r.sessions.end() ? nullptr : it->second.get();
    // The generation is read again under the lock, not taken from `g`: a session may have been
    // added or removed in between, and the stored number must belong to the map state just
    // searched. Relaxed order is enough here because writers change it under the same mutex.
    t_last = LastLookup{ca, s, r.generation.load(std::memory_order_relaxed)};
    return s;
}

// Reuses the session when the SQLCA already has one, otherwise makes an empty one without an
// engine. Until the caller sets the engine, Connected() treats the session as not connected.
Session* AddSession(const SQLCA* ca) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    std::unique_ptr<Session>& slot = r.sessions[ca];
    if (!slot) slot = std::make_unique<Session>();
    r.generation.fetch_add(1, std::memory_order_acq_rel);
    return slot.get();
}

void RemoveSession(const SQLCA* ca) {
    // Declared outside the locked block so that the session is destroyed after the mutex is
    // released. Closing cursors, statements and the engine then does not hold up lookups by other
    // threads.
    std::unique_ptr<Session> doomed;
    Registry& r = TheRegistry();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        auto it = r.sessions.find(ca);
        if (it == r.sessions.end()) return;
        doomed = std::move(it->second);
        r.sessions.erase(it);
        r.generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

// The order matters: kept rows and cursors may borrow a statement that belongs to a plan and carry
// a pointer back to that plan, so they go before the prepared statements and the cache that hold
// the plans.
Session::~Session() {
    kept_rows.Release();
    cursors.clear();
    prepared.clear();
    plans.clear();
}

// Gives back a result, whether its statement was borrowed from a plan or prepared for this lease
// alone. The reset comes first because `statement` may point into `own`, and because a borrowed
// statement must be rewound before result_busy lets the next user take it. A second call finds
// null pointers and does nothing.
void Lease::Release() {
    if (statement != nullptr) statement->Reset();
    if (borrowed_from != nullptr) borrowed_from->result_busy = false;
    own.reset();
    statement = nullptr;
    borrowed_from = nullptr;
}

namespace {

// A soft limit: on reaching it GetPlan throws out plans that nobody else holds, so the cache can
// grow past 1024 while prepared statements and cursors keep theirs.
constexpr std::size_t kPlanCacheLimit = 1024;

// --- Results --------------------------------------------------------------------

struct Outcome {
    // Zero is success. Row not found and truncation also travel in this field although the call
    // did its work, so a test for `code != 0` catches those as well as failures.
    std::int32_t code = 0;
    std::int32_t rows = 0;
    std::string message;  // for codes the core itself decides
};

Outcome Fail(std::int32_t code, std::string message) {
    return Outcome{code, 0, std::move(message)};
}

const char* DefaultMessage(std::int32_t code) {
    switch (code) {
        case DBCL_SQLCODE_NOT_FOUND:
            return "Row not found";
        case DBCL_SQLCODE_TRUNCATED:
            return "Value truncated";
        default:
            return "";
    }
}

// Copies the outcome into the SQLCA and, for a nonzero code, the full message into the session,
// from where sqlerror_message reads it back. A success leaves the session's old message in place;
// sqlerror_message answers null before looking at it when the SQLCODE is 0.
void Finish(SQLCA* ca, Session* s, const Outcome& o) {
    const char* message = o.message.empty() ? DefaultMessage(o.code) : o.message.c_str();
    if (o.code != 0 && s != nullptr) {
        s->message = message;
        message = s->message.c_str();
    }
    SetResult(ca, o.code, o.rows, message);
}

// Reads the engine's last message at the moment of the call, so it belongs directly after the
// failing engine call, before a rollback or another statement can replace that message.
Outcome EngineFailure(Session& s, std::int32_t code) {
    return Outcome{code, 0, s.engine->LastMessage()};
}

// --- Plans ----------------------------------------------------------------------

bool IsDdl(TokenSpan piece) {
    return !piece.empty() &&
           (piece[0].IsWord("CREATE") || piece[0].IsWord("DROP") || piece[0].IsWord("ALTER"));
}

// A use count of 1 means that the cache is the sole owner. Prepared statements, open cursors, kept
// rows and a caller's local pointer all raise it, so a plan that is running or prepared survives
// and keeps its old translation.
void EvictUnused(Session& s) {
    for (auto it = s.plans.begin(); it != s.plans.end();) {
        if (it->second.use_count() == 1) {
            it = s.plans.erase(it);
        } else {
            ++it;
        }
    }
}

// Builds a plan in four stages: lex the text, split it into pieces, let the engine turn each piece
// into steps, then prepare the steps that are not lazy. `out` is set only at the end, so a failure
// leaves nothing half built behind.
Outcome Translate(Session& s, const char* text, std::shared_ptr<Plan>* out) {
    auto plan = std::make_shared<Plan>();
    plan->text = text;
    LexedText lexed;
    std::string message;
    if (std::int32_t code = Lex(plan->text, &lexed, &message); code != 0)
        return Fail(code, message);
    std::vector<TokenSpan> pieces;
    TokenSpan all(lexed.tokens);
    bool compound = SplitCompound(all, &pieces);
    // SplitCompound has filled `pieces` for a compound text. Any other text must hold exactly one
    // statement, and a text without any statement is reported as a syntax error here because the
    // code below reads pieces[0].
    if (!compound) {
        TokenSpan single;
        if (std::int32_t code = SingleStatement(all, &single, &message); code != 0)
            return Fail(code, message);
        if (single.empty()) return Fail(DBCL_SQLCODE_SYNTAX, "empty statement");
        pieces.assign(1, single);
    }
    // Counted over the whole text, not per piece. Every piece is translated with the same count,
    // so host variable 2 means the same descriptor entry in whichever step uses it.
    plan->host_count = static_cast<int>(lexed.host_names.size());
    bool changes = false;
    for (TokenSpan piece : pieces) {
        std::size_t before = plan->steps.size();
        if (std::int32_t code = s.engine->Translate(piece, plan->host_count, &plan->steps);
            code != 0)
            return EngineFailure(s, code);
        // The piece's kind is asked for separately from its translation: a change that became
        // exactly one step gets its `counts` flag here, while for one that became several steps
        // the flags stay as the engine set them.
        StatementKind kind = KindOf(piece);
        if (kind == StatementKind::kChange) {
            changes = true;
            // A statement the engine runs as it is counts its own rows.
            if (plan->steps.size() == before + 1) plan->steps.back().counts = true;
        }
        plan->ddl = plan->ddl || IsDdl(piece);
    }
    // A compound is never a query, so it cannot be opened as a cursor. With at least one changing
    // piece it is a change, and then zero changed rows in total become "not found" in Execute.
    if (compound) {
        plan->kind = changes ? StatementKind::kChange : StatementKind::kOther;
    } else {
        plan->kind = KindOf(pieces[0]);
    }
    // Cursors and SelectInto work on the last step alone. A query that needs several steps
    // therefore counts as kOther and goes through RunUnit, which runs them all and discards any
    // rows.
    if (plan->kind == StatementKind::kQuery && plan->steps.size() != 1)
        plan->kind = StatementKind::kOther;
    // Such a count can be answered from the read that follows it, see CountFromRead. Host
    // variables rule this out because the read is run ahead without any values to bind. Testing
    // the kind first also keeps CountedRows to a single plain query.
    plan->counts_rows = !compound && plan->kind == StatementKind::kQuery && plan->host_count == 0 &&
                        !CountedRows(pieces[0]).empty();
    // A single statement of one step needs no savepoint of its own: it changes data in one engine
    // statement. Several steps must succeed or be undone together.
    plan->atomic = compound || plan->steps.size() > 1;
    // The four arrays run parallel to `steps`: index i belongs to step i in each. Only the plain
    // variant is prepared now; the NULL, probe and probed variants stay empty until a run first
    // needs them.
    plan->statements.resize(plan->steps.size());
    plan->null_statements.resize(plan->steps.size());
    plan->probe_statements.resize(plan->steps.size());
    plan->probed_statements.resize(plan->steps.size());
    // Preparing now brings errors in the SQL to light when the text is first seen, and lets
    // GetPlan react to a missing table. A lazy step is left out and RunUnit prepares it once the
    // steps before it have run.
    for (std::size_t i = 0; i < plan->steps.size(); ++i) {
        if (plan->steps[i].lazy) continue;
        if (std::int32_t code = s.engine->Prepare(plan->steps[i].sql, &plan->statements[i]);
            code != 0)
            return EngineFailure(s, code);
    }
    *out = std::move(plan);
    return {};
}

// Looks a text up by its exact characters, so two texts that differ in one blank have two plans.
// The caller gets shared ownership, which protects the plan from EvictUnused while it runs. Failed
// translations are not cached and are tried again on the next call.
Outcome GetPlan(Session& s, const char* text, std::shared_ptr<Plan>* out) {
    if (text == nullptr) return Fail(DBCL_SQLCODE_SYNTAX, "no statement text");
    auto it = s.plans.find(std::string_view(text));
    if (it != s.plans.end()) {
        *out = it->second;
        return {};
    }
    // A missing table leads to one second try, and only if Refresh answers true; otherwise the
    // first failure is what the caller sees.
    Outcome o = Translate(s, text, out);
    // Another connection may have defined a global temporary table since.
    if (o.code == DBCL_SQLCODE_TABLE_NOT_FOUND && s.engine->Refresh()) o = Translate(s, text, out);
    if (o.code != 0) return o;
    if (s.plans.size() >= kPlanCacheLimit) EvictUnused(s);
    // The key is a view of the text stored inside the plan itself, not of the caller's buffer,
    // which may be gone after the call. Key and plan therefore live and die together in the map.
    s.plans.emplace(std::string_view((*out)->text), *out);
    return {};
}

// --- Binding --------------------------------------------------------------------

std::int32_t BindVar(Session& s, EngineStatement& st, int index, const SQLVAR& v, bool copy,
                     std::string* message) {
    // Tested before the data pointer, so a variable with a negative indicator may have no data
    // area at all.
    if (v.sqlind != nullptr && *v.sqlind < 0) return st.BindNull(index);
    const char* data = static_cast<const char*>(v.sqldata);
    if (data == nullptr) {
        *message = "host variable " + std::to_string(index + 1) + " has no data area";
        return DBCL_SQLCODE_DESCRIPTOR;
    }
    std::int32_t code;
    // The low bit marks the variant of a type that has an indicator, as in DT_INT + 1. Clearing it
    // sends both variants to one branch; whether an indicator exists is read from sqlind alone.
    switch (v.sqltype & ~1) {
        case DT_STRING: {
            // A positive sqllen bounds the search for the terminator, so a completely filled
            // buffer without one is still read correctly: 'abcd' with sqllen 4 binds four bytes.
            // Without a length the terminator is the one limit.
            std::size_t n = v.sqllen > 0 ? strnlen(data, static_cast<std::size_t>(v.sqllen))
                                         : std::strlen(data);
            code = st.BindText(index, data, n, copy);
            break;
        }
        case DT_FIXCHAR: {
            // The value is cut back to its last non-blank: 'ab   ' with sqllen 5 binds 'ab', and a
            // field of blanks binds an empty text, not NULL.
            std::size_t n = v.sqllen > 0 ? static_cast<std::size_t>(v.sqllen) : 0;
            while (n > 0 && data[n - 1] == ' ') --n;  // blank padding is not part of the value
            code = st.BindText(index, data, n, copy);
            break;
        }
        case DT_VARCHAR: {
            std::int16_t n;
            // Copied instead of read through a cast pointer, here and for the integers below,
            // because a host variable's area need not be aligned for its type.
            std::memcpy(&n, data, sizeof n);
            // The area holds the length word and sqllen bytes, no more: a
            // length past sqllen (or any length when sqllen is not positive)
            // would read beyond it.
            if (n < 0 || n > (v.sqllen > 0 ? v.sqllen : 0)) {
                *message = "host variable " + std::to_string(index + 1) +
                           " has a VARCHAR length out of range";
                return DBCL_SQLCODE_DESCRIPTOR;
            }
            code = st.BindText(index, data + 2, static_cast<std::size_t>(n), copy);
            break;
        }
        case DT_INT: {
            std::int32_t x;
            std::memcpy(&x, data, sizeof x);
            code = st.BindInt64(index, x);
            break;
        }
        case DT_SMALLINT: {
            std::int16_t x;
            std::memcpy(&x, data, sizeof x);
            code = st.BindInt64(index, x);
            break;
        }
        case DT_BIGINT: {
            std::int64_t x;
            std::memcpy(&x, data, sizeof x);
            code = st.BindInt64(index, x);
            break;
        }
        default:
            *message = "host variable type " + std::to_string(v.sqltype) + " is not supported";
            return DBCL_SQLCODE_NOT_IMPLEMENTED;
    }
    // The message is taken from the engine only when the engine refused the value. The descriptor
    // errors above have returned already with their own text.
    if (code != 0) *message = s.engine->LastMessage();
    return code;
}

// Binds one engine statement: its constant texts, or host variables
// base..base+host_count-1 of `in`, and @@identity.
Outcome Bind(Session& s, const Plan& plan, const PlanStep& step, EngineStatement& st,
             const SQLDA* in, int base, bool copy) {
    // Parameters are numbered from 0 here. `in` may be null when the plan has no host variables;
    // otherwise CheckInputs must have confirmed beforehand that the descriptor reaches as far as
    // base + host_count, since nothing is checked again here.
    Outcome o;
    int params = st.ParameterCount();
    // A step with constant texts takes no host variables and no identity. The texts belong to the
    // plan, which outlives the run, so the engine need not copy them.
    if (!step.text_params.empty()) {
        for (std::size_t i = 0; i < step.text_params.size() && static_cast<int>(i) < params; ++i) {
            const std::string& t = step.text_params[i];
            if (std::int32_t code = st.BindText(static_cast<int>(i), t.data(), t.size(), false);
                code != 0)
                return EngineFailure(s, code);
        }
        return o;
    }
    // A step may use fewer parameters than the whole text has host variables: with 3 host
    // variables and 2 parameters, the first two are bound. Parameters beyond the host variables
    // are left for the identity below.
    int n = plan.host_count < params ? plan.host_count : params;
    for (int i = 0; i < n; ++i) {
        if ((o.code = BindVar(s, st, i, in->sqlvar[base + i], copy, &o.message)) != 0) return o;
    }
    // identity_param counts from 1, with 0 for a step that does not use @@identity. The value
    // bound is the one from before this statement, since RunUnit stores a new identity only after
    // all steps have succeeded.
    if (step.identity_param > 0 && step.identity_param <= params) {
        if (std::int32_t code = st.BindInt64(step.identity_param - 1, s.identity); code != 0)
            return EngineFailure(s, code);
    }
    return o;
}

// Must run before Bind, which indexes the descriptor unchecked. A wide execute lays its rows one
// after another, so 3 host variables and 100 rows need 300 entries. The product is formed in 64
// bits so that large row counts cannot wrap, a null descriptor counts as having no entries, and
// surplus entries are allowed.
Outcome CheckInputs(const Plan& plan, const SQLDA* in, unsigned int rows) {
    if (plan.host_count == 0) return {};
    std::int64_t needed = static_cast<std::int64_t>(plan.host_count) * rows;
    std::int64_t have = in == nullptr ? 0 : in->sqld;
    if (have < needed) {
        return Fail(DBCL_SQLCODE_HOST_VARS, "the statement needs " + std::to_string(needed) +
                                                " input variables, the descriptor has " +
                                                std::to_string(have));
    }
    return {};
}

// --- Writing results ------------------------------------------------------------

std::int32_t TextToInt(std::string_view t, std::int64_t* out) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    // The text is tried as an integer first, which keeps all 64 bits exact. Only text that is not
    // wholly an integer is read as a floating-point number and cut towards zero: '12.7' gives 12
    // and '1e3' gives 1000. Empty or blank text fails both ways and is a conversion error.
    const char* b = t.data();
    const char* e = b + t.size();
    // std::from_chars accepts a minus sign but not a plus sign, so the plus is stepped over.
    if (!t.empty() && *b == '+') ++b;
    auto r = std::from_chars(b, e, *out);
    // A match must reach the end of the text. '12abc' leaves 12 in `*out` and then fails below, so
    // the caller may use `*out` only when the answer is 0.
    if (r.ec == std::errc() && r.ptr == e) return 0;
    if (r.ec == std::errc::result_out_of_range) return DBCL_SQLCODE_OVERFLOW;
    double d;
    auto rd = std::from_chars(b, e, d);
    if (rd.ec != std::errc() || rd.ptr != e || !std::isfinite(d)) return DBCL_SQLCODE_CONVERSION;
    // The constant is 2 to the power of 63. The upper bound excludes it because the largest 64-bit
    // integer is one less; the lower bound allows its negative, which fits exactly. Casting a
    // value outside this range would be undefined.
    if (d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return DBCL_SQLCODE_OVERFLOW;
    *out = static_cast<std::int64_t>(d);
    return 0;
}

// Stores `x` into an integer host variable of type T, or answers an overflow
// when it does not fit.
template <class T>
std::int32_t StoreNarrowed(std::int64_t x, char* data, std::string* message) {
    // Nothing is written when the value does not fit: 40000 for a SMALLINT leaves the variable as
    // it was and reports a 16-bit overflow.
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
        *message = "value " + std::to_string(x) + " out of range for a " +
                   std::to_string(8 * sizeof(T)) + "-bit host variable";
        return DBCL_SQLCODE_OVERFLOW;
    }
    const auto y = static_cast<T>(x);
    std::memcpy(data, &y, sizeof y);
    return 0;
}

// Writes column `c` of the current row into `v`; sets *truncated when a
// string was cut. Answers 0 or a negative SQLCODE. One branch per host
// variable type, each with its own conversion and range check, kept side by
// side so that the rules of the types read together (hence the length).
std::int32_t WriteValue(EngineStatement& st, int c, const SQLVAR& v, bool* truncated,
                        std::string* message) {
    const int kind = v.sqltype & ~1;
    // A string variable takes the column's text in one engine call; the
    // others need the value's type first.
    const bool to_text = kind == DT_STRING || kind == DT_FIXCHAR || kind == DT_VARCHAR;
    std::string_view text;
    ValueType type = ValueType::kText;
    // Both ways end in the same test for NULL below. For a string variable `type` then merely says
    // whether there is a value, and `text` already holds it.
    if (to_text) {
        if (!st.TextUnlessNull(c, &text)) type = ValueType::kNull;
    } else {
        type = st.Type(c);
    }
    // A NULL is settled before the data area is looked at: the indicator becomes -1 and the
    // variable keeps its old contents. Without an indicator the caller could not tell, so that is
    // an error.
    if (type == ValueType::kNull) {
        if (v.sqlind == nullptr) {
            *message =
                "NULL value for column " + std::to_string(c + 1) + " and no indicator variable";
            return DBCL_SQLCODE_NO_INDICATOR;
        }
        *v.sqlind = -1;
        return 0;
    }
    char* data = static_cast<char*>(v.sqldata);
    if (data == nullptr) {
        *message = "output variable " + std::to_string(c + 1) + " has no data area";
        return DBCL_SQLCODE_DESCRIPTOR;
    }
    // Stays 0 for a value stored whole. After a cut it holds the full length of the text, so the
    // caller can see how large a buffer would have been enough.
    std::int16_t indicator = 0;
    switch (kind) {
        case DT_STRING:
        case DT_FIXCHAR:
        case DT_VARCHAR: {
            // The number of text bytes that fit. For DT_STRING one is given up to the terminator,
            // so sqllen 10 holds 9 characters; DT_VARCHAR uses all of sqllen because its length
            // word lies in front of the text.
            std::size_t capacity = v.sqllen > 0 ? static_cast<std::size_t>(v.sqllen) : 0;
            if (kind == DT_STRING) {
                if (capacity == 0) {
                    *message = "string output variable " + std::to_string(c + 1) + " has no length";
                    return DBCL_SQLCODE_DESCRIPTOR;
                }
                --capacity;  // the terminator
            }
            std::size_t n = text.size();
            if (n > capacity) {
                n = capacity;
                // The indicator has 16 bits, so a longer text reports 32767 in place of its true
                // length.
                indicator = static_cast<std::int16_t>(text.size() > 32767 ? 32767 : text.size());
                *truncated = true;
            }
            if (kind == DT_VARCHAR) {
                auto len = static_cast<std::int16_t>(n);
                std::memcpy(data, &len, sizeof len);
                std::memcpy(data + 2, text.data(), n);
            } else {
                std::memcpy(data, text.data(), n);
                if (kind == DT_STRING) {
                    data[n] = 0;
                } else if (n < capacity) {
                    std::memset(data + n, ' ', capacity - n);
                }
            }
            break;
        }
        case DT_INT:
        case DT_SMALLINT:
        case DT_BIGINT: {
            std::int64_t x = 0;
            if (type == ValueType::kInteger) {
                x = st.Int64(c);
            } else if (type == ValueType::kFloat) {
                double d = st.Double(c);
                // Written as a negated condition so that NaN, which fails every comparison, is
                // refused as well. Values in range lose their fraction in the cast: 3.9 becomes 3
                // and -3.9 becomes -3.
                if (!(d < 9.2233720368547758e18 && d >= -9.2233720368547758e18)) {
                    *message = "value of column " + std::to_string(c + 1) +
                               " out of range for its host variable";
                    return DBCL_SQLCODE_OVERFLOW;
                }
                x = static_cast<std::int64_t>(d);
            } else if (std::int32_t code = TextToInt(st.Text(c), &x); code != 0) {
                *message = "cannot convert '" + std::string(st.Text(c).substr(0, 64)) +
                           "' of column " + std::to_string(c + 1) + " to an integer";
                return code;
            }
            // The value is first brought to 64 bits whatever its source, and then narrowed in one
            // place. A BIGINT needs no second check because the value is in range already.
            if (kind == DT_INT) {
                if (std::int32_t code = StoreNarrowed<std::int32_t>(x, data, message); code != 0)
                    return code;
            } else if (kind == DT_SMALLINT) {
                if (std::int32_t code = StoreNarrowed<std::int16_t>(x, data, message); code != 0)
                    return code;
            } else {
                std::memcpy(data, &x, sizeof x);
            }
            break;
        }
        default:
            *message = "output variable type " + std::to_string(v.sqltype) + " is not supported";
            return DBCL_SQLCODE_NOT_IMPLEMENTED;
    }
    // Set last, after the value has been stored, so a variable whose conversion failed keeps its
    // old indicator.
    if (v.sqlind != nullptr) *v.sqlind = indicator;
    return 0;
}

// Writes the current row into variables first..first+count-1 of `out`.
std::int32_t WriteRow(EngineStatement& st, const SQLDA* out, int first, int count, bool* truncated,
                      std::string* message) {
    // Column c goes to variable first + c. An error stops the row at once, and the columns before
    // it have been written by then, so the output of a failed row must not be used.
    for (int c = 0; c < count; ++c) {
        if (std::int32_t code = WriteValue(st, c, out->sqlvar[first + c], truncated, message);
            code != 0)
            return code;
    }
    return 0;
}

// Lends out the plan's own prepared statement if it is free. If another cursor is reading from it,
// or a lazy step was never prepared, a private statement is prepared instead, so two cursors on
// the same text each keep their own position. Lease::Release undoes either case.
Outcome LeaseResult(Session& s, Plan& plan, Lease* lease) {
    std::unique_ptr<EngineStatement>& shared = plan.statements.back();
    if (!plan.result_busy && shared) {
        plan.result_busy = true;
        lease->borrowed_from = &plan;
        lease->statement = shared.get();
        return {};
    }
    if (std::int32_t code = s.engine->Prepare(plan.steps.back().sql, &lease->own); code != 0)
        return EngineFailure(s, code);
    lease->statement = lease->own.get();
    return {};
}

// --- Counts answered from their reads (runahead.h) --------------------------------

void DropKeptRows(Session& s) {
    // The rows go before the plan, because they may borrow its statement and kept_plan may be the
    // last owner. Clearing last_count also ends the link between a count and the read that comes
    // next.
    s.kept_rows.Release();
    s.kept_plan.reset();
    s.last_count.clear();
}

// `to` must be empty, as its old contents are overwritten without a reset. The raw pointer stays
// valid because moving `own` moves the ownership and not the statement. Afterwards `from` holds
// nothing, so releasing it cannot touch the result.
void MoveLease(Lease* from, Lease* to) {
    to->statement = from->statement;
    to->own = std::move(from->own);
    to->borrowed_from = from->borrowed_from;
    from->statement = nullptr;
    from->borrowed_from = nullptr;
}

// True when the text `read` reads the rows that the text `count` counts.
bool ReadsWhatItCounted(const std::string& count, const std::string& read) {
    LexedText a;
    LexedText b;
    std::string message;
    TokenSpan x;
    TokenSpan y;
    // A text that does not lex or is not a single statement simply does not match; the message is
    // dropped since nobody asked for this test. A read with host variables is refused because
    // CountFromRead would have no values for it.
    if (Lex(count, &a, &message) != 0 || Lex(read, &b, &message) != 0 ||
        SingleStatement(a.tokens, &x, &message) != 0 ||
        SingleStatement(b.tokens, &y, &message) != 0 || !b.host_names.empty())
        return false;
    return ReadsCountedRows(CountedRows(x), y);
}

// At the open of a cursor on `plan`: true when a count kept its rows, which
// then move into `lease`. Otherwise any kept rows go, and a read that
// follows a count is remembered as that count's read.
bool TakeKeptRows(Session& s, const Plan& plan, Lease* lease) {
    // The kept rows fit only a read with exactly the same text. The rows change owner here, so the
    // caller must skip leasing and binding: the statement has already been run.
    if (s.kept_plan != nullptr && s.kept_plan->text == plan.text) {
        MoveLease(&s.kept_rows, lease);
        s.kept_plan.reset();
        s.last_count.clear();
        return true;
    }
    // This is where the pairing is learned. The first time, count and read both run as written and
    // the pair is stored here; the next time, the count runs the read ahead and the read's cursor
    // takes its rows.
    if (!s.last_count.empty() && !plan.counts_rows && ReadsWhatItCounted(s.last_count, plan.text))
        s.count_reads.emplace(s.last_count, plan.text);
    DropKeptRows(s);
    return false;
}

// At the open of a count whose read the session knows: runs the read, keeps
// its rows for the read's cursor and puts their number in `lease`. False
// when the read is not known or fails; the count then runs as written.
bool CountFromRead(Session& s, const Plan& count, Lease* lease) {
    // Noted before anything can fail, so that the cursor opened next can be recognised as this
    // count's read even if this attempt comes to nothing.
    s.last_count = count.text;
    auto known = s.count_reads.find(count.text);
    // An empty text marks a read that the engine would not run ahead; the count then runs as
    // written without another try.
    if (known == s.count_reads.end() || known->second.empty()) return false;
    std::shared_ptr<Plan> read;
    // The cached plan may have been evicted, so the read goes through GetPlan again and is tested
    // afresh. Its errors are swallowed: the count still has its own way to run and reports its own
    // errors.
    if (GetPlan(s, known->second.c_str(), &read).code != 0 || read->kind != StatementKind::kQuery ||
        read->host_count != 0)
        return false;
    Lease rows;
    if (LeaseResult(s, *read, &rows).code != 0) return false;
    std::int64_t n = 0;
    if (!rows.statement->RunAhead(&n)) {
        // The engine steps through its rows: the count stays as it is.
        known->second.clear();
        rows.Release();
        return false;
    }
    // A negative number means that the run itself failed. Unlike the case above, the pair stays
    // known and is tried again at the next count.
    if (n < 0) {
        rows.Release();
        return false;
    }
    // The plan must be held together with the rows, as the lease may borrow its statement and the
    // cache alone would not protect it from eviction.
    s.kept_plan = std::move(read);
    MoveLease(&rows, &s.kept_rows);
    // The count's cursor gets a statement made from the number instead of one from the engine.
    // Fetching from it takes the same path as any other result.
    lease->own = CountRow(n);
    lease->statement = lease->own.get();
    return true;
}

// For failures while stepping: Step answers only that there was an error, so the code is asked
// from the engine along with the message.
Outcome StepFailure(Session& s) {
    return Outcome{s.engine->LastCode(), 0, s.engine->LastMessage()};
}

// A single-row SELECT: the row into `out`; 100 when there is none, -185
// when there are several (the first row is then in `out`).
Outcome SelectInto(Session& s, Plan& plan, const SQLDA* in, int base, const SQLDA* out) {
    DropKeptRows(s);
    Outcome o;
    Lease lease;
    if ((o = LeaseResult(s, plan, &lease)).code != 0) return o;
    EngineStatement& st = *lease.statement;
    // The host variables need not be copied: they stay in place during the call, and the lease is
    // released before it returns.
    o = Bind(s, plan, plan.steps.back(), st, in, base, false);
    if (o.code == 0) {
        StepResult r = st.Step();
        if (r == StepResult::kError) {
            o = StepFailure(s);
        } else if (r == StepResult::kDone) {
            o.code = DBCL_SQLCODE_NOT_FOUND;
        } else {
            bool truncated = false;
            if (out != nullptr) {
                // The shorter of the two decides, so a SELECT of 5 columns into 3 variables fills
                // the first 3 and ignores the rest.
                int count = st.ColumnCount() < out->sqld ? st.ColumnCount() : out->sqld;
                o.code = WriteRow(st, out, 0, count, &truncated, &o.message);
            }
            if (o.code == 0) {
                // A second step is the only way to learn whether the row was the only one. The row
                // count is set to 1 only after this step finds the end.
                r = st.Step();
                if (r == StepResult::kRow) {
                    o = Fail(DBCL_SQLCODE_TOO_MANY_ROWS, "SELECT returns more than one row");
                } else if (r == StepResult::kError) {
                    o = StepFailure(s);
                } else {
                    o.rows = 1;
                    // Truncation is reported last, since a failure or a surplus row matters more.
                    // The row is complete otherwise, and `rows` is 1 beside the code.
                    if (truncated) o.code = DBCL_SQLCODE_TRUNCATED;
                }
            }
        }
    }
    lease.Release();
    return o;
}

// Runs step `i`'s probe (PlanStep::probe); `*found` tells whether it found
// a row, and so whether the step must run sql_if_probe. Without the write
// lock it runs nothing and answers true.
Outcome RunProbe(Session& s, Plan& plan, std::size_t i, const SQLDA* in, int base, bool* found) {
    *found = true;
    // An answer found without the write lock could be outdated by another connection before the
    // step runs. The caller then uses sql_if_probe, the variant for the case that a row exists.
    if (!s.engine->HoldsWriteLock()) return {};
    std::unique_ptr<EngineStatement>& probe = plan.probe_statements[i];
    if (!probe) {
        if (std::int32_t code = s.engine->Prepare(plan.steps[i].probe, &probe); code != 0)
            return EngineFailure(s, code);
    }
    // The probe is bound with the step's own host variables, so it asks about the same values that
    // the step is about to use.
    Outcome o = Bind(s, plan, plan.steps[i], *probe, in, base, false);
    if (o.code == 0) {
        const StepResult result = probe->Step();
        if (result == StepResult::kError) o = StepFailure(s);
        *found = result == StepResult::kRow;
    }
    // Rewound before the step itself runs, so the probe does not keep an open read beside the
    // write. The outcome is already stored, error message included.
    probe->Reset();
    return o;
}

// Runs every step of a statement that yields no rows to its caller, with
// host variables base.. of `in`; `*changed` receives the rows it changed.
Outcome RunUnit(Session& s, Plan& plan, const SQLDA* in, int base, std::int64_t* changed) {
    DropKeptRows(s);
    *changed = 0;
    Outcome o;
    // The new identity is collected in local variables and reaches the session only at the end, so
    // a statement that fails halfway leaves @@identity as it was.
    bool identity_set = false;
    std::int64_t identity = 0;
    auto run = [&](std::size_t i) {
        const PlanStep& step = plan.steps[i];
        // null_host counts within one row's variables, so the row's base is added: with base 6 and
        // null_host 1 the entry is sqlvar[7]. A negative null_host means that no variable decides.
        const SQLVAR* decider =
            step.null_host >= 0 && in != nullptr ? &in->sqlvar[base + step.null_host] : nullptr;
        const bool if_null =
            decider != nullptr && decider->sqlind != nullptr && *decider->sqlind < 0;
        bool probed = false;
        if (!if_null && !step.probe.empty()) {
            Outcome p = RunProbe(s, plan, i, in, base, &probed);
            if (p.code != 0) return p;
        }
        // A reference to the slot in the plan, so that a variant prepared below is kept for later
        // runs. A NULL decider goes before the probe, which is not even run in that case.
        std::unique_ptr<EngineStatement>& st = if_null  ? plan.null_statements[i]
                                               : probed ? plan.probed_statements[i]
                                                        : plan.statements[i];
        if (!st) {
            const std::string& sql = if_null  ? step.sql_if_null
                                     : probed ? step.sql_if_probe
                                              : step.sql;
            if (std::int32_t code = s.engine->Prepare(sql, &st); code != 0)
                return EngineFailure(s, code);
        }
        Outcome r = Bind(s, plan, step, *st, in, base, false);
        if (r.code == 0) {
            StepResult result;
            // Rows of such a statement have no receiver, but it has to be stepped to its end for
            // its changes to be complete.
            while ((result = st->Step()) == StepResult::kRow) {
            }
            if (result == StepResult::kError) {
                r = StepFailure(s);
            } else {
                // Read before the statement is reset. The number is needed both for the total and
                // to tell whether the step inserted anything; steps that need neither skip the
                // call.
                std::int64_t n =
                    step.counts || step.identity != IdentityEffect::kNone ? st->Changes() : 0;
                if (step.counts) *changed += n;
                // A step that changed no row leaves the identity alone. When several steps set it,
                // the last one counts.
                if (n > 0 && step.identity != IdentityEffect::kNone) {
                    identity_set = true;
                    identity =
                        step.identity == IdentityEffect::kFromEngine ? s.engine->LastInsertId() : 0;
                }
            }
        }
        // Also done after a failure, so the shared statement can be bound again next time. The
        // error text has already been copied into `r`.
        st->Reset();
        return r;
    };
    // Inside a transaction the atomic unit (a savepoint) holds only the
    // steps that change data: the leading steps that fill the plan's own
    // work tables run before it, so that the savepoint need not keep a copy
    // of every work-table page they write, and the trailing steps that
    // empty them after it, whether or not the statement failed. In
    // autocommit the unit is the statement's transaction and holds every step.
    const std::size_t n = plan.steps.size();
    std::size_t unit_from = 0;
    std::size_t unit_to = n;
    if (plan.atomic && s.engine->InTransaction()) {
        // With the steps scratch, scratch, change, cleanup the unit shrinks to the third step:
        // unit_from is 2 and unit_to is 3. Only leading and trailing steps are taken out; a
        // scratch step between two changes stays inside. The second loop stops at unit_from so
        // that the range cannot turn negative.
        while (unit_from < n && plan.steps[unit_from].scope == PlanStep::Scope::kScratch)
            ++unit_from;
        while (unit_to > unit_from && plan.steps[unit_to - 1].scope == PlanStep::Scope::kCleanup)
            --unit_to;
    }
    for (std::size_t i = 0; i < unit_from && o.code == 0; ++i) o = run(i);
    if (o.code == 0) {
        bool outermost = false;
        if (plan.atomic) {
            if (std::int32_t code = s.engine->BeginAtomic(&outermost); code != 0)
                o = EngineFailure(s, code);
        }
        // Remembers whether there is a unit to end. If BeginAtomic failed, EndAtomic must not be
        // called, or it would end a unit that belongs to somebody else.
        const bool opened = plan.atomic && o.code == 0;
        for (std::size_t i = unit_from; i < unit_to && o.code == 0; ++i) o = run(i);
        if (opened) {
            if (o.code != 0) {
                // Rolls back to the start of the unit. The answer is ignored so that the
                // statement's own error, not one from the rollback, reaches the caller.
                s.engine->EndAtomic(outermost, false);
            } else if (std::int32_t code = s.engine->EndAtomic(outermost, true); code != 0) {
                o = EngineFailure(s, code);
            }
        }
    }
    // Runs after failures too, so no rows of this statement are left in the work tables for the
    // next one. The first error is the one reported. When the unit holds all steps this loop has
    // nothing to do.
    for (std::size_t i = unit_to; i < n; ++i) {
        Outcome r = run(i);
        if (o.code == 0) o = r;
    }
    if (o.code == 0 && identity_set) s.identity = identity;
    // Cached translations may rest on definitions that have just changed. The plan running now is
    // held by the caller and survives the eviction.
    if (o.code == 0 && plan.ddl) EvictUnused(s);
    return o;
}

// How the rows of a wide execute ran when offered to the engine as one run.
enum class RowRunResult : std::uint8_t { kNotTaken, kAllRan, kFailed };

// A wide execute of a single-row insert, offered to the engine as one run of
// rows (EngineConnection::BeginRowRun). kFailed: some row failed, the unit
// must be rolled back and the rows run one by one.
RowRunResult RunRowsTogether(Session& s, Plan& plan, const SQLDA* in, unsigned int rows,
                             std::int64_t* total) {
    // A run of rows binds and steps one statement over and over. Plans with several steps or an
    // atomic unit per row do not fit that pattern.
    if (plan.steps.size() != 1 || plan.atomic || plan.kind != StatementKind::kChange)
        return RowRunResult::kNotTaken;
    const PlanStep& step = plan.steps[0];
    // These steps need a decision or an identity value for each single row, such as a NULL test, a
    // probe or @@identity, which RunUnit handles and this loop does not.
    if (step.lazy || step.null_host >= 0 || !step.probe.empty() ||
        step.identity == IdentityEffect::kFromEngine || step.identity_param != 0)
        return RowRunResult::kNotTaken;
    std::unique_ptr<EngineStatement>& st = plan.statements[0];
    // A failure to prepare is not reported here: RunUnit prepares the same statement again and
    // reports it.
    if (!st && s.engine->Prepare(step.sql, &st) != 0) return RowRunResult::kNotTaken;
    if (!s.engine->BeginRowRun(*st)) return RowRunResult::kNotTaken;
    bool ok = true;
    std::int64_t changed = 0;
    for (unsigned int r = 0; r < rows && ok; ++r) {
        // Row r starts at variable r * host_count: with 3 host variables the third row (r = 2)
        // uses entries 6 to 8. The first failed row ends the loop, and its error is not kept
        // because the rows are run again one by one.
        ok = Bind(s, plan, step, *st, in, static_cast<int>(r) * plan.host_count, false).code == 0 &&
             st->Step() != StepResult::kError;
        if (ok && step.counts) changed += st->Changes();
        st->Reset();
    }
    // EndRowRun stands first in the condition so that the run is closed after a failed row as
    // well; with the order swapped, the engine would be left inside the run.
    if (s.engine->EndRowRun() != 0 || !ok) return RowRunResult::kFailed;
    *total = changed;
    if (step.identity == IdentityEffect::kZero && changed > 0) s.identity = 0;
    return RowRunResult::kAllRan;
}

// Runs a plan once. A change of zero rows answers "not found" (100), whereas a statement that is
// not a change, such as a CREATE, succeeds with zero rows.
Outcome Execute(Session& s, Plan& plan, const SQLDA* in, const SQLDA* out) {
    Outcome o = CheckInputs(plan, in, 1);
    if (o.code != 0) return o;
    if (plan.kind == StatementKind::kQuery) return SelectInto(s, plan, in, 0, out);
    std::int64_t changed = 0;
    o = RunUnit(s, plan, in, 0, &changed);
    if (o.code != 0) return o;
    o.rows = static_cast<std::int32_t>(changed);
    if (plan.kind == StatementKind::kChange && changed == 0) o.code = DBCL_SQLCODE_NOT_FOUND;
    return o;
}

// --- Prepared statements and cursors ---------------------------------------------

const char* Str(const char* s) {
    return s == nullptr ? "" : s;
}

// A statement with a name is found by module and name; the number is consulted only without a
// name, and then only among nameless statements. The answer points into a vector, so it is no
// longer valid after a statement is added or removed.
Prepared* FindPrepared(Session& s, const char* name, const char* module,
                       const std::int16_t* number) {
    const char* m = Str(module);
    bool by_name = name != nullptr && *name != 0;
    for (Prepared& p : s.prepared) {
        if (p.module != m) continue;
        if (by_name ? p.name == name : (number != nullptr && p.number == *number && p.name.empty()))
            return &p;
    }
    return nullptr;
}

// The session holds cursors through pointers, so the cursor found keeps its address when others
// are added.
Cursor* FindCursor(Session& s, const char* name) {
    if (name == nullptr) return nullptr;
    for (auto& c : s.cursors) {
        if (c->name == name) return c.get();
    }
    return nullptr;
}

// The lease is released before the plan because it may borrow the plan's statement. The name and
// the declaration stay, so a declared cursor can be opened again.
void CloseCursor(Cursor& c) {
    c.lease.Release();
    c.plan.reset();
    c.open = false;
    c.exhausted = false;
}

Outcome NoStatement(const char* name, const char* module, const std::int16_t* number) {
    std::string what = name != nullptr && *name != 0
                           ? std::string("\"") + name + "\""
                           : "number " + std::to_string(number != nullptr ? *number : 0);
    return Fail(DBCL_SQLCODE_INVALID_STATEMENT,
                "no prepared statement " + what + " in module \"" + Str(module) + "\"");
}

Outcome NoCursor(const char* name) {
    return Fail(DBCL_SQLCODE_CURSOR_NOT_OPEN,
                std::string("cursor \"") + Str(name) + "\" is not open");
}

// Fills the descriptor without running the statement. sqld 0 tells the caller that the statement
// yields no rows.
void Describe(Plan& plan, SQLDA* out) {
    if (plan.kind != StatementKind::kQuery || !plan.statements.back()) {
        out->sqld = 0;
        return;
    }
    EngineStatement& st = *plan.statements.back();
    int n = st.ColumnCount();
    // At most sqln entries are written, but sqld below receives the full number of columns. With
    // 10 columns and sqln 4, four entries are filled and sqld is 10, which tells the caller to
    // come back with a larger descriptor.
    for (int c = 0; c < n && c < out->sqln; ++c) {
        SQLVAR& v = out->sqlvar[c];
        // A step marked integer_result is described as a 4-byte integer, whatever class the engine
        // reports for the column. The types set here carry the low bit, so the caller should
        // supply an indicator.
        switch (plan.steps.back().integer_result ? ColumnClass::kInteger : st.Describe(c)) {
            case ColumnClass::kInteger:
                v.sqltype = DT_INT + 1;
                v.sqllen = 4;
                break;
            case ColumnClass::kBigInt:
                v.sqltype = DT_BIGINT + 1;
                v.sqllen = 8;
                break;
            case ColumnClass::kText:
                v.sqltype = DT_STRING + 1;
                v.sqllen = 32767;
                break;
        }
        std::string_view name = st.ColumnName(c);
        // A longer column name is cut to the size of the field. The length is stored beside it,
        // and no terminator is written.
        std::size_t len = name.size() < sizeof v.sqlname.data ? name.size() : sizeof v.sqlname.data;
        std::memcpy(v.sqlname.data, name.data(), len);
        v.sqlname.length = static_cast<std::int16_t>(len);
    }
    out->sqld = static_cast<std::int16_t>(n);
}

// Fetches up to `rows` rows into `out`, `columns` variables per row (the
// statement's columns, or fewer for a single-row fetch into a short descriptor).
Outcome FetchRows(Session& s, Cursor& c, SQLDA* out, unsigned int rows, int columns) {
    Outcome o;
    EngineStatement& st = *c.lease.statement;
    unsigned int fetched = 0;
    bool truncated = false;
    // `exhausted` keeps a finished statement from being stepped again, which could start it over
    // in some engines. Later fetches then answer "not found" without asking the engine.
    while (fetched < rows && !c.exhausted) {
        StepResult r = st.Step();
        if (r == StepResult::kDone) {
            c.exhausted = true;
            break;
        }
        if (r == StepResult::kError) {
            o = StepFailure(s);
            break;
        }
        o.code =
            WriteRow(st, out, static_cast<int>(fetched) * columns, columns, &truncated, &o.message);
        // The failed row is not counted, although the cursor has moved past it. `rows` still tells
        // how many complete rows came before.
        if (o.code != 0) break;
        ++fetched;
    }
    o.rows = static_cast<std::int32_t>(fetched);
    if (o.code != 0) return o;
    // Only a fetch that yields nothing is "not found". If 10 rows are asked for and 3 are left,
    // this call succeeds with 3 and the next one answers 100.
    if (fetched == 0) {
        o.code = DBCL_SQLCODE_NOT_FOUND;
        return o;
    }
    // Rows the cursor could not fill come back as NULL.
    for (unsigned int r = fetched; r < rows; ++r) {
        for (int k = 0; k < columns; ++k) {
            std::int16_t* ind = out->sqlvar[static_cast<int>(r) * columns + k].sqlind;
            if (ind != nullptr) *ind = -1;
        }
    }
    if (truncated) o.code = DBCL_SQLCODE_TRUNCATED;
    return o;
}

Outcome NotConnected() {
    return Fail(DBCL_SQLCODE_NOT_CONNECTED, "not connected to a database");
}

// Answers null also for a session without an engine, so the callers can use the engine without a
// further test.
Session* Connected(SQLCA* ca) {
    Session* s = FindSession(ca);
    return s != nullptr && s->engine ? s : nullptr;
}

// Finds the statement text for the hooks, which run before the connection check; hence a null
// session or an unknown statement gives null instead of an error. The text belongs to the plan and
// must not be kept.
const char* PreparedText(Session* s, const char* name, const char* module,
                         const std::int16_t* number) {
    if (s == nullptr || !s->engine) return nullptr;
    Prepared* p = FindPrepared(*s, name, module, number);
    return p == nullptr ? nullptr : p->plan->text.c_str();
}

const char* CursorText(Session* s, const char* cursor) {
    if (s == nullptr || !s->engine) return nullptr;
    Cursor* c = FindCursor(*s, cursor);
    if (c == nullptr) return nullptr;
    // An open cursor shows the text it was opened with, even if its statement has been prepared
    // anew since. A closed one is traced through its declaration.
    if (c->plan) return c->plan->text.c_str();
    if (c->declared) {
        return PreparedText(s, c->statement_name.empty() ? nullptr : c->statement_name.c_str(),
                            c->module.c_str(), &c->number);
    }
    return nullptr;
}

}  // namespace
}  // namespace dbcl

using namespace dbcl;

extern "C" {

// The pattern shared by most entry points: the hooks see the call first and may skip it, in which
// case nothing below runs. Then come the session, the work, and Finish, which fills the SQLCA on
// every way out.
void dbpp_prepare_exec_drop(SQLCA* ca, char* text, SQLDA* in, SQLDA* out) {
    CallHooks hooks(ca, "dbpp_prepare_exec_drop", text, nullptr, nullptr, in, out, 0);
    if (hooks.Skipped()) return;
    Session* s = Connected(ca);
    if (s == nullptr) return Finish(ca, s, NotConnected());
    std::shared_ptr<Plan> plan;
    Outcome o = GetPlan(*s, text, &plan);
    // The local shared pointer keeps the plan alive while it runs, even if the statement is DDL
    // and empties the cache.
    if (o.code == 0) o = Execute(*s, *plan, in, out);
    Finish(ca, s, o);
}

void dbpp_execute_imm(SQLCA* ca, char* text, unsigned short /*options*/) {
    CallHooks hooks(ca, "dbpp_execute_imm", text, nullptr, nullptr, nullptr, nullptr, 0);
    if (hooks.Skipped()) return;
    Session* s = Connected(ca);
    if (s == nullptr) return Finish(ca, s, NotConnected());
    std::shared_ptr<Plan> plan;
    Outcome o = GetPlan(*s, text, &plan);
    if (o.code == 0) {
        if (plan->kind == StatementKind::kQuery) {
            // Rows of an immediate SELECT have nowhere to go: run it to its end.
            DropKeptRows(*s);
            Plan& p = *plan;
            Lease lease;
            // There is no descriptor here, so a text with host variables fails in CheckInputs
            // before anything is leased. Releasing the empty lease below does no harm.
            if ((o = CheckInputs(p, nullptr, 1)).code == 0 &&
                (o = LeaseResult(*s, p, &lease)).code == 0) {
                o = Bind(*s, p, p.steps.back(), *lease.statement, nullptr, 0, false);
                StepResult r = StepResult::kDone;
                while (o.code == 0 && (r = lease.statement->Step()) == StepResult::kRow) {
                }
                if (o.code == 0 && r == StepResult::kError) o = StepFailure(*s);
            }
            lease.Release();
        } else {
            o = Execute(*s, *plan, nullptr, nullptr);
        }
    }
    Finish(ca, s, o);
}

void dbpp_prepare_describe_16(SQLCA* ca, const char* name, const char* module,
                              std::int16_t* stmtNum, char* text, SQLDA* in, SQLDA* out,
                              unsigned int /*what*/, unsigned int /*flags*/,
                              unsigned short /*longNames*/) {
    CallHooks hooks(ca, "dbpp_prepare_describe_16", text, nullptr, module, in, out, 0);
    if (hooks.Skipped()) return;
    Session* s = Connected(ca);
    if (s == nullptr) return Finish(ca, s, NotConnected());
    bool by_name = name != nullptr && *name != 0;
    // A nameless statement is known by a number that is returned through stmtNum, so that pointer
    // is required then.
    if (!by_name && stmtNum == nullptr)
        return Finish(ca, s, Fail(DBCL_SQLCODE_DESCRIPTOR, "no statement number"));
    std::shared_ptr<Plan> plan;
    // Translated before the list is touched: a text that fails leaves an earlier statement of the
    // same name usable.
    Outcome o = GetPlan(*s, text, &plan);
    if (o.code != 0) return Finish(ca, s, o);
    // Preparing again under a known name or number keeps the entry and its number and exchanges
    // the plan. A cursor that is open on the old plan holds it and reads on undisturbed.
    Prepared* p = FindPrepared(*s, name, module, stmtNum);
    if (p == nullptr) {
        s->prepared.push_back(Prepared{Str(module), by_name ? name : "", 0, nullptr});
        p = &s->prepared.back();
        if (!by_name) {
            // Numbers are unique per connection, so a stale number never finds another's statement.
            for (;;) {
                // Numbers run from 1 to 32767 and then start over, skipping those in use. 0 is
                // left out because dbpp_open reads it as "no statement given". The entry just
                // added still has number 0 and so cannot block a candidate.
                s->last_number =
                    static_cast<std::int16_t>(s->last_number == 32767 ? 1 : s->last_number + 1);
                bool taken = false;
                for (const Prepared& q : s->prepared)
                    taken = taken || (q.name.empty() && q.number == s->last_number);
                if (!taken) break;
            }
            p->number = s->last_number;
            *stmtNum = p->number;
        }
    }
    p->plan = plan;
    if (out != nullptr) Describe(*plan, out);
    // The text does not tell the types of host variables, so each is described as a string of the
    // largest length. As in Describe, sqld gets the full count even if sqln is smaller.
    if (in != nullptr) {
        for (int i = 0; i < plan->host_count && i < in->sqln; ++i) {
            in->sqlvar[i].sqltype = DT_STRING + 1;
            in->sqlvar[i].sqllen = 32767;
        }
        in->sqld = static_cast<std::int16_t>(plan->host_count);
    }
    Finish(ca, s, o);
}

void dbpp_declare(SQLCA* ca, const char* cursor, const char* name, const char* module,
                  std::int16_t* stmtNum, unsigned int /*flags*/) {
    Session* s0 = FindSession(ca);
    CallHooks hooks(ca, "dbpp_declare", PreparedText(s0, name, module, stmtNum), cursor, module,
                    nullptr, nullptr, 0);
    if (hooks.Skipped()) return;
    Session* s = Connected(ca);
    if (s == nullptr) return Finish(ca, s, NotConnected());
    if (cursor == nullptr || *cursor == 0)
        return Finish(ca, s, Fail(DBCL_SQLCODE_CURSOR_NOT_OPEN, "no cursor name"));
    // The statement has to exist now, but the cursor notes its name or number and not its plan. It
    // is looked up again at the open, so a statement prepared anew in between is used in its new
    // form.
    if (FindPrepared(*s, name, module, stmtNum) == nullptr)
        return Finish(ca, s, NoStatement(name, module, stmtNum));
    Cursor* c = FindCursor(*s, cursor);
    if (c != nullptr && c->open) {
        return Finish(ca, s,
                      Fail(DBCL_SQLCODE_CURSOR_ALREADY_OPEN,
                           std::string("cursor \"") + cursor + "\" is open"));
    }
    if (c == nullptr) {
        // The entry is created only after all checks have passed; a closed cursor of the same name
        // is reused and its declaration replaced.
        s->cursors.push_back(std::make_unique<Cursor>());
        c = s->cursors.back().get();
        c->name = cursor;
    }
    c->declared = true;
    c->module = Str(module);
    c->statement_name = name != nullptr ? name : "";
    c->number = stmtNum != nullptr ? *stmtNum : 0;
    Finish(ca, s, {});
}

void dbpp_open(SQLCA* ca, const char* cursor, const char* name, const char* module,
               std::int16_t* stmtNum, SQLDA* in, unsigned int /*blockSize*/,
               unsigned int /*isolation*/, unsigned int /*options*/) {
    Session* s0 = FindSession(ca);
    // A statement given in the call goes before the cursor's declaration, and the cursor then need
    // not be declared at all. Without one, the declaration has to supply it.
    bool on_statement = (name != nullptr && *name != 0) || (stmtNum != nullptr && *stmtNum != 0);
    const char* text =
        on_statement ? PreparedText(s0, name, module, stmtNum) : CursorText(s0, cursor);
    CallHooks hooks(ca, "dbpp_open", text, cursor, module, in, nullptr, 0);
    if (hooks.Skipped()) return;
    Session* s = Connected(ca);
    if (s == nullptr) return Finish(ca, s, NotConnected());
    if (cursor == nullptr || *cursor == 0)
        return Finish(ca, s, Fail(DBCL_SQLCODE_CURSOR_NOT_OPEN, "no cursor name"));
    Cursor* c = FindCursor(*s, cursor);
    if (c != nullptr && c->open) {
        return Finish(ca, s,
                      Fail(DBCL_SQLCODE_CURSOR_ALREADY_OPEN,
                           std::string("cursor \"") + cursor + "\" is open"));
    }
    Prepared* p = nullptr;
    if (on_statement) {
        p = FindPrepared(*s, name, module, stmtNum);
        if (p == nullptr) return Finish(ca, s, NoStatement(name, module, stmtNum));
    } else {
        if (c == nullptr || !c->declared) {
            return Finish(ca, s,
                          Fail(DBCL_SQLCODE_CURSOR_NOT_OPEN,
                               std::string("cursor \"") + cursor + "\" was not declared"));
        }
        p = FindPrepared(*s, c->statement_name.empty() ? nullptr : c->statement_name.c_str(),
                         c->module.c_str(), &c->number);
        if (p == nullptr)
            return Finish(ca, s,
                          NoStatement(c->statement_name.c_str(), c->module.c_str(), &c->number));
    }
    Plan& plan = *p->plan;
    if (plan.kind != StatementKind::kQuery) {
        return Finish(ca, s,
                      Fail(DBCL_SQLCODE_INVALID_STATEMENT, "a cursor needs a SELECT statement"));
    }
    // Checked before a cursor entry is made or a statement leased, so too short a descriptor
    // leaves the session unchanged.
    Outcome o = CheckInputs(plan, in, 1);
    if (o.code != 0) return Finish(ca, s, o);
    if (c == nullptr) {
        s->cursors.push_back(std::make_unique<Cursor>());
        c = s->cursors.back().get();
        c->name = cursor;
    }
    // This must come before CountFromRead: it discards what an earlier count left behind and
    // clears last_count, which CountFromRead then sets for this count. In both cases where they
    // succeed, the lease already holds a result and nothing is bound.
    const bool kept = TakeKeptRows(*s, plan, &c->lease);
    if (!kept && !(plan.counts_rows && CountFromRead(*s, plan, &c->lease))) {
        if ((o = LeaseResult(*s, plan, &c->lease)).code != 0) return Finish(ca, s, o);
        // The cursor outlives the caller's input buffers: the engine copies them.
        o = Bind(*s, plan, plan.steps.back(), *c->lease.statement, in, 0, true);
        if (o.code != 0) {
            c->lease.Release();
            return Finish(ca, s, o);
        }
    }
    // The cursor shares the plan from here on, so its borrowed statement stays alive when the
    // prepared statement is replaced or the cache is emptied.
    c->plan = p->plan;
    c->open = true;
    c->exhausted = false;
    Finish(ca, s, o);
}

void dbpp_describe(SQLCA* ca, const char* cursor, const char* module, std::int16_t* stmtNum,
                   SQLDA* out, unsigned int /*what*/) {
    Session* s0 = FindSession(ca);
    const char* text =
        cursor != nullptr ? CursorText(s0, cursor) : PreparedText(s0, nullptr, module, stmtNum);
    CallHooks hooks(ca, "dbpp_describe", text, cursor, module, nullptr, out, 0);
    if (hooks.Skipped()) return;
    Session* s = Connected(ca);
    if (s == nullptr) return Finish(ca, s, NotConnected());
    if (out == nullptr)
        return Finish(ca, s, Fail(DBCL_SQLCODE_DESCRIPTOR, "no descriptor to describe into"));
    std::shared_ptr<Plan> plan;
    // A cursor is described by the plan it is open on, or else by its declared statement. Without
    // a cursor the statement is found by its number.
    if (cursor != nullptr) {
        Cursor* c = FindCursor(*s, cursor);
        if (c == nullptr) return Finish(ca, s, NoCursor(cursor));
        if (c->plan) {
            plan = c->plan;
        } else if (Prepared* p = FindPrepared(
                       *s, c->statement_name.empty() ? nullptr : c->statement_name.c_str(),
                       c->module.c_str(), &c->number);
                   p != nullptr) {
            plan = p->plan;
        } else {
            return Finish(ca, s, NoCursor(cursor));
        }
    } else {
        Prepared* p = FindPrepared(*s, nullptr, module, stmtNum);
        if (p == nullptr) return Finish(ca, s, NoStatement(nullptr, module, stmtNum));
        plan = p->plan;
    }
    Describe(*plan, out);
    Finish(ca, s, {});
}

void dbpp_fetch(SQLCA* ca, const char* cursor, unsigned short op, std::int32_t offset, SQLDA* out,
                std::int16_t /*blockSize*/, unsigned short /*options*/) {
    CallHooks hooks(ca, "dbpp_fetch", nullptr, cursor, nullptr, nullptr, out, 1);
    if (hooks.Skipped()) return;
    Session* s = Connected(ca);
    if (s == nullptr) return Finish(ca, s, NotConnected());
    Cursor* c = FindCursor(*s, cursor);
    if (c == nullptr || !c->open) return Finish(ca, s, NoCursor(cursor));
    if (op != 2 || offset != 1) {
        return Finish(
            ca, s, Fail(DBCL_SQLCODE_NOT_IMPLEMENTED, "only FETCH NEXT (relative 1) is supported"));
    }
    // A descriptor shorter than the row is allowed for a single fetch and receives the leading
    // columns.
    int columns = c->lease.statement->ColumnCount();
    if (out == nullptr) {
        columns = 0;
    } else if (out->sqld < columns) {
        columns = out->sqld;
    }
    // Without a descriptor the cursor still moves on by one row: with zero columns, FetchRows
    // steps and writes nothing, so this empty one is never indexed.
    SQLDA none{};
    Finish(ca, s, FetchRows(*s, *c, out != nullptr ? out : &none, 1, columns));
}

void dbpp_fetch_array(SQLCA* ca, const char* cursor, unsigned short op, std::int32_t offset,
                      SQLDA* out, std::int16_t /*blockSize*/, unsigned short /*options*/,
                      unsigned int rows) {
    CallHooks hooks(ca, "dbpp_fetch_array", nullptr, cursor, nullptr, nullptr, out, rows);
    if (hooks.Skipped()) return;
    Session* s = Connected(ca);
    if (s == nullptr) return Finish(ca, s, NotConnected());
    Cursor* c = FindCursor(*s, cursor);
    if (c == nullptr || !c->open) return Finish(ca, s, NoCursor(cursor));
    if (op != 2 || offset != 1) {
        return Finish(
            ca, s, Fail(DBCL_SQLCODE_NOT_IMPLEMENTED, "only FETCH NEXT (relative 1) is supported"));
    }
    if (rows == 0) rows = 1;
    int columns = c->lease.statement->ColumnCount();
    // Unlike a single fetch, a wide one needs a variable for every column of every row, because a
    // row's place is computed from the full column count: 50 rows of 4 columns need 200. All these
    // checks come before the first step, so a refused call does not move the cursor.
    std::int64_t needed = static_cast<std::int64_t>(rows) * columns;
    if (out == nullptr || out->sqld < needed) {
        return Finish(ca, s,
                      Fail(DBCL_SQLCODE_DESCRIPTOR,
                           "a wide fetch of " + std::to_string(rows) + " rows of " +
                               std::to_string(columns) + " columns needs " +
                               std::to_string(needed) + " variables, the descriptor has " +
                               std::to_string(out == nullptr ? 0 : out->sqld)));
    }
    for (unsigned int r = 1; r < rows; ++r) {
        for (int k = 0; k < columns; ++k) {
            // Each row must have the types of row 1, column by column. The low bit is ignored, so
            // one row may have indicators where another has none.
            if ((out->sqlvar[static_cast<int>(r) * columns + k].sqltype & ~1) !=
                (out->sqlvar[k].sqltype & ~1)) {
                return Finish(
                    ca, s,
                    Fail(DBCL_SQLCODE_WIDE_MISMATCH,
                         "row " + std::to_string(r + 1) + ", column " + std::to_string(k + 1) +
                             " of the wide fetch descriptor differs in type from row 1"));
            }
        }
    }
    Finish(ca, s, FetchRows(*s, *c, out, rows, columns));
}

void dbpp_close(SQLCA* ca, const char* cursor) {
    CallHooks hooks(ca, "dbpp_close", nullptr, cursor, nullptr, nullptr, nullptr, 0);
    if (hooks.Skipped()) return;
    Session* s = Connected(ca);
    if (s == nullptr) return Finish(ca, s, NotConnected());
    Cursor* c = FindCursor(*s, cursor);
    if (c == nullptr || !c->open) return Finish(ca, s, NoCursor(cursor));
    // The cursor stays in the list, closed, and can be opened again.
    CloseCursor(*c);
    Finish(ca, s, {});
}

void dbpp_execute_array(SQLCA* ca, const char* name, const char* module, std::int16_t* stmtNum,
                        SQLDA* in, SQLDA* out, unsigned int rows) {
    Session* s0 = FindSession(ca);
    CallHooks hooks(ca, "dbpp_execute_array", PreparedText(s0, name, module, stmtNum), nullptr,
                    module, in, out, rows);
    if (hooks.Skipped()) return;
    Session* s = Connected(ca);
    if (s == nullptr) return Finish(ca, s, NotConnected());
    Prepared* p = FindPrepared(*s, name, module, stmtNum);
    if (p == nullptr) return Finish(ca, s, NoStatement(name, module, stmtNum));
    // A copy of the shared pointer, because the rows may run DDL that evicts cached plans while
    // this loop still needs this one.
    std::shared_ptr<Plan> plan = p->plan;
    if (rows == 0) rows = 1;
    Outcome o = CheckInputs(*plan, in, rows);
    if (o.code != 0) return Finish(ca, s, o);
    // A query is run once, with the variables of the first row, even if several rows were given.
    if (plan->kind == StatementKind::kQuery)
        return Finish(ca, s, SelectInto(*s, *plan, in, 0, out));
    // Several rows run as one unit for speed; the rows before a failure stay.
    bool outermost = false;
    bool wrapped = rows > 1;
    if (wrapped) {
        if (std::int32_t code = s->engine->BeginAtomic(&outermost); code != 0) {
            return Finish(ca, s, EngineFailure(*s, code));
        }
    }
    std::int64_t total = 0;
    bool ran = false;
    if (wrapped) {
        switch (RunRowsTogether(*s, *plan, in, rows, &total)) {
            case RowRunResult::kAllRan:
                ran = true;
                break;
            case RowRunResult::kFailed:
                // Undone, and run again row by row: which row fails, with
                // what, and the rows before it kept, as if never tried.
                total = 0;
                // Undoes all rows of the attempt, since an unknown number of them was written. A
                // new unit is opened so that the loop below and the EndAtomic after it find the
                // same state as if no run had been tried.
                s->engine->EndAtomic(outermost, false);
                if (std::int32_t code = s->engine->BeginAtomic(&outermost); code != 0) {
                    return Finish(ca, s, EngineFailure(*s, code));
                }
                break;
            case RowRunResult::kNotTaken:
                break;
        }
    }
    // Stops at the first failing row. If row 4 of 10 fails, the changes of rows 1 to 3 are in
    // `total`, and the caller receives that number with the error.
    for (unsigned int r = 0; !ran && r < rows && o.code == 0; ++r) {
        std::int64_t changed = 0;
        o = RunUnit(*s, *plan, in, static_cast<int>(r) * plan->host_count, &changed);
        if (o.code == 0) total += changed;
    }
    if (wrapped) {
        // Ends the unit with its work kept after a failed row too, which is how the earlier rows
        // stay. An error from ending it is reported only if no row failed; the total is then 0
        // because nothing was kept.
        if (std::int32_t code = s->engine->EndAtomic(outermost, true); code != 0 && o.code == 0) {
            o = EngineFailure(*s, code);
            total = 0;
        }
    }
    o.rows = static_cast<std::int32_t>(total);
    if (o.code == 0 && plan->kind == StatementKind::kChange && total == 0)
        o.code = DBCL_SQLCODE_NOT_FOUND;
    Finish(ca, s, o);
}

void dbpp_dropstmt(SQLCA* ca, const char* name, const char* module, std::int16_t* stmtNum) {
    Session* s0 = FindSession(ca);
    CallHooks hooks(ca, "dbpp_dropstmt", PreparedText(s0, name, module, stmtNum), nullptr, module,
                    nullptr, nullptr, 0);
    if (hooks.Skipped()) return;
    Session* s = Connected(ca);
    if (s == nullptr) return Finish(ca, s, NotConnected());
    Prepared* p = FindPrepared(*s, name, module, stmtNum);
    if (p == nullptr) return Finish(ca, s, NoStatement(name, module, stmtNum));
    // Cursors on the statement go with it.
    for (auto it = s->cursors.begin(); it != s->cursors.end();) {
        Cursor& c = **it;
        // A declared cursor refers to its statement by module and name, even while it is closed
        // and has no plan. The number is compared only for nameless statements, as named ones are
        // found without it.
        bool on_it = c.plan == p->plan ||
                     (c.declared && c.module == p->module && c.statement_name == p->name &&
                      (p->name.empty() ? c.number == p->number : true));
        if (on_it) {
            // Closed before it is erased, so that a statement borrowed from the plan is reset and
            // marked free for other users of the same text.
            CloseCursor(c);
            it = s->cursors.erase(it);
        } else {
            ++it;
        }
    }
    // `p` still points into the vector, as the loop above changed only the cursors; its offset
    // gives the element to remove. `p` must not be used after this line.
    s->prepared.erase(s->prepared.begin() + (p - s->prepared.data()));
    Finish(ca, s, {});
}

unsigned short db_verify_version_17(SQLCA* ca) {
    CallHooks hooks(ca, "db_verify_version_17", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    return 1;
}

// Looks for the fullest text first: the session's message, then the connect failure of this thread
// for the same SQLCA, then the short text in the SQLCA itself. Null means that there is no error
// or no buffer to fill. A connect failure is thus found in full only on the thread that tried to
// connect.
char* sqlerror_message(SQLCA* ca, char* buffer, int max) {
    if (ca == nullptr || buffer == nullptr || max <= 0 || ca->sqlcode == 0) return nullptr;
    Session* s = FindSession(ca);
    std::string_view m;
    if (s != nullptr && !s->message.empty()) {
        m = s->message;
    } else if (s == nullptr && t_connect_failure.ca == ca) {
        m = t_connect_failure.message;
    } else {
        // The length in the SQLCA is limited to the size of its array before use, and a terminator
        // before that ends the text earlier.
        std::size_t n = ca->sqlerrml > 0 ? static_cast<std::size_t>(ca->sqlerrml) : 0;
        if (n > sizeof ca->sqlerrmc) n = sizeof ca->sqlerrmc;
        m = std::string_view(ca->sqlerrmc, strnlen(ca->sqlerrmc, n));
    }
    // Declared outside the block because `m` goes on pointing into it when the text is copied
    // below.
    std::string fallback;
    if (m.empty()) {
        fallback = "SQLCODE " + std::to_string(ca->sqlcode);
        m = fallback;
    }
    // One byte is kept for the terminator: with max 10 at most 9 bytes of the message are copied.
    std::size_t n =
        m.size() < static_cast<std::size_t>(max - 1) ? m.size() : static_cast<std::size_t>(max - 1);
    std::memcpy(buffer, m.data(), n);
    buffer[n] = 0;
    return buffer;
}

// --- Host-facing connection API ------------------------------------------------------

int dbcl_location_is_server(const char* location) {
    return IsServerLocation(location) ? 1 : 0;
}

int dbcl_location_has_password(const char* location) {
    return IsServerLocation(location) && PostgresLocationHasPassword(location) ? 1 : 0;
}

// Answers the number of bytes stored, without the terminator, or -1 when there is no buffer. Too
// long a text is cut without notice, so a result of max - 1 may mean that some is missing.
int dbcl_display_location(const char* location, char* buffer, int max) {
    if (buffer == nullptr || max <= 0) return -1;
    const std::string shown = DisplayLocation(location);
    const std::size_t n = std::min(shown.size(), static_cast<std::size_t>(max - 1));
    std::memcpy(buffer, shown.data(), n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

void dbcl_set_server_timeouts(int connect_ms, int statement_ms) {
    SetServerTimeouts(connect_ms, statement_ms);
}

int dbcl_connect(SQLCA* ca, const char* location, int mode) {
    if (ca == nullptr) return DBCL_SQLCODE_NOT_CONNECTED;
    // Only an SQLCA without a connection is cleared, since the caller may hand in uninitialised
    // memory. A connected one keeps its contents until the check below refuses the call.
    if (FindSession(ca) == nullptr || !FindSession(ca)->engine) {
        std::memset(ca, 0, sizeof *ca);
        std::memcpy(ca->sqlcaid, "SQLCA", 5);
        ca->sqlcabc = sizeof(SQLCA);
    }
    // A location may carry a password: the trace sees it masked.
    const std::string traced = DisplayLocation(location);
    CallHooks hooks(ca, "dbcl_connect", location != nullptr ? traced.c_str() : nullptr, nullptr,
                    nullptr, nullptr, nullptr, 0);
    if (hooks.Skipped()) return hooks.SkippedCode();
    Session* s = FindSession(ca);
    if (s != nullptr && s->engine) {
        Finish(ca, s,
               Fail(DBCL_SQLCODE_DB_NOT_STARTED, "the communication area is already connected"));
        return ca->sqlcode;
    }
    std::int32_t code = 0;
    std::string message;
    if (mode != DBCL_CONNECT_OPEN && mode != DBCL_CONNECT_CREATE &&
        mode != DBCL_CONNECT_READ_ONLY) {
        // Without a session there is no place for the message except this per-thread record, so an
        // unknown mode is reported the same way as a failed open.
        t_connect_failure.ca = ca;
        t_connect_failure.message = "unknown connection mode " + std::to_string(mode);
        SetResult(ca, DBCL_SQLCODE_DB_NOT_STARTED, 0, t_connect_failure.message.c_str());
        return DBCL_SQLCODE_DB_NOT_STARTED;
    }
    const OpenMode open_mode = mode == DBCL_CONNECT_CREATE      ? OpenMode::kCreate
                               : mode == DBCL_CONNECT_READ_ONLY ? OpenMode::kReadOnly
                                                                : OpenMode::kOpen;
    std::unique_ptr<EngineConnection> engine = OpenEngine(location, open_mode, &code, &message);
    if (!engine) {
        // No session for a communication area that never connected; its
        // message waits here for sqlerror_message.
        t_connect_failure.ca = ca;
        t_connect_failure.message = message;
        SetResult(ca, code, 0, t_connect_failure.message.c_str());
        return code;
    }
    // The session is created only after the engine has opened, so a failed attempt leaves no entry
    // in the registry.
    s = AddSession(ca);
    s->engine = std::move(engine);
    Finish(ca, s, Outcome{});
    return 0;
}

// Also accepts an SQLCA that was never connected: RemoveSession then finds nothing and the SQLCODE
// is set to 0. Otherwise the session goes with all its cursors, prepared statements and plans.
void dbcl_disconnect(SQLCA* ca) {
    if (ca == nullptr) return;
    CallHooks hooks(ca, "dbcl_disconnect", nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    RemoveSession(ca);
    SetResult(ca, 0, 0, nullptr);
}

int dbcl_is_connected(const SQLCA* ca) {
    Session* s = FindSession(ca);
    return s != nullptr && s->engine ? 1 : 0;
}

namespace {
// The helpers of the entry points below are C++ functions, whatever block
// they sit in.
extern "C++" {
// One call of the connection API on a connected SQLCA: the hooks (which see
// `text`, when the call runs one), then the outcome `body` gives for the
// session, left in the SQLCA.
template <class Body>
int SessionCall(SQLCA* ca, const char* entry, Body&& body, const char* text = nullptr) {
    if (ca == nullptr) return DBCL_SQLCODE_NOT_CONNECTED;
    CallHooks hooks(ca, entry, text, nullptr, nullptr, nullptr, nullptr, 0);
    if (hooks.Skipped()) return hooks.SkippedCode();
    Session* s = Connected(ca);
    // `body` runs only with a connected session, so it may use the engine without testing. The
    // answer is read back from the SQLCA, where Finish has just put it.
    Finish(ca, s, s == nullptr ? NotConnected() : body(*s));
    return ca->sqlcode;
}

// Begin, commit and rollback differ only in the engine method, which is passed as a member
// pointer.
int Transaction(SQLCA* ca, const char* entry, std::int32_t (EngineConnection::*op)()) {
    return SessionCall(ca, entry, [op](Session& s) {
        std::int32_t code = (s.engine.get()->*op)();
        // The marks of a transaction end with it.
        if (!s.engine->InTransaction()) s.savepoints = 0;
        return code == 0 ? Outcome{} : EngineFailure(s, code);
    });
}

// A caller's savepoint is the engine's atomic unit opened inside the open
// transaction: the client's own units nest inside it and are closed before
// the call that opened them returns, so the latest unit open between calls
// is always the caller's latest mark.
enum class Mark : std::uint8_t { kSet, kUndo, kRelease };
Outcome SetOrEndMark(Session& s, Mark mark) {
    // A transaction can end by other means than the calls above, for instance through native SQL.
    // The count is cleared here so that old marks do not carry over into the next transaction.
    if (!s.engine->InTransaction()) {
        s.savepoints = 0;
        return Fail(DBCL_SQLCODE_RUNTIME, "no transaction is open");
    }
    if (mark == Mark::kSet) {
        bool outermost = false;
        if (std::int32_t code = s.engine->BeginAtomic(&outermost); code != 0)
            return EngineFailure(s, code);
        ++s.savepoints;
        return Outcome{};
    }
    if (s.savepoints == 0) return Fail(DBCL_SQLCODE_RUNTIME, "no savepoint is set");
    // Removed either way: a unit that could not be ended is no mark to come
    // back to.
    --s.savepoints;
    // The unit is never the outermost one, since a transaction was open when it was set; hence the
    // constant false. Undoing removes the mark as well, so a caller who wants to come back to the
    // same point again must set a new one.
    if (std::int32_t code = s.engine->EndAtomic(false, mark == Mark::kRelease); code != 0)
        return EngineFailure(s, code);
    return Outcome{};
}
int Savepoint(SQLCA* ca, const char* entry, Mark mark) {
    return SessionCall(ca, entry, [mark](Session& s) { return SetOrEndMark(s, mark); });
}
}  // extern "C++"
}  // namespace

int dbcl_begin(SQLCA* ca) {
    return Transaction(ca, "dbcl_begin", &EngineConnection::Begin);
}
int dbcl_begin_read(SQLCA* ca) {
    return Transaction(ca, "dbcl_begin_read", &EngineConnection::BeginRead);
}
int dbcl_savepoint(SQLCA* ca) {
    return Savepoint(ca, "dbcl_savepoint", Mark::kSet);
}
int dbcl_rollback_to_savepoint(SQLCA* ca) {
    return Savepoint(ca, "dbcl_rollback_to_savepoint", Mark::kUndo);
}
int dbcl_release_savepoint(SQLCA* ca) {
    return Savepoint(ca, "dbcl_release_savepoint", Mark::kRelease);
}
int dbcl_commit(SQLCA* ca) {
    return Transaction(ca, "dbcl_commit", &EngineConnection::Commit);
}
int dbcl_rollback(SQLCA* ca) {
    // Rows a count ran ahead for may hold what the rollback undoes.
    if (Session* s = Connected(ca); s != nullptr) DropKeptRows(*s);
    return Transaction(ca, "dbcl_rollback", &EngineConnection::Rollback);
}

int dbcl_in_transaction(const SQLCA* ca) {
    Session* s = FindSession(ca);
    return s != nullptr && s->engine && s->engine->InTransaction() ? 1 : 0;
}

// The text goes to the engine as it stands, without lexing, translation or caching, and its rows
// are discarded. The statement is destroyed before the cache is cleaned.
int dbcl_execute_native(SQLCA* ca, const char* text) {
    const auto run = [text](Session& s) -> Outcome {
        std::unique_ptr<EngineStatement> st;
        if (std::int32_t code = s.engine->Prepare(text == nullptr ? "" : text, &st); code != 0)
            return EngineFailure(s, code);
        StepResult r;
        while ((r = st->Step()) == StepResult::kRow) {
        }
        if (r == StepResult::kError) return StepFailure(s);
        st.reset();
        // The definitions it changed make cached translations stale.
        EvictUnused(s);
        return Outcome{};
    };
    return SessionCall(ca, "dbcl_execute_native", run, text);
}

// Like the other setters below it, this does nothing when the SQLCA is not connected and does not
// touch the SQLCODE, so it has to follow a successful connect. A null string is passed on as an
// empty one.
void dbcl_set_writer(SQLCA* ca, const char* user) {
    Session* s = Connected(ca);
    if (s != nullptr) s->engine->SetWriter(user == nullptr ? "" : user);
}

void dbcl_set_history_table(SQLCA* ca, const char* table) {
    Session* s = Connected(ca);
    if (s != nullptr) s->engine->SetHistoryTable(table == nullptr ? "" : table);
}

void dbcl_history_rows_replaced(SQLCA* ca) {
    Session* s = Connected(ca);
    if (s != nullptr) s->engine->HistoryRowsReplaced();
}

void dbcl_set_change_only_triggers(SQLCA* ca, const char* names) {
    Session* s = Connected(ca);
    if (s != nullptr) s->engine->SetChangeOnlyTriggers(names == nullptr ? "" : names);
}

void dbcl_set_busy_timeout(SQLCA* ca, int milliseconds) {
    Session* s = Connected(ca);
    if (s != nullptr) s->engine->SetBusyTimeout(milliseconds);
}

// Splits the list at commas, trims blanks around the names and drops empty ones: 'a, ,b ' gives a
// and b. A null or empty list reaches the engine as an empty vector.
void dbcl_set_reader_tables(SQLCA* ca, const char* tables) {
    Session* s = Connected(ca);
    if (s == nullptr) return;
    std::vector<std::string> names;
    std::string_view rest = tables != nullptr ? tables : "";
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view name = rest.substr(0, comma);
        // Without a further comma the rest becomes empty, which ends the loop; substr above has
        // then taken everything that was left.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (!name.empty()) names.emplace_back(name);
    }
    s->engine->SetReaderTables(names);
}

// `version` is written only on success and may be null, in which case the call just reports
// whether the version could be read.
int dbcl_data_version(SQLCA* ca, std::int64_t* version) {
    return SessionCall(ca, "dbcl_data_version", [version](Session& s) -> Outcome {
        std::int64_t value = 0;
        if (std::int32_t code = s.engine->DataVersion(&value); code != 0)
            return EngineFailure(s, code);
        if (version != nullptr) *version = value;
        return Outcome{};
    });
}

const char* dbcl_engine_name(const SQLCA* ca) {
    Session* s = FindSession(ca);
    return s != nullptr && s->engine ? s->engine->Name() : nullptr;
}

// Explains the plain SQL of each step, not its NULL or probe variants, and calls `fn` once per
// line. Both strings belong to this function or the plan, so the callback must copy what it wants
// to keep. Without a connection it answers the code but leaves the SQLCA alone.
int TEST_dbcl_explain(SQLCA* ca, const char* text, dbcl_explain_fn fn, void* context) {
    Session* s = Connected(ca);
    if (s == nullptr) return DBCL_SQLCODE_NOT_CONNECTED;
    std::shared_ptr<Plan> plan;
    Outcome o = GetPlan(*s, text, &plan);
    for (std::size_t i = 0; o.code == 0 && i < plan->steps.size(); ++i) {
        std::vector<std::string> lines;
        if (std::int32_t code = s->engine->Explain(plan->steps[i].sql, &lines); code != 0) {
            o = EngineFailure(*s, code);
            break;
        }
        for (const std::string& line : lines) fn(plan->steps[i].sql.c_str(), line.c_str(), context);
    }
    Finish(ca, s, o);
    return o.code;
}

}  // extern "C"
