#!/usr/bin/env bash
# Our server against llama.cpp's own llama-server, from a fresh clone:
#   bench/peer_bench/run.sh [peer_bench.py options]
# Runs set-up and our build, builds llama-server once from the pinned llama.cpp
# source into .deps/peer/ (the yardstick: the dependency's own server at the
# same release, over the same prebuilt libraries; bench/peer_bench/server),
# then runs peer_bench.py. Not part of ./test.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs" --target ombrel ombrel_default obx-tinymodel

peer="$top/.deps/peer"
server="$peer/build/llama-server"
if [ ! -x "$server" ]; then
  echo "peer_bench: building llama-server from the pinned llama.cpp source (once)"
  mkdir -p "$peer"
  cmake -S bench/peer_bench/server -B "$peer/build" -DLLAMA_DIR="$top/.deps/llama" -DOBX_BUILD="$top/build" \
    >"$peer/configure.log"
  cmake --build "$peer/build" -j"$jobs" >"$peer/build.log"
fi
exec python3 bench/peer_bench/peer_bench.py --server "$server" --build "$top/build" "$@"
