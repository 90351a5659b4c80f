#include "git_platform_transport.h"

#include <algorithm>
#include <limits>

namespace velto {

// libgit2 1.7 and later hand GIT_OPT_SET_SERVER_TIMEOUT to libssh2 as its
// session time-out: each wait of libssh2 then ends after that much silence,
// also where the watchdog cannot count the connection's bytes. It is a
// second older than the watchdog's span, so the watchdog, which also ends a
// trickle and says why, goes first. WinHTTP takes no setting of libgit2's
// (libgit2 gives it 60 s to connect and no limit on a read), and the timed
// stream bounds its connects itself.
OwnTransportBounds::OwnTransportBounds(int64_t read_timeout_s) {
#if VELTO_LIBGIT2_AT_LEAST(1, 7)
    const int64_t most_s = std::numeric_limits<int>::max() / 1000 - 1;
    const int read_ms = static_cast<int>(std::min(read_timeout_s, most_s) * 1000 + 1000);
    set_ = git_libgit2_opts(GIT_OPT_GET_SERVER_TIMEOUT, &previous_read_ms_) == 0 &&
           git_libgit2_opts(GIT_OPT_SET_SERVER_TIMEOUT, read_ms) == 0;
#else
    (void)read_timeout_s;
#endif
    git_error_clear();
}

OwnTransportBounds::~OwnTransportBounds() {
#if VELTO_LIBGIT2_AT_LEAST(1, 7)
    if (set_) {
        git_libgit2_opts(GIT_OPT_SET_SERVER_TIMEOUT, previous_read_ms_);
    }
#endif
}

bool tls_reads_certificate_files() {
    return false; // WinHTTP: the Windows certificate store
}

} // namespace velto
