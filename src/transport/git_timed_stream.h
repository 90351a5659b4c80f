// Time and memory bounds for every connection libgit2 opens: git://, HTTP,
// HTTPS (OpenSSL reads and writes through the plain socket underneath) and
// SSH (whose socket is opened here too). On Windows libgit2 speaks http(s)
// through WinHTTP instead, out of the stream's reach
// (git_platform_transport.h). The sockets themselves: git_socket.h.
#pragma once

#include "git_compat.h"
#include "git_platform_transport.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace velto {

// What a transfer may take, from the repository's configuration
// (velto.connectTimeout, velto.readTimeout in seconds; velto.lowSpeedLimit in
// bytes per second; velto.transferMemoryLimit in bytes, with k/m/g).
struct TransferLimits {
    int64_t connect_timeout_s = 30;
    // Each span of this much waiting must move at least low_speed_limit bytes
    // a second: a silent peer and one that trickles a byte now and then both end.
    int64_t read_timeout_s = 60;
    int64_t low_speed_limit = 100;
    // Bytes received before any pack data: the reference advertisement and the
    // negotiation, which libgit2 holds in memory.
    int64_t memory_limit = int64_t(256) << 20;
};

// A plain-HTTP proxy for one server. libgit2 1.5.1 sends plain http://
// requests straight to the server whatever its proxy options say (https://
// goes through CONNECT, which it does itself), so the timed stream connects
// to the proxy instead and names the server in each request line.
struct HttpProxy {
    std::string host;
    std::string port;
    std::string server_host; // the remote's server, as libgit2 connects to it
    std::string server_port;
};

// One network call's accounting.
struct TransferState {
    TransferLimits limits;
    std::optional<HttpProxy> proxy;
    int64_t outside_pack = 0; // bytes received before pack data began
    bool pack_started = false;
    std::string stop_reason; // why a connection was ended here, if one was
    // libssh2 reads and writes the socket itself, never through the stream:
    // its bounds are kept from outside (see git_timed_stream.cpp).
    bool watched_from_outside = false;
    std::atomic<int>* watched_pack_started = nullptr; // the watchdog's copy of pack_started
};

// Reads the limits from `config`; missing or unreadable settings keep the default.
TransferLimits read_transfer_limits(git_config* config);

// While it lives, libgit2's plain socket streams are the timed ones, bounded
// by `limits`. Registered for one network call only: the plug-in may be
// unloaded while libgit2 stays loaded.
class TimedStreams {
public:
    TimedStreams(const TransferLimits& limits, std::optional<HttpProxy> proxy);
    ~TimedStreams();
    TimedStreams(const TimedStreams&) = delete;
    TimedStreams& operator=(const TimedStreams&) = delete;

    bool registered() const { return registered_; }
    // The connections are used by libssh2, which does its own waiting.
    void watch_from_outside() { state_.watched_from_outside = true; }

private:
    TransferState state_;
    bool registered_ = false;
    OwnTransportBounds own_bounds_;
};

// Pack data has begun to arrive: from here on, what comes goes to disk.
void note_pack_data() noexcept;

// Why a connection of the current network call was ended by its bounds, or "".
// libgit2 may put a text of its own over it (OpenSSL's "Generic error").
std::string transfer_stop_reason();

} // namespace velto
