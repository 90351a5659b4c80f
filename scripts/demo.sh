#!/usr/bin/env bash
# The main job: builds the plug-in and velto-host, then drives the plug-in
# through an editor session in a throwaway project with its own HOME.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build >/dev/null
cmake --build build -j "$jobs" --target velto-host velto-git-plugin >/dev/null

scripts/demo-session.sh "$PWD/build/bin/velto-host"
