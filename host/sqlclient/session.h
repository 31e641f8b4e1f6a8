// The engine-independent core of the SQL client: what one connection keeps
// (translated and prepared statements cached per distinct text, statements
// prepared under (module, number), cursors, @@identity, the last message)
// and the registry that finds it from the communication area.
//
// Thread-safety: the registry is guarded by a mutex; a Session belongs to the
// thread that uses its SQLCA.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "SQLClient/sqlclient.h"
#include "dialect.h"
#include "engines/engine.h"

namespace dbcl {

// One distinct statement text, translated and prepared for the engine.
struct Plan {
    std::string text;  // the server-dialect text; the cache key points here
    StatementKind kind = StatementKind::kOther;
    int host_count = 0;
    bool atomic = false;  // several engine statements that succeed or fail together
    bool ddl = false;     // its success makes cached translations stale
    std::vector<PlanStep> steps;
    std::vector<std::unique_ptr<EngineStatement>> statements;  // per step; null until prepared
    // Per step, the statement of PlanStep::sql_if_null; prepared at its first run.
    std::vector<std::unique_ptr<EngineStatement>> null_statements;
    // Per step, the statements of PlanStep::probe and sql_if_probe, likewise.
    std::vector<std::unique_ptr<EngineStatement>> probe_statements;
    std::vector<std::unique_ptr<EngineStatement>> probed_statements;
    // A query's statement is held by at most one open cursor at a time;
    // other users of the same text prepare a statement of their own.
    bool result_busy = false;
    // A count of rows whose read may answer it (runahead.h).
    bool counts_rows = false;
};

// The statement a cursor or a single-row select reads from.
struct Lease {
    EngineStatement* statement = nullptr;
    std::unique_ptr<EngineStatement> own;
    Plan* borrowed_from = nullptr;
    void Release();
};

struct Cursor {
    std::string name;
    // The statement it was declared on (module, name or number).
    std::string module;
    std::string statement_name;
    std::int16_t number = 0;
    bool declared = false;
    std::shared_ptr<Plan> plan;  // while open
    Lease lease;
    bool open = false;
    bool exhausted = false;  // the engine reported the end; never step again
};

struct Prepared {
    std::string module;
    std::string name;
    std::int16_t number = 0;
    std::shared_ptr<Plan> plan;
};

struct Session {
    ~Session();
    // Declared first, destroyed last: statements go before their connection.
    std::unique_ptr<EngineConnection> engine;
    std::unordered_map<std::string_view, std::shared_ptr<Plan>> plans;
    std::vector<Prepared> prepared;
    std::vector<std::unique_ptr<Cursor>> cursors;
    std::int64_t identity = 0;
    std::int16_t last_number = 0;
    int savepoints = 0;   // the caller's marks in the open transaction (dbcl_savepoint)
    std::string message;  // of the SQLCODE last left in the SQLCA
    // Counts answered from their reads (runahead.h): the read that followed
    // each count, by their texts; the count whose cursor opened last, while
    // nothing else ran since; the rows a count ran ahead for its read.
    std::unordered_map<std::string, std::string> count_reads;
    std::string last_count;
    std::shared_ptr<Plan> kept_plan;
    Lease kept_rows;
};

// The session of `ca`, or null. Cheap when the same thread asks again.
Session* FindSession(const SQLCA* ca);
// Creates (or returns) the session entry of `ca`.
Session* AddSession(const SQLCA* ca);
void RemoveSession(const SQLCA* ca);

}  // namespace dbcl
