#!/usr/bin/env bash
# Checks that each layer's sources reach only the layer below them:
#   - the tool (tools/) knows no SQL: it includes nothing of the SQL client,
#     calls no embedded-SQL function and names no company table (the database
#     manager's company store does all of that);
#   - the library (src/, include/) never touches an engine.
#
#   check_layers.sh <source root>
# Prints every offending line and fails when there is one.
set -euo pipefail
root=${1:?usage: check_layers.sh SOURCE_ROOT}
status=0

# Prints the lines of the files below DIR that match the extended regular
# expression; any match fails the check.
refuse() {
  local what=$1 dir=$2 pattern=$3
  local found
  found=$(grep -rnE --include='*.cpp' --include='*.h' "$pattern" "$root/$dir" || true)
  if [ -n "$found" ]; then
    echo "check_layers: $what:" >&2
    echo "$found" | sed "s|^$root/||" >&2
    status=1
  fi
}

refuse "the tool includes the SQL client" tools '#include[[:space:]]*"SQLClient/'
refuse "the tool calls the embedded-SQL interface" tools '\b(dbcl|dbpp)_[a-z_]+[[:space:]]*\('
refuse "the tool names a company table" tools '\b(cf_pref_attribute|cf_pref_attribute_value|dm_abm_sequence|dm_company_file)\b'
refuse "the library reaches an engine" src '#include[[:space:]]*[<"](sqlite3\.h|libpq-fe\.h|engines/)'
refuse "the library's headers reach an engine" include '#include[[:space:]]*[<"](sqlite3\.h|libpq-fe\.h|engines/)'
exit $status
