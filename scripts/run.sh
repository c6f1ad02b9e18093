#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
# Arguments go to the program (for example: -port 8080 -nowindow).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh quarn-vpn
exec "${BUILD_DIR:-build}/src/quarn-vpn" "$@"
