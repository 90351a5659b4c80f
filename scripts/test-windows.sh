#!/usr/bin/env bash
# The Windows run: cross-builds the plug-in's DLL, velto-host.exe and the
# test programs with scripts/build-windows.sh, builds the Linux side of the
# cases (velto_wine_tests, in build/) and runs them under wine against
# servers started on the Linux side. Options -DNAME=VALUE go to both builds
# (CI passes -DVELTO_WERROR=ON). VELTO_WINDOWS_BUILD names the Windows build
# folder (default build-windows/). Without a Windows build the run skips with
# a message; with VELTO_REQUIRE_SERVERS=1 (CI) it fails instead.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

cmake_options=()
for arg in "$@"; do
  case "$arg" in
    -D*) cmake_options+=("$arg") ;;
    *)
      echo "usage: scripts/test-windows.sh [-DNAME=VALUE...]" >&2
      exit 2
      ;;
  esac
done
windows_build="${VELTO_WINDOWS_BUILD:-$PWD/build-windows}"

echo "== The Windows build (scripts/build-windows.sh)"
scripts/build-windows.sh "${cmake_options[@]}"

ensure_packages build test
jobs=$(nproc 2>/dev/null || echo 2)
echo "== The Linux side of the Windows run (preset default)"
cmake --preset default "${cmake_options[@]}" >/dev/null
cmake --build --preset default -j "$jobs" --target velto_wine_tests

echo "== The cases under wine, on $windows_build"
start=$SECONDS
status=0
build/bin/velto_wine_tests --windows "$windows_build" || status=$?
echo "== The Windows run took $((SECONDS - start)) s"
if ((status == 77)); then
  echo "test-windows: the Windows run was skipped (see above)" >&2
  exit 0
fi
exit "$status"
