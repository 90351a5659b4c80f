#include "git_platform_transport.h"

#include <algorithm>
#include <limits>

namespace velto {

namespace {

int milliseconds(int64_t seconds, int extra_ms) {
    const int64_t most_s = std::numeric_limits<int>::max() / 1000 - 1;
    return static_cast<int>(std::min(seconds, most_s) * 1000 + extra_ms);
}

} // namespace

// libgit2 1.7 and later hand their server time-out to libssh2 as its
// session time-out, so that no wait of libssh2 lasts longer. A channel's
// read or write then fails on a silence by itself; the handshake and the
// authentication, which libgit2 retries on a time-out, end at the next wake
// after the watchdog has shut the socket (a shutdown need not wake a wait
// under way). It is a second longer than the watchdog's span, so the
// watchdog, which also ends a trickle and says why, goes first. libgit2
// 1.9.0's WinHTTP transport reads neither setting unpatched (it gives
// WinHTTP 60 s to connect and no limit on a read); the Windows build's
// patch (scripts/deps-patches/windows/) makes it follow both. The timed
// stream bounds its connects itself.
OwnTransportBounds::OwnTransportBounds(int64_t connect_timeout_s, int64_t read_timeout_s) {
    set_ = swap_server_timeouts(
        {milliseconds(connect_timeout_s, 0), milliseconds(read_timeout_s, 1000)}, previous_);
    git_error_clear();
}

OwnTransportBounds::~OwnTransportBounds() {
    ServerTimeouts ours;
    if (set_) {
        swap_server_timeouts(previous_, ours);
        git_error_clear();
    }
}

bool tls_reads_certificate_files() {
    return false; // WinHTTP: the Windows certificate store
}

} // namespace velto
