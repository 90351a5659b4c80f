# Cross-building for 64-bit Windows from Linux with mingw-w64 (Debian:
# g++-mingw-w64-x86-64-posix, scripts/deps.sh's `windows` group): the plug-in,
# velto-host and, through scripts/deps-build.sh --windows, the pinned libraries.
#
# The posix thread model, so that std::thread and std::mutex work; everything
# is linked static by the project (libstdc++, libgcc, winpthread), so that
# what is built depends on the DLLs Windows itself has and nothing else.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELTO_MINGW_TARGET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VELTO_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELTO_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${VELTO_MINGW_TARGET}-windres)
set(CMAKE_AR ${VELTO_MINGW_TARGET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELTO_MINGW_TARGET}-ranlib CACHE FILEPATH "")

# Headers and libraries come from the target's tree only (and from a folder
# the caller adds with -DCMAKE_FIND_ROOT_PATH=...); the build's tools from
# the machine's.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VELTO_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
