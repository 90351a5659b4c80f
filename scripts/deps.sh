#!/usr/bin/env bash
# The Debian packages the project needs, in one place: sourced by .ci/run,
# scripts/demo.sh and scripts/test.sh. `ensure_packages GROUP...` installs what
# is missing (as root, or through sudo); without either it names the packages
# to install and stops.

# Building the plug-in and velto-host, with the pinned libgit2 and libssh2
# that scripts/deps-build.sh fetches as Debian source packages and builds:
# apt-get source (dpkg-dev, the archive's keys) and what they link against.
build_packages=(
  cmake g++ make pkg-config binutils git
  nlohmann-json3-dev libcli11-dev libsimdjson-dev
  dpkg-dev debian-archive-keyring patch xz-utils
  libssl-dev libpcre2-dev libhttp-parser-dev zlib1g-dev
)
# Cross-building for Windows (scripts/build-windows.sh, with the build group):
# mingw-w64 with the posix thread model, its zlib, and wine to run the result.
windows_packages=(
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine64 wine
)
# Building against the installed libgit2 instead (-DVELTO_SYSTEM_LIBGIT2=ON).
system_packages=(
  libgit2-dev libssh2-1-dev
)
# Building and running the tests, with the real servers they start.
test_packages=(
  googletest libgtest-dev libgmock-dev
  lighttpd lighttpd-mod-openssl openssh-server openssh-client openssl curl
  git-lfs perl
)
# Building the benchmarks.
bench_packages=(
  libbenchmark-dev
)
# Checking the formatting of the sources.
format_packages=(
  clang-format
)

missing_packages() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      printf '%s\n' "$package"
  done
}

# ensure_packages build test bench format system windows
ensure_packages() {
  local wanted=() group
  for group in "$@"; do
    local -n list="${group}_packages"
    wanted+=("${list[@]}")
    unset -n list
  done
  local missing
  mapfile -t missing < <(missing_packages "${wanted[@]}")
  ((${#missing[@]})) || return 0

  local sudo=()
  if ((EUID != 0)); then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo=(sudo)
    else
      echo "Missing Debian packages: ${missing[*]}" >&2
      echo "Install them with: sudo apt-get install ${missing[*]}" >&2
      exit 1
    fi
  fi
  echo "Installing Debian packages: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
}
