// The benchmarked paths, written once for both sides. A side is the library
// (library_bench.cpp) or the SQLite floor (baseline_bench.cpp) over one
// company file; it provides:
//
//   using Text;                              // the side's string type
//   using List = std::vector<Text>;
//   static Text MakeText(const std::string&);
//   Side(const std::string& path, bool create);  // creates or opens the file,
//                                                // bench user signed in
//   bool GetValue(const Text& name, bool user, Text& value);
//   bool SetValue(const Text& name, const Text& value);  // company-wide
//   bool GetList(const Text& name, List& values);        // company-wide
//   bool SetList(const Text& name, const List& values);  // company-wide
//   bool PurgeBenchUser();                   // every value of kUser
//   bool BulkRead(TagVector& prefs);
//   bool BulkWrite(TagVector& prefs);
//   const std::string& error() const;        // why the last call failed
//
// Arguments are built before the timed loop, so neither side pays for
// making its own string types inside it. Files are filled through a plain
// SQLite connection of their own on both sides, so both start from the same
// rows with a cold cache.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.h"

namespace bench {

// The files of the benchmarks, by key. A file is built and filled once, and
// kept on disk for the whole run; one file per side is open at a time (the
// library allows one active company file per process), so asking for
// another key closes the open one and opens that one, with a cold cache, as
// a host would. The runner may interleave benchmarks in any order.
template <class Side>
class Files {
public:
    using FillFn = std::function<void(Filler&)>;

