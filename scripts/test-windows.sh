#!/usr/bin/env bash
# Builds the Windows tree in build-win/ with mingw-w64 and runs its tests under
# Wine (wine64) through CTest's cross-compiling emulator. The libraries come
# from the prefix of scripts/setup-windows.sh, built once per machine.
# Extra arguments go to ctest (for example: -R Process). QUARN_WINDOWS_TESTS=0
# skips it all; QUARN_PHASE=build only builds (the prefix and the tree),
# QUARN_PHASE=test only runs the tests of a tree already built.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${QUARN_WINDOWS_TESTS:-1}" = 0 ]; then
  echo "test-windows: skipped (QUARN_WINDOWS_TESTS=0)"
  exit 0
fi
started=$(date +%s)
build=${WIN_BUILD_DIR:-build-win}
phase=${QUARN_PHASE:-all}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

if [ "$phase" != test ]; then
  prefix=$(./scripts/setup-windows.sh)
  # No debug information in the test tree: it halves the time of the compiler
  # and of the linker (the program alone carries over 100 MB of it otherwise).
  flags="-O2 -g0 -DNDEBUG"
  if [ ! -f "$build/build.ninja" ] || ! grep -qx "QUARN_WIN_DEPS:PATH=$prefix" "$build/CMakeCache.txt" ||
    ! grep -qx "CMAKE_CXX_FLAGS_RELWITHDEBINFO:STRING=$flags" "$build/CMakeCache.txt"; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DQUARN_WIN_DEPS="$prefix" -DQUARN_BENCHMARKS=OFF \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags"
  fi
  cmake --build "$build" -j "${JOBS:-2}"
fi
built=$(date +%s)
if [ "$phase" = build ]; then
  echo "test-windows: build $((built - started)) s"
  exit 0
fi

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
wineserver -p 2>/dev/null || true  # one may already be running for this prefix
"$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

status=0
(cd "$build" && ctest --output-on-failure -j "${JOBS:-2}" "$@" </dev/null) || status=$?

# The program itself under Wine: it prints its address, serves the state
# view and quits through its API, removing its instance file.
program_check() {
  local data out url token host
  data=$(mktemp -d)
  out="$data/out.txt"
  "$wine" "$build/src/quarn-vpn.exe" -nowindow -data "Z:${data//\//\\}" -port 0 >"$out" 2>&1 </dev/null &
  local pid=$!
  for _ in $(seq 1 60); do grep -q 'http://' "$out" && break; sleep 0.5; done
  url=$(grep -o 'http://[^ ]*' "$out" | tr -d '\r' | head -1)
  token=${url##*t=}
  host=${url#http://}
  host=${host%%/*}
  if [ -z "$url" ] || ! grep -q '^QUARN VPN 1.04 — http://127.0.0.1:' "$out"; then
    echo "program check: no address line"; cat "$out"; kill "$pid" 2>/dev/null; return 1
  fi
  if ! curl -fsS -m 10 "http://$host/api/state?t=$token" | grep -q '"os":"windows/amd64"'; then
    echo "program check: state view not served"; kill "$pid" 2>/dev/null; return 1
  fi
  if [ "$(curl -s -m 10 -o /dev/null -w '%{http_code}' "http://$host/api/state")" != 403 ]; then
    echo "program check: request without token not refused"; kill "$pid" 2>/dev/null; return 1
  fi
  curl -fsS -m 10 -X POST -H "X-Token: $token" -d '{}' "http://$host/api/quit?t=$token" >/dev/null
  local code=0
  wait "$pid" || code=$?
  if [ "$code" != 0 ] || [ -e "$data/instance.json" ] || ! grep -q '\[APP\] Выход' "$data"/logs/*.log; then
    echo "program check: quit failed (exit $code)"; return 1
  fi
  rm -rf "$data"
  echo "program check: quarn-vpn.exe served its state and quit under Wine"
}
program_check || status=1

# ---- Installer ------------------------------------------------------------
# The release made from this tree's program (scripts/test-installer.sh, which
# also runs alone): the archive is reproducible and runs from a Cyrillic
# folder; the installer installs, the uninstaller stops a running program,
# cleans up and removes, keeping the data folder unless /PURGE.
QUARN_WINE_READY=1 WIN_BUILD_DIR=$build ./scripts/test-installer.sh </dev/null || status=1
# ---- end of the installer block ------------------------------------------
echo "test-windows: build $((built - started)) s, tests $(($(date +%s) - built)) s"
exit $status
