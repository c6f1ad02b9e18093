#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
# the Linux tree, the Linux tree again under the sanitizers
# (scripts/test-sanitize.sh) and the Windows tree under Wine.
# Extra arguments go to ctest (for example: -L unit, -R Journal).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
./scripts/setup.sh
set_up=$(date +%s)
./scripts/build.sh
built=$(date +%s)
status=0
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure --timeout 900 -j 2 "$@") || status=$?
echo "test: setup $((set_up - started)) s, build $((built - set_up)) s, tests $(($(date +%s) - built)) s"
[ "$status" = 0 ] || exit "$status"
./scripts/test-sanitize.sh "$@"
./scripts/test-windows.sh "$@"
