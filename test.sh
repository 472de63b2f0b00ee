#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   ./test.sh              the plain build in build/
#   ./test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-sanitize/
#   ./test.sh --thread-sanitize   ThreadSanitizer build in build-tsan/ (with -R to pick tests)
# Further arguments go to ctest (for example -R Settings).
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh --tests
dir=build
flags=()
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-sanitize
  flags=(-DOMBREL_SANITIZE=ON)
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  shift
elif [ "${1:-}" = "--thread-sanitize" ]; then
  dir=build-tsan
  flags=(-DOMBREL_TSAN=ON)
  export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=0 second_deadlock_stack=1${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
  shift
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@"
if [ $# -eq 0 ]; then
  scripts/fuzz.sh 10
fi
