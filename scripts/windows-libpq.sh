#!/usr/bin/env bash
# Cross-builds libpq for the Windows build, with TLS, from Debian's own source
# packages: OpenSSL (openssl) first, then libpq out of postgresql-15 against it.
#   windows-libpq.sh BUILD_DIR
# Installs both into BUILD_DIR/postgresql (bin: libpq.dll, libssl-3-x64.dll,
# libcrypto-3-x64.dll; lib: their import libraries; include: their headers),
# which cmake/windows-postgresql.cmake takes as DMTAVLIN_LIBPQ_PREFIX. A
# finished prefix is kept: a second run builds nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: windows-libpq.sh BUILD_DIR}
prefix="$build/postgresql"
stamp="$prefix/.complete"
[ -e "$stamp" ] && exit 0

host=x86_64-w64-mingw32
jobs=$(nproc)
rm -rf "$prefix"

# --- OpenSSL ---------------------------------------------------------------------
# Only the two libraries: no programs, no tests; the legacy provider and the
# engines are left out (libpq needs neither).
openssl="$build/openssl"
bash "$root/scripts/debian-source.sh" "$build/apt" openssl "$openssl"
rm -rf "$openssl/build" && mkdir -p "$openssl/build"
(cd "$openssl/build" &&
   perl ../source/Configure mingw64 --cross-compile-prefix=$host- CC=gcc-posix shared \
     no-tests no-legacy no-engine --prefix="$prefix" --libdir=lib >configure.log &&
   make -j"$jobs" build_libs >make.log 2>&1 && make install_dev >install.log) ||
  { tail -n 40 "$openssl"/build/*.log >&2; exit 1; }
# The DLLs beside the programs; the static archives are not wanted.
rm -f "$prefix"/lib/libssl.a "$prefix"/lib/libcrypto.a

# --- libpq -------------------------------------------------------------------------
# What libpq needs of the tree: the generated headers, the common and port
# libraries, then libpq itself.
postgresql="$build/libpq"
bash "$root/scripts/debian-source.sh" "$build/apt" postgresql-15 "$postgresql"
rm -rf "$postgresql/build" && mkdir -p "$postgresql/build"
(cd "$postgresql/build" &&
   ../source/configure --host=$host CC=$host-gcc-posix --prefix="$prefix" --with-openssl \
     --with-includes="$prefix/include" --with-libraries="$prefix/lib" \
     --without-readline --without-zlib --without-icu >configure.log 2>&1 &&
   for part in src/include src/common src/port src/interfaces/libpq; do
     make -C "$part" -j"$jobs" >>make.log 2>&1 || exit 1
   done &&
   make -C src/interfaces/libpq install >install.log 2>&1 &&
   install -m 644 ../source/src/include/postgres_ext.h src/include/pg_config_ext.h \
     "$prefix/include/") ||
  { tail -n 40 "$postgresql"/build/*.log >&2; exit 1; }
# libpq's import library is named libpq.a; the copy of the DLL in lib/ is not used.
rm -f "$prefix/lib/libpq.dll"

# The prefix is all that is kept.
rm -rf "$openssl" "$postgresql"
touch "$stamp"
