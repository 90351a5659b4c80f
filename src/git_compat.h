// libgit2 as the plug-in uses it, the same on every version it builds with
// (1.5 to 1.9): where a later release moved or renamed something, the
// difference is bridged here and nowhere else.
#pragma once

#include <git2.h>

#define VELTO_LIBGIT2_AT_LEAST(major, minor)                                                       \
    (LIBGIT2_VER_MAJOR > (major) || (LIBGIT2_VER_MAJOR == (major) && LIBGIT2_VER_MINOR >= (minor)))

#if VELTO_LIBGIT2_AT_LEAST(1, 8)
// git_error_clear and git_error_set_str left git2.h for the system headers.
#include <git2/sys/errors.h>
#endif
