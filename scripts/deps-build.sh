#!/usr/bin/env bash
# Builds the pinned libgit2 and libssh2 that the plug-in links in, and prints
# the folder they are installed in (include/, lib/) as its last line; CMake's
# configure step runs it unless -DVELTO_SYSTEM_LIBGIT2=ON.
#
#   scripts/deps-build.sh            for Linux, on the machine's gcc
#   scripts/deps-build.sh --windows  for 64-bit Windows, cross-built with
#                                    mingw-w64 (cmake/mingw-w64-x86_64.cmake)
#
# The sources are Debian's own source packages of the next release, fetched
# with `apt-get source --download-only` through a private sources list, lists
# folder and cache (the machine's apt configuration is neither read for
# sources nor changed), and checked against scripts/deps-pinned.sha256 before
# anything is unpacked. Both libraries are built static with
# position-independent code: libssh2 on the system's OpenSSL, libgit2 with
# that libssh2, HTTPS through the system's OpenSSL (linked dynamically by the
# plug-in, so the machine's certificates and security updates apply), and
# Debian's static http-parser, PCRE2 and zlib, as Debian's own packaging
# chooses them (Debian's +ds tarball carries no bundled copies). The patches
# in scripts/deps-patches go on top of Debian's.
#
# The result is cached in ${VELTO_DEPS_CACHE:-${XDG_CACHE_HOME:-~/.cache}/velto-git-plugin/deps},
# in a folder named by a digest of the checksums, the build options and the
# compiler, so a second build (or a second build folder) reuses it.
#
# For Windows the same libgit2 and libssh2 are built static with mingw-w64:
# libssh2 on Windows' own cryptography (WinCNG), libgit2 with HTTPS through
# WinHTTP (the system's certificate store and proxy settings apply), with
# mingw-w64's winhttp.h and libwinhttp.a. Windows has no Debian to take the
# helpers from, so http-parser, PCRE2 (and simdjson, for velto-host) are
# built the same way from Debian 12's source packages, pinned in the same file;
# zlib is libz-mingw-w64-dev's. That result is cached beside the Linux one, in
# ${VELTO_DEPS_WINDOWS_CACHE:-the Linux cache's folder name + "-windows"}.
# Progress goes to standard error.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

target=linux
case "${1:-}" in
"") ;;
--windows) target=windows ;;
*)
  echo "usage: scripts/deps-build.sh [--windows]" >&2
  exit 2
  ;;
esac

libgit2_version=1.9.0+ds-2+deb13u1
libssh2_version=1.11.1-1+deb13u2
# Built for Windows alone: on Linux they are the system's, Debian 12's, and
# these are the same releases, from Debian 12's archive.
http_parser_version=2.9.4-5
pcre2_version=10.42-1
simdjson_version=3.0.1-1
checksums="$here/deps-pinned.sha256"
# Our fixes on top of Debian's patches, by library: deps-patches/NAME-*.patch,
# and for the Windows build alone deps-patches/windows/NAME-*.patch.
patches="$here/deps-patches"
suites=(
  "http://deb.debian.org/debian trixie main"
  "http://deb.debian.org/debian-security trixie-security main"
)
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
libdir=/usr/lib/$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)

# Frame pointers let LeakSanitizer follow a stack through the libraries.
cflags="-O2 -g1 -fno-omit-frame-pointer -fstack-protector-strong -D_FORTIFY_SOURCE=2"
common_options=(
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=$cflags"
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_LIBDIR=lib
)
libssh2_options=(
  -DBUILD_STATIC_LIBS=ON -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF
  -DCRYPTO_BACKEND=OpenSSL -DENABLE_ZLIB_COMPRESSION=OFF
)
libgit2_options=(
  -DBUILD_TESTS=OFF -DBUILD_CLI=OFF -DBUILD_EXAMPLES=OFF
  -DUSE_SSH=libssh2 -DUSE_HTTPS=OpenSSL -DUSE_SHA1=CollisionDetection -DUSE_SHA256=HTTPS
  -DUSE_HTTP_PARSER=http-parser -DREGEX_BACKEND=pcre2 -DUSE_BUNDLED_ZLIB=OFF
  -DUSE_NTLMCLIENT=OFF -DUSE_GSSAPI=OFF -DUSE_ICONV=OFF
)
# The system's static libraries that libgit2 needs in the plug-in.
static_system_libraries=(libhttp_parser.a libpcre2-8.a libz.a)

