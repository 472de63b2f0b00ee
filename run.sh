#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program with the given options.
# With no options it serves a small demo model with random weights (it talks nonsense).
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build" -j"$(nproc)" --target ombrel obx-tinymodel >/dev/null
if [ $# -eq 0 ]; then
  demo="$top/build/demo/demo.gguf"
  if [ ! -f "$demo" ]; then
    mkdir -p "$(dirname "$demo")"
    "$top/build/bin/obx-tinymodel" "$demo" --size tiny >/dev/null
  fi
  set -- --model "$demo"
fi
exec "$top/build/bin/ombrel" "$@"
