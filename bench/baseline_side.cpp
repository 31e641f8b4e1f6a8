// The floor's side of every benchmarked path: the SQLite floor of
// sqlite_baseline.h, run through the same paths as the library (bench_paths.h).
#include <memory>

#include "bench_paths.h"
#include "sqlite_baseline.h"

namespace {

// Wraps one bench::Baseline for the path templates below, which take this class as their argument.
// Each operation passes a lambda to Try, so callers see a bool and fetch the reason from error().
// The constructor's flag decides whether the file is made or an existing one is opened.
class BaselineSide {
public:
    using Text = std::string;
    using List = std::vector<std::string>;
    static Text MakeText(const std::string& s) { return s; }
    static std::string ToString(const Text& s) { return s; }

    BaselineSide(const std::string& path, bool create) : base_(path, create) {}

    bool GetValue(const Text& name, bool user, Text& value) {
        return Try([&] {
            // The user flag selects kStoredUser or a null user. A missing value is thrown, so it
            // ends as false with a message rather than as an empty value.
            if (!base_.GetValue(name, user ? bench::kStoredUser : nullptr, &value)) {
                throw std::runtime_error("no value for " + name);
            }
        });
    }
    bool SetValue(const Text& name, const Text& value) {
        return Try([&] { base_.SetValue(name, value, nullptr); });
    }
    bool GetList(const Text& name, List& values) {
        return Try([&] {
            if (!base_.GetList(name, nullptr, &values)) throw std::runtime_error("no list " + name);
        });
    }
    bool SetList(const Text& name, const List& values) {
        return Try([&] { base_.SetList(name, nullptr, values); });
    }
    bool PurgeBenchUser() {
        return Try([&] { base_.Purge(bench::kStoredUser); });
    }
    bool BulkRead(bench::TagVector& prefs) {
        return Try([&] { base_.BulkRead(prefs); });
    }
    bool BulkWrite(bench::TagVector& prefs) {
        return Try([&] { base_.BulkWrite(prefs); });
    }
    const std::string& error() const { return error_; }

private:
    template <class Fn>
    bool Try(Fn&& fn) {
        try {
            fn();
            return true;
        } catch (const std::exception& e) {
            // Only failures write here. After a success the text of an earlier failure may still
            // stand, so check the bool first.
            error_ = e.what();
            return false;
        }
    }

    bench::Baseline base_;
    std::string error_;
};

}  // namespace

namespace bench {

// The callbacks are matched to the fields of SideEntry by position, so their order matters. The
// last three serve the memory probe: fill a file, open it for a bulk read, open it for a bulk
// write.
SideEntry BaselineEntry() {
    return SideEntry{"baseline",
                     [](const std::string& path) { Baseline create(path, true); },
                     [] { RegisterPaths<BaselineSide>("baseline"); },
                     [](const std::string& path, int calls) {
                         return ProfilePath<BaselineSide>("baseline", path, calls);
                     },
                     [] { return VerifyPaths<BaselineSide>(); },
                     [](const std::string& path, int rows) {
                         { Baseline create(path, true); }
                         // The scope above has already closed the Baseline that made the file, so
                         // the rows go in through this plain connection alone.
                         sqlite3* raw = OpenRaw(path);
                         Filler(raw).Bulk("BULK", rows);
                         sqlite3_close_v2(raw);
                     },
                     [](const std::string& path) -> BulkReader {
                         auto base = std::make_shared<Baseline>(path, false);
                         auto prefs = std::make_shared<TagVector>();
                         // The closure shares ownership of the connection and the records, so both
                         // outlive this function and the records remain held after the read.
                         return [base, prefs] {
                             base->BulkRead(*prefs);
                             return prefs->size();
                         };
                     },
                     [](const std::string& path) -> BulkReader {
                         auto base = std::make_shared<Baseline>(path, false);
                         // MemoryWrite builds its records before it returns. The captured base
                         // keeps the floor's connection open until the write is finally called.
                         return MemoryWrite(path,
                                            [base](TagVector& prefs) { base->BulkWrite(prefs); });
                     }};
}

}  // namespace bench
