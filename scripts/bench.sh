#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench) and runs them: Google
# Benchmark's lines while the cases run, then the table bench/README.md shows
# (the load at the start and the end; work, size, plug-in, bare libgit2, git,
# floor, ratios, what the bare side does; scaling; velto-host; peak memory).
#   --smoke  build, then one short iteration of each case at its smallest size
#   --large  the 100k sizes and the staging of a whole 20k-file tree too
# Other arguments go to the benchmark program, for example
# --benchmark_filter=history or --no-peak.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages build bench

build=${VELTO_BENCH_BUILD:-build-bench}
# A shared machine: six jobs at most (VELTO_BENCH_JOBS to change it).
jobs=${VELTO_BENCH_JOBS:-$(($(nproc 2>/dev/null || echo 2) < 6 ? $(nproc 2>/dev/null || echo 2) : 6))}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_BENCHMARKS=ON \
  -DVELTO_BUILD_TESTS=OFF -DVELTO_SYSTEM_LIBGIT2=OFF >/dev/null
cmake --build "$build" -j "$jobs"
exec "$build/bin/velto_bench" --benchmark_color=false "$@"
