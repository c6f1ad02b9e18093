#!/usr/bin/env bash
# Builds the Windows tree in build-win/ with mingw-w64 and runs its tests under
# Wine (wine64) through CTest's cross-compiling emulator. The libraries come
# from the prefix of scripts/setup-windows.sh, built once per machine.
# Extra arguments go to ctest (for example: -R Process). QUARN_WINDOWS_TESTS=0
# skips it all.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${QUARN_WINDOWS_TESTS:-1}" = 0 ]; then
  echo "test-windows: skipped (QUARN_WINDOWS_TESTS=0)"
  exit 0
fi
started=$(date +%s)
build=${WIN_BUILD_DIR:-build-win}

prefix=$(./scripts/setup-windows.sh)
if [ ! -f "$build/build.ninja" ] || ! grep -qx "QUARN_WIN_DEPS:PATH=$prefix" "$build/CMakeCache.txt"; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DQUARN_WIN_DEPS="$prefix" -DQUARN_BENCHMARKS=OFF
fi
cmake --build "$build" -j "${JOBS:-2}"
built=$(date +%s)

# One Wine prefix per build tree, made once (it takes several seconds) and
# switched to Windows 10. No display, no Mono or Gecko installers.
wine=/usr/lib/wine/wine64
export WINEPREFIX=$PWD/$build/wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/.quarn-ready" ]; then
  rm -rf "$WINEPREFIX"
  "$wine" wineboot --init </dev/null >/dev/null 2>&1
  "$wine" winecfg -v win10 </dev/null >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.quarn-ready"
fi
# A persistent wineserver, started by one program whose standard streams are
# not ctest's: otherwise the server inherits ctest's pipe and ctest waits for
# it to close.
wineserver -p
"$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

status=0
(cd "$build" && ctest --output-on-failure -j "${JOBS:-2}" "$@" </dev/null) || status=$?
echo "test-windows: build $((built - started)) s, tests $(($(date +%s) - built)) s"
exit $status
