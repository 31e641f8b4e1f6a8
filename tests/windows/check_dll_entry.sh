#!/usr/bin/env bash
# Checks that each DLL given has our entry point, which declines the
# loader's thread calls: its import table (objdump -p) names
# DisableThreadLibraryCalls, which nothing else of ours calls.
#
#   check_dll_entry.sh <DLL>...
set -euo pipefail
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
[[ $# -gt 0 ]] || { echo "usage: $0 <DLL>..." >&2; exit 2; }
failed=0
for dll in "$@"; do
    # The import table lists "<hint> <name>" under each DLL it imports from.
    table=$("$objdump" -p "$dll")
    if grep -Eq '^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+DisableThreadLibraryCalls$' <<<"$table"; then
        echo "ok: $(basename "$dll") imports DisableThreadLibraryCalls"
    else
        echo "FAILED: $(basename "$dll") does not import DisableThreadLibraryCalls" >&2
        failed=1
    fi
done
exit $failed
