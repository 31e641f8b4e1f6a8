// The change history's cost: each library call timed on a company file that
// records its changes and on one that does not (history off), and a single
// write on a file whose history already holds 1,000,000 rows next to one whose
// history is empty. The two files of a pair are filled alike and their runs
// interleaved, so that the machine's load falls on both.
//
//   history_bench [--db-server=LOCATION] [--runs=N]
//       prints, per case, the median time of each variant and their ratio
//   history_bench --profile=CASE/VARIANT --calls=N [--db-server=LOCATION]
//       runs N calls with callgrind's collection on around each (for
//       bench/history-cost), after one warm-up call
//
// Cases: single_write (a company value), single_write_user, single_read,
// bulk_write (100,000 records, every value changed), bulk_write_unchanged
// (the same records written back as read), single_write_grown. Variants: on, off, and bare (a file
// without the history's triggers: no history at all; --against=bare compares each case's "on" with
// it instead of "off"); for grown: grown, empty. With --db-server the files are schemas of that
// server instead (each LOCATION must name a database where the benchmark may create schemas).
//
// On SQLite it also times the floor (history_floor.h), the fastest program
// for the single write: through the triggers, on against off
// (floor_write), and on a file without them, recording its own row against
// recording none (floor_write_itself); --profile=single_write/floor_on
// (floor_off, floor_direct, floor_bare) counts them.
#include <unistd.h>

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DBMgr/companystore.h"
#include "DBMgr/dbmgr.h"
#include "DMTavlin/dbpreferences.h"
#include "DMTavlin/dbpreferencetag.h"
#include "SQLClient/sqlclient.h"
#include "Util/tstring.h"
#include "collect.h"
#include "history_floor.h"

UTIL_DEFINE_MODULE_EMPTY_STRING()

namespace {

using Tags = std::vector<boost::shared_ptr<DBPreferenceTag>>;

constexpr int kBulkRecords = 100000;
constexpr long kGrownRows = 1000000;

void Check(const Util::Status& status, const char* what) {
    if (status.Failed())
        throw std::runtime_error(std::string(what) + ": " + DBMgr::store::FailureText(status));
}

// One company file (or server schema) of the benchmark.
struct Target {
    std::string location;
    bool history = true;
    long grownRows = 0;
    bool bare = false;  // without the history's triggers: no history at all
};

class Locations {
public:
    explicit Locations(std::string server) : server_(std::move(server)) {
        char pattern[] = "/tmp/dmtavlin-history-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no scratch folder");
        dir_ = pattern;
    }
    ~Locations() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Make(const std::string& name) {
        if (server_.empty()) return dir_ + "/" + name + ".db";
        const std::string schema = "dmt_hbench_" + std::to_string(getpid()) + "_" + name;
        std::string location = server_ + " options='-c search_path=" + schema + "'";
        return location;
    }
    bool OnServer() const { return !server_.empty(); }

private:
    std::string server_;
    std::string dir_;
};

void Native(const char* sql) {
    SQLCA* ca = DBMgr::DBManager::GetActiveFileMgr()->GetSQLCA();
    if (dbcl_execute_native(ca, sql) != 0)
        throw std::runtime_error(std::string("seeding failed: ") + sql);
}

// A million history rows, as many changes of other names would leave them.
void Grow(bool onServer) {
    if (onServer) {
        Native(
            "INSERT INTO dm_pref_history (transaction_id, changed_at, user_name, "
            "preference_name, level_user, action, old_value, new_value) SELECT g, "
            "'2026-01-01T00:00:00.000Z', 'bench', 'OLD.' || (g % 1000), NULL, 'update', 'a', 'b' "
            "FROM generate_series(1, 1000000) g");
        return;
    }
    Native(
        "INSERT INTO dm_pref_history (transaction_id, changed_at, user_name, preference_name, "
        "level_user, action, old_value, new_value) WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL "
        "SELECT n + 1 FROM g WHERE n < 1000000) SELECT n, '2026-01-01T00:00:00.000Z', 'bench', "
        "'OLD.' || (n % 1000), NULL, 'update', 'a', 'b' FROM g");
}

// What a write costs with no history at all.
void DropTriggers(bool onServer) {
    if (onServer) {
        Native("DROP TRIGGER dm_pref_history_value ON cf_pref_attribute_value");
        Native("DROP TRIGGER dm_pref_history_rename ON cf_pref_attribute");
        return;
    }
    for (const char* t : {"insert", "update", "delete", "rename"})
        Native((std::string("DROP TRIGGER dm_pref_history_") + t).c_str());
}

Tags BulkTags(const char* prefix) {
    Tags tags;
    tags.reserve(kBulkRecords);
    for (int i = 0; i < kBulkRecords; ++i) {
        boost::shared_ptr<DBPreferenceTag> t(new DBPreferenceTag{});
        std::snprintf(t->preference_name, sizeof t->preference_name, "BULK.%d", i);
        std::snprintf(t->preference_value, sizeof t->preference_value, "%s%d", prefix, i);
        t->preference_id = -1;
        tags.push_back(t);
    }
    return tags;
}

