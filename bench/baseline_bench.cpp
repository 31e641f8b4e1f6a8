// The SQLite floor of every benchmarked path (sqlite_baseline.h), run
// through the same paths as the library (bench_paths.h).
#include <memory>

#include "bench_paths.h"
#include "sqlite_baseline.h"

namespace {

// Gives bench::Baseline the shape that RegisterPaths is instantiated with: calls that answer true
// or false instead of throwing. Each database call runs inside Try, which turns an exception into
// false and keeps its text for error().
class BaselineSide {
public:
    using Text = std::string;
    using List = std::vector<std::string>;
    static Text MakeText(const std::string& s) { return s; }

    explicit BaselineSide(const std::string& path) : base_(path, true) {}

    bool GetValue(const Text& name, bool user, Text& value) {
        return Try([&] {
            // A lookup that finds nothing becomes an exception, so Try reports it as a failure and
            // a wrongly filled file cannot pass as a quick read.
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
            // A later success does not clear this text, so error() is only meaningful right after
            // a call that answered false.
            error_ = e.what();
            return false;
        }
    }

    bench::Baseline base_;
    std::string error_;
};

}  // namespace

int main(int argc, char** argv) {
    bench::RegisterPaths<BaselineSide>();
    return bench::Main(
        argc, argv, "baseline",
        [](const std::string& path, int rows) {
            { bench::Baseline create(path, true); }
            // OpenRaw opens existing files only, so the block above has to make the file first;
            // its Baseline is destroyed before this second connection opens.
            sqlite3* raw = bench::OpenRaw(path);
            bench::Filler(raw).Bulk("BULK", rows);
            sqlite3_close_v2(raw);
        },
        [](const std::string& path) -> bench::BulkReader {
            auto base = std::make_shared<bench::Baseline>(path, false);
            auto prefs = std::make_shared<bench::TagVector>();
            // Shared pointers let the closure be copied, as std::function requires, and keep the
            // records held after the call returns.
            return [base, prefs] {
                base->BulkRead(*prefs);
                return prefs->size();
            };
        });
}
