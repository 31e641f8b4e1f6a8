// The fastest SQLite floor's side of every benchmarked path: fastest_sqlite.h
// run through the same paths as the library (bench_paths.h), on files made
// as the other floor makes them.
#include <memory>
#include <stdexcept>

#include "bench_paths.h"
#include "fastest_sqlite.h"
#include "sqlite_baseline.h"

namespace {

// Adapts FastestSqlite to the side contract: the work runs inside Try, which turns exceptions into
// a false return plus the text in error().
class FastestSide {
public:
    using Text = std::string;
    using List = std::vector<std::string>;
    static Text MakeText(const std::string& s) { return s; }
    static std::string ToString(const Text& s) { return s; }

    // Made runs while the argument of `fast_` is evaluated, so a new file has its tables before
    // FastestSqlite opens it.
    FastestSide(const std::string& path, bool create) : fast_(Made(path, create)) {}

    bool GetValue(const Text& name, bool user, Text& value) {
        return Try([&] {
            // A null user selects the company-wide value. A missing value is thrown so that it
            // takes the same route to error() as an SQLite failure.
            if (!fast_.GetValue(name, user ? bench::kStoredUser : nullptr, &value)) {
                throw std::runtime_error("no value for " + name);
            }
        });
    }
    bool SetValue(const Text& name, const Text& value) {
        return Try([&] { fast_.SetValue(name, value); });
    }
    bool GetList(const Text& name, List& values) {
        return Try([&] {
            if (!fast_.GetList(name, &values)) throw std::runtime_error("no list " + name);
        });
    }
    bool SetList(const Text& name, const List& values) {
        return Try([&] { fast_.SetList(name, values); });
    }
    bool PurgeBenchUser() {
        return Try([&] { fast_.Purge(bench::kStoredUser); });
    }
    bool BulkRead(bench::TagVector& prefs) {
        return Try([&] { fast_.BulkRead(prefs); });
    }
    bool BulkWrite(bench::TagVector& prefs) {
        return Try([&] { fast_.BulkWrite(prefs); });
    }
    const std::string& error() const { return error_; }

private:
    static const std::string& Made(const std::string& path, bool create) {
        // `made` lives only for this if statement, so the creating object is destroyed before the
        // path reaches `fast_`. The returned reference is the caller's own string.
        if (create) bench::Baseline made(path, true);
        return path;
    }
    template <class Fn>
    bool Try(Fn&& fn) {
        try {
            fn();
            return true;
        } catch (const std::exception& e) {
            // A later success does not clear this text, so error() is meaningful only right after
            // a call that returned false.
            error_ = e.what();
            return false;
        }
    }

    bench::FastestSqlite fast_;
    std::string error_;
};

}  // namespace

namespace bench {

SideEntry FastestEntry() {
    // Its files are the other floor's: made and filled the same way.
    const SideEntry files = BaselineEntry();
    // The values are positional and must follow the field order of SideEntry. Its fields are plain
    // function pointers, so the lambdas can't capture anything and repeat the side's name as a
    // literal.
    return SideEntry{"fastest",
                     files.create,
                     [] { RegisterPaths<FastestSide>("fastest"); },
                     [](const std::string& path, int calls) {
                         return ProfilePath<FastestSide>("fastest", path, calls);
                     },
                     [] { return VerifyPaths<FastestSide>(); },
                     files.fillForMemory,
                     [](const std::string& path) -> BulkReader {
                         // The returned reader shares ownership of the connection and the vector,
                         // so both outlive this function. The records stay held after a read,
                         // until the reader goes or the vector is changed.
                         auto fast = std::make_shared<FastestSqlite>(path);
                         auto prefs = std::make_shared<TagVector>();
                         return [fast, prefs] {
                             fast->BulkRead(*prefs);
                             return prefs->size();
                         };
                     },
                     [](const std::string& path) -> BulkReader {
                         auto fast = std::make_shared<FastestSqlite>(path);
                         // The inner lambda holds its own share of `fast`, which keeps the
                         // connection alive for as long as the write callback exists.
                         return MemoryWrite(path,
                                            [fast](TagVector& prefs) { fast->BulkWrite(prefs); });
                     }};
}

}  // namespace bench
