#!/usr/bin/env bash
# Builds the tunnel protocol's libFuzzer target with Debian's clang and runs it.
# Usage: run_fuzz.sh <work folder> <seconds> <libquarn_base.a> [extra libFuzzer flags]
# Only the protocol's own sources (primitives, replay window, wire, handshake,
# cookies) are compiled with coverage; the base library is linked as the
# project built it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
work=$1
secs=$2
base_lib=$3
shift 3
cxx=$(command -v clang++-16 || true)
if [ -z "$cxx" ]; then
  echo "clang++-16 not found; fuzzing skipped"
  exit 0
fi
mkdir -p "$work/corpus" "$work/artifacts"
bin="$work/awg_fuzz"
srcs=("$here/awg_fuzz.cpp")
for f in crypto replay wire noise cookie; do srcs+=("$repo/src/awg/$f.cpp"); done
newest=$(ls -t "${srcs[@]}" "$repo"/src/awg/{crypto,replay,wire,noise,cookie}.hpp "$base_lib" | head -1)
if [ ! -x "$bin" ] || [ "$newest" -nt "$bin" ]; then
  # libstdc++'s <expected> needs the C++20 concepts level that clang 16
  # implements but does not yet announce.
  "$cxx" -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined \
    -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$repo/src" "${srcs[@]}" "$base_lib" -lcrypto -lpthread -o "$bin"
fi
# Seeds: a valid message of each kind, plain and obfuscated, written by the
# target itself from its fixed handshake.
AWG_FUZZ_SEEDS="$work/corpus" "$bin"
cd "$work"
exec "$bin" -max_total_time="$secs" -max_len=2048 -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/" \
  -print_final_stats=1 "$@" "$work/corpus"
