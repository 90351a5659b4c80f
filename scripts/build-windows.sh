#!/usr/bin/env bash
# Cross-builds velto-git-plugin.dll and velto-host.exe for 64-bit Windows
# with mingw-w64, from a fresh clone on Debian 12: installs what it needs
# (scripts/deps.sh: build, windows), builds the pinned libraries for Windows
# (scripts/deps-build.sh --windows, cached), configures and builds the
# `windows` preset (build-windows/), then checks what a Windows user is handed:
#
#   - the DLL and the program are x86-64;
#   - they import only DLLs that Windows itself has (nothing of libstdc++,
#     libgcc, winpthread, zlib or OpenSSL);
#   - the DLL exports the entry points of src/library.map and nothing else;
#   - under wine, velto-host.exe loads the DLL and names its libraries.
#
# Options after `--` go to the configure step (e.g. -DVELTO_WERROR=ON).
# VELTO_BUILD_JOBS sets the build's parallelism (default 6).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
[[ "${1:-}" == "--" ]] && shift

# shellcheck source=deps.sh
source scripts/deps.sh
ensure_packages build windows

say() { printf 'build-windows: %s\n' "$*"; }
fail() {
  printf 'build-windows: %s\n' "$*" >&2
  exit 1
}

start=$SECONDS
scripts/deps-build.sh --windows >/dev/null
deps_seconds=$((SECONDS - start))
cmake --preset windows "$@" >/dev/null
cmake --build --preset windows -j "${VELTO_BUILD_JOBS:-6}"
build_seconds=$((SECONDS - start - deps_seconds))

bin=build-windows/bin
dll="$bin/velto-git-plugin.dll"
exe="$bin/velto-host.exe"
objdump=x86_64-w64-mingw32-objdump

# What Windows 10 brings in System32; a DLL of ours may need no other.
system_dlls=(
  advapi32.dll bcrypt.dll crypt32.dll kernel32.dll msvcrt.dll ole32.dll rpcrt4.dll
  secur32.dll shell32.dll user32.dll winhttp.dll ws2_32.dll
)
check_imports() { # FILE
  local file="$1" dll
  "$objdump" -f "$file" | grep -q "file format pei-x86-64" || fail "$file is no x86-64 Windows file"
  while read -r dll; do
    [[ " ${system_dlls[*]} " == *" ${dll,,} "* ]] ||
      fail "$file imports $dll, which Windows does not have (link it in statically)"
  done < <("$objdump" -p "$file" | sed -n 's/^\tDLL Name: //p')
}
check_imports "$dll"
check_imports "$exe"

# The export table's names against the entry points of the version script.
exported="$("$objdump" -p "$dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\t\[ *[0-9]*\] //p' | sort)"
expected="$(sed -n 's/^ *\(velto_[a-z_]*\);.*/\1/p' src/library.map | sort)"
if [[ "$exported" != "$expected" ]]; then
  fail "$dll exports $(tr '\n' ' ' <<<"$exported")but src/library.map lists $(tr '\n' ' ' <<<"$expected")"
fi

# Loading the DLL the way a Windows user would start the program.
wine=/usr/lib/wine/wine64
[[ -x "$wine" ]] || wine="$(command -v wine64 || command -v wine || true)"
if [[ -n "$wine" ]]; then
  export WINEPREFIX="${WINEPREFIX:-$root/build-windows/wine}" WINEDEBUG=-all
  versions="$("$wine" "$exe" --version 2>&1)" ||
    fail "under wine, velto-host.exe --version failed: $versions"
  printf '%s\n' "$versions"
fi

say "deps $deps_seconds s, build $build_seconds s"
say "imports of velto-git-plugin.dll: $("$objdump" -p "$dll" | sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')"
say "hand a Windows user: $dll and $exe"
