#!/usr/bin/env bash
# Cross-builds the Windows x86-64 programs with MinGW-w64 (DMTavlin.dll, the
# host DLLs, dmtavlin.exe, the tests) in a Debug and a Release build, runs the
# whole test suite under Wine on each, and the web page's browser test (Linux
# Chromium on dmtavlin.exe serve), packs the Release build into the release
# folder and its ZIP, checks them, and ends with a short dmtavlin.exe session
# from the release folder.
#   build-win/         the Debug build
#   build-win/sqlite   SQLite's amalgamation, made from Debian's own source
#                      package (fetched with apt-get source through a private
#                      apt configuration in build-win/apt, so the machine's is
#                      left as it is: scripts/debian-source.sh)
#   build-win/postgresql  libpq and OpenSSL, cross-built from Debian's source
#                      packages by scripts/windows-libpq.sh
#   build-win/httplib  cpp-httplib's single header (include/httplib.h), from
#                      Debian's source package the same way as SQLite
#   build-win/wine     the private Wine prefix the programs run in
#   build-win-rel/     the Release build; build-win-rel/package/ holds
#                      DMTavlin-VERSION-win64.zip and the folder it unpacks to
# DMTAVLIN_WINDOWS_TESTS=0 builds, packs and runs the session without the suites.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-win"
release="$root/build-win-rel"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"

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

# --- cpp-httplib from Debian's source package -----------------------------------
# Debian's binary package holds a header split for its Linux library; the
# upstream header in the source package (with Debian's patches applied) is
# whole by itself.
httplib="$build/httplib"
if [ ! -s "$httplib/include/httplib.h" ]; then
  rm -rf "$httplib"
  bash "$root/scripts/debian-source.sh" "$build/apt" cpp-httplib "$httplib"
  mkdir -p "$httplib/include"
  cp "$httplib/source/httplib.h" "$httplib/include/"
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
# The program for web pages, which `dmtavlin serve --open` asks the shell
# for: a fresh prefix knows winebrowser (which hands a page to xdg-open) but
# does not give it .html files.
wine reg add 'HKCR\.html' /ve /d htmlfile /f >/dev/null 2>&1

# --- Builds and their suites ----------------------------------------------------
# build_and_test FOLDER TYPE: configures and builds one build, then runs its suite.
build_and_test() {
  local folder=$1 type=$2 started=$SECONDS
  bash "$root/scripts/build.sh" "$folder" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE="$type" -DDMTAVLIN_SQLITE_AMALGAMATION="$sqlite/amalgamation" \
    -DDMTAVLIN_LIBPQ_PREFIX="$build/postgresql" -DDMTAVLIN_HTTPLIB_INCLUDE="$httplib/include"
  echo "windows.sh: $type build took $((SECONDS - started)) s"
  if [ "${DMTAVLIN_WINDOWS_TESTS:-1}" != 0 ]; then
    started=$SECONDS
    # A test that fails is run once more: now and then under Wine 8 a test
    # program ends as it starts, with no output at all (in 2 of 6 suite runs
    # here, one test each time, while a serve test's console sent Ctrl+C,
    # though no run of the two side by side brought it on). A failure that
    # comes again still fails the script.
    ctest --test-dir "$root/$folder" --output-on-failure -j"$(nproc)" --timeout 600 \
      --repeat until-pass:2
    echo "windows.sh: $type suite took $((SECONDS - started)) s"
    # The page of dmtavlin.exe serve, driven in Linux Chromium.
    started=$SECONDS
    bash "$root/scripts/browser-test.sh" --wine "$folder"
    echo "windows.sh: $type browser test took $((SECONDS - started)) s"
  fi
}
build_and_test build-win Debug
build_and_test build-win-rel Release

# --- The suite: on company files, then on a PostgreSQL server -------------------
# The server is the Linux throwaway one (scripts/pg-server.sh), reached over
# TLS on 127.0.0.1 with a password (Wine's programs cannot reach a Unix
# socket): a SQL_ASCII database, then a UTF8 one, as scripts/test.sh runs the
# Linux builds.
server="$build/pg"
trap 'bash "$root/scripts/pg-server.sh" stop "$server"; wineserver -k || true' EXIT
if [ "${DMTAVLIN_WINDOWS_TESTS:-1}" != 0 ]; then
  # The Debug build above ran on company files; it runs on the server too.
  for database in sql_ascii utf8; do
    options=(tcp)
    [ "$database" = utf8 ] && options+=(utf8)
    pg=$(bash "$root/scripts/pg-server.sh" start "$server" "${options[@]}")
    PGPASSWORD=$(cat "$server/password") && export PGPASSWORD
    # Left out: a child killed at every client call of a create on a server
    # hangs under Wine at one of them (it never ends after TerminateProcess),
    # and so does its parent; on company files it runs above.
    # A test that fails is run once more: under Wine 8, loading the engine
    # module (libpq with OpenSSL) has failed now and then with "DLL
    # initialization failed" (1 test of 419, in 1 of 3 runs), which no Linux
    # run shows; a failure that comes again still fails the script.
    DMTAVLIN_TEST_PG=$pg ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600 \
      --repeat until-pass:2 -E '^CreateRace\.AKilledCreateLeavesACompleteFileOrNone$'
  done
fi

# --- The release folder -----------------------------------------------------------
# The installed tree of the Release build, stripped, as a ZIP (cpack), and the
# folder it unpacks to, which the checks and the session below use: what is
# checked is what ships.
started=$SECONDS
rm -rf "$release"/package/DMTavlin-*-win64*  # an earlier version's too
(cd "$release" && cpack --config CPackConfig.cmake >/dev/null)
zip=$(ls "$release"/package/DMTavlin-*-win64.zip)
package="${zip%.zip}"
(cd "$release/package" && cmake -E tar xf "$zip")
echo "windows.sh: $(basename "$zip") $(du -k "$zip" | cut -f1) KiB, unpacked $(du -sk "$package" | cut -f1) KiB"

if [ "${DMTAVLIN_WINDOWS_TESTS:-1}" != 0 ]; then
  bash "$root/tests/windows/check_package.sh" "$package" "$root" \
    "$release/bin/version_info.exe" "$root/tests/windows/package_contents.txt"
  # A MinGW host program built against the unpacked ZIP, both ways.
  for way in find_package pkg-config; do
    DMTAVLIN_CONSUMER_TOOLCHAIN="$toolchain" DMTAVLIN_CONSUMER_HEADERS="$release/windows-headers" \
      bash "$root/tests/install/check_install.sh" "$way" "$zip" "$release/package-consumer-$way" \
      x86_64-w64-mingw32-g++-posix
  done
  echo "windows.sh: the package's contents, versions and host programs check"
fi
echo "windows.sh: the package step took $((SECONDS - started)) s"

# --- A short session with dmtavlin.exe ------------------------------------------
# From the release folder, in a folder whose name holds a space and non-ASCII letters.
demo="$build/demo/dossier été"
rm -rf "$build/demo"
mkdir -p "$demo"
tool=(wine "$package/bin/dmtavlin.exe")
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
