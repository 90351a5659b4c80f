#!/usr/bin/env bash
# The main job: installs the Debian packages that are missing, builds the
# plug-in and velto-host, then drives the plug-in through an editor session
# in a throwaway project with its own HOME.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

ensure_packages build

# The demo needs no test framework; the tests are configured only when
# their packages are there anyway, so that build/ serves scripts/test.sh too.
testing=OFF
if [[ -z "$(missing_packages "${test_packages[@]}")" ]]; then
  testing=ON
fi

jobs=$(nproc 2>/dev/null || echo 2)
echo "== Configuring the build in build/ (the first time fetches and builds the pinned libgit2)"
cmake --preset default -DBUILD_TESTING="$testing" >/dev/null
echo "== Building the plug-in and velto-host (the first build takes a minute or so)"
cmake --build --preset default -j "$jobs" --target velto-host velto-git-plugin
echo "== An editor session through velto-host"
scripts/demo-session.sh "$PWD/build/bin/velto-host"
