#!/usr/bin/env bash
# Installs, builds under AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" build-test -DCMAKE_BUILD_TYPE=Debug -DDMTAVLIN_SANITIZE=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$root/build-test" --output-on-failure -j"$(nproc)"
# A short, bounded fuzzing run of every target (fuzz/run fails loudly when
# clang-14 or libFuzzer is missing). DMTAVLIN_FUZZ_SECONDS=0 skips it.
fuzz_seconds=${DMTAVLIN_FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" != 0 ]; then
  for target in tstring csv json sqlclient; do
    ASAN_OPTIONS=detect_leaks=1 "$root/fuzz/run" "$target" "$fuzz_seconds"
  done
fi
