#!/usr/bin/env bash
# Builds the Linux tree once more in build-asan/ with AddressSanitizer and
# UndefinedBehaviorSanitizer (benchmarks left out) and runs the whole Linux
# suite there. Any report fails: the process that meets one stops at once, and
# every report, also one from a child program whose exit status or output no
# test looks at (the program in the e2e tests), is written to a file under
# build-asan/sanitizer-reports/ and fails the step. Leaks at exit count.
# Extra arguments go to ctest (for example: -L unit, -R Journal).
# QUARN_SANITIZE_TESTS=0 skips it all; QUARN_PHASE=build only builds,
# QUARN_PHASE=test only runs the suite of a tree already built. The fuzz target
# builds with its own sanitizers and runs in the normal tree only.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${QUARN_SANITIZE_TESTS:-1}" = 0 ]; then
  echo "test-sanitize: skipped (QUARN_SANITIZE_TESTS=0)"
  exit 0
fi
started=$(date +%s)
build=${ASAN_BUILD_DIR:-build-asan}
phase=${QUARN_PHASE:-all}
# Objects are cached by their paths relative to the checkout, so that another
# clone of the same sources finds them.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

# GCC's "undefined" leaves out float-cast-overflow (a double out of the range
# of the integer it is converted to, as with numbers read from JSON); it is
# named on its own. -O1 as the sanitizers advise: it compiles faster than -O2
# and keeps stacks close to the source. Without NDEBUG the libraries' own
# assertions (JSON access to missing members and the like) are checked too.
# -g1 (line tables) is all the reports need for their files and lines.
# Configured every time, so that a tree made with other settings takes these
# (unchanged settings rebuild nothing).
if [ "$phase" != test ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DQUARN_SANITIZE=address,undefined,float-cast-overflow -DQUARN_BENCHMARKS=OFF >/dev/null
  cmake --build "$build" -j "${JOBS:-2}"
fi
built=$(date +%s)
if [ "$phase" = build ]; then
  echo "test-sanitize: build $((built - started)) s"
  exit 0
fi

reports=$PWD/$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
common="halt_on_error=1:print_stacktrace=1:log_path=$reports/report:log_exe_name=1"
export ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1"
export UBSAN_OPTIONS="$common:report_error_type=1"

status=0
(cd "$build" && ctest --output-on-failure --timeout 900 -j "${JOBS:-2}" -LE fuzz "$@") || status=$?

shopt -s nullglob
found=("$reports"/report*)
if [ ${#found[@]} -gt 0 ]; then
  echo "test-sanitize: ${#found[@]} sanitizer report(s):"
  for f in "${found[@]}"; do
    echo "=== $f"
    cat "$f"
  done
  status=1
fi
echo "test-sanitize: build $((built - started)) s, tests $(($(date +%s) - built)) s"
exit $status
