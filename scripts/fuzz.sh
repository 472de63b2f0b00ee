#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs each for a while.
#   scripts/fuzz.sh                 10 seconds per target (what test.sh runs)
#   scripts/fuzz.sh 600             longer runs, on demand
#   scripts/fuzz.sh --long S [T..]  S seconds for each target (or the named ones,
#                                   e.g. "request"), one after the other, at the
#                                   lowest priority; the corpus grows in build/fuzz/corpus
# Crash inputs found go to build/fuzz/; copy each into tests/fuzz/seeds/fuzz_<name>/
# once fixed, so that every run replays it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
only=()
if [ "${1:-}" = "--long" ]; then
  seconds=${2:?--long needs the seconds}
  shift 2
  only=("$@")
  renice -n 19 $$ >/dev/null 2>&1 || true
else
  seconds=${1:-10}
fi
out="$top/build/fuzz"
CC=clang CXX=clang++ cmake -S "$top/tests/fuzz" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j"$(nproc)" >/dev/null
status=0
for f in "$out"/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  if [ ${#only[@]} -gt 0 ]; then
    want=0
    for o in "${only[@]}"; do [ "$name" = "fuzz_$o" ] && want=1; done
    [ $want = 1 ] || continue
  fi
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$top/tests/fuzz/seeds/$name" ] && seeds=("$top/tests/fuzz/seeds/$name")
  if "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/$name-" \
      "$corpus" "${seeds[@]}" >"$out/$name.log" 2>&1; then
    echo "fuzz: $name ok (${seconds}s; $(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$out/$name.log" | grep -o '[0-9]*$') runs, $(grep -ao 'cov: [0-9]*' "$out/$name.log" | tail -1))"
  else
    echo "fuzz: $name FAILED, see $out/$name.log"; tail -30 "$out/$name.log"; status=1
  fi
done
exit $status
