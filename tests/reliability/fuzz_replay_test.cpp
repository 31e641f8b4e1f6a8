// Replays every fuzz target's committed seeds and kept finds (fuzz/corpus/
// and fuzz/regressions/) through the ordinary build, so that a fixed find
// stays fixed without clang or libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace {

struct Target {
    const char* name;
    int (*body)(const std::uint8_t*, std::size_t);
};
constexpr Target kTargets[] = {
    {"tstring", FuzzTString},     {"csv", FuzzCsv}, {"json", FuzzJson}, {"dump", FuzzDump},
    {"sqlclient", FuzzSqlClient},
};

TEST(FuzzReplay, SeedsAndFindsRunClean) {
    namespace fs = std::filesystem;
    for (const Target& target : kTargets) {
        int inputs = 0;
        for (const char* kind : {"corpus", "regressions"}) {
            const fs::path dir = fs::path(DMTAVLIN_FUZZ_DIR) / kind / target.name;
            if (!fs::is_directory(dir)) continue;
            for (const auto& entry : fs::directory_iterator(dir)) {
                if (!entry.is_regular_file()) continue;
                SCOPED_TRACE(entry.path().string());
                std::ifstream f(entry.path(), std::ios::binary);
                const std::vector<char> bytes((std::istreambuf_iterator<char>(f)),
                                              std::istreambuf_iterator<char>());
                // A find that comes back aborts here with the check that failed.
                EXPECT_EQ(
                    target.body(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                    0);
                ++inputs;
            }
        }
        EXPECT_GT(inputs, 0) << target.name << " has no seed";
    }
}

}  // namespace
