#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
# the Linux tree, the Linux tree again under the sanitizers
# (scripts/test-sanitize.sh) and the Windows tree under Wine
# (scripts/test-windows.sh).
# Extra arguments go to ctest (for example: -L unit, -R Journal).
#
# The suites mostly wait (on timers, labs and programs they start), so the
# next tree builds at low priority while a suite runs: the sanitizer tree
# while the Linux suite runs, the Windows prefix and tree while the sanitizer
# suite runs. Their output goes to build-logs/ and is shown when a build
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
./scripts/setup.sh
set_up=$(date +%s)
./scripts/build.sh
built=$(date +%s)

logs=$PWD/build-logs
rm -rf "$logs"
mkdir -p "$logs"
# One job, in a process group of its own, builds the sanitizer tree, then the
# Windows prefix and tree, and leaves each exit status in a file of its own.
set -m
(
  for step in sanitize windows; do
    rc=0
    QUARN_PHASE=build nice -n 19 "./scripts/test-$step.sh" >"$logs/$step-build.log" 2>&1 </dev/null || rc=$?
    echo "$rc" >"$logs/$step-build.rc"
  done
) &
builder=$!
set +m
trap 'kill -- -"$builder" 2>/dev/null || true' EXIT

# Waits for the background build of one step; shows its log when it failed.
built_ok() {
  local step=$1
  while [ ! -f "$logs/$step-build.rc" ]; do
    if ! kill -0 "$builder" 2>/dev/null && [ ! -f "$logs/$step-build.rc" ]; then
      echo "test: the background build of $step ended without a status"
      cat "$logs/$step-build.log" 2>/dev/null || true
      return 1
    fi
    sleep 2
  done
  if [ "$(cat "$logs/$step-build.rc")" != 0 ]; then
    echo "test: the build of $step failed:"
    tail -n 200 "$logs/$step-build.log"
    return 1
  fi
  tail -n 1 "$logs/$step-build.log"
}

status=0
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure --timeout 900 -j 2 "$@") || status=$?
echo "test: setup $((set_up - started)) s, build $((built - set_up)) s, tests $(($(date +%s) - built)) s"

step_status=0
built_ok sanitize && QUARN_PHASE=test ./scripts/test-sanitize.sh "$@" || step_status=$?
[ "$step_status" = 0 ] || status=$step_status
step_status=0
built_ok windows && QUARN_PHASE=test ./scripts/test-windows.sh "$@" || step_status=$?
[ "$step_status" = 0 ] || status=$step_status
echo "test: everything in $(($(date +%s) - started)) s"
exit "$status"
