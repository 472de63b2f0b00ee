#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs each for a while.
#   scripts/fuzz.sh            10 seconds per target (what test.sh runs)
#   scripts/fuzz.sh 600        longer runs, on demand
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
out="$top/build/fuzz"
CC=clang CXX=clang++ cmake -S "$top/tests/fuzz" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j"$(nproc)" >/dev/null
status=0
for f in "$out"/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$top/tests/fuzz/seeds/$name" ] && seeds=("$top/tests/fuzz/seeds/$name")
  if "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" "${seeds[@]}" \
      >"$out/$name.log" 2>&1; then
    echo "fuzz: $name ok (${seconds}s)"
  else
    echo "fuzz: $name FAILED, see $out/$name.log"; tail -30 "$out/$name.log"; status=1
  fi
done
exit $status
