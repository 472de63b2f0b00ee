#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program with the given options.
# A run that names no model (no --model, --sdmodel, --whispermodel, --ttsmodel,
# --embeddingsmodel, --nomodel or --config) serves a small demo model with
# random weights (it talks nonsense); --showgui opens the launcher instead.
# OMBREL_BUILD_DIR picks another build folder (default: build/ here).
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
build=${OMBREL_BUILD_DIR:-"$top/build"}
"$top/scripts/setup.sh"
echo "run.sh: building Ombrel and its engine library in $build (the first build takes a few minutes)"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
# obx-rpc-worker too: the README starts it from build/bin on helper machines.
cmake --build "$build" -j"$(nproc)" --target ombrel obx-tinymodel obx-rpc-worker
demo="$build/demo/demo.gguf"
if [ ! -f "$demo" ]; then
  mkdir -p "$(dirname "$demo")"
  "$build/bin/obx-tinymodel" "$demo" --size tiny >/dev/null
fi
export OMBREL_DEMO_MODEL="$demo"
exec "$build/bin/ombrel" "$@"
