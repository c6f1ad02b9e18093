#!/usr/bin/env bash
# Builds the SSH client's libFuzzer target with Debian's clang and runs it.
# Usage: run_fuzz.sh <work folder> <seconds> <libquarn_base.a> [extra libFuzzer flags]
# Only the client's own sources are compiled with coverage; the base library
# is linked as the project built it.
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
bin="$work/sshc_fuzz"
srcs=("$here/sshc_fuzz.cpp")
for f in "$repo"/src/sshc/*.cpp; do
  case "$f" in *_windows.cpp) ;; *) srcs+=("$f") ;; esac
done
newest=$(ls -t "${srcs[@]}" "$repo"/src/sshc/*.hpp "$base_lib" | head -1)
if [ ! -x "$bin" ] || [ "$newest" -nt "$bin" ]; then
  # libstdc++'s <expected> needs the C++20 concepts level that clang 16
  # implements but does not yet announce.
  "$cxx" -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined \
    -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$repo/src" "${srcs[@]}" "$base_lib" -lcrypto -lpthread -o "$bin"
fi
# Seeds: a server greeting and KEXINIT start, a plain packet, login replies.
printf '\x02SSH-2.0-x\r\n\x00\x00\x00\x0c\x0a\x14' > "$work/corpus/seed-kex" 
printf '\x00\x00\x00\x00\x0c\x0a\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' > "$work/corpus/seed-plain"
printf '\x03\x00\x00\x00\x0c\x0a\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0c\x0a\x33\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' > "$work/corpus/seed-auth"
printf '\x04\x00\x00\x00\x10\x04\x5b\x00\x00\x00\x00\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00\x00' > "$work/corpus/seed-run"
cd "$work"
exec "$bin" -max_total_time="$secs" -max_len=70000 -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/" \
  -print_final_stats=1 "$@" "$work/corpus"
