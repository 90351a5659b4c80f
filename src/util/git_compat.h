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

// libgit2's last error, or null when there is none: since 1.8 libgit2
// answers "no error" (class GIT_ERROR_NONE) where 1.5 gave null.
inline const git_error* last_git_error() {
    const git_error* last = git_error_last();
    return last != nullptr && last->klass != GIT_ERROR_NONE ? last : nullptr;
}

// Since 1.7 libgit2 knows shallow clones: it walks their history up to the
// cut (a merge base there is found), where 1.5 fails on the missing parent.
constexpr bool libgit2_follows_shallow_history = VELTO_LIBGIT2_AT_LEAST(1, 7);

// Since 1.7 libgit2 takes time-outs for its own transports, in
// milliseconds: GIT_OPT_SET_SERVER_CONNECT_TIMEOUT and
// GIT_OPT_SET_SERVER_TIMEOUT (libssh2's session among their users). Sets
// both and gives the ones before in `previous`; false where libgit2 has no
// such settings.
struct ServerTimeouts {
    int connect_ms = 0;
    int read_ms = 0;
};
inline bool swap_server_timeouts(ServerTimeouts timeouts, ServerTimeouts& previous) {
#if VELTO_LIBGIT2_AT_LEAST(1, 7)
    return git_libgit2_opts(GIT_OPT_GET_SERVER_CONNECT_TIMEOUT, &previous.connect_ms) == 0 &&
           git_libgit2_opts(GIT_OPT_GET_SERVER_TIMEOUT, &previous.read_ms) == 0 &&
           git_libgit2_opts(GIT_OPT_SET_SERVER_CONNECT_TIMEOUT, timeouts.connect_ms) == 0 &&
           git_libgit2_opts(GIT_OPT_SET_SERVER_TIMEOUT, timeouts.read_ms) == 0;
#else
    (void)timeouts;
    (void)previous;
    return false;
#endif
}