void Open(const Target& t) {
    Check(DBMgr::DBManager::OpenCompanyFile(t.location.c_str()), "open");
    Check(DBMgr::DBManager::SignIn("bench"), "sign in");
}

// Creates the file with the single-call names and the bulk write's names.
void Build(const Target& t, bool bulk, bool onServer) {
    Check(DBMgr::DBManager::CreateCompanyFile(t.location.c_str()), "create");
    Check(DBMgr::DBManager::SignIn("bench"), "sign in");
    Check(DBPreferences::SetCompanyDBPreference("BENCH.SINGLE", "0"), "seed single");
    if (bulk) {
        Tags tags = BulkTags("a");
        Check(DBPreferences::BatchUpdateCompanyDBPreference(tags), "seed bulk");
    }
    if (t.grownRows > 0) Grow(onServer);
    if (!t.history)
        Check(DBMgr::store::SetHistoryEnabled(*DBMgr::DBManager::GetActiveFileMgr(), false), "off");
    if (t.bare) DropTriggers(onServer);
    DBMgr::DBManager::CloseCompanyFile();
}

// One case: what a call does on the open file, `n` counting the calls made.
struct Case {
    const char* name;
    bool bulk;
    std::function<void(int n)> call;
};

Tags g_loaded;
bool g_againstBare = false;

std::vector<Case> Cases() {
    return {
        {"single_write", false,
         [](int n) {
             Check(DBPreferences::SetCompanyDBPreference("BENCH.SINGLE",
                                                         std::to_string(n + 1).c_str()),
                   "single write");
         }},
        // The signed-in user's own value (its row made by the warm-up call).
        {"single_write_user", false,
         [](int n) {
             Check(
                 DBPreferences::SetUserDBPreference("BENCH.SINGLE", std::to_string(n + 1).c_str()),
                 "single user write");
         }},
        {"single_read", false,
         [](int) {
             Util::TString<> value;
             Check(DBPreferences::GetCompanyDBPreference("BENCH.SINGLE", value), "single read");
         }},
        {"bulk_write", true,
         [](int n) {
             // Every record's value changes with every call.
             for (auto& t : g_loaded) t->preference_value[0] = n % 2 == 0 ? 'b' : 'a';
             Check(DBPreferences::BatchUpdateCompanyDBPreference(g_loaded), "bulk write");
         }},
        {"bulk_write_unchanged", true,
         [](int) { Check(DBPreferences::BatchUpdateCompanyDBPreference(g_loaded), "bulk write"); }},
        {"single_write_grown", false,
         [](int n) {
             Check(DBPreferences::SetCompanyDBPreference("BENCH.SINGLE",
                                                         std::to_string(n + 1).c_str()),
                   "single write");
         }},

    };
}

// The two files a case compares: [0] the variant whose cost is measured.
std::vector<Target> Pair(const Case& c, Locations& where) {
    const std::string base = c.name;
    if (std::strcmp(c.name, "single_write_grown") == 0)
        return {{where.Make(base + "_grown"), true, kGrownRows},
                {where.Make(base + "_empty"), true, 0}};
    if (g_againstBare)
        return {{where.Make(base + "_on"), true, 0}, {where.Make(base + "_bare"), true, 0, true}};
    return {{where.Make(base + "_on"), true, 0}, {where.Make(base + "_off"), false, 0}};
}

void Prepare(const Case& c) {
    if (!c.bulk) return;
    g_loaded.clear();
    Check(DBPreferences::BatchLoadCompanyDBPreference(g_loaded), "bulk read");
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs `runs` rounds over the two sides of a pair, each side going first in
// every other round; `round(side)` answers that side's microseconds per
// call. Prints `name`, the median of each side and their ratio.
void TimeRounds(const char* name, int runs, const std::function<double(int side)>& round) {
    std::vector<double> per[2];
    for (int r = 0; r < runs; ++r) {
        for (int k = 0; k < 2; ++k) {
            const int side = (r + k) % 2;
            per[side].push_back(round(side));
        }
    }
    const double a = Median(per[0]);
    const double b = Median(per[1]);
    std::printf("%-20s %14.1f us %14.1f us %8.3f\n", name, a, b, a / b);
    std::fflush(stdout);
}

// Microseconds per call of `calls` runs of `call`.
double MicrosPerCall(int calls, const std::function<void()>& call) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) call();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / calls;
}

