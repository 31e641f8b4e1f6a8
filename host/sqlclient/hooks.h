// Test hooks of the SQL client: the trace of every entry point and injected
// faults (TEST_dbcl_set_trace, TEST_dbcl_inject_fault). Off by default; when
// off, an entry point pays one relaxed atomic load.
#pragma once

#include <atomic>
#include <cstdint>

#include "SQLClient/sqlclient.h"

namespace dbcl {

extern std::atomic<bool> g_hooks_on;

// Brackets one entry point. A fault that does not let the call run makes
// Skipped() true (the SQLCA already holds the injected SQLCODE); at the end
// the scope applies a run-first fault and emits the trace event.
class CallHooks {
public:
    CallHooks(SQLCA* ca, const char* entry, const char* text, const char* cursor,
              const char* module, const SQLDA* in, const SQLDA* out, unsigned int rows)
        : active_(g_hooks_on.load(std::memory_order_relaxed)) {
        if (active_) Begin(ca, entry, text, cursor, module, in, out, rows);
    }
    ~CallHooks() {
        if (active_) End();
    }
    CallHooks(const CallHooks&) = delete;
    CallHooks& operator=(const CallHooks&) = delete;

    bool Skipped() const { return skipped_; }
    std::int32_t SkippedCode() const { return code_; }

private:
    void Begin(SQLCA* ca, const char* entry, const char* text, const char* cursor,
               const char* module, const SQLDA* in, const SQLDA* out, unsigned int rows);
    void End();

    bool active_;
    bool skipped_ = false;
    bool override_ = false;
    std::int32_t code_ = 0;
    std::int32_t rows_ = -1;
    SQLCA* ca_ = nullptr;
    const char* entry_ = nullptr;
    const char* text_ = nullptr;
    const char* cursor_ = nullptr;
    const char* module_ = nullptr;
    const SQLDA* in_ = nullptr;
    const SQLDA* out_ = nullptr;
    unsigned int asked_ = 0;
};

// Leaves `code`, `rows` and `message` in the SQLCA (and its session).
void SetResult(SQLCA* ca, std::int32_t code, std::int32_t rows, const char* message);

}  // namespace dbcl
