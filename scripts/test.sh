#!/usr/bin/env bash
# Installs the Debian packages that are missing, builds everything and runs
# the tests. --sanitize builds in build-asan with AddressSanitizer and
# UndefinedBehaviorSanitizer; a leak fails the test. --system (or
# -DVELTO_SYSTEM_LIBGIT2=ON) builds against the installed libgit2 instead of
# the pinned one, in build-system (build-system-asan with --sanitize).
# Options -DNAME=VALUE go to CMake (CI passes -DVELTO_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

sanitize=0
system=0
cmake_options=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    --system) system=1 ;;
    -DVELTO_SYSTEM_LIBGIT2=ON) system=1 ;;
    -D*) cmake_options+=("$arg") ;;
    *)
      echo "usage: scripts/test.sh [--sanitize] [--system] [-DNAME=VALUE...]" >&2
      exit 2
      ;;
  esac
done
presets=(default sanitize system system-sanitize)
preset=${presets[sanitize + 2 * system]}

if ((system)); then
  ensure_packages build test system
else
  ensure_packages build test
fi

jobs=$(nproc 2>/dev/null || echo 2)
echo "== Configuring (preset $preset)"
cmake --preset "$preset" "${cmake_options[@]}" >/dev/null
echo "== Building"
cmake --build --preset "$preset" -j "$jobs"
echo "== Running the tests"
ctest --preset "$preset" -j "$jobs"
