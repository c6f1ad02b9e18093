#!/usr/bin/env bash
# The release under Wine, made from the program of a Windows tree already
# built (build-win/ or WIN_BUILD_DIR) with scripts/release.sh (makensis and the
# archive only, no compiling):
#
#  - release.sh run twice gives the same archive byte for byte; whether the
#    installers are the same too is printed;
#  - the portable archive, unpacked into a folder whose path has a blank and
#    Cyrillic letters, starts with -nowindow, prints its first line, serves
#    its state and quits through its API;
#  - the installer, run silently, installs the program, its Start-menu link
#    and its "Programs and Features" entry (with the installing user's data
#    folder); the installed program serves its state from the default data
#    folder;
#  - the silent uninstaller stops that program while it runs, its clean-up
#    mode removes the logon task and writes its lines into the data folder's
#    log; the program, the link and the entry go, the data folder stays;
#  - installed again, the uninstaller with /PURGE removes the data folder.
#
# scripts/test-windows.sh runs it after its tests; alone it needs the tree
# built (QUARN_PHASE=build ./scripts/test-windows.sh) and uses the tree's Wine
# prefix, or WINEPREFIX when set.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${WIN_BUILD_DIR:-build-win}
wine=/usr/lib/wine/wine64
export WINEPREFIX=${WINEPREFIX:-$PWD/$build/wine}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
exe=$build/src/quarn-vpn.exe
[ -f "$exe" ] || { echo "test-installer: $exe is not built (QUARN_PHASE=build ./scripts/test-windows.sh)"; exit 1; }
version=$(sed -n 's/^#define QUARN_VERSION_TEXT "\(.*\)"/\1/p' "$build/generated/app/version.hpp")
file_version=$(sed -n 's/^#define QUARN_FILE_VERSION_TEXT "\(.*\)"/\1/p' "$build/generated/app/version.hpp")
[ -n "$version" ] && [ -n "$file_version" ] || { echo "test-installer: no version in $build/generated/app/version.hpp"; exit 1; }

if [ -z "${QUARN_WINE_READY:-}" ]; then
  # Alone: the prefix as scripts/test-windows.sh makes it, and a wineserver
  # of our own for the run.
  if [ ! -f "$WINEPREFIX/.quarn-ready" ]; then
    rm -rf "$WINEPREFIX"
    "$wine" wineboot --init </dev/null >/dev/null 2>&1
    "$wine" winecfg -v win10 </dev/null >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.quarn-ready"
  fi
  wineserver -p 2>/dev/null || true
  "$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap 'cleanup; [ -n "${QUARN_WINE_READY:-}" ] || wineserver -k >/dev/null 2>&1 || true' EXIT
fail() {
  echo "test-installer: $*"
  exit 1
}

