#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
# the Linux tree, the Linux tree again under the sanitizers
# (scripts/test-sanitize.sh) and the Windows tree under Wine.
# Extra arguments go to ctest (for example: -L unit, -R Journal).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure --timeout 900 -j 2 "$@"
cd "$OLDPWD"
./scripts/test-sanitize.sh "$@"
./scripts/test-windows.sh "$@"
