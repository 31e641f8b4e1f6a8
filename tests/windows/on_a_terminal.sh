#!/usr/bin/env bash
# Runs a command on a pseudo-terminal of its own (script(1)), so that Wine
# gives the Windows program it starts a console; prints what the command
# wrote (not the terminal's drawing of it) and answers its exit status.
#
#   on_a_terminal.sh <program> [<argument>...]
set -uo pipefail
[[ $# -gt 0 ]] || { echo "usage: $0 <program> [<argument>...]" >&2; exit 2; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
command=$(printf '%q ' "$@")
script -qec "$command >$(printf '%q' "$log") 2>&1" /dev/null >/dev/null 2>&1 </dev/null
status=$?
cat "$log"
exit $status