    static Side& Use(const std::string& key, const FillFn& fill) {
        State& s = state();
        if (s.side != nullptr && s.key == key) return *s.side;
        s.side.reset();
        s.key.clear();
        auto known = s.dirs.find(key);
        if (known != s.dirs.end()) {
            s.side = std::make_unique<Side>(known->second->File("company.db"), false);
        } else {
            auto dir = std::make_unique<TempDir>();
            const std::string path = dir->File("company.db");
            s.side = std::make_unique<Side>(path, true);
            s.dirs.emplace(key, std::move(dir));
            if (fill) {
                sqlite3* raw = OpenRaw(path);
                try {
                    Filler filler(raw);
                    fill(filler);
                } catch (...) {
                    sqlite3_close_v2(raw);
                    throw;
                }
                sqlite3_close_v2(raw);
            }
        }
        s.key = key;
        return *s.side;
    }
    // A plain connection's view of the open file, for checks and refills
    // outside the timed part.
    template <class Fn>
    static auto WithRaw(Fn&& fn) {
        State& s = state();
        if (s.side == nullptr) throw std::logic_error("no benchmark file is open");
        sqlite3* raw = OpenRaw(s.dirs.at(s.key)->File("company.db"));
        struct Closer {
            sqlite3* db;
            ~Closer() { sqlite3_close_v2(db); }
        } closer{raw};
        Filler filler(raw);
        return fn(filler);
    }
    // Removes the file of `key` from disk, closing it when it is open.
    static void Discard(const std::string& key) {
        State& s = state();
        if (s.key == key) {
            s.side.reset();
            s.key.clear();
        }
        s.dirs.erase(key);
    }

private:
    struct State {
        std::map<std::string, std::unique_ptr<TempDir>> dirs;
        std::string key;
        std::unique_ptr<Side> side;  // declared last: closed before its folder goes
    };
    static State& state() {
        static State s;
        return s;
    }
};

template <class Side>
std::vector<typename Side::Text> Texts(const std::vector<std::string>& from) {
    std::vector<typename Side::Text> out;
    out.reserve(from.size());
    for (const std::string& s : from) out.push_back(Side::MakeText(s));
    return out;
}

// Runs `body` and turns a fixture failure into a benchmark error, so a run
// never reports a figure for work it did not do.
template <class Fn>
void Guarded(benchmark::State& state, Fn&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

#define BENCH_CHECK(state, side, call)          \
    if (!(call)) {                              \
        (state).SkipWithError((side).error().c_str()); \
        break;                                  \
    }

// --- Single values ------------------------------------------------------------------

// A read of one of kSingleNames names in turn, company-wide or the user's.
template <class Side>
void SingleRead(benchmark::State& state, bool user) {
    Guarded(state, [&] {
        Side& side = Files<Side>::Use("singles", [](Filler& f) { f.Singles("SINGLE", kSingleNames, true); });
        std::vector<std::string> names;
        for (int i = 0; i < kSingleNames; ++i) names.push_back(PrefName("SINGLE", i));
        const auto texts = Texts<Side>(names);
        typename Side::Text value;
        std::size_t i = 0;
        for (auto _ : state) {
            BENCH_CHECK(state, side, side.GetValue(texts[i], user, value));
            if (++i == texts.size()) i = 0;
        }
    });
}

// A write of a new value over an existing company-wide value.
template <class Side>
void SingleWriteExisting(benchmark::State& state) {
    Guarded(state, [&] {
        Side& side = Files<Side>::Use("singles", [](Filler& f) { f.Singles("SINGLE", kSingleNames, true); });
        std::vector<std::string> names;
        std::vector<std::string> values;
        for (int i = 0; i < kSingleNames; ++i) {
            names.push_back(PrefName("SINGLE", i));
            values.push_back(ValueText(i, 1));
            values.push_back(ValueText(i, 2));
        }
        const auto nameTexts = Texts<Side>(names);
        const auto valueTexts = Texts<Side>(values);
        std::size_t i = 0;
        std::size_t v = 0;
        for (auto _ : state) {
            BENCH_CHECK(state, side, side.SetValue(nameTexts[i], valueTexts[v]));
            if (++i == nameTexts.size()) i = 0;
            if (++v == valueTexts.size()) v = 0;
        }
    });
}

// The first write of a name: a definition and a company-wide value are created.
template <class Side>
void SingleWriteNewName(benchmark::State& state) {
    Guarded(state, [&] {
        Side& side = Files<Side>::Use("singles", [](Filler& f) { f.Singles("SINGLE", kSingleNames, true); });
        // Names that no run of this benchmark has used: the runner calls it
        // several times on the same file.
        static int next = 0;
        constexpr int kBatch = 1 << 16;
        std::vector<typename Side::Text> names;
        const typename Side::Text value = Side::MakeText(ValueText(0, 1));
        auto refill = [&] {
            names.clear();
            for (int k = 0; k < kBatch; ++k) names.push_back(Side::MakeText(PrefName("NEW", next++)));
        };
        refill();
        std::size_t i = 0;
        for (auto _ : state) {
            BENCH_CHECK(state, side, side.SetValue(names[i], value));
            if (++i == names.size()) {
                state.PauseTiming();
                refill();
                i = 0;
                state.ResumeTiming();
            }
        }
    });
}

// --- Lists -------------------------------------------------------------------------

template <class Side>
void ListRead(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Guarded(state, [&] {
        const std::string name = PrefName("LIST", count);
        Side& side = Files<Side>::Use("list-" + std::to_string(count),
                                      [&](Filler& f) { f.List(name, count); });
        const typename Side::Text text = Side::MakeText(name);
        typename Side::List values;
        for (auto _ : state) {
            BENCH_CHECK(state, side, side.GetList(text, values));
            if (values.size() != static_cast<std::size_t>(count)) {
                state.SkipWithError("the list read gave the wrong number of values");
                break;
            }
        }
    });
}

// Replaces a list of `count` values with another list of `count` values.
template <class Side>
void ListWrite(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Guarded(state, [&] {
        const std::string name = PrefName("LIST", count);
        Side& side = Files<Side>::Use("list-write-" + std::to_string(count),
                                      [&](Filler& f) { f.List(name, count); });
        const typename Side::Text text = Side::MakeText(name);
        std::vector<std::string> a;
        std::vector<std::string> b;
        for (int i = 0; i < count; ++i) {
            a.push_back(ValueText(i, 1));
            b.push_back(ValueText(i, 2));
        }
        const typename Side::List lists[2] = {Texts<Side>(a), Texts<Side>(b)};
        int round = 0;
        for (auto _ : state) {
            BENCH_CHECK(state, side, side.SetList(text, lists[round]));
            round ^= 1;
        }
    });
}

// --- Bulk ---------------------------------------------------------------------------

template <class Side>
void BulkRead(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    Guarded(state, [&] {
        Side& side = Files<Side>::Use("bulk-" + std::to_string(rows),
                                      [&](Filler& f) { f.Bulk("BULK", rows); });
        TagVector prefs;
        for (auto _ : state) {
            BENCH_CHECK(state, side, side.BulkRead(prefs));
            state.PauseTiming();
            const bool whole = prefs.size() == static_cast<std::size_t>(rows);
            prefs.clear();
            prefs.shrink_to_fit();
            state.ResumeTiming();
            if (!whole) {
                state.SkipWithError("the bulk read gave the wrong number of records");
                break;
            }
        }
        state.SetItemsProcessed(state.iterations() * rows);
    });
}

// Writes new values for names that are all defined, with the ids a bulk
// read gives.
template <class Side>
void BulkWriteExisting(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    Guarded(state, [&] {
        Side& side = Files<Side>::Use("bulk-write-" + std::to_string(rows),
                                      [&](Filler& f) { f.Bulk("BULK", rows); });
        const auto names = Files<Side>::WithRaw([](Filler& f) { return f.Definitions("BULK"); });
        if (names.size() != static_cast<std::size_t>(rows)) {
            throw std::runtime_error("the bulk-write file has the wrong number of definitions");
        }
        static int round = 0;
        TagVector tags[2] = {MakeTags(names, ++round), MakeTags(names, ++round)};
        int k = 0;
        for (auto _ : state) {
            BENCH_CHECK(state, side, side.BulkWrite(tags[k]));
            k ^= 1;
        }
        state.SetItemsProcessed(state.iterations() * rows);
    });
}

// Writes records whose names no definition has, into an empty file.
template <class Side>
void BulkWriteNew(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    Guarded(state, [&] {
        static int file = 0;
        std::string key;
        for (auto _ : state) {
            state.PauseTiming();
            if (!key.empty()) Files<Side>::Discard(key);  // the previous iteration's file
            key = "empty-" + std::to_string(++file);
            Side& side = Files<Side>::Use(key, nullptr);
            TagVector tags = MakeNewTags("BULK", rows, 1);
            state.ResumeTiming();
            BENCH_CHECK(state, side, side.BulkWrite(tags));
        }
        // After the timed loop: the last file must hold every record.
        const auto stored = Files<Side>::WithRaw([](Filler& f) {
            return f.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value");
        });
        Files<Side>::Discard(key);
        if (!state.error_occurred() && stored != rows) state.SkipWithError("the bulk write stored the wrong number of values");
        state.SetItemsProcessed(state.iterations() * rows);
    });
}

// --- Purge -------------------------------------------------------------------------

// Removes the bench user's kPurgeValues values; the other user's and the
// company-wide values stay. Every iteration starts from the full set.
template <class Side>
void Purge(benchmark::State& state) {
    Guarded(state, [&] {
        Side& side = Files<Side>::Use("purge", [](Filler& f) {
            f.Bulk("PURGE", kPurgeValues);
            f.UserValues("PURGE", kPurgeValues, kOtherStoredUser);
        });
        for (auto _ : state) {
            state.PauseTiming();
            Files<Side>::WithRaw([](Filler& f) { f.UserValues("PURGE", kPurgeValues, kStoredUser); });
            state.ResumeTiming();
            BENCH_CHECK(state, side, side.PurgeBenchUser());
            state.PauseTiming();
            const auto left = Files<Side>::WithRaw([](Filler& f) {
                return f.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value WHERE user_name = 'bench user'");
            });
            state.ResumeTiming();
            if (left != 0) {
                state.SkipWithError("the purge left values of the user");
                break;
            }
        }
    });
}

#undef BENCH_CHECK

// Registers every path as "<side>/<path>", the names bench/report.py joins on.
template <class Side>
void RegisterPaths(const std::string& side) {
    using benchmark::RegisterBenchmark;
    auto fast = [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMicrosecond)->UseRealTime();
    };
    auto slow = [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    auto name = [&](const char* path) { return side + "/" + path; };
    fast(RegisterBenchmark(name("single_read/company").c_str(),
                           [](benchmark::State& s) { SingleRead<Side>(s, false); }));
    fast(RegisterBenchmark(name("single_read/user").c_str(),
                           [](benchmark::State& s) { SingleRead<Side>(s, true); }));
    fast(RegisterBenchmark(name("single_write/existing").c_str(), SingleWriteExisting<Side>));
    fast(RegisterBenchmark(name("single_write/new_name").c_str(), SingleWriteNewName<Side>));
    slow(RegisterBenchmark(name("list_read").c_str(), ListRead<Side>)->Arg(1000)->Arg(10000));
    slow(RegisterBenchmark(name("list_write").c_str(), ListWrite<Side>)->Arg(1000));
    slow(RegisterBenchmark(name("bulk_read").c_str(), BulkRead<Side>)->Arg(10000)->Arg(100000));
    slow(RegisterBenchmark(name("bulk_write/existing").c_str(), BulkWriteExisting<Side>)
             ->Arg(10000)
             ->Arg(100000));
    slow(RegisterBenchmark(name("bulk_write/new").c_str(), BulkWriteNew<Side>)
             ->Arg(10000)
             ->Arg(100000));
    slow(RegisterBenchmark(name("purge").c_str(), Purge<Side>)->Arg(kPurgeValues));
}

// What each side's source file gives the common main.
struct SideEntry {
    const char* name;
    void (*registerPaths)();
    // The memory probe's fill (a company file of `rows` bulk rows at
    // `path`) and open (the bulk read of that file).
    void (*fillForMemory)(const std::string& path, int rows);
    BulkReader (*openForMemory)(const std::string& path);
};
SideEntry BaselineEntry();
SideEntry LibraryEntry();

}  // namespace bench
