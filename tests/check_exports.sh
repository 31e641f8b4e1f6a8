#!/usr/bin/env bash
# Checks that a shared library exports exactly the interface listed in a file.
#
#   check_exports.sh <library.so|library.dll> <expected list>
#
# The list holds one demangled symbol per line (blank lines and lines starting
# with '#' are ignored). The library's dynamic symbols (nm -D --defined-only)
# are compared with it after dropping what the library does not own:
#   - symbols the linker defines (_init, _fini, __bss_start, _edata, _end);
#   - weak instantiations that the compiler emits for code of other modules
#     (templates, vtables and typeinfo of std, boost and the host libraries),
#     recognised as weak symbols (nm types V, W, u) whose entity lies in one
#     of those namespaces.
# Every strong symbol counts, whatever its namespace: a host function defined
# in this library would be a leak too. Constructors and destructors appear
# once whatever the number of their variants (complete, base, deleting).
# Fails with a diff (- listed but missing, + exported but not listed).
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 <library.so> <expected list>" >&2
    exit 2
fi
library=$1
expected=$2
[[ -r $library ]] || { echo "$0: cannot read $library" >&2; exit 2; }
[[ -r $expected ]] || { echo "$0: cannot read $expected" >&2; exit 2; }

export LC_ALL=C
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "<type> <demangled name>" per symbol; nm prints "<address> <type> <name>"
# (no address for some absolute symbols). A Windows DLL has no dynamic symbol
# table: its export table (objdump -p) lists exactly what it exports, each a
# strong definition ("T").
case $library in
*.dll)
    objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
    "$objdump" -p "$library" |
        sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -n -E 's/^[[:space:]]*\[ *[0-9]+\] (.+)$/\1/p' | c++filt |
        sed 's/^/T /' >"$work/typed"
    ;;
*)
    nm -D --defined-only -C "$library" >"$work/nm"
    sed -E -e 's/^[0-9a-fA-F]+ //' -e 's/^ +//' "$work/nm" >"$work/typed"
    ;;
esac

foreign='(std|boost|__gnu_cxx|__cxxabiv1|Util|DBMgr|DMUtil)::'
awk -v foreign="$foreign" '
    {
        type = $1
        name = substr($0, length(type) + 2)
        if (name ~ /^(_init|_fini|__bss_start|_edata|_end)$/) next
        if (type ~ /^[VWu]$/) {
            entity = name
            sub(/^(typeinfo name for|typeinfo for|vtable for|VTT for|construction vtable for|guard variable for) /, "", entity)
            # A template function carries a plain return type before its
            # qualified name.
            if (entity ~ ("^([A-Za-z_][A-Za-z0-9_ *&]* )?" foreign)) next
        }
        print name
    }' "$work/typed" | sort -u >"$work/actual"

{ grep -v -e '^[[:space:]]*$' -e '^[[:space:]]*#' "$expected" || true; } | sort -u >"$work/expected"

if ! diff -u --label expected --label exported "$work/expected" "$work/actual" >"$work/diff"; then
    echo "$library does not export exactly the interface of $expected:" >&2
    cat "$work/diff" >&2
    exit 1
fi
echo "$library: $(wc -l <"$work/actual") exported symbols, as listed"
