#!/usr/bin/env bash
# Cross-builds the Windows x86-64 programs with MinGW-w64 (DMTavlin.dll, the
# host DLLs, dmtavlin.exe, the tests), runs the whole test suite under Wine,
# and ends with a short dmtavlin.exe session. Everything lands in build-win/:
#   build-win/sqlite   SQLite's amalgamation, made from Debian's own source
#                      package (fetched with apt-get source through a private
#                      apt configuration, so the machine's is left as it is)
#   build-win/wine     the private Wine prefix the programs run in
# DMTAVLIN_WINDOWS_TESTS=0 builds and runs the session without the suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-win"

bash "$root/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix wine wine64 tcl dpkg-dev

# --- SQLite from Debian's source package ---------------------------------------
sqlite="$build/sqlite"
if [ ! -s "$sqlite/amalgamation/sqlite3.c" ]; then
  rm -rf "$sqlite"
  mkdir -p "$sqlite/apt/lists/partial" "$sqlite/apt/cache/archives/partial" "$sqlite/download"
  # The machine's own Debian entries, as source entries.
  if [ -r /etc/apt/sources.list.d/debian.sources ]; then
    sed -E 's/^Types:.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >"$sqlite/apt/debian.sources"
    list_option=(-o "Dir::Etc::sourcelist=$sqlite/apt/debian.sources")
  else
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$sqlite/apt/sources.list"
    list_option=(-o "Dir::Etc::sourcelist=$sqlite/apt/sources.list")
  fi
  apt_options=("${list_option[@]}" -o Dir::Etc::sourceparts=/nonexistent
               -o "Dir::State::Lists=$sqlite/apt/lists" -o "Dir::Cache=$sqlite/apt/cache")
  apt-get "${apt_options[@]}" update
  (cd "$sqlite/download" && apt-get "${apt_options[@]}" source --download-only sqlite3)
  dsc=$(ls "$sqlite"/download/sqlite3_*.dsc | head -1)
  dpkg-source -x "$dsc" "$sqlite/source" >/dev/null
  mkdir -p "$sqlite/amalgamation"
  (cd "$sqlite/amalgamation" && "$sqlite/source/configure" --disable-tcl >/dev/null &&
     make sqlite3.c >/dev/null)
fi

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
  -DCMAKE_BUILD_TYPE=Debug -DDMTAVLIN_SQLITE_AMALGAMATION="$sqlite/amalgamation"

if [ "${DMTAVLIN_WINDOWS_TESTS:-1}" != 0 ]; then
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600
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
"${tool[@]}" --db "host=db.example dbname=books" info || true  # no PostgreSQL engine here: exit 1
"${tool[@]}" info
