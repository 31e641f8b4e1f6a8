#!/usr/bin/env bash
# Installs, builds under AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs the whole test suite on SQLite files, then on a throwaway PostgreSQL
# server (scripts/pg-server.sh): on a SQL_ASCII database and on a UTF8 one;
# the server is stopped at the end either way.
# Then the same for a plain Release build. Each build's SQLite pass and
# first server pass end with the web page's test in a headless browser.
# Last, the Windows build's suite under Wine (scripts/windows.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Builds FOLDER with the given options and runs the suite in it on SQLite
# files, then on a server of its own (a SQL_ASCII database, then a UTF8 one
# with a UTF-8 locale), stopped at the end either way.
build_and_test() {
  local dir=$1
  shift
  bash "$root/scripts/build.sh" "$dir" "$@"
  ctest --test-dir "$root/$dir" --output-on-failure -j"$(nproc)"
  bash "$root/scripts/browser-test.sh" "$dir"
  server="$root/$dir/pg"
  trap 'bash "$root/scripts/pg-server.sh" stop "$server"' EXIT
  local pg
  pg=$(bash "$root/scripts/pg-server.sh" start "$server")
  DMTAVLIN_TEST_PG=$pg ctest --test-dir "$root/$dir" --output-on-failure -j"$(nproc)"
  bash "$root/scripts/browser-test.sh" "$dir" "$pg options='-c search_path=dmt_browser'"
  pg=$(bash "$root/scripts/pg-server.sh" start "$server" utf8)
  DMTAVLIN_TEST_PG=$pg ctest --test-dir "$root/$dir" --output-on-failure -j"$(nproc)"
  bash "$root/scripts/pg-server.sh" stop "$server"
  trap - EXIT
}

build_and_test build-test -DCMAKE_BUILD_TYPE=Debug -DDMTAVLIN_SANITIZE=ON
# The conventional Release build, tests included: optimisation brings
# warnings of its own, and a packager builds this way.
build_and_test build-test-release -DCMAKE_BUILD_TYPE=Release

# The Windows build (MinGW-w64) and its suite, run under Wine.
bash "$root/scripts/windows.sh"
# A short, bounded fuzzing run of every target (fuzz/run fails loudly when
# clang-14 or libFuzzer is missing). DMTAVLIN_FUZZ_SECONDS=0 skips it.
fuzz_seconds=${DMTAVLIN_FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" != 0 ]; then
  for target in tstring csv json dump sqlclient; do
    # A fixed seed keeps the CI run repeatable; fuzz/run alone draws one.
    DMTAVLIN_FUZZ_SEED=${DMTAVLIN_FUZZ_SEED:-1} ASAN_OPTIONS=detect_leaks=1 \
      "$root/fuzz/run" "$target" "$fuzz_seconds"
  done
fi
