#!/usr/bin/env bash
# The page of `dmtavlin serve` in a real headless Chromium, driven by Selenium
# (tests/tools/serve_browser.py):
#   browser-test.sh [--wine] BUILD_FOLDER [LOCATION]
# On a new company file in a temporary folder, or at LOCATION (a server
# location whose schema holds no company tables yet). Without LOCATION it
# leaves a screenshot of the page in BUILD_FOLDER/serve.png. With --wine the
# build is the Windows one: dmtavlin.exe runs under Wine (in the WINEPREFIX
# of the caller, scripts/windows.sh) and the same Linux Chromium drives its
# page. Installs the browser, its driver and Selenium from Debian when they
# are missing, and the accessibility check (axe-core) with the machine's npm
# into BUILD_FOLDER/npm.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=(dmtavlin)
if [ "${1:-}" = --wine ]; then
  tool=(dmtavlin.exe --runner wine)
  shift
fi
build=${1:?usage: browser-test.sh [--wine] BUILD_FOLDER [LOCATION]}
bash "$root/scripts/install-deps.sh" chromium chromium-driver python3-selenium
command -v npm >/dev/null || { echo "browser-test.sh: npm is needed for axe-core" >&2; exit 1; }
axe_version=4.14.1
axe="$root/$build/npm/node_modules/axe-core/axe.min.js"
if ! grep -qs "\"version\": \"$axe_version\"" "$root/$build/npm/node_modules/axe-core/package.json"; then
  npm install --no-save --no-audit --no-fund --prefix "$root/$build/npm" "axe-core@$axe_version" >&2
fi
args=()
if [ $# -ge 2 ]; then
  args=(--db "$2")
else
  args=(--screenshot "$root/$build/serve.png")
fi
# Debian's Python sees Debian's python3-selenium; another python3 first on
# PATH might not.
/usr/bin/python3 "$root/tests/tools/serve_browser.py" "$root/$build/bin/${tool[0]}" "${tool[@]:1}" \
  "${args[@]}" --axe "$axe"
