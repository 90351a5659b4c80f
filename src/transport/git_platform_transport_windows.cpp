#include "git_platform_transport.h"

#include <algorithm>
#include <limits>

namespace velto {

// libgit2 1.7 and later hand their server time-out to libssh2 as its
// session time-out, so that no wait of libssh2 lasts longer. A channel's
// read or write then fails on a silence by itself; the handshake and the
// authentication, which libgit2 retries on a time-out, end at the next wake
// after the watchdog has shut the socket (a shutdown need not wake a wait
// under way). It is a second longer than the watchdog's span, so the
// watchdog, which also ends a trickle and says why, goes first. WinHTTP takes
// no setting of libgit2's (libgit2 gives it 60 s to connect and no limit on
// a read), and the timed stream bounds its connects itself.
OwnTransportBounds::OwnTransportBounds(int64_t read_timeout_s) {
    const int64_t most_s = std::numeric_limits<int>::max() / 1000 - 1;
    const int read_ms = static_cast<int>(std::min(read_timeout_s, most_s) * 1000 + 1000);
    set_ = swap_server_timeout(read_ms, previous_read_ms_);
    git_error_clear();
}

OwnTransportBounds::~OwnTransportBounds() {
    int ours = 0;
    if (set_) {
        swap_server_timeout(previous_read_ms_, ours);
        git_error_clear();
    }
}

bool tls_reads_certificate_files() {
    return false; // WinHTTP: the Windows certificate store
}

} // namespace velto
