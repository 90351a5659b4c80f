#!/usr/bin/env bash
# Installs the Debian packages that are missing, builds everything and runs
# the tests. --sanitize builds in build-asan with AddressSanitizer and
# UndefinedBehaviorSanitizer; a leak fails the test. Options -DNAME=VALUE go
# to CMake (CI passes -DVELTO_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

preset=default
cmake_options=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) preset=sanitize ;;
    -D*) cmake_options+=("$arg") ;;
    *)
      echo "usage: scripts/test.sh [--sanitize] [-DNAME=VALUE...]" >&2
      exit 2
      ;;
  esac
done

ensure_packages build test

jobs=$(nproc 2>/dev/null || echo 2)
echo "== Configuring (preset $preset)"
cmake --preset "$preset" "${cmake_options[@]}" >/dev/null
echo "== Building"
cmake --build --preset "$preset" -j "$jobs"
echo "== Running the tests"
ctest --preset "$preset" -j "$jobs"