say() { printf 'deps-build: %s\n' "$*" >&2; }
fail() {
  say "$*"
  exit 1
}
# The pinned checksums of the named source packages, in the file's order.
pinned_checksums() { # NAME...
  local name pattern=""
  for name in "$@"; do
    pattern+="${pattern:+|}$name"
  done
  grep -E "^[0-9a-f]{64}  ($pattern)_" "$checksums"
}

# The source packages fetched, and the tools that build them.
packages=(libgit2 libssh2)
tools=(apt-get dpkg-source cmake gcc sha256sum flock)

if [[ "$target" == windows ]]; then
  mingw=x86_64-w64-mingw32
  mingw_root=/usr/$mingw
  toolchain="$here/../cmake/mingw-w64-x86_64.cmake"
  packages+=(http-parser pcre2 simdjson)
  suites+=("http://deb.debian.org/debian bookworm main")
  tools+=("$mingw-gcc-posix" "$mingw-g++-posix" "$mingw-ar")
  # No PIC (a PE DLL relocates), no frame pointers for a sanitizer that
  # Windows lacks; the stack protector would pull in libssp.
  cflags="-O2 -g1"
  common_options=(
    "-DCMAKE_TOOLCHAIN_FILE=$toolchain" -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_C_FLAGS_RELEASE=$cflags" "-DCMAKE_CXX_FLAGS_RELEASE=$cflags"
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_LIBDIR=lib
  )
  libssh2_options=(
    -DBUILD_STATIC_LIBS=ON -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF
    -DCRYPTO_BACKEND=WinCNG -DENABLE_ZLIB_COMPRESSION=OFF
  )
  # Debian's +ds tarball drops deps/winhttp, the headers and import library
  # that libgit2 brings for a mingw-w64 too old to have them; this one has
  # them, so libgit2 is handed an empty deps/winhttp (see build_one) and
  # links mingw-w64's libwinhttp.a. PCRE2 is static: no dllimport.
  libgit2_options=(
    -DBUILD_TESTS=OFF -DBUILD_CLI=OFF -DBUILD_EXAMPLES=OFF
    -DUSE_SSH=libssh2 -DUSE_HTTPS=WinHTTP -DUSE_SHA1=CollisionDetection -DUSE_SHA256=HTTPS
    -DUSE_HTTP_PARSER=http-parser -DREGEX_BACKEND=pcre2 -DUSE_BUNDLED_ZLIB=OFF
    "-DZLIB_LIBRARY=$mingw_root/lib/libz.a" "-DZLIB_INCLUDE_DIR=$mingw_root/include"
    -DUSE_NTLMCLIENT=OFF -DUSE_GSSAPI=OFF -DUSE_ICONV=OFF -DCMAKE_C_FLAGS=-DPCRE2_STATIC
  )
  pcre2_options=(
    -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF
    -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_JIT=OFF
    -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF
    -DPCRE2_SUPPORT_LIBREADLINE=OFF -DPCRE2_STATIC_PIC=OFF
  )
  simdjson_options=(
    -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=ON -DSIMDJSON_BUILD_STATIC_LIB=ON
  )
  # What the DLL links besides libgit2 and libssh2: the helpers built here
  # and zlib (static), and the Windows import libraries libgit2 and libssh2
  # call into.
  windows_libraries=(winhttp rpcrt4 crypt32 ole32 secur32 bcrypt ws2_32 advapi32 user32)
  [[ -f "$mingw_root/lib/libz.a" ]] ||
    fail "$mingw_root/lib/libz.a is missing (Debian: libz-mingw-w64-dev)"
  [[ -f "$mingw_root/lib/libwinhttp.a" && -f "$mingw_root/include/winhttp.h" ]] ||
    fail "mingw-w64's winhttp.h or libwinhttp.a is missing (Debian: mingw-w64-x86-64-dev)"
else
  for library in "${static_system_libraries[@]}"; do
    [[ -f "$libdir/$library" ]] ||
      fail "$libdir/$library is missing (Debian: libhttp-parser-dev libpcre2-dev zlib1g-dev)"
  done
fi
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh lists the packages)"
done

