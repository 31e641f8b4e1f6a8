#!/usr/bin/env bash
# Checks the unpacked Windows release folder:
#
#   check_package.sh FOLDER SOURCE-ROOT VERSION_INFO.exe CONTENTS.txt
#
# - it holds exactly the files CONTENTS.txt lists, and the installed headers,
#   which are the source tree's own (a header added to the tree ships without
#   an edit here; a stray or missing file fails);
# - no binary carries debug sections (stripped), and each of ours has the version
#   resource of the project's version, read under Wine the way Windows reads it.
set -euo pipefail
if [[ $# -ne 4 ]]; then
    echo "usage: $0 FOLDER SOURCE-ROOT VERSION_INFO.exe CONTENTS.txt" >&2
    exit 2
fi
folder=$1 root=$2 version_info=$3 contents=$4
objdump=x86_64-w64-mingw32-objdump

expected=$(mktemp) actual=$(mktemp)
trap 'rm -f "$expected" "$actual"' EXIT
{
    grep -v -e '^#' -e '^$' "$contents"
    (cd "$root/include" && find DMTavlin -type f | sed 's|^|include/|')
    for component in utility/Util sqlclient/SQLClient dbmgr/DBMgr dbcore/DBCore; do
        (cd "$root/host/$component" && find . -name '*.h' | sed "s|^\./|include/${component#*/}/|")
    done
} | LC_ALL=C sort >"$expected"
(cd "$folder" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$actual"
if ! diff -u "$expected" "$actual"; then
    echo "$0: $folder holds other files than expected (- missing, + unexpected)" >&2
    exit 1
fi

# Every binary is stripped; ours are all but SQLite's and the MinGW runtime's.
ours=()
while IFS= read -r binary; do
    if "$objdump" -h "$binary" | grep -q '\.debug_'; then
        echo "$0: ${binary#"$folder"/} is not stripped" >&2
        exit 1
    fi
    case ${binary##*/} in
        sqlite3.dll | libstdc++-6.dll | libgcc_s_seh-1.dll | libwinpthread-1.dll) ;;
        libpq.dll | libssl-3-x64.dll | libcrypto-3-x64.dll) ;;
        *) ours+=("$binary") ;;
    esac
done < <(find "$folder" -type f \( -name '*.dll' -o -name '*.exe' \) | LC_ALL=C sort)
version=$(sed -n 's/^Version: //p' "$folder/lib/pkgconfig/dmtavlin.pc")
windows_paths=()
for binary in "${ours[@]}"; do windows_paths+=("$(winepath -w "$binary")"); done
wine "$version_info" "$version" "${windows_paths[@]}"
