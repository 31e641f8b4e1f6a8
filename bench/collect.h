// BENCH_COLLECT(): toggles callgrind's collection around a profiled call (a
// no-op without valgrind's header), so that only the calls are counted.
#pragma once

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_COLLECT() CALLGRIND_TOGGLE_COLLECT
#else
#define BENCH_COLLECT() \
    do {                \
    } while (0)
#endif
