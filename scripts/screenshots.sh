#!/usr/bin/env bash
# Makes the pictures of the user guide (docs/img/) again from the browser
# tests, so that they always show the page as the program draws it now:
#
#   tests/e2e/browser/page.test.mjs  the tabs with a few imported servers and
#                                    programs, the QR and device dialogs
#   tests/e2e/browser/lab.test.mjs   a server set up against the fake host,
#                                    connecting through the stand-in core in a
#                                    lab namespace, the protection switched
#                                    on (needs root)
#
# Every address, key and password in the pictures comes from those tests'
# fixtures. Builds the program and the lab driver in $BUILD_DIR (build/) under
# the shared build lock, runs both tests with a fresh picture folder and copies
# the pictures below into docs/img/, through optipng or pngcrush when one of
# them is installed. A picture the tests did not make (the lab test skips
# without root, its set-up case without the real proxy core in
# ../shared/xray/ beside the checkout) leaves the one in docs/img/ as it was
# and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
lock=${QUARN_BUILD_LOCK:-/tmp/quarn-build.lock}
out=docs/img
pictures=(
  tab-settings.png    # the settings tab: options and the server set-up form
  provision-job.png   # a set-up under way
  provision-done.png  # a set-up finished
  vpn-connected.png   # connected, the server list
  guard-on.png        # the protection on
  tab-guard.png       # the protection tab with two programs
  qr-dialog.png       # the QR codes of a server
  device-dialog.png   # a new device's codes and link
)

./scripts/setup.sh
BUILD_DIR=$build flock "$lock" ./scripts/build.sh quarn-vpn lab_driver

shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT
node=$(command -v node) || {
  echo "screenshots: node is missing" >&2
  exit 1
}
# A test that skips (exit 77) makes no pictures; one that fails stops here.
run() {
  local rc=0
  "$node" "$@" "$shots" || rc=$?
  if [ "$rc" = 77 ]; then
    echo "screenshots: $(basename "$1") skipped"
  elif [ "$rc" != 0 ]; then
    echo "screenshots: $(basename "$1") failed ($rc)" >&2
    exit "$rc"
  fi
}
run tests/e2e/browser/page.test.mjs "$build/src/quarn-vpn"
run tests/e2e/browser/lab.test.mjs "$build/src/quarn-vpn" "$build/tests/e2e/lab_driver"

optimise=()
if command -v optipng >/dev/null; then
  optimise=(optipng -quiet -o2)
elif command -v pngcrush >/dev/null; then
  optimise=(pngcrush -q -ow)
fi
mkdir -p "$out"
missing=0
for p in "${pictures[@]}"; do
  if [ ! -f "$shots/$p" ]; then
    echo "screenshots: the tests made no $p" >&2
    missing=$((missing + 1))
    continue
  fi
  cp "$shots/$p" "$out/$p"
  [ ${#optimise[@]} -eq 0 ] || "${optimise[@]}" "$out/$p"
  echo "screenshots: $out/$p ($(stat -c %s "$out/$p") bytes)"
done
[ "$missing" = 0 ]
