// The benchmarked paths, written once for both sides. A side is the library
// (library_side.cpp) or the SQLite floor (baseline_side.cpp) over one
// company file; it provides:
//
//   using Text;                              // the side's string type
//   using List = std::vector<Text>;
//   static Text MakeText(const std::string&);
//   static std::string ToString(const Text&);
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

#include <algorithm>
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

// One benchmarked path, ready to run on its file: `run` makes one call (false
// when it failed, `error` then says why); `before` and `after` are untimed
// work around each call (either may be empty); `check`, after the last call,
// answers what is wrong with the file's end state (empty: nothing);
// `result`, when set, what the last call gave (for the sides' comparison).
struct Call {
    std::function<bool()> run;
    std::function<std::string()> error;
    std::function<void()> before;
    std::function<void()> after;
    std::function<std::string()> check;
    std::function<std::string()> result;
};

// What the records of a bulk read hold, one line each.
inline std::string Describe(const TagVector& prefs) {
    std::string out;
    for (const auto& tag : prefs) {
        out += std::to_string(tag->preference_id) + '|' + tag->preference_name + '|' +
               tag->preference_value + '\n';
    }
    return out;
}

// --- Single values ------------------------------------------------------------------

inline void FillSingles(Filler& f) {
    f.Singles("SINGLE", kSingleNames, true);
}

// A read of one of kSingleNames names in turn, company-wide or the user's.
template <class Side>
Call SingleRead(bool user) {
    Side& side = Files<Side>::Use("singles", FillSingles);
    std::vector<std::string> names;
    for (int i = 0; i < kSingleNames; ++i) names.push_back(PrefName("SINGLE", i));
    auto texts = std::make_shared<std::vector<typename Side::Text>>(Texts<Side>(names));
    auto value = std::make_shared<typename Side::Text>();
    auto i = std::make_shared<std::size_t>(0);
    Call c;
    c.run = [&side, texts, value, i, user] {
        const bool ok = side.GetValue((*texts)[*i], user, *value);
        if (++*i == texts->size()) *i = 0;
        return ok;
    };
    c.error = [&side] { return side.error(); };
    c.result = [value] { return Side::ToString(*value); };
    return c;
}

// A write of a new value over an existing company-wide value.
template <class Side>
Call SingleWriteExisting() {
    Side& side = Files<Side>::Use("singles", FillSingles);
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (int i = 0; i < kSingleNames; ++i) {
        names.push_back(PrefName("SINGLE", i));
        values.push_back(ValueText(i, 1));
        values.push_back(ValueText(i, 2));
    }
    auto nameTexts = std::make_shared<std::vector<typename Side::Text>>(Texts<Side>(names));
    auto valueTexts = std::make_shared<std::vector<typename Side::Text>>(Texts<Side>(values));
    auto i = std::make_shared<std::size_t>(0);
    auto v = std::make_shared<std::size_t>(0);
    Call c;
    c.run = [&side, nameTexts, valueTexts, i, v] {
        const bool ok = side.SetValue((*nameTexts)[*i], (*valueTexts)[*v]);
        if (++*i == nameTexts->size()) *i = 0;
        if (++*v == valueTexts->size()) *v = 0;
        return ok;
    };
    c.error = [&side] { return side.error(); };
    return c;
}

// The first write of a name: a definition and a company-wide value are created.
template <class Side>
Call SingleWriteNewName() {
    Side& side = Files<Side>::Use("singles", FillSingles);
    // Names come in batches of kBatch; `next` runs on across every use of
    // the path, so no name is written twice. The first batch is made here,
    // outside the timed part; a run longer than a batch makes the next one
    // inside it, once per kBatch calls (well under 0.1 us a call, and the
    // same on both sides).
    static int next = 0;
    constexpr int kBatch = 1 << 13;
    auto names = std::make_shared<std::vector<typename Side::Text>>();
    auto refill = [names] {
        names->clear();
        for (int k = 0; k < kBatch; ++k) names->push_back(Side::MakeText(PrefName("NEW", next++)));
    };
    refill();
    auto i = std::make_shared<std::size_t>(0);
    auto value = std::make_shared<typename Side::Text>(Side::MakeText(ValueText(0, 1)));
    Call c;
    c.run = [&side, names, refill, i, value] {
        if (*i == names->size()) {
            refill();
            *i = 0;
        }
        return side.SetValue((*names)[(*i)++], *value);
    };
    c.error = [&side] { return side.error(); };
    return c;
}

