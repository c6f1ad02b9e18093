#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
# the Linux tree, the Linux tree again under the sanitizers
# (scripts/test-sanitize.sh) and the Windows tree under Wine
# (scripts/test-windows.sh).
# Extra arguments go to ctest (for example: -L unit, -R Journal).
#
# The Linux tree builds first, at normal priority; everything else builds
# beside it at the lowest priority and takes the processors whenever the
# Linux build or a suite leaves them idle (the suites mostly wait on timers,
# labs and the programs they start): the Windows prefix (built once per
# machine), the sanitizer tree, then the Windows tree. Each suite runs as soon
# as its tree is there. The background builds' output goes to build-logs/ and
# is shown when one fails.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
./scripts/setup.sh
set_up=$(date +%s)

logs=$PWD/build-logs
rm -rf "$logs"
mkdir -p "$logs"
# Background jobs, each in a process group of its own (stopped when this
# script ends), leave their exit status in <step>.rc and their output in
# <step>.log. The Windows prefix (built once per machine, reused after that)
# starts at once: on a fresh machine it is the longest piece of work.
jobs_started=()
background() {
  local step=$1
  shift
  set -m
  (
    rc=0
    "$@" >"$logs/$step.log" 2>&1 </dev/null || rc=$?
    echo "$rc" >"$logs/$step.rc"
  ) &
  jobs_started+=("$!")
  set +m
}
trap 'for j in "${jobs_started[@]}"; do kill -- -"$j" 2>/dev/null || true; done' EXIT
if [ "${QUARN_WINDOWS_TESTS:-1}" != 0 ]; then
  background windows-prefix nice -n 19 ./scripts/setup-windows.sh
else
  echo 0 >"$logs/windows-prefix.rc"
fi

# Waits for a background step; shows the end of its log when it failed.
step_ok() {
  local step=$1
  while [ ! -f "$logs/$step.rc" ]; do sleep 2; done
  if [ "$(cat "$logs/$step.rc")" != 0 ]; then
    echo "test: $step failed:"
    tail -n 200 "$logs/$step.log"
    return 1
  fi
}
# The Windows tree once the prefix is there and the sanitizer tree is built
# (two builds at once would only share the same two processors).
windows_build() {
  step_ok windows-prefix || return 1
  while [ ! -f "$logs/sanitize-build.rc" ]; do sleep 2; done
  QUARN_PHASE=build nice -n 19 ./scripts/test-windows.sh
}
background sanitize-build env QUARN_PHASE=build nice -n 19 ./scripts/test-sanitize.sh
background windows-build windows_build

./scripts/build.sh
built=$(date +%s)

status=0
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure --timeout 900 -j 2 "$@") || status=$?
echo "test: setup $((set_up - started)) s, build $((built - set_up)) s, tests $(($(date +%s) - built)) s"

step_status=0
step_ok sanitize-build && tail -n 1 "$logs/sanitize-build.log" && QUARN_PHASE=test ./scripts/test-sanitize.sh "$@" || step_status=$?
[ "$step_status" = 0 ] || status=$step_status
step_status=0
step_ok windows-build && tail -n 1 "$logs/windows-build.log" && QUARN_PHASE=test ./scripts/test-windows.sh "$@" || step_status=$?
[ "$step_status" = 0 ] || status=$step_status
echo "test: everything in $(($(date +%s) - started)) s"
exit "$status"
