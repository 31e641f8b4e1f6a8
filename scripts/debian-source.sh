#!/usr/bin/env bash
# Fetches and unpacks one of Debian's source packages for the Windows build:
#   debian-source.sh APT_DIR PACKAGE DEST
# APT_DIR holds a private apt configuration (the machine's own Debian entries
# as deb-src entries, its own lists and cache), so the machine's apt is left
# as it is; it is made and updated once and shared by every package fetched
# through it. The source tree lands in DEST/source, the files apt fetched in
# DEST/download.
set -euo pipefail
apt_dir=${1:?usage: debian-source.sh APT_DIR PACKAGE DEST}
package=${2:?usage: debian-source.sh APT_DIR PACKAGE DEST}
dest=${3:?usage: debian-source.sh APT_DIR PACKAGE DEST}
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
apt_dir=$(cd "$apt_dir" && pwd)

if [ -r /etc/apt/sources.list.d/debian.sources ]; then
  sources="$apt_dir/debian.sources"
  [ -s "$sources" ] ||
    sed -E 's/^Types:.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$sources"
else
  sources="$apt_dir/sources.list"
  [ -s "$sources" ] || grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$sources"
fi
apt_options=(-o "Dir::Etc::sourcelist=$sources" -o Dir::Etc::sourceparts=/nonexistent
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
if ! ls "$apt_dir"/lists/*Sources* >/dev/null 2>&1; then
  apt-get "${apt_options[@]}" update
fi

rm -rf "$dest/download" "$dest/source"
mkdir -p "$dest/download"
(cd "$dest/download" && apt-get "${apt_options[@]}" source --download-only "$package")
dsc=$(ls "$dest"/download/*.dsc | head -1)
dpkg-source -x "$dsc" "$dest/source" >/dev/null
