#!/usr/bin/env bash
# Our server against llama.cpp's own llama-server, from a fresh clone:
#   bench/peer_bench/run.sh [peer_bench.py options]
# Runs set-up and our build, builds llama-server once (build_server.sh), then
# runs peer_bench.py. Not part of ./test.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
scripts/setup.sh
. bench/peer_bench/build_server.sh
exec python3 bench/peer_bench/peer_bench.py --server "$server" --build "$top/build" "$@"
