// Time and memory bounds for every connection libgit2 opens: git://, HTTP,
// HTTPS (OpenSSL reads and writes through the plain socket underneath) and
// SSH (whose socket is opened here too).
#pragma once

#include <git2.h>

#include <cstdint>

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

// One network call's accounting.
struct TransferState {
    TransferLimits limits;
    int64_t outside_pack = 0; // bytes received before pack data began
    bool pack_started = false;
};

// Reads the limits from `config`; missing or unreadable settings keep the default.
TransferLimits read_transfer_limits(git_config* config);

// While it lives, libgit2's plain socket streams are the timed ones, bounded
// by `limits`. Registered for one network call only: the plug-in may be
// unloaded while libgit2 stays loaded.
class TimedStreams {
public:
    explicit TimedStreams(const TransferLimits& limits);
    ~TimedStreams();
    TimedStreams(const TimedStreams&) = delete;
    TimedStreams& operator=(const TimedStreams&) = delete;

    bool registered() const { return registered_; }

private:
    TransferState state_;
    bool registered_ = false;
};

// Pack data has begun to arrive: from here on, what comes goes to disk.
void note_pack_data() noexcept;

} // namespace velto
