#!/usr/bin/env bash
# Installs the build tree into a prefix of its own, moves the installed tree
# elsewhere, and builds and runs the consumer program (consumer.cpp) against
# the moved copy, the way a host program would:
#
#   check_install.sh find_package|pkg-config BUILD-DIR|PACKAGE.zip WORK-DIR CXX [FLAGS...]
#
# A ZIP (the Windows package, one folder inside) is unpacked in place of the
# install.
# FLAGS go to the consumer's compile and link (the sanitizer flags of an
# instrumented build). The move shows that nothing installed remembers the
# prefix it was installed to, nor the one the tree was configured with.
set -euo pipefail
if [[ $# -lt 4 ]]; then
    echo "usage: $0 find_package|pkg-config BUILD-DIR|PACKAGE.zip WORK-DIR CXX [FLAGS...]" >&2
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
if [[ $build == *.zip ]]; then
    mkdir "$work/unpacked"
    (cd "$work/unpacked" && cmake -E tar xf "$(cd "$(dirname "$build")" && pwd)/${build##*/}")
    mv "$work/unpacked"/* "$work/prefix"
else
    cmake --install "$build" --prefix "$work/staged" >"$work/install.log"
    mv "$work/staged" "$work/prefix"
fi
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
        # A Windows program finds its DLLs beside it or on the path, not
        # through a run path.
        rpath=()
        [[ -n $toolchain ]] || rpath=(-Wl,-rpath,"$libdir")
        # shellcheck disable=SC2046,SC2086
        "$cxx" -std=c++20 $flags $(pkg-config --cflags dmtavlin) "$here/consumer.cpp" \
            -o "$work/consumer-pc" $(pkg-config --libs dmtavlin) "${rpath[@]}"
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

# The tool's modules travel with the tree: the web server of `serve`, and the
# PostgreSQL engine of the SQL client (DMTAVLIN_CONSUMER_SERVER_ENGINE=1 when
# the build has one), which is looked for beside the client's library only,
# and whose absence is a clear failure of the server location alone.
if [[ -z $toolchain ]]; then
    tool=$prefix/bin/dmtavlin
    "$tool" --db "$work/company.db" serve --listen 127.0.0.1:0 >"$work/serve.out" \
        2>"$work/serve.log" &
    serving=$!
    for _ in $(seq 100); do
        [[ -s $work/serve.out ]] || ! kill -0 "$serving" 2>/dev/null && break
        sleep 0.1
    done
    kill -INT "$serving" 2>/dev/null || true
    wait "$serving" || true
    grep -q '^http://127.0.0.1:' "$work/serve.out" ||
        { echo "$0: the moved tree's serve did not start:" >&2; cat "$work/serve.log" >&2; exit 1; }
fi
if [[ ${DMTAVLIN_CONSUMER_SERVER_ENGINE:-0} == 1 ]]; then
    if [[ -n $toolchain ]]; then
        # The Windows tool under Wine: a port where nothing listens.
        tool=(wine "$prefix/bin/dmtavlin.exe")
        server="host=127.0.0.1 port=1 dbname=books"
        db=$(winepath -w "$work/company.db")
    else
        tool=("$prefix/bin/dmtavlin")
        server="host=$work/nowhere dbname=books"
        db=$work/company.db
    fi
    if "${tool[@]}" --db "$server" info 2>"$work/server.log"; then
        echo "$0: info on a server where none listens succeeded" >&2; exit 1
    fi
    grep -q "cannot connect to the PostgreSQL server" "$work/server.log" ||
        { echo "$0: the moved tree's PostgreSQL engine:" >&2; cat "$work/server.log" >&2; exit 1; }
    find "$prefix" -name '*dmhost_pgengine*' -delete
    if "${tool[@]}" --db "$server" info 2>"$work/server.log"; then
        echo "$0: info on a server without the engine succeeded" >&2; exit 1
    fi
    grep -q "cannot load the SQL client's PostgreSQL engine: .*dmhost_pgengine" \
        "$work/server.log" ||
        { echo "$0: without the engine module:" >&2; cat "$work/server.log" >&2; exit 1; }
    # A company file does not need it.
    "${tool[@]}" --db "$db" info >/dev/null
fi
