# The libgit2 the plug-in is built on, as one target: velto_libgit2.
#
# By default the pinned libgit2 and libssh2, which scripts/deps-build.sh
# fetches from Debian's archive (checksums checked), builds static and caches
# outside the build folder; they are linked into the plug-in with the
# system's static http-parser, PCRE2 and zlib, and the system's OpenSSL as a
# shared library. -DVELTO_DEPS_PREFIX=DIR takes an already built copy.
# -DVELTO_SYSTEM_LIBGIT2=ON links the installed libgit2 (1.5 or later)
# through pkg-config instead, for distributions that ship it.
#
# Cross-built for Windows (cmake/mingw-w64-x86_64.cmake), the same pinned
# libraries come from scripts/deps-build.sh --windows, with their helpers
# (http-parser, PCRE2, zlib) static and Windows' own HTTPS and cryptography;
# that prefix also holds the simdjson velto-host is built with.
add_library(velto_libgit2 INTERFACE)

if(VELTO_SYSTEM_LIBGIT2)
  pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET "libgit2>=1.5")
  pkg_check_modules(LIBSSH2 REQUIRED IMPORTED_TARGET libssh2)
  target_link_libraries(velto_libgit2 INTERFACE PkgConfig::LIBGIT2 PkgConfig::LIBSSH2)
  message(STATUS "libgit2: the installed ${LIBGIT2_VERSION}, libssh2 ${LIBSSH2_VERSION}")
  return()
endif()

set(VELTO_DEPS_PREFIX "" CACHE PATH
  "A folder with the pinned libgit2 and libssh2 built by scripts/deps-build.sh (empty: run it)")
set(velto_deps_prefix "${VELTO_DEPS_PREFIX}")
if(NOT velto_deps_prefix)
  # Cheap once built: the script finds its cached result by the checksums.
  set(deps_script "${PROJECT_SOURCE_DIR}/scripts/deps-build.sh")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${deps_script}" "${PROJECT_SOURCE_DIR}/scripts/deps-pinned.sha256")
  set(deps_arguments)
  if(WIN32)
    set(deps_arguments --windows)
  endif()
  execute_process(COMMAND "${deps_script}" ${deps_arguments}
    OUTPUT_VARIABLE deps_output RESULT_VARIABLE deps_result)
  if(NOT deps_result EQUAL 0)
    message(FATAL_ERROR "scripts/deps-build.sh could not build the pinned libgit2 (see above). "
      "To build against the installed libgit2 instead, configure with -DVELTO_SYSTEM_LIBGIT2=ON.")
  endif()
  string(STRIP "${deps_output}" deps_output)
  string(REGEX REPLACE ".*\n" "" velto_deps_prefix "${deps_output}")
endif()
foreach(file include/git2.h include/libssh2.h lib/libgit2.a lib/libssh2.a system-static-libraries)
  if(NOT EXISTS "${velto_deps_prefix}/${file}")
    message(FATAL_ERROR "${velto_deps_prefix} holds no ${file}: not a build of scripts/deps-build.sh")
  endif()
endforeach()
file(STRINGS "${velto_deps_prefix}/system-static-libraries" system_static_libraries)

if(WIN32)
  if(NOT EXISTS "${velto_deps_prefix}/windows-libraries")
    message(FATAL_ERROR "${velto_deps_prefix} holds no windows-libraries: not a build of "
      "scripts/deps-build.sh --windows")
  endif()
  file(STRINGS "${velto_deps_prefix}/windows-libraries" windows_libraries)
  # The prefix is searched like the target's own tree (simdjson).
  list(APPEND CMAKE_FIND_ROOT_PATH "${velto_deps_prefix}")
  target_include_directories(velto_libgit2 SYSTEM BEFORE INTERFACE "${velto_deps_prefix}/include")
  target_link_libraries(velto_libgit2 INTERFACE
    "${velto_deps_prefix}/lib/libgit2.a" "${velto_deps_prefix}/lib/libssh2.a"
    ${system_static_libraries} ${windows_libraries})
  message(STATUS "libgit2: the pinned 1.9.0 with libssh2 1.11.1 for Windows, from ${velto_deps_prefix}")
  return()
endif()

find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
target_include_directories(velto_libgit2 SYSTEM BEFORE INTERFACE "${velto_deps_prefix}/include")
target_link_libraries(velto_libgit2 INTERFACE
  "${velto_deps_prefix}/lib/libgit2.a" "${velto_deps_prefix}/lib/libssh2.a"
  ${system_static_libraries} OpenSSL::SSL OpenSSL::Crypto Threads::Threads rt)
message(STATUS "libgit2: the pinned 1.9.0 with libssh2 1.11.1, from ${velto_deps_prefix}")
