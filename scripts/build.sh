#!/usr/bin/env bash
# Configures and builds the Linux tree (Ninja, ccache) in $BUILD_DIR (build/).
# Plain arguments are target names; options go to cmake --build.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# Objects are cached by their paths relative to the checkout, so that another
# clone of the same sources finds them.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
# Line tables only (-g1): stack traces keep their files and lines, and the
# tree compiles about a third faster than with full debug information.
flags="-O2 -g1 -DNDEBUG"
if [ ! -f "$BUILD_DIR/build.ninja" ] ||
  ! grep -qx "CMAKE_CXX_FLAGS_RELWITHDEBINFO:STRING=$flags" "$BUILD_DIR/CMakeCache.txt"; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags"
fi
args=()
for a in "$@"; do
  case "$a" in
    -*) args+=("$a") ;;
    *) args+=(--target "$a") ;;
  esac
done
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" "${args[@]}"
