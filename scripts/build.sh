#!/usr/bin/env bash
# Configures and builds one build folder: build.sh FOLDER [cmake options...]
# Our own builds treat warnings as errors; the tree alone does not.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$root" -B "$root/$dir" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@"
cmake --build "$root/$dir" -j"$(nproc)"
