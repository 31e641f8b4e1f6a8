// The benchmark program: both sides' paths, interleaved by the runner; with
// `--memory=ROWS --side=NAME` the peak-memory probe of one side's bulk read
// (`--memory-write=ROWS`: of its bulk write over ROWS defined names); with
// `--profile=SIDE/PATH --calls=N` a run of one path for callgrind; with
// `--verify` the check that every side leaves the same results and tables.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_paths.h"
#include "collect.h"

namespace bench {

namespace {

// Runs untimed fixture work; answers what went wrong, or "".
std::string Untimed(const std::function<void()>& work) {
    // Turning the exception into text lets RunTimed and RunProfile carry every kind of failure in
    // one string, where empty means that all went well.
    try {
        work();
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A check already answers with a text, empty when it is content; an exception from it joins the
// same channel.
std::string UntimedCheck(const std::function<std::string()>& check) {
    try {
        return check();
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

// `make` runs once, ahead of the loop, and its Call serves every iteration: `before`, the timed
// `run`, then `after`. `check` runs once at the end. The first failure leaves the loop, and the
// benchmark is reported as an error instead of a time.
void RunTimed(benchmark::State& state, const std::function<Call()>& make) {
    Call call;
    std::string failure = Untimed([&] { call = make(); });
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    for (auto _ : state) {
        if (call.before) {
            state.PauseTiming();
            failure = Untimed(call.before);
            // Timing resumes before the failure is looked at, so that each pause has its resume on
            // the way out too.
            state.ResumeTiming();
            if (!failure.empty()) break;
        }
        if (!call.run()) {
            failure = call.error();
            // An empty `failure` means success further down, so a failed call without a message
            // needs a text of its own.
            if (failure.empty()) failure = "the call failed";
            break;
        }
        if (call.after) {
            state.PauseTiming();
            failure = Untimed(call.after);
            state.ResumeTiming();
            if (!failure.empty()) break;
        }
    }
    // Skipped after a failure, so the first reason is the one reported.
    if (failure.empty() && call.check) failure = UntimedCheck(call.check);
    if (!failure.empty()) state.SkipWithError(failure.c_str());
}

// Repeats the call kVerifyCalls times and writes what it answered and what the tables then hold
// into one transcript, for VerifySides to compare between sides. Exceptions are left to that
// caller.
std::string RunVerify(const std::function<Call()>& make, const std::function<std::string()>& dump) {
    Call call = make();
    std::string out;
    for (int i = 0; i < kVerifyCalls; ++i) {
        if (call.before) call.before();
        if (!call.run()) {
            const std::string why = call.error();
            throw std::runtime_error(why.empty() ? "the call failed" : why);
        }
        out += "call " + std::to_string(i) + "\n";
        if (call.result) out += call.result();
        // Dumped before `after` runs, so the transcript shows the tables as the call itself left
        // them.
        out += "tables\n" + dump();
        if (call.after) call.after();
    }
    if (call.check) {
        const std::string wrong = call.check();
        if (!wrong.empty()) throw std::runtime_error(wrong);
    }
    return out;
}

namespace {

// The first line where two transcripts differ, for the message.
std::string FirstDifference(const std::string& a, const std::string& b) {
    std::size_t line = 1;
    std::size_t i = 0;
    std::size_t start = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
        if (a[i] == '\n') {
            ++line;
            start = i + 1;
        }
        ++i;
    }
    auto lineOf = [start](const std::string& s) {
        const std::size_t end = s.find('\n', start);
        // When the last line has no line end, `end` is npos and the huge length makes substr take
        // the rest. A text that stops where the other goes on shows as "(end)".
        return start < s.size() ? s.substr(start, end - start) : std::string("(end)");
    };
    return "line " + std::to_string(line) + ": \"" + lineOf(a) + "\" against \"" + lineOf(b) + "\"";
}

// Runs every path on every side and compares what they leave; answers the
// process exit code.
int VerifySides(const SideEntry* sides, std::size_t count) {
    // One list for each side, holding pairs of path name and transcript. All sides run before
    // anything is compared.
    std::vector<std::vector<std::pair<std::string, std::string>>> runs;
    for (std::size_t s = 0; s < count; ++s) {
        try {
            runs.push_back(sides[s].verify());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "verify %s: %s\n", sides[s].name, e.what());
            return 1;
        }
    }
    int status = 0;
    // The first side is the reference. The comparison goes by position, so every side must answer
    // its paths in the same order and no fewer than the first; a name that differs counts as a
    // difference too.
    for (std::size_t s = 1; s < count; ++s) {
        for (std::size_t p = 0; p < runs[0].size(); ++p) {
            const auto& want = runs[0][p];
            const auto& got = runs[s][p];
            if (want.first != got.first || want.second != got.second) {
                std::fprintf(stderr, "%s and %s differ on %s, %s\n", sides[0].name, sides[s].name,
                             want.first.c_str(), FirstDifference(want.second, got.second).c_str());
                // The loop goes on after a difference, so one run reports every path that differs.
                status = 1;
            }
        }
    }
    if (status == 0) {
        std::printf("every side left the same results and tables on %zu paths (%d calls each)\n",
                    runs[0].size(), kVerifyCalls);
    }
    return status;
}

}  // namespace

int RunProfile(const std::string& side, const std::string& path, const std::function<Call()>& make,
               int calls) {
    // An empty function stands for a path the side does not have. That answers 2, like the wrong
    // options in main, while a failing path answers 1.
    if (!make) {
        std::fprintf(stderr, "no path %s\n", path.c_str());
        return 2;
    }
    Call call;
    std::string failure = Untimed([&] { call = make(); });
    // Adds up the measured calls only: with `calls` at 100 the loop runs 101 times, and round 0,
    // the warm-up, adds nothing.
    double seconds = 0;
    // One warm-up call outside the collection (statements prepared, cache
    // filled), then the measured calls.
    for (int i = 0; failure.empty() && i <= calls; ++i) {
        if (call.before) failure = Untimed(call.before);
        if (!failure.empty()) break;
        const auto start = std::chrono::steady_clock::now();
        if (i > 0) BENCH_COLLECT();
        // The result is kept and looked at later, so that the second BENCH_COLLECT follows the
        // call whether it succeeded or not; the two must stay a pair.
        const bool ok = call.run();
        if (i > 0) BENCH_COLLECT();
        if (i > 0)
            seconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok) {
            failure = call.error();
            break;
        }
        if (call.after) failure = Untimed(call.after);
    }
    if (failure.empty() && call.check) failure = UntimedCheck(call.check);
    if (!failure.empty()) {
        std::fprintf(stderr, "%s/%s: %s\n", side.c_str(), path.c_str(), failure.c_str());
        return 1;
    }
    // 0.25 seconds over 100 calls print as 2500.0 us. `calls` must be above 0, which main checks
    // before it gets here.
    std::printf("%s/%s: %d calls, %.1f us per call\n", side.c_str(), path.c_str(), calls,
                seconds * 1e6 / calls);
    return 0;
}

}  // namespace bench

int main(int argc, char** argv) {
    // The order matters: entry 0 makes the template file below, and the others are held against it
    // in the schema check and in VerifySides.
    const bench::SideEntry sides[] = {bench::LibraryEntry(), bench::BaselineEntry(),
                                      bench::FastestEntry()};
    constexpr std::size_t kSides = sizeof(sides) / sizeof(sides[0]);
    // The floors make their files as the host makes its own, before any side
    // opens one.
    try {
        // The folder lasts only for this block; what stays is the SQL text kept by
        // SetCompanySchema. This comes before the options are read, so every mode finds it set.
        bench::TempDir dir;
        const std::string path = dir.File("template.db");
        sides[0].create(path);
        bench::SetCompanySchema(bench::CompanySchemaOf(path));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot read the host's company schema: %s\n", e.what());
        return 1;
    }
    bool verify = false;
    int memoryRows = 0;
    bool memoryWrite = false;
    const char* memorySide = nullptr;
    const char* profile = nullptr;
    int calls = 100;
    for (int i = 1; i < argc; ++i) {
        // The equals sign inside the nine compared characters keeps "--memory-write=" from
        // matching here. atoi answers 0 for a text that is no number, which the tests below turn
        // down along with real zeros.
        if (std::strncmp(argv[i], "--memory=", 9) == 0) memoryRows = std::atoi(argv[i] + 9);
        if (std::strncmp(argv[i], "--memory-write=", 15) == 0) {
            memoryRows = std::atoi(argv[i] + 15);
            memoryWrite = true;
        }
        if (std::strncmp(argv[i], "--side=", 7) == 0) memorySide = argv[i] + 7;
        if (std::strncmp(argv[i], "--profile=", 10) == 0) profile = argv[i] + 10;
        if (std::strncmp(argv[i], "--calls=", 8) == 0) calls = std::atoi(argv[i] + 8);
        if (std::strcmp(argv[i], "--verify") == 0) verify = true;
    }
    if (profile != nullptr) {
        const char* slash = std::strchr(profile, '/');
        for (const bench::SideEntry& side : sides) {
            // The two pointers make a string of what stands before the first slash; what follows
            // it, further slashes included, is the path's name.
            if (slash != nullptr && calls > 0 && std::string(profile, slash) == side.name) {
                return side.profile(slash + 1, calls);
            }
        }
        std::fprintf(stderr,
                     "--profile needs SIDE/PATH (SIDE %s, %s or %s) and --calls=N (N > 0)\n",
                     sides[0].name, sides[1].name, sides[2].name);
        return 2;
    }
    // Either option alone leads in here, so a pair given by half ends in the usage message and not
    // in a full benchmark run.
    if (memoryRows > 0 || memorySide != nullptr) {
        for (const bench::SideEntry& side : sides) {
            if (memorySide != nullptr && memoryRows > 0 &&
                std::strcmp(side.name, memorySide) == 0) {
                // The lambda holds `side` and `memoryRows` by reference, which is fine because the
                // probe is over before main returns.
                return bench::RunMemoryProbe(
                    side.name, memoryWrite ? "write" : "read", memoryRows,
                    [&](const std::string& path) { side.fillForMemory(path, memoryRows); },
                    memoryWrite ? side.openForMemoryWrite : side.openForMemory);
            }
        }
        std::fprintf(stderr,
                     "the memory probe needs --memory=ROWS or --memory-write=ROWS (ROWS > 0) and "
                     "--side=%s|%s|%s\n",
                     sides[0].name, sides[1].name, sides[2].name);
        return 2;
    }
    // A floor is only a floor on the library's own tables and indexes.
    try {
        bench::TempDir dir;
        std::string prints[kSides];
        for (std::size_t i = 0; i < kSides; ++i) {
            const std::string path = dir.File(std::string(sides[i].name) + ".db");
            sides[i].create(path);
            prints[i] = bench::SchemaFingerprint(path);
            // The first round compares the library's print with itself and so passes; each later
            // side is compared with it, and the first that differs ends the program.
            if (prints[i] != prints[0]) {
                std::fprintf(stderr,
                             "the %s company file differs from the library's:\n--- %s\n%s--- "
                             "%s\n%s",
                             sides[i].name, sides[0].name, prints[0].c_str(), sides[i].name,
                             prints[i].c_str());
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot compare the company files: %s\n", e.what());
        return 1;
    }
    if (verify) return bench::VerifySides(sides, kSides);
    for (const bench::SideEntry& side : sides) side.registerPaths();
    // Initialize takes its own flags out of argv. Whatever is left makes the next line answer 2,
    // such as a --calls given without --profile.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    // Has to come before the run, since the context is printed at the head of the report.
    benchmark::AddCustomContext("sqlite_version", sqlite3_libversion());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
