// Trace and fault injection for tests; see hooks.h and the contract of
// TEST_dbcl_set_trace and TEST_dbcl_inject_fault in sqlclient.h.
#include "hooks.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "session.h"

namespace dbcl {

// Runs two test facilities around each bracketed entry point: rules that force a SQLCODE, and a
// trace callback. The TEST_ functions change one process-wide HookState under its mutex and
// refresh g_hooks_on, which CallHooks reads once on construction. Begin then picks at most one
// rule and either skips the call or marks its result for replacement; End replaces it first and
// traces second, so the event shows the code the caller will see. SetResult is the common writer
// of the SQLCA for both paths.
std::atomic<bool> g_hooks_on{false};

namespace {

struct FaultRule {
    bool any_entry;
    std::string entry;
    bool any_text;
    std::string text;
    int nth;
    std::int32_t sqlcode;
    std::int32_t rows;
    int times;
    bool run_first;
    int seen = 0;
    int fired = 0;
};

struct HookState {
    std::mutex mu;
    dbcl_trace_fn trace = nullptr;
    void* context = nullptr;
    std::vector<FaultRule> rules;
    // Call with mu held after changing trace or rules. Relaxed order is enough because the flag
    // only says whether to look; the data itself is read under the mutex.
    void Update() {
        g_hooks_on.store(trace != nullptr || !rules.empty(), std::memory_order_relaxed);
    }
};

HookState& State() {
    static HookState* state = new HookState;  // outlives every static destructor
    return *state;
}

bool Contains(const char* haystack, const std::string& needle) {
    return haystack != nullptr && std::strstr(haystack, needle.c_str()) != nullptr;
}

// A missing descriptor gives -1, which keeps it distinct from a descriptor with no variables, 0.
// The third field of each entry is 1 only when an indicator exists and is negative, the mark of a
// NULL value.
void Shape(const SQLDA* d, std::vector<dbcl_trace_var>* vars, int* count) {
    if (d == nullptr) {
        *count = -1;
        return;
    }
    *count = d->sqld;
    vars->reserve(static_cast<std::size_t>(d->sqld > 0 ? d->sqld : 0));
    for (int i = 0; i < d->sqld; ++i) {
        const SQLVAR& v = d->sqlvar[i];
        vars->push_back(
            dbcl_trace_var{v.sqltype, v.sqllen, v.sqlind != nullptr && *v.sqlind < 0 ? 1 : 0});
    }
}

}  // namespace

void SetResult(SQLCA* ca, std::int32_t code, std::int32_t rows, const char* message) {
    ca->sqlcode = code;
    ca->sqlerrd[2] = rows;
    const char* state = "00000";
    // The named codes come before the general tests on sign, which would otherwise claim them and
    // give the broad 01000 or HY000.
    if (code == DBCL_SQLCODE_NOT_FOUND)
        state = "02000";
    else if (code == DBCL_SQLCODE_TRUNCATED)
        state = "01004";
    else if (code > 0)
        state = "01000";
    else if (code == DBCL_SQLCODE_UNIQUE || code == DBCL_SQLCODE_FOREIGN_KEY ||
             code == DBCL_SQLCODE_NOT_NULL || code == DBCL_SQLCODE_CHECK)
        state = "23000";
    else if (code == DBCL_SQLCODE_SYNTAX)
        state = "42000";
    else if (code == DBCL_SQLCODE_TABLE_NOT_FOUND)
        state = "42S02";
    else if (code == DBCL_SQLCODE_COLUMN_NOT_FOUND)
        state = "42S22";
    else if (code == DBCL_SQLCODE_LOCKED)
        state = "40001";
    else if (code < 0)
        state = "HY000";
    // Six bytes: five characters of state and the terminator.
    std::memcpy(ca->sqlstate, state, 6);
    bool truncated = code == DBCL_SQLCODE_TRUNCATED;
    ca->sqlwarn[0] = truncated ? 'W' : 0;
    ca->sqlwarn[1] = truncated ? 'W' : 0;
    // Success clears only the length; the old message text stays in the SQLCA and in the session.
    if (code == 0) {
        ca->sqlerrml = 0;
        return;
    }
    if (message == nullptr) message = "";
    std::size_t n = std::strlen(message);
    if (n > sizeof(ca->sqlerrmc)) n = sizeof(ca->sqlerrmc);
    std::memcpy(ca->sqlerrmc, message, n);
    // A message that fills the buffer has no terminator, so readers must go by sqlerrml. The
    // session keeps the whole text.
    if (n < sizeof(ca->sqlerrmc)) ca->sqlerrmc[n] = 0;
    ca->sqlerrml = static_cast<std::int16_t>(n);
    // The caller may pass the session's own message, which then needs no copy onto itself.
    if (Session* s = FindSession(ca); s != nullptr && s->message.data() != message)
        s->message = message;
}

void CallHooks::Begin(SQLCA* ca, const char* entry, const char* text, const char* cursor,
                      const char* module, const SQLDA* in, const SQLDA* out, unsigned int rows) {
    ca_ = ca;
    entry_ = entry;
    text_ = text;
    cursor_ = cursor;
    module_ = module;
    in_ = in;
    out_ = out;
    asked_ = rows;
    HookState& st = State();
    std::lock_guard<std::mutex> lock(st.mu);
    for (FaultRule& r : st.rules) {
        if (!r.any_entry && r.entry != entry) continue;
        if (!r.any_text && !Contains(text, r.text) && !Contains(cursor, r.text)) continue;
        // Counts matching calls, not fired ones. With nth 2 and times 1, the first match is passed
        // over, the second fires, and the third stops at the times test. A times of 0 or less sets
        // no limit.
        ++r.seen;
        if (r.seen < (r.nth > 0 ? r.nth : 1)) continue;
        if (r.times > 0 && r.fired >= r.times) continue;
        ++r.fired;
        code_ = r.sqlcode;
        rows_ = r.rows;
        if (r.run_first) {
            override_ = true;
        } else {
            skipped_ = true;
            // Runs with the hook mutex held, so nothing SetResult calls may take that mutex again.
            // Negative rows become 0 here because the call never ran.
            if (ca != nullptr) SetResult(ca, code_, rows_ >= 0 ? rows_ : 0, "injected fault");
        }
        // The first rule to fire ends the search, so later rules do not count this call.
        break;
    }
}

void CallHooks::End() {
    if (override_ && ca_ != nullptr) {
        // Negative rows keep the count that the real call left in the SQLCA.
        SetResult(ca_, code_, rows_ >= 0 ? rows_ : ca_->sqlerrd[2], "injected fault");
    }
    HookState& st = State();
    dbcl_trace_fn fn;
    void* context;
    {
        // The callback is copied out and called without the lock, so it may itself use the TEST_
        // functions. A call already past this point still uses the old pair, so the context must
        // outlive calls in flight.
        std::lock_guard<std::mutex> lock(st.mu);
        fn = st.trace;
        context = st.context;
    }
    if (fn == nullptr) return;
    std::vector<dbcl_trace_var> in_vars;
    std::vector<dbcl_trace_var> out_vars;
    dbcl_trace_event e{};
    e.entry = entry_;
    e.text = text_;
    e.cursor = cursor_;
    e.module = module_;
    Shape(in_, &in_vars, &e.in_count);
    Shape(out_, &out_vars, &e.out_count);
    // These arrays are locals of End, so the callback must copy what it wants to keep.
    e.in_vars = in_vars.data();
    e.out_vars = out_vars.data();
    e.rows = asked_;
    e.sqlcode = ca_ != nullptr ? ca_->sqlcode : 0;
    e.rows_done = ca_ != nullptr ? ca_->sqlerrd[2] : 0;
    fn(&e, context);
}

}  // namespace dbcl

extern "C" {

void TEST_dbcl_set_trace(dbcl_trace_fn fn, void* context) {
    dbcl::HookState& st = dbcl::State();
    std::lock_guard<std::mutex> lock(st.mu);
    // A null fn ends tracing, but pending fault rules still keep the hooks on.
    st.trace = fn;
    st.context = context;
    st.Update();
}

void TEST_dbcl_inject_fault(const char* entry, const char* text_contains, int nth,
                            std::int32_t sqlcode, std::int32_t rows, int times, int run_first) {
    dbcl::HookState& st = dbcl::State();
    std::lock_guard<std::mutex> lock(st.mu);
    // A null filter becomes a flag, since std::string cannot be built from a null pointer.
    dbcl::FaultRule r{entry == nullptr,
                      entry != nullptr ? entry : "",
                      text_contains == nullptr,
                      text_contains != nullptr ? text_contains : "",
                      nth,
                      sqlcode,
                      rows,
                      times,
                      run_first != 0};
    st.rules.push_back(std::move(r));
    st.Update();
}

void TEST_dbcl_clear_faults(void) {
    dbcl::HookState& st = dbcl::State();
    std::lock_guard<std::mutex> lock(st.mu);
    st.rules.clear();
    st.Update();
}

}  // extern "C"
