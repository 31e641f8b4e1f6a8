// What every fuzz target of this folder shares: a check that stops the run
// with a message (a find for libFuzzer, a failure for the replay), and the
// entry-point macro. Each target defines its body as an ordinary function;
// FUZZ_ENTRY also makes it the libFuzzer entry point unless
// DMTAVLIN_FUZZ_NO_ENTRY is defined, as it is when the ordinary test program
// compiles every target to replay their corpora.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                       \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

#ifdef DMTAVLIN_FUZZ_NO_ENTRY
#define FUZZ_ENTRY(body)
#else
#define FUZZ_ENTRY(body)                                                                \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
        return body(data, size);                                                        \
    }
#endif

// The bodies, for the replay inside the ordinary tests.
int FuzzTString(const std::uint8_t* data, std::size_t size);
int FuzzCsv(const std::uint8_t* data, std::size_t size);
int FuzzJson(const std::uint8_t* data, std::size_t size);
int FuzzDump(const std::uint8_t* data, std::size_t size);
int FuzzSqlClient(const std::uint8_t* data, std::size_t size);
