# Sourced by the peer benches' run.sh (with $top set to the checkout): builds
# our program, then llama-server once from the pinned llama.cpp source into
# .deps/peer/ (the yardstick: the dependency's own server at the same release,
# over the same prebuilt libraries; bench/peer_bench/server). Sets $server.
jobs=$(nproc)
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build" -j"$jobs" --target ombrel ombrel_default obx-tinymodel

peer="$top/.deps/peer"
server="$peer/build/llama-server"
if [ ! -x "$server" ]; then
  echo "building llama-server from the pinned llama.cpp source (once)"
  mkdir -p "$peer"
  cmake -S "$top/bench/peer_bench/server" -B "$peer/build" -DLLAMA_DIR="$top/.deps/llama" -DOBX_BUILD="$top/build" \
    >"$peer/configure.log"
  cmake --build "$peer/build" -j"$jobs" >"$peer/build.log"
fi
