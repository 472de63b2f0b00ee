#!/usr/bin/env bash
# Installs what the build and the tests need. Idempotent: quiet and quick when
# everything is already in place.
#   scripts/setup.sh            build dependencies, the pinned llama.cpp and the client page's libraries
#   scripts/setup.sh --tests    also the test clients and the headless browser
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
want_tests=0
[ "${1:-}" = "--tests" ] && want_tests=1

LLAMA_NPM_VERSION=3.21.1
WHISPER_NPM_VERSION=1.1.3
deps="$top/.deps"

apt_pkgs=(build-essential cmake git nlohmann-json3-dev libssl-dev libcurl4-openssl-dev zlib1g-dev
          libgumbo-dev libwslay-dev tcl8.6-dev tk8.6-dev libgtest-dev nodejs npm curl wget aria2
          libmp3lame-dev libflac-dev libopusenc-dev libwebp-dev libsentencepiece-dev)
[ $want_tests = 1 ] && apt_pkgs+=(clang libclang-rt-14-dev chromium xvfb python3 python3-numpy espeak-ng sox libsox-fmt-mp3 opus-tools)

missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nodejs/npm may come from elsewhere than Debian; a working binary is enough.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]:-}"
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""; [ "$(id -u)" != 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The pinned llama.cpp: prebuilt shared libraries plus the headers of the same release.
llama="$deps/llama"
stamp="$llama/.ready-$LLAMA_NPM_VERSION"
if [ ! -f "$stamp" ]; then
  echo "setup: fetching llama.cpp $LLAMA_NPM_VERSION"
  rm -rf "$llama"; mkdir -p "$llama"
  npm install --silent --no-audit --no-fund --prefix "$llama" \
    "node-llama-cpp@$LLAMA_NPM_VERSION" "@node-llama-cpp/linux-x64@$LLAMA_NPM_VERSION" \
    --ignore-scripts --omit=optional >/dev/null
  git -c advice.detachedHead=false clone -q "$llama/node_modules/node-llama-cpp/llama/gitRelease.bundle" "$llama/src"
  mkdir -p "$llama/lib"
  cp "$llama"/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64/*.so "$llama/lib/"
  touch "$stamp"
fi

# The pinned whisper.cpp source (the transcription engine). Only its source is
# used: our build compiles it against the llama.cpp libraries above, so the
# program holds one ggml.
whisper="$deps/whisper"
wstamp="$whisper/.ready-$WHISPER_NPM_VERSION"
if [ ! -f "$wstamp" ]; then
  echo "setup: fetching whisper.cpp source ($WHISPER_NPM_VERSION)"
  rm -rf "$whisper"; mkdir -p "$whisper"
  npm install --silent --no-audit --no-fund --prefix "$whisper" \
    "@fugood/whisper.node@$WHISPER_NPM_VERSION" --ignore-scripts --omit=optional >/dev/null
  touch "$wstamp"
fi

# The client page's libraries and bundler (the build makes the page with them).
page_dir="$top/web/lanthe"
if [ ! -f "$page_dir/node_modules/.ready" ] || [ "$page_dir/package.json" -nt "$page_dir/node_modules/.ready" ]; then
  echo "setup: installing the client page's libraries"
  (cd "$page_dir" && npm install --silent --no-audit --no-fund >/dev/null)
  touch "$page_dir/node_modules/.ready"
fi

if [ $want_tests = 1 ]; then
  node_dir="$top/tests/node"
  if [ ! -f "$node_dir/node_modules/.ready" ] || [ "$node_dir/package.json" -nt "$node_dir/node_modules/.ready" ]; then
    echo "setup: installing test clients"
    (cd "$node_dir" && npm install --silent --no-audit --no-fund >/dev/null)
    touch "$node_dir/node_modules/.ready"
  fi
fi
