// The benchmark program: both sides' paths, interleaved by the runner, or
// with `--memory=ROWS --side=NAME` the peak-memory probe of one side.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_paths.h"

int main(int argc, char** argv) {
    const bench::SideEntry sides[] = {bench::BaselineEntry(), bench::LibraryEntry()};
    int memoryRows = 0;
    const char* memorySide = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--memory=", 9) == 0) memoryRows = std::atoi(argv[i] + 9);
        if (std::strncmp(argv[i], "--side=", 7) == 0) memorySide = argv[i] + 7;
    }
    if (memoryRows > 0 || memorySide != nullptr) {
        for (const bench::SideEntry& side : sides) {
            if (memorySide != nullptr && memoryRows > 0 && std::strcmp(side.name, memorySide) == 0) {
                return bench::RunMemoryProbe(
                    side.name, memoryRows,
                    [&](const std::string& path) { side.fillForMemory(path, memoryRows); },
                    side.openForMemory);
            }
        }
        std::fprintf(stderr, "the memory probe needs --memory=ROWS (ROWS > 0) and --side=%s|%s\n",
                     sides[0].name, sides[1].name);
        return 2;
    }
    for (const bench::SideEntry& side : sides) side.registerPaths();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::AddCustomContext("sqlite_version", sqlite3_libversion());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
