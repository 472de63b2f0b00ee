#!/usr/bin/env bash
# Several clients at once: our --parallel N against llama-server -np N.
#   bench/parallel_bench/run.sh [parallel_bench.py options]
# Builds our program and, once, llama-server from the pinned llama.cpp source
# (bench/peer_bench/run.sh's reference build in .deps/peer/), then runs
# parallel_bench.py. Not part of ./test.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs" --target ombrel ombrel_default obx-tinymodel

peer="$top/.deps/peer"
server="$peer/build/llama-server"
if [ ! -x "$server" ]; then
  echo "parallel_bench: building llama-server from the pinned llama.cpp source (once)"
  mkdir -p "$peer"
  cmake -S bench/peer_bench/server -B "$peer/build" -DLLAMA_DIR="$top/.deps/llama" -DOBX_BUILD="$top/build" \
    >"$peer/configure.log"
  cmake --build "$peer/build" -j"$jobs" >"$peer/build.log"
fi
exec python3 bench/parallel_bench/parallel_bench.py --server "$server" --build "$top/build" "$@"
