#!/usr/bin/env bash
# Lists the product's functions longer than LINES (default 80) lines, longest
# first: long-functions.sh BUILD_FOLDER [LINES]. Reads the compile commands
# of a configured build (clang-tidy's readability-function-size); tests,
# benchmarks and fuzz targets are left out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: long-functions.sh BUILD_FOLDER [LINES]}
lines=${2:-80}
db="$root/$build/compile_commands.json"
[ -f "$db" ] || { echo "long-functions.sh: $db is missing: configure $build first" >&2; exit 2; }
python3 - "$db" "$root" <<'PY' | xargs -P "$(nproc)" -n 4 clang-tidy -p "$root/$build" --quiet \
    --checks='-*,readability-function-size' \
    --config="{CheckOptions: [{key: readability-function-size.LineThreshold, value: $lines}]}" 2>/dev/null |
import json, sys
root = sys.argv[2] + "/"
seen = set()
for entry in json.load(open(sys.argv[1])):
    f = entry["file"]
    rel = f[len(root):] if f.startswith(root) else None
    if rel and rel.split("/")[0] in ("src", "host", "tools") and f not in seen:
        seen.add(f)
        print(f)
PY
  awk -v root="$root/" '
    /warning: function .* exceeds recommended size/ { sub(root, ""); split($0, p, ":"); where = p[1] ":" p[2]
      match($0, /function \x27[^\x27]*\x27/); name = substr($0, RSTART + 10, RLENGTH - 11) }
    /note: [0-9]+ lines including whitespace and comments/ && where != "" {
      match($0, /note: [0-9]+/); n = substr($0, RSTART + 6, RLENGTH - 6); print n "\t" name "\t" where; where = "" }
  ' | sort -u | sort -rn
