// The common main of the benchmark programs; see bench_paths.h.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_paths.h"

namespace bench {

int Main(int argc, char** argv, const char* sideName,
         const std::function<void(const std::string&, int)>& fillForMemory,
         const std::function<BulkReader(const std::string&)>& openForMemory) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--memory=", 9) == 0) {
            const int rows = std::atoi(argv[i] + 9);
            if (rows <= 0) {
                std::fprintf(stderr, "--memory needs a positive number of rows\n");
                return 2;
            }
            return RunMemoryProbe(
                sideName, rows, [&](const std::string& path) { fillForMemory(path, rows); },
                openForMemory);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::AddCustomContext("side", sideName);
    benchmark::AddCustomContext("sqlite_version", sqlite3_libversion());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
