#!/usr/bin/env bash
# Several clients at once: our --parallel N against llama-server -np N.
#   bench/parallel_bench/run.sh [parallel_bench.py options]
# Runs set-up and our build, builds llama-server once (peer_bench's
# build_server.sh), then runs parallel_bench.py. Not part of ./test.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
scripts/setup.sh
. bench/peer_bench/build_server.sh
exec python3 bench/parallel_bench/parallel_bench.py --server "$server" --build "$top/build" "$@"
