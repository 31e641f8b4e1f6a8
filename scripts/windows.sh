#!/usr/bin/env bash
# Cross-builds the Windows x86-64 programs with MinGW-w64 (DMTavlin.dll, the
# host DLLs, dmtavlin.exe, the tests), runs the whole test suite under Wine,
# and ends with a short dmtavlin.exe session. Everything lands in build-win/:
#   build-win/sqlite   SQLite's amalgamation, made from Debian's own source
#                      package (fetched with apt-get source through a private
#                      apt configuration in build-win/apt, so the machine's is
#                      left as it is: scripts/debian-source.sh)
#   build-win/postgresql  libpq and OpenSSL, cross-built from Debian's source
#                      packages by scripts/windows-libpq.sh
#   build-win/wine     the private Wine prefix the programs run in
# DMTAVLIN_WINDOWS_TESTS=0 builds and runs the session without the suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-win"

bash "$root/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix wine wine64 tcl dpkg-dev perl make openssl

# --- SQLite from Debian's source package ---------------------------------------
sqlite="$build/sqlite"
if [ ! -s "$sqlite/amalgamation/sqlite3.c" ]; then
  rm -rf "$sqlite"
  bash "$root/scripts/debian-source.sh" "$build/apt" sqlite3 "$sqlite"
  mkdir -p "$sqlite/amalgamation"
  (cd "$sqlite/amalgamation" && "$sqlite/source/configure" --disable-tcl >/dev/null &&
     make sqlite3.c >/dev/null)
fi

# --- libpq and OpenSSL from Debian's source packages ---------------------------
bash "$root/scripts/windows-libpq.sh" "$build"

# --- Wine ------------------------------------------------------------------------
# The build runs the test programs too (to list their tests), so Wine is set
# up first: a private prefix and one server for the whole run, stopped at the
# end either way.
export WINEPREFIX="$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# A server that already runs for this prefix (an earlier run, a hand-run
# test) is used as it is: -p then answers non-zero.
wineserver -p || true
trap 'wineserver -k || true' EXIT
wine cmd /c exit 0 >/dev/null 2>&1 || true  # makes the prefix on the first run

# --- Build -----------------------------------------------------------------------
bash "$root/scripts/build.sh" build-win -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Debug -DDMTAVLIN_SQLITE_AMALGAMATION="$sqlite/amalgamation" \
  -DDMTAVLIN_LIBPQ_PREFIX="$build/postgresql"

# --- The suite: on company files, then on a PostgreSQL server -------------------
# The server is the Linux throwaway one (scripts/pg-server.sh), reached over
# TLS on 127.0.0.1 with a password (Wine's programs cannot reach a Unix
# socket): a SQL_ASCII database, then a UTF8 one, as scripts/test.sh runs the
# Linux builds.
server="$build/pg"
trap 'bash "$root/scripts/pg-server.sh" stop "$server"; wineserver -k || true' EXIT
if [ "${DMTAVLIN_WINDOWS_TESTS:-1}" != 0 ]; then
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600
  for database in sql_ascii utf8; do
    options=(tcp)
    [ "$database" = utf8 ] && options+=(utf8)
    pg=$(bash "$root/scripts/pg-server.sh" start "$server" "${options[@]}")
    PGPASSWORD=$(cat "$server/password") && export PGPASSWORD
    # Left out: a child killed at every client call of a create on a server
    # hangs under Wine at one of them (it never ends after TerminateProcess),
    # and so does its parent; on company files it runs above.
    DMTAVLIN_TEST_PG=$pg ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600 \
      -E '^CreateRace\.AKilledCreateLeavesACompleteFileOrNone$'
  done
fi

# --- A short session with dmtavlin.exe ------------------------------------------
# In a folder whose name holds a space and non-ASCII letters.
demo="$build/demo/dossier été"
rm -rf "$build/demo"
mkdir -p "$demo"
tool=(wine "$build/bin/dmtavlin.exe")
DMTAVLIN_DB=$(winepath -w "$demo/société.db")
export DMTAVLIN_DB DMTAVLIN_USER=alice
backup=$(winepath -w "$demo/backup.csv")
changes=$(winepath -w "$demo/changes.csv")
printf 'preference_id,preference_name,preference_value\n,invoice.terms,"Net 30, due on receipt"\n' >"$demo/changes.csv"
set -x
"${tool[@]}" init
"${tool[@]}" set invoice.footer "Thank you for your business, see you soon."
"${tool[@]}" get INVOICE.FOOTER
"${tool[@]}" set --user report.theme dark
"${tool[@]}" --as bob set --user report.theme light
"${tool[@]}" get --for bob report.theme
"${tool[@]}" set-list print.queues front-desk warehouse "back office"
"${tool[@]}" get-list print.queues
"${tool[@]}" get-list --json print.queues
"${tool[@]}" export --output "$backup"
cat "$demo/backup.csv"
"${tool[@]}" import "$changes"
"${tool[@]}" get invoice.terms
"${tool[@]}" info
# The same on a server location: the throwaway server's fresh database.
{ set +x; } 2>/dev/null
DMTAVLIN_DB=$(bash "$root/scripts/pg-server.sh" start "$server" tcp)
PGPASSWORD=$(cat "$server/password") && export PGPASSWORD
set -x
"${tool[@]}" init
"${tool[@]}" set invoice.footer "Thank you for your business, see you soon."
"${tool[@]}" get INVOICE.FOOTER
"${tool[@]}" --as bob set --user report.theme light
"${tool[@]}" get --for bob report.theme
"${tool[@]}" set-list print.queues front-desk warehouse "back office"
"${tool[@]}" get-list --json print.queues
"${tool[@]}" import "$changes"
"${tool[@]}" get invoice.terms
"${tool[@]}" info