// Times `runs` rounds; each round runs `calls` calls on either file.
void Time(const Case& c, Locations& where, int runs) {
    std::vector<Target> pair = Pair(c, where);
    for (const Target& t : pair) Build(t, c.bulk, where.OnServer());
    const int calls = c.bulk ? 1 : 1000;
    int n = 0;
    TimeRounds(c.name, runs, [&](int side) {
        Open(pair[side]);
        Prepare(c);
        c.call(n++);  // warm
        const double micros = MicrosPerCall(calls, [&] { c.call(n++); });
        DBMgr::DBManager::CloseCompanyFile();
        return micros;
    });
}

// The floor's single writes (history_floor.h): through the triggers with
// the history on and off, and on a file without triggers, recording the
// change itself or not at all. Each pair: [0] measured, [1] compared.
struct FloorSide {
    Target target;
    FloorWrite how;
};

std::vector<FloorSide> FloorPair(Locations& where, bool direct) {
    if (direct)
        return {{{where.Make("floor_direct"), true, 0, true}, FloorWrite::kRecordsItself},
                {{where.Make("floor_bare"), true, 0, true}, FloorWrite::kThroughTriggers}};
    return {{{where.Make("floor_on"), true, 0}, FloorWrite::kThroughTriggers},
            {{where.Make("floor_off"), false, 0}, FloorWrite::kThroughTriggers}};
}

void WriteOnFloor(HistoryFloor& floor, int n) {
    floor.Write("BENCH.SINGLE", std::to_string(n).c_str());
}

void TimeFloor(Locations& where, bool direct, int runs) {
    std::vector<FloorSide> pair = FloorPair(where, direct);
    for (const FloorSide& s : pair) Build(s.target, false, false);
    int n = 1;
    TimeRounds(direct ? "floor_write_itself" : "floor_write", runs, [&](int side) {
        HistoryFloor floor(pair[side].target.location, pair[side].how);
        WriteOnFloor(floor, n++);  // warm
        return MicrosPerCall(1000, [&] { WriteOnFloor(floor, n++); });
    });
}

// --profile=single_write/floor_VARIANT: on, off, direct or bare.
void ProfileFloor(Locations& where, const std::string& variant, int calls) {
    const bool direct = variant == "direct" || variant == "bare";
    const FloorSide side = FloorPair(where, direct)[variant == "on" || variant == "direct" ? 0 : 1];
    Build(side.target, false, false);
    HistoryFloor floor(side.target.location, side.how);
    WriteOnFloor(floor, 1);
    for (int i = 0; i < calls; ++i) {
        BENCH_COLLECT();
        WriteOnFloor(floor, i + 2);
        BENCH_COLLECT();
    }
}

void Profile(const Case& c, Locations& where, bool first, int calls) {
    std::vector<Target> pair = Pair(c, where);
    const Target& t = pair[first ? 0 : 1];
    Build(t, c.bulk, where.OnServer());
    Open(t);
    Prepare(c);
    c.call(0);
    for (int i = 0; i < calls; ++i) {
        BENCH_COLLECT();
        c.call(i + 1);
        BENCH_COLLECT();
    }
    DBMgr::DBManager::CloseCompanyFile();
}

std::string Option(int argc, char** argv, const char* name) {
    const std::size_t n = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Locations where(Option(argc, argv, "--db-server"));
        g_againstBare = Option(argc, argv, "--against") == "bare";
        const std::string profile = Option(argc, argv, "--profile");
        const std::vector<Case> cases = Cases();
        if (!profile.empty()) {
            const std::size_t slash = profile.find('/');
            const std::string name = profile.substr(0, slash);
            const std::string variant = slash == std::string::npos ? "" : profile.substr(slash + 1);
            const std::string calls = Option(argc, argv, "--calls");
            if (name == "single_write" && variant.rfind("floor_", 0) == 0 && !where.OnServer()) {
                ProfileFloor(where, variant.substr(6), calls.empty() ? 10 : std::stoi(calls));
                return 0;
            }
            for (const Case& c : cases) {
                if (name == c.name) {
                    g_againstBare = g_againstBare || variant == "bare";
                    Profile(c, where, variant == "on" || variant == "grown",
                            calls.empty() ? 10 : std::stoi(calls));
                    return 0;
                }
            }
            std::fprintf(stderr, "no case %s\n", name.c_str());
            return 2;
        }
        const std::string runs = Option(argc, argv, "--runs");
        const std::string only = Option(argc, argv, "--case");
        std::printf("%-20s %17s %17s %8s\n", "case", "measured", "compared", "ratio");
        for (const Case& c : cases) {
            if (only.empty() || only == c.name) Time(c, where, runs.empty() ? 7 : std::stoi(runs));
        }
        // The floor is a SQLite program.
        if (!where.OnServer() && !g_againstBare && (only.empty() || only == "floor")) {
            TimeFloor(where, false, runs.empty() ? 7 : std::stoi(runs));
            TimeFloor(where, true, runs.empty() ? 7 : std::stoi(runs));
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "history_bench: %s\n", e.what());
        return 1;
    }
}