# Starts a program under Wine with -nowindow -port 0 and the further
# arguments; sets pid, host and token once it printed its address line,
# which must be the program's first line.
url=""
start_program() {
  local out=$1
  shift
  "$wine" "$@" -nowindow -port 0 >"$out" 2>"$out.err" </dev/null &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 60); do grep -q 'http://' "$out" && break; sleep 0.5; done
  head -1 "$out" | tr -d '\r' | grep -qx "QUARN VPN $version — http://127.0.0.1:[0-9]*/?t=[0-9a-f]*" ||
    { cat "$out" "$out.err"; fail "$1 printed no address line first"; }
  url=$(grep -o 'http://[^ ]*' "$out" | tr -d '\r' | head -1)
  token=${url##*t=}
  host=${url#http://}
  host=${host%%/*}
}
state() { curl -fsS -m 10 "http://$host/api/state?t=$token"; }
# Waits up to $2 half-seconds for the process $1 to end.
ended() {
  for _ in $(seq 1 "$2"); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.5; done
  return 1
}

# ---- release.sh twice: the same archive -----------------------------------
for n in 1 2; do
  QUARN_DIST=$work/dist$n QUARN_RELEASE_FROM=$exe ./scripts/release.sh >"$work/release$n.log" 2>&1 ||
    { cat "$work/release$n.log"; fail "release.sh failed"; }
done
zip1=$work/dist1/quarn-vpn-$version-portable.zip
setup=$work/dist1/quarn-vpn-$version-setup.exe
cmp "$zip1" "$work/dist2/quarn-vpn-$version-portable.zip" ||
  fail "two runs of release.sh made different archives"
(cd "$work/dist1" && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS does not match the release"
differing=$(cmp -l "$setup" "$work/dist2/$(basename "$setup")" | wc -l || true)
echo "test-installer: two runs of release.sh: the same archive; installers differ in $differing bytes"

# ---- the portable archive in a folder with a blank and Cyrillic letters ----
portable="$work/Программы QUARN"
mkdir -p "$portable"
/usr/bin/python3 -m zipfile -e "$zip1" "$portable"
prog_exe="$portable/quarn-vpn-$version/quarn-vpn.exe"
[ -f "$prog_exe" ] || fail "the archive has no quarn-vpn-$version/quarn-vpn.exe"
[ -f "$portable/quarn-vpn-$version/licenses/openssl.txt" ] || fail "the archive has no licence texts"
pdata="$portable/данные"
start_program "$work/portable.txt" "$prog_exe" -data "Z:${pdata//\//\\}"
state | grep -q '"os":"windows/amd64"' || { cat "$work/portable.txt"; fail "the portable program served no state"; }
curl -fsS -m 10 -X POST -H "X-Token: $token" -d '{}' "http://$host/api/quit?t=$token" >/dev/null ||
  fail "the portable program refused /api/quit"
ended "$pid" 40 || fail "the portable program did not quit"
grep -q '\[APP\] Выход' "$pdata"/logs/*.log || fail "the portable program's log has no \"Выход\""
echo "test-installer: the portable program ran from \"$portable\", served its state and quit"

# ---- installation ------------------------------------------------------------
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QUARN VPN'
prog="$WINEPREFIX/drive_c/Program Files/QUARN VPN"
link="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/QUARN VPN.lnk"
task="$WINEPREFIX/drive_c/windows/system32/tasks/QUARN VPN"
roaming=$("$wine" cmd /c echo %APPDATA% </dev/null 2>/dev/null | tr -d '\r')
appdata="$(winepath -u "$roaming" 2>/dev/null)/QUARN_VPN"
rm -rf "$appdata"
"$wine" "$setup" /S </dev/null >/dev/null 2>&1 || fail "the installer failed"
for f in "$prog/quarn-vpn.exe" "$prog/uninstall.exe" "$prog/licenses/openssl.txt" "$link"; do
  [ -f "$f" ] || fail "$f not installed"
done
entry=$("$wine" reg query "$key" </dev/null 2>/dev/null | tr -d '\r')
for f in "DisplayName    REG_SZ    QUARN VPN" "DisplayVersion    REG_SZ    $file_version" \
  "Publisher    REG_SZ" "DisplayIcon    REG_SZ    C:\\Program Files\\QUARN VPN\\quarn-vpn.exe,0" \
  "UninstallString    REG_SZ    \"C:\\Program Files\\QUARN VPN\\uninstall.exe\"" "EstimatedSize    REG_DWORD" \
  "DataFolder    REG_SZ    $roaming\\QUARN_VPN"; do
  grep -qF "$f" <<<"$entry" || { echo "$entry"; fail "no \"$f\" in the uninstall entry"; }
done

# The installed (stripped) program with its default data folder, left running.
start_program "$work/installed.txt" "$prog/quarn-vpn.exe"
state | grep -q '"dataDir":"[^"]*\\\\QUARN_VPN"' || { cat "$work/installed.txt"; fail "the installed program served no state"; }
# The logon task, as the program makes it on Windows (Wine's schtasks takes
# only a task definition file).
printf '%s\r\n' '<?xml version="1.0" encoding="UTF-16"?>' \
  '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">' \
  '<Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>' \
  '<Actions Context="Author"><Exec><Command>C:\Program Files\QUARN VPN\quarn-vpn.exe</Command><Arguments>-autostart</Arguments></Exec></Actions>' \
  '</Task>' | iconv -f UTF-8 -t UTF-16 >"$work/task.xml"
"$wine" schtasks /Create /F /TN "QUARN VPN" /XML "$(winepath -w "$work/task.xml")" </dev/null >/dev/null 2>&1 ||
  fail "schtasks could not make the logon task"
[ -f "$task" ] || fail "no logon task at $task"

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
uninstall || fail "the uninstaller left $prog, the link or the entry"
# The running program was asked to quit and did, before the files went.
ended "$pid" 20 || fail "the program that ran during the uninstallation still runs"
if curl -s -m 5 -o /dev/null "http://$host/"; then fail "the program's port still answers after the uninstallation"; fi
[ ! -e "$task" ] || fail "the clean-up left the logon task"
log=$(cat "$appdata"/logs/*.log 2>/dev/null | tr -d '\r')
for line in "[APP] Выход" "[CLEANUP] Очистка системы перед удалением программы, папка данных $roaming\\QUARN_VPN" \
  "[CLEANUP] Запущенной программе (версия $version) отправлена команда выхода" \
  "[CLEANUP] Запущенная программа завершилась за" "[CLEANUP] Правила брандмауэра программы удалены" \
  "[CLEANUP] Автозапуск при входе в систему снят" "[CLEANUP] Очистка завершена"; do
  grep -qF -- "$line" <<<"$log" || { echo "$log" | tail -20; fail "no \"$line\" in the data folder's log"; }
done
# The program's last line comes before the clean-up's report of its end.
exit_line=$(grep -nF "[APP] Выход" <<<"$log" | tail -1 | cut -d: -f1)
ended_line=$(grep -nF "[CLEANUP] Запущенная программа завершилась за" <<<"$log" | tail -1 | cut -d: -f1)
[ "$exit_line" -lt "$ended_line" ] || fail "the clean-up reported the end before the program's last line"
[ -d "$appdata/logs" ] || fail "the silent uninstaller removed the data folder"

"$wine" "$setup" /S </dev/null >/dev/null 2>&1 || fail "the second installation failed"
uninstall /PURGE || fail "the uninstaller with /PURGE left the program"
[ ! -e "$appdata" ] || fail "/PURGE kept $appdata"
echo "test-installer: $(basename "$setup") installed, served, stopped and cleaned up by the uninstaller (data kept, then purged) under Wine"
