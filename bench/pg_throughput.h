// Throughput of many clients on one PostgreSQL server: each client is a
// process of its own (a copy of the benchmark program started with its
// client arguments), since the library keeps one active company file per
// process. The driver starts them, waits until every one is connected and
// warmed up, releases them at once and adds up the rates they report.
// Every run is bounded in time and talks only to the local server that
// bench/run started.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

// Starts `clients` copies of `program` with `args` and "--tp-client=K"
// (K = 0..clients-1) and "--tp-go=FD" added, releases them together once
// each has printed "ready", and answers the sum of the operations per
// second they print ("OPS SECONDS" on their last line). Throws when a
// client fails or reports nothing.
double MeasureThroughput(const std::string& program, const std::vector<std::string>& args,
                         int clients);

// The client's half: prints "ready", waits for the release on `goFd`, runs
// `op` (with a running number) until `seconds` have passed and prints
// "OPS SECONDS". Answers the process exit code.
int RunThroughputClient(int goFd, double seconds, const std::function<void(long)>& op);

}  // namespace bench