// --- Lists -------------------------------------------------------------------------

template <class Side>
Call ListRead(int count) {
    const std::string name = PrefName("LIST", count);
    Side& side =
        Files<Side>::Use("list-" + std::to_string(count), [&](Filler& f) { f.List(name, count); });
    auto text = std::make_shared<typename Side::Text>(Side::MakeText(name));
    auto values = std::make_shared<typename Side::List>();
    Call c;
    c.run = [&side, text, values] { return side.GetList(*text, *values); };
    c.error = [&side] { return side.error(); };
    c.result = [values] {
        std::string out;
        for (const auto& v : *values) out += Side::ToString(v) + '\n';
        return out;
    };
    c.after = [values, count] {
        if (values->size() != static_cast<std::size_t>(count)) {
            throw std::runtime_error("the list read gave the wrong number of values");
        }
    };
    return c;
}

// Replaces a list of `count` values with another list of `count` values.
template <class Side>
Call ListWrite(int count) {
    const std::string name = PrefName("LIST", count);
    Side& side = Files<Side>::Use("list-write-" + std::to_string(count),
                                  [&](Filler& f) { f.List(name, count); });
    auto text = std::make_shared<typename Side::Text>(Side::MakeText(name));
    std::vector<std::string> a;
    std::vector<std::string> b;
    for (int i = 0; i < count; ++i) {
        a.push_back(ValueText(i, 1));
        b.push_back(ValueText(i, 2));
    }
    auto lists = std::make_shared<std::vector<typename Side::List>>();
    lists->push_back(Texts<Side>(a));
    lists->push_back(Texts<Side>(b));
    auto round = std::make_shared<int>(0);
    Call c;
    c.run = [&side, text, lists, round] {
        const bool ok = side.SetList(*text, (*lists)[*round]);
        *round ^= 1;
        return ok;
    };
    c.error = [&side] { return side.error(); };
    c.check = [count] {
        const auto stored = Files<Side>::WithRaw(
            [](Filler& f) { return f.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value"); });
        return stored == count ? std::string() : "the list write left the wrong number of values";
    };
    return c;
}

// --- Bulk ---------------------------------------------------------------------------

template <class Side>
Call BulkRead(int rows) {
    Side& side =
        Files<Side>::Use("bulk-" + std::to_string(rows), [&](Filler& f) { f.Bulk("BULK", rows); });
    auto prefs = std::make_shared<TagVector>();
    Call c;
    c.run = [&side, prefs] { return side.BulkRead(*prefs); };
    c.error = [&side] { return side.error(); };
    c.result = [prefs] { return Describe(*prefs); };
    // The caller's vector starts empty for every read; releasing the records
    // is the caller's work, not the read's.
    c.after = [prefs, rows] {
        const bool whole = prefs->size() == static_cast<std::size_t>(rows);
        prefs->clear();
        prefs->shrink_to_fit();
        if (!whole) throw std::runtime_error("the bulk read gave the wrong number of records");
    };
    return c;
}

// Writes new values for names that are all defined, with the ids a bulk
// read gives.
template <class Side>
Call BulkWriteExisting(int rows) {
    Side& side = Files<Side>::Use("bulk-write-" + std::to_string(rows),
                                  [&](Filler& f) { f.Bulk("BULK", rows); });
    const auto names = Files<Side>::WithRaw([](Filler& f) { return f.Definitions("BULK"); });
    if (names.size() != static_cast<std::size_t>(rows)) {
        throw std::runtime_error("the bulk-write file has the wrong number of definitions");
    }
    static int round = 0;
    auto tags = std::make_shared<std::vector<TagVector>>();
    tags->push_back(MakeTags(names, ++round));
    tags->push_back(MakeTags(names, ++round));
    auto k = std::make_shared<int>(0);
    Call c;
    c.run = [&side, tags, k] {
        const bool ok = side.BulkWrite((*tags)[*k]);
        *k ^= 1;
        return ok;
    };
    c.error = [&side] { return side.error(); };
    c.check = [rows] {
        const auto stored = Files<Side>::WithRaw(
            [](Filler& f) { return f.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value"); });
        return stored == rows ? std::string() : "the bulk write left the wrong number of values";
    };
    return c;
}

// Writes records whose names no definition has, each call into an empty
// file of its own.
template <class Side>
Call BulkWriteNew(int rows) {
    static int file = 0;
    auto key = std::make_shared<std::string>();
    auto side = std::make_shared<Side*>(nullptr);
    auto tags = std::make_shared<TagVector>();
    Call c;
    c.before = [key, side, tags, rows] {
        if (!key->empty()) Files<Side>::Discard(*key);  // the previous call's file
        *key = "empty-" + std::to_string(++file);
        *side = &Files<Side>::Use(*key, nullptr);
        *tags = MakeNewTags("BULK", rows, 1);
    };
    c.run = [side, tags] { return (*side)->BulkWrite(*tags); };
    c.error = [side] { return (*side)->error(); };
    c.check = [key, rows] {
        const auto stored = Files<Side>::WithRaw(
            [](Filler& f) { return f.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value"); });
        Files<Side>::Discard(*key);
        return stored == rows ? std::string() : "the bulk write stored the wrong number of values";
    };
    return c;
}

// --- Purge -------------------------------------------------------------------------

// Removes the bench user's kPurgeValues values; the other user's and the
// company-wide values stay. Every call starts from the full set.
template <class Side>
Call Purge(int values) {
    Side& side = Files<Side>::Use("purge-" + std::to_string(values), [values](Filler& f) {
        f.Bulk("PURGE", values);
        f.UserValues("PURGE", values, kOtherStoredUser);
    });
    Call c;
    c.before = [values] {
        Files<Side>::WithRaw([values](Filler& f) { f.UserValues("PURGE", values, kStoredUser); });
    };
    c.run = [&side] { return side.PurgeBenchUser(); };
    c.error = [&side] { return side.error(); };
    c.after = [values] {
        const auto left = Files<Side>::WithRaw([](Filler& f) {
            return f.Scalar(
                "SELECT COUNT(*) FROM cf_pref_attribute_value WHERE user_name = 'bench user'");
        });
        const auto kept = Files<Side>::WithRaw(
            [](Filler& f) { return f.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value"); });
        if (left != 0 || kept != 2 * static_cast<std::int64_t>(values)) {
            throw std::runtime_error("the purge removed the wrong rows");
        }
    };
    return c;
}

// --- Running -------------------------------------------------------------------------

// Every path, by the name the table uses (its argument included).
struct PathEntry {
    std::string name;
    bool slow;  // timed in milliseconds rather than microseconds
    std::function<Call()> make;
    // The growth paths (a million records, 100,000 values): measured only
    // for the growth table, in kGrowthRepetitions repetitions since one call
    // takes seconds; the comparison of the sides (--verify) leaves them
    // out, since they run the same code as the sizes below them.
    bool growth = false;
};
inline constexpr int kGrowthRepetitions = 3;

template <class Side>
std::vector<PathEntry> Paths() {
    return {
        {"single_read/company", false, [] { return SingleRead<Side>(false); }},
        {"single_read/user", false, [] { return SingleRead<Side>(true); }},
        {"single_write/existing", false, [] { return SingleWriteExisting<Side>(); }},
        {"single_write/new_name", false, [] { return SingleWriteNewName<Side>(); }},
        {"list_read/1000", true, [] { return ListRead<Side>(1000); }},
        {"list_read/10000", true, [] { return ListRead<Side>(10000); }},
        {"list_write/1000", true, [] { return ListWrite<Side>(1000); }},
        {"bulk_read/10000", true, [] { return BulkRead<Side>(10000); }},
        {"bulk_read/100000", true, [] { return BulkRead<Side>(100000); }},
        {"bulk_write/existing/10000", true, [] { return BulkWriteExisting<Side>(10000); }},
        {"bulk_write/existing/100000", true, [] { return BulkWriteExisting<Side>(100000); }},
        {"bulk_write/new/10000", true, [] { return BulkWriteNew<Side>(10000); }},
        {"bulk_write/new/100000", true, [] { return BulkWriteNew<Side>(100000); }},
        {"purge/10000", true, [] { return Purge<Side>(kPurgeValues); }},
        {"list_read/100000", true, [] { return ListRead<Side>(100000); }, true},
        {"bulk_read/1000000", true, [] { return BulkRead<Side>(1000000); }, true},
        {"bulk_write/existing/1000000", true, [] { return BulkWriteExisting<Side>(1000000); },
         true},
        {"bulk_write/new/1000000", true, [] { return BulkWriteNew<Side>(1000000); }, true},
    };
}

// The timed loop of one path. A failure, of a call or of its fixture, ends
// the benchmark with an error: a run never reports a figure for work it did
// not do.
void RunTimed(benchmark::State& state, const std::function<Call()>& make);

// Registers every path as "<side>/<path>", the names bench/report.py joins on.
template <class Side>
void RegisterPaths(const std::string& side) {
    for (const PathEntry& path : Paths<Side>()) {
        auto make = path.make;
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
            (side + "/" + path.name).c_str(),
            [make](benchmark::State& state) { RunTimed(state, make); });
        if (path.growth) b->Repetitions(kGrowthRepetitions)->Iterations(1);
        b->Unit(path.slow ? benchmark::kMillisecond : benchmark::kMicrosecond)
            ->UseRealTime()
            // The best repetition: the machine's other load only ever adds time.
            ->ComputeStatistics("min", [](const std::vector<double>& v) {
                return *std::min_element(v.begin(), v.end());
            });
    }
}

// The comparison of the sides, before any figure is taken: every path, in
// the order of Paths(), makes kVerifyCalls calls on fresh files; after each
// call its result and the file's tables (DumpTables) join the path's
// transcript. Answers (path, transcript) per path; a failed call throws.
inline constexpr int kVerifyCalls = 2;
std::string RunVerify(const std::function<Call()>& make, const std::function<std::string()>& dump);

template <class Side>
std::vector<std::pair<std::string, std::string>> VerifyPaths() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const PathEntry& entry : Paths<Side>()) {
        if (entry.growth) continue;
        out.emplace_back(entry.name, RunVerify(entry.make, [] {
                             return Files<Side>::WithRaw([](Filler& f) { return DumpTables(f); });
                         }));
    }
    return out;
}

// Profiling: `calls` calls of one path after one warm-up call, with only the
// calls themselves inside callgrind's collection (run under valgrind
// --tool=callgrind --collect-atstart=no; the total then divides by `calls`).
// Prints the wall time per call; answers the process exit code.
int RunProfile(const std::string& side, const std::string& path, const std::function<Call()>& make,
               int calls);

template <class Side>
int ProfilePath(const std::string& side, const std::string& path, int calls) {
    for (const PathEntry& entry : Paths<Side>()) {
        if (entry.name == path) return RunProfile(side, path, entry.make, calls);
    }
    return RunProfile(side, path, nullptr, calls);
}

// What each side's source file gives the common main.
struct SideEntry {
    const char* name;
    // Creates an empty company file at `path` as this side does.
    void (*create)(const std::string& path);
    void (*registerPaths)();
    int (*profile)(const std::string& path, int calls);
    std::vector<std::pair<std::string, std::string>> (*verify)();
    // The memory probe's fill (a company file of `rows` bulk rows at
    // `path`), open (the bulk read of that file) and openForWrite (a bulk
    // write over every row of it, see MemoryWrite).
    void (*fillForMemory)(const std::string& path, int rows);
    BulkReader (*openForMemory)(const std::string& path);
    BulkReader (*openForMemoryWrite)(const std::string& path);
};
SideEntry BaselineEntry();
SideEntry FastestEntry();
SideEntry LibraryEntry();

}  // namespace bench
