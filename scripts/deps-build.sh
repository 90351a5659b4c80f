#!/usr/bin/env bash
# Builds the pinned libgit2 and libssh2 that the plug-in links in, and prints
# the folder they are installed in (include/, lib/) as its last line; CMake's
# configure step runs it unless -DVELTO_SYSTEM_LIBGIT2=ON.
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
# Progress goes to standard error.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

libgit2_version=1.9.0+ds-2+deb13u1
libssh2_version=1.11.1-1+deb13u2
checksums="$here/deps-pinned.sha256"
# Our fixes on top of Debian's patches, by library: deps-patches/NAME-*.patch.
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

for library in "${static_system_libraries[@]}"; do
  [[ -f "$libdir/$library" ]] ||
    fail "$libdir/$library is missing (Debian: libhttp-parser-dev libpcre2-dev zlib1g-dev)"
done
for tool in apt-get dpkg-source cmake gcc sha256sum flock; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh lists the packages)"
done

key="$({
  cat "$checksums" "$patches"/*.patch
  printf '%s\n' "$libgit2_version" "$libssh2_version" "$cflags" \
    "${common_options[@]}" "${libssh2_options[@]}" "${libgit2_options[@]}"
  gcc --version | head -n 1
  dpkg-query -W -f='${Package} ${Version}\n' libssl-dev libpcre2-dev libhttp-parser-dev \
    zlib1g-dev 2>/dev/null || true
} | sha256sum | cut -c1-16)"
cache="${VELTO_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velto-git-plugin/deps}"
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
if ! (cd "$sources" && sha256sum --quiet -c "$checksums" >/dev/null 2>&1); then
  say "fetching libgit2 $libgit2_version and libssh2 $libssh2_version from deb.debian.org"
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
    "libgit2=$libgit2_version" "libssh2=$libssh2_version" >&2) ||
    fail "apt-get source failed"
fi
(cd "$sources" && sha256sum --quiet -c "$checksums" >&2) ||
  fail "a downloaded file does not match scripts/deps-pinned.sha256; nothing was built"

jobs="${VELTO_DEPS_JOBS:-$(nproc 2>/dev/null || echo 2)}"
stage="$work/prefix"
build_one() { # NAME DSC OPTION...
  local name="$1" dsc="$2"
  shift 2
  say "building $name (static, PIC) in $work"
  # The checksums above cover every file, the .dsc included.
  dpkg-source --no-check -x "$sources/$dsc" "$work/$name" >"$work/$name.log" 2>&1 ||
    fail "unpacking $dsc failed: $(tail -n 5 "$work/$name.log")"
  local patch
  for patch in "$patches/$name"-*.patch; do
    [[ -f "$patch" ]] || continue
    patch -p1 -N -s -d "$work/$name" <"$patch" >>"$work/$name.log" 2>&1 ||
      fail "$(basename "$patch") does not apply to $name"
  done
  PKG_CONFIG_PATH="$stage/lib/pkgconfig" cmake -S "$work/$name" -B "$work/$name-build" \
    "-DCMAKE_INSTALL_PREFIX=$stage" "-DCMAKE_PREFIX_PATH=$stage" "${common_options[@]}" "$@" \
    >>"$work/$name.log" 2>&1 &&
    cmake --build "$work/$name-build" -j "$jobs" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/$name-build" >>"$work/$name.log" 2>&1 ||
    fail "building $name failed; the end of its log:
$(tail -n 30 "$work/$name.log")"
}
build_one libssh2 "libssh2_$libssh2_version.dsc" "${libssh2_options[@]}"
build_one libgit2 "libgit2_$libgit2_version.dsc" "${libgit2_options[@]}"

# Where the plug-in's build takes the system's static libraries from.
printf '%s\n' "${static_system_libraries[@]/#/$libdir/}" >"$stage/system-static-libraries"
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
say "libgit2 and libssh2 built in $((SECONDS - start)) s into $prefix"
printf '%s\n' "$prefix"
