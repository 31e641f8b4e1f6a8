#!/usr/bin/env bash
# Installs, builds under AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs the whole test suite twice: on SQLite files, then on a throwaway
# PostgreSQL server (scripts/pg-server.sh), stopped at the end either way.
# Then the same for a plain Release build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" build-test -DCMAKE_BUILD_TYPE=Debug -DDMTAVLIN_SANITIZE=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$root/build-test" --output-on-failure -j"$(nproc)"

server="$root/build-test/pg"
trap 'bash "$root/scripts/pg-server.sh" stop "$server"' EXIT
pg=$(bash "$root/scripts/pg-server.sh" start "$server")
DMTAVLIN_TEST_PG=$pg ctest --test-dir "$root/build-test" --output-on-failure -j"$(nproc)"
bash "$root/scripts/pg-server.sh" stop "$server"
trap - EXIT

# The conventional Release build, tests included: optimisation brings
# warnings of its own, and a packager builds this way.
bash "$root/scripts/build.sh" build-test-release -DCMAKE_BUILD_TYPE=Release
ctest --test-dir "$root/build-test-release" --output-on-failure -j"$(nproc)"
server="$root/build-test-release/pg"
trap 'bash "$root/scripts/pg-server.sh" stop "$server"' EXIT
pg=$(bash "$root/scripts/pg-server.sh" start "$server")
DMTAVLIN_TEST_PG=$pg ctest --test-dir "$root/build-test-release" --output-on-failure -j"$(nproc)"
bash "$root/scripts/pg-server.sh" stop "$server"
trap - EXIT
# A short, bounded fuzzing run of every target (fuzz/run fails loudly when
# clang-14 or libFuzzer is missing). DMTAVLIN_FUZZ_SECONDS=0 skips it.
fuzz_seconds=${DMTAVLIN_FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" != 0 ]; then
  for target in tstring csv json sqlclient; do
    # A fixed seed keeps the CI run repeatable; fuzz/run alone draws one.
    DMTAVLIN_FUZZ_SEED=${DMTAVLIN_FUZZ_SEED:-1} ASAN_OPTIONS=detect_leaks=1 \
      "$root/fuzz/run" "$target" "$fuzz_seconds"
  done
fi
