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
# The release's installer made from this tree's program (scripts/release.sh,
# makensis only), installed silently into this prefix; the installed program
# serves its state from the default data folder; the silent uninstaller
# removes the program, its Start-menu link and its "Programs and Features"
# entry and keeps the data folder, unless /PURGE asks for it.
installer_check() {
  local dist key prog link appdata roaming setup url host token out pid code
  key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QUARN VPN'
  prog="$WINEPREFIX/drive_c/Program Files/QUARN VPN"
  link="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/QUARN VPN.lnk"
  roaming=$("$wine" cmd /c echo %APPDATA% </dev/null 2>/dev/null | tr -d '\r')
  appdata="$(winepath -u "$roaming" 2>/dev/null)/QUARN_VPN"
  dist=$(mktemp -d)
  if ! QUARN_DIST=$dist QUARN_RELEASE_FROM=$build/src/quarn-vpn.exe ./scripts/release.sh >"$dist/release.log" 2>&1; then
    echo "installer check: release failed"; cat "$dist/release.log"; return 1
  fi
  setup=$(ls "$dist"/quarn-vpn-*-setup.exe)
  rm -rf "$appdata"
  "$wine" "$setup" /S </dev/null >/dev/null 2>&1 || { echo "installer check: the installer failed"; return 1; }
  local f
  for f in "$prog/quarn-vpn.exe" "$prog/uninstall.exe" "$prog/licenses/openssl.txt" "$link"; do
    [ -f "$f" ] || { echo "installer check: $f not installed"; return 1; }
  done
  local entry
  entry=$("$wine" reg query "$key" </dev/null 2>/dev/null | tr -d '\r')
  for f in "DisplayName    REG_SZ    QUARN VPN" "DisplayVersion    REG_SZ    $(sed -n 's/^#define QUARN_FILE_VERSION_TEXT "\(.*\)"/\1/p' "$build/generated/app/version.hpp")" \
    "Publisher    REG_SZ" "DisplayIcon    REG_SZ    C:\\Program Files\\QUARN VPN\\quarn-vpn.exe,0" \
    "UninstallString    REG_SZ    \"C:\\Program Files\\QUARN VPN\\uninstall.exe\"" "EstimatedSize    REG_DWORD"; do
    grep -qF "$f" <<<"$entry" || { echo "installer check: no \"$f\" in the uninstall entry:"; echo "$entry"; return 1; }
  done

  # The installed (stripped) program with its default data folder.
  out="$dist/out.txt"
  "$wine" "$prog/quarn-vpn.exe" -nowindow -port 0 >"$out" 2>&1 </dev/null &
  pid=$!
  for _ in $(seq 1 60); do grep -q 'http://' "$out" && break; sleep 0.5; done
  url=$(grep -o 'http://[^ ]*' "$out" | tr -d '\r' | head -1)
  token=${url##*t=}
  host=${url#http://}
  host=${host%%/*}
  if [ -z "$url" ] || ! curl -fsS -m 10 "http://$host/api/state?t=$token" | grep -q '"dataDir":"[^"]*\\\\QUARN_VPN"'; then
    echo "installer check: the installed program did not serve its state"; cat "$out"; kill "$pid" 2>/dev/null; return 1
  fi
  curl -fsS -m 10 -X POST -H "X-Token: $token" -d '{}' "http://$host/api/quit?t=$token" >/dev/null
  code=0
  wait "$pid" || code=$?
  [ "$code" = 0 ] && [ -d "$appdata/logs" ] || { echo "installer check: quit failed (exit $code) or no $appdata/logs"; return 1; }

  # Silent uninstall (the uninstaller goes on from a copy of itself, so its
  # end is awaited by what it removes).
  uninstall() {
    "$wine" "$prog/uninstall.exe" /S "$@" </dev/null >/dev/null 2>&1 || return 1
    for _ in $(seq 1 120); do
      [ ! -e "$prog" ] && [ ! -e "$link" ] && ! "$wine" reg query "$key" </dev/null >/dev/null 2>&1 && return 0
      sleep 0.5
    done
    return 1
  }
  uninstall || { echo "installer check: the uninstaller left $prog, the link or the entry"; return 1; }
  [ -d "$appdata/logs" ] || { echo "installer check: the silent uninstaller removed the data folder"; return 1; }
  "$wine" "$setup" /S </dev/null >/dev/null 2>&1 || { echo "installer check: the second installation failed"; return 1; }
  uninstall /PURGE || { echo "installer check: the uninstaller with /PURGE left the program"; return 1; }
  [ ! -e "$appdata" ] || { echo "installer check: /PURGE kept $appdata"; return 1; }
  echo "installer check: $(basename "$setup") installed, served, uninstalled (data kept, then purged) under Wine"
  rm -rf "$dist"
}
installer_check || status=1
# ---- end of the installer block ------------------------------------------
echo "test-windows: build $((built - started)) s, tests $(($(date +%s) - built)) s"
exit $status