cache="${VELTO_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velto-git-plugin/deps}"
if [[ "$target" == windows ]]; then
  key="$({
    pinned_checksums "${packages[@]}"
    cat "$patches"/*.patch "$patches"/windows/*.patch "$toolchain"
    printf '%s\n' "$libgit2_version" "$libssh2_version" "$http_parser_version" \
      "$pcre2_version" "$simdjson_version" "$cflags" "${common_options[@]/#-DCMAKE_TOOLCHAIN_FILE=*/}" \
      "${libssh2_options[@]}" "${libgit2_options[@]}" "${pcre2_options[@]}" \
      "${simdjson_options[@]}" "${windows_libraries[@]}"
    "$mingw-gcc-posix" --version | head -n 1
    dpkg-query -W -f='${Package} ${Version}\n' mingw-w64-x86-64-dev libz-mingw-w64-dev \
      2>/dev/null || true
  } | sha256sum | cut -c1-16)"
  cache="${VELTO_DEPS_WINDOWS_CACHE:-$cache-windows}"
else
  key="$({
    pinned_checksums "${packages[@]}"
    cat "$patches"/*.patch
    printf '%s\n' "$libgit2_version" "$libssh2_version" "$cflags" \
      "${common_options[@]}" "${libssh2_options[@]}" "${libgit2_options[@]}"
    gcc --version | head -n 1
    dpkg-query -W -f='${Package} ${Version}\n' libssl-dev libpcre2-dev libhttp-parser-dev \
      zlib1g-dev 2>/dev/null || true
  } | sha256sum | cut -c1-16)"
fi
prefix="$cache/libgit2-1.9.0-libssh2-1.11.1-$key"

if [[ -f "$prefix/.complete" ]]; then
  printf '%s\n' "$prefix"
  exit 0
fi

mkdir -p "$cache"
# One build at a time per cache; a second configure waits and then reuses it.
exec 9>"$cache/.lock"
flock 9
if [[ -f "$prefix/.complete" ]]; then
  printf '%s\n' "$prefix"
  exit 0
fi

work="$(mktemp -d "$cache/.work.XXXXXX")"
trap 'rm -rf "$work"' EXIT
start=$SECONDS

# The downloads are kept beside the builds, checked again at every use.
sources="$cache/sources"
mkdir -p "$sources"
wanted=("libgit2=$libgit2_version" "libssh2=$libssh2_version")
if [[ "$target" == windows ]]; then
  wanted+=("http-parser=$http_parser_version" "pcre2=$pcre2_version" "simdjson=$simdjson_version")
fi
if ! (cd "$sources" && sha256sum --quiet -c <(pinned_checksums "${packages[@]}") >/dev/null 2>&1); then
  say "fetching ${wanted[*]} from deb.debian.org"
  apt_root="$work/apt"
  mkdir -p "$apt_root/sources.list.d" "$apt_root/preferences.d" "$apt_root/lists/partial" \
    "$apt_root/cache/archives/partial"
  for suite in "${suites[@]}"; do
    printf 'deb-src [signed-by=%s] %s\n' "$keyring" "$suite"
  done >"$apt_root/sources.list"
  apt_options=(
    -o "Dir::Etc::SourceList=$apt_root/sources.list"
    -o "Dir::Etc::SourceParts=$apt_root/sources.list.d"
    -o "Dir::Etc::Preferences=$apt_root/preferences"
    -o "Dir::Etc::PreferencesParts=$apt_root/preferences.d"
    -o "Dir::State::Lists=$apt_root/lists"
    -o "Dir::Cache=$apt_root/cache"
    -o "APT::Sandbox::User=$(id -un)"
    -o "Debug::NoLocking=true"
    -q
  )
  apt-get "${apt_options[@]}" update >&2 || fail "apt-get update of the private source list failed"
  (cd "$sources" && apt-get "${apt_options[@]}" source --download-only \
    "${wanted[@]}" >&2) ||
    fail "apt-get source failed"
fi
(cd "$sources" && sha256sum --quiet -c <(pinned_checksums "${packages[@]}") >&2) ||
  fail "a downloaded file does not match scripts/deps-pinned.sha256; nothing was built"

jobs="${VELTO_DEPS_JOBS:-$(nproc 2>/dev/null || echo 2)}"
stage="$work/prefix"
unpack() { # NAME DSC
  local name="$1" dsc="$2"
  # The checksums above cover every file, the .dsc included.
  dpkg-source --no-check -x "$sources/$dsc" "$work/$name" >"$work/$name.log" 2>&1 ||
    fail "unpacking $dsc failed: $(tail -n 5 "$work/$name.log")"
  local patch windows_patches=()
  # deps-patches/windows/ holds what only the Windows build needs (WinHTTP).
  [[ "$target" == windows ]] && windows_patches=("$patches/windows/$name"-*.patch)
  for patch in "$patches/$name"-*.patch "${windows_patches[@]}"; do
    [[ -f "$patch" ]] || continue
    patch -p1 -N -s -d "$work/$name" <"$patch" >>"$work/$name.log" 2>&1 ||
      fail "$(basename "$patch") does not apply to $name"
  done
}
build_one() { # NAME DSC OPTION...
  local name="$1" dsc="$2"
  shift 2
  if [[ "$target" == windows ]]; then
    say "building $name for Windows (static) in $work"
  else
    say "building $name (static, PIC) in $work"
  fi
  unpack "$name" "$dsc"
  local environment=("PKG_CONFIG_PATH=$stage/lib/pkgconfig")
  if [[ "$target" == windows ]]; then
    # Only what was built here: never the machine's own .pc files or headers.
    environment=("PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig" "PKG_CONFIG_PATH=")
    set -- "-DCMAKE_FIND_ROOT_PATH=$stage" "$@"
    if [[ "$name" == libgit2 && ! -e "$work/$name/deps/winhttp" ]]; then
      mkdir -p "$work/$name/deps/winhttp"
      echo "# mingw-w64's own winhttp.h and libwinhttp.a are used." \
        >"$work/$name/deps/winhttp/CMakeLists.txt"
    fi
  fi
  env "${environment[@]}" cmake -S "$work/$name" -B "$work/$name-build" \
    "-DCMAKE_INSTALL_PREFIX=$stage" "-DCMAKE_PREFIX_PATH=$stage" "${common_options[@]}" "$@" \
    >>"$work/$name.log" 2>&1 &&
    cmake --build "$work/$name-build" -j "$jobs" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/$name-build" >>"$work/$name.log" 2>&1 ||
    fail "building $name failed; the end of its log:
$(tail -n 30 "$work/$name.log")"
}
# http-parser comes with a Makefile for Unix alone; it is one C file.
build_http_parser() {
  say "building http-parser for Windows (static) in $work"
  unpack http-parser "http-parser_$http_parser_version.dsc"
  local source="$work/http-parser"
  mkdir -p "$stage/include" "$stage/lib"
  # shellcheck disable=SC2086 # the flags are words
  "$mingw-gcc-posix" $cflags -Wall -c "$source/http_parser.c" -o "$work/http_parser.o" \
    >>"$work/http-parser.log" 2>&1 &&
    "$mingw-ar" rcs "$stage/lib/libhttp_parser.a" "$work/http_parser.o" &&
    cp "$source/http_parser.h" "$stage/include/" ||
    fail "building http-parser failed: $(tail -n 10 "$work/http-parser.log")"
}

if [[ "$target" == windows ]]; then
  build_http_parser
  build_one pcre2 "pcre2_$pcre2_version.dsc" "${pcre2_options[@]}"
  build_one simdjson "simdjson_$simdjson_version.dsc" "${simdjson_options[@]}"
  build_one libssh2 "libssh2_$libssh2_version.dsc" "${libssh2_options[@]}"
  build_one libgit2 "libgit2_$libgit2_version.dsc" "${libgit2_options[@]}"
  # What the plug-in's build links besides libgit2.a and libssh2.a: the
  # helpers' static libraries, then the Windows import libraries.
  printf '%s\n' "$prefix/lib/libhttp_parser.a" "$prefix/lib/libpcre2-8.a" "$mingw_root/lib/libz.a" \
    >"$stage/system-static-libraries"
  printf '%s\n' "${windows_libraries[@]}" >"$stage/windows-libraries"
  touch "$stage/.complete"
  rm -rf "$prefix"
  mv "$stage" "$prefix"
  say "libgit2 and libssh2 (and their helpers) built for Windows in $((SECONDS - start)) s into $prefix"
  printf '%s\n' "$prefix"
  exit 0
fi

build_one libssh2 "libssh2_$libssh2_version.dsc" "${libssh2_options[@]}"
build_one libgit2 "libgit2_$libgit2_version.dsc" "${libgit2_options[@]}"

# Where the plug-in's build takes the system's static libraries from.
printf '%s\n' "${static_system_libraries[@]/#/$libdir/}" >"$stage/system-static-libraries"
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
say "libgit2 and libssh2 built in $((SECONDS - start)) s into $prefix"
printf '%s\n' "$prefix"
