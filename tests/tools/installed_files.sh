#!/usr/bin/env bash
# Installs the build tree into a prefix of its own and checks that the shell
# completions and the manual page land where bash-completion, zsh, fish and
# man look for them, and that each is what the installed program writes:
#
#   installed_files.sh BUILD-DIR WORK-DIR
set -euo pipefail
if [[ $# -ne 2 ]]; then
    echo "usage: $0 BUILD-DIR WORK-DIR" >&2
    exit 2
fi
build=$1 prefix=$2/prefix
rm -rf "$2"
mkdir -p "$2"
cmake --install "$build" --prefix "$prefix" >"$2/install.log"
unset DMTAVLIN_DB DMTAVLIN_USER DMTAVLIN_WAIT

failed=0
check() {  # PATH ARGUMENTS: the installed file PATH is what `dmtavlin ARGUMENTS` writes
    local path=$prefix/$1
    shift
    if [[ ! -s $path ]]; then
        echo "$0: $path is not installed" >&2
        failed=1
    elif ! "$prefix/bin/dmtavlin" "$@" | cmp -s - "$path"; then
        echo "$0: $path is not what 'dmtavlin $*' writes" >&2
        failed=1
    fi
}
check share/bash-completion/completions/dmtavlin completion bash
check share/zsh/site-functions/_dmtavlin completion zsh
check share/fish/vendor_completions.d/dmtavlin.fish completion fish
check share/man/man1/dmtavlin.1 manpage

# man finds the page by name in the prefix, and shows its sections.
page=$(MANPATH=$prefix/share/man man -w dmtavlin)
if [[ $page != "$prefix/share/man/man1/dmtavlin.1" ]]; then
    echo "$0: man finds '$page', not the installed page" >&2
    failed=1
fi
shown=$(MANWIDTH=80 man -l "$prefix/share/man/man1/dmtavlin.1")
for section in NAME SYNOPSIS COMMANDS; do
    grep -qx "$section" <<<"$shown" || { echo "$0: the page has no $section" >&2; failed=1; }
done
exit $failed
