#!/usr/bin/env bash
# Builds everything and runs the tests. --sanitize builds in build-asan with
# AddressSanitizer and UndefinedBehaviorSanitizer; a leak fails the test.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
options=()
if [[ "${1:-}" == "--sanitize" ]]; then
  build=build-asan
  options+=(-DVELTO_SANITIZE=ON)
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" "${options[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs"
