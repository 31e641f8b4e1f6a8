#!/usr/bin/env bash
# Installs, builds and runs a short real session of the dmtavlin tool on an
# embedded SQLite company file (./demo/company.db).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" build-release -DCMAKE_BUILD_TYPE=Release -DDMTAVLIN_BUILD_TESTS=OFF
tool="$root/build-release/bin/dmtavlin"
mkdir -p "$root/demo"
export DMTAVLIN_DB="$root/demo/company.db"
rm -f "$DMTAVLIN_DB" "$DMTAVLIN_DB-wal" "$DMTAVLIN_DB-shm"
set -x
"$tool" init
"$tool" set invoice.footer "Thank you for your business, see you soon."
"$tool" get INVOICE.FOOTER
"$tool" --as alice set --user report.theme dark
"$tool" --as alice get --user report.theme
"$tool" set --for bob report.theme light
"$tool" get --for bob report.theme
"$tool" set-list --company print.queues front-desk warehouse "back office"
"$tool" get-list --json print.queues
"$tool" --as alice sticky-set --bool aging summary 3 yes
"$tool" --as alice sticky-get --bool aging summary 3
"$tool" export --format csv --output "$root/demo/backup.csv"
cat "$root/demo/backup.csv"
"$tool" purge bob
"$tool" get --for bob report.theme || true   # gone: exit 1 with -6018
printf 'preference_id,preference_name,preference_value\n,invoice.terms,"Net 30, due on receipt"\n' > "$root/demo/changes.csv"
"$tool" import --format csv "$root/demo/changes.csv"
"$tool" get invoice.terms
"$tool" info
