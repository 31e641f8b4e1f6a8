#!/usr/bin/env bash
# Installs the build tree into a prefix of its own, moves the installed tree
# elsewhere, and builds and runs the consumer program (consumer.cpp) against
# the moved copy, the way a host program would:
#
#   check_install.sh find_package|pkg-config BUILD-DIR WORK-DIR CXX [FLAGS...]
#
# FLAGS go to the consumer's compile and link (the sanitizer flags of an
# instrumented build). The move shows that nothing installed remembers the
# prefix it was installed to, nor the one the tree was configured with.
set -euo pipefail
if [[ $# -lt 4 ]]; then
    echo "usage: $0 find_package|pkg-config BUILD-DIR WORK-DIR CXX [FLAGS...]" >&2
    exit 2
fi
how=$1 build=$2 work=$3 cxx=$4
shift 4
flags="$*"
here=$(cd "$(dirname "$0")" && pwd)
# A cross build (Windows) names its toolchain file and the headers a host
# program brings itself (Boost's); the consumer then runs through Wine, its
# DLLs found in the prefix's bin folder.
toolchain=${DMTAVLIN_CONSUMER_TOOLCHAIN:-}
cross=()
if [[ -n $toolchain ]]; then
    cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
    flags="$flags -isystem ${DMTAVLIN_CONSUMER_HEADERS:?}"
fi

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/staged" >"$work/install.log"
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

case $how in
    find_package)
        cmake -S "$here/cmake" -B "$work/consumer" -DCMAKE_CXX_COMPILER="$cxx" \
            -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
            -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
            ${toolchain:+-DCMAKE_FIND_ROOT_PATH="$prefix"} "${cross[@]}" >"$work/configure.log"
        cmake --build "$work/consumer" >"$work/build.log"
        program=$work/consumer/consumer
        ;;
    pkg-config)
        pc=$(find "$prefix" -name dmtavlin.pc)
        [[ -n $pc ]] || { echo "$0: no dmtavlin.pc under $prefix" >&2; exit 1; }
        export PKG_CONFIG_PATH=$(dirname "$pc")
        libdir=$(pkg-config --variable=libdir dmtavlin)
        # A libdir outside the moved tree means the file still names a prefix.
        [[ $(cd "$libdir" && pwd) == "$prefix"/* ]] ||
            { echo "$0: dmtavlin.pc points at $libdir, outside $prefix" >&2; exit 1; }
        # shellcheck disable=SC2046,SC2086
        "$cxx" -std=c++20 $flags $(pkg-config --cflags dmtavlin) "$here/consumer.cpp" \
            -o "$work/consumer-pc" $(pkg-config --libs dmtavlin) -Wl,-rpath,"$libdir"
        program=$work/consumer-pc
        ;;
    *)
        echo "$0: unknown way '$how'" >&2
        exit 2
        ;;
esac

if [[ -n $toolchain ]]; then
    WINEPATH=$(winepath -w "$prefix/bin") wine "$program.exe" "$(winepath -w "$work/company.db")"
else
    "$program" "$work/company.db"
fi
