// The sockets under the timed stream, each platform's own way
// (git_socket_posix.cpp: BSD sockets, poll, getaddrinfo_a, a forked
// watchdog; git_socket_windows.cpp: Winsock, WSAPoll, GetAddrInfoExW, a
// watchdog thread). The timed stream keeps the rules and the words; these
// calls only wait, move bytes and say what the system said. All run on the
// network call's thread.
#pragma once

#include "git_timed_stream.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velto {

#ifdef _WIN32
using SocketHandle = std::uintptr_t; // SOCKET: libgit2's socket stream holds one
#else
using SocketHandle = int;
#endif
inline constexpr SocketHandle no_socket = static_cast<SocketHandle>(-1);

using NetClock = std::chrono::steady_clock;

// libgit2 keeps the reference advertisement parsed, each reference as a
// record of its own (ids, name, a pointer in a list): about twice the bytes
// that came over the wire for the usual names, three times for the shortest.
// Each byte before pack data is counted by that worst case, so the memory
// limit bounds what the process holds, not what the wire carried.
inline constexpr int64_t advertisement_memory_factor = 3;

inline bool over_memory_limit(int64_t received, int64_t limit) {
    return received > limit / advertisement_memory_factor;
}

// How finding a server and connecting to it ended. `text` holds the
// system's words where the name did not resolve or the connect failed
// otherwise than by time or refusal.
struct Connected {
    enum class Kind { Done, NameTimedOut, NameFailed, TimedOut, Refused, Failed };
    Kind kind = Kind::Failed;
    std::string text;
    SocketHandle socket = no_socket; // the caller's, once Done
};

// Resolves `host` and connects to the first of its addresses that answers,
// both within `deadline`. A lookup given up on stays with the system, which
// may still write into it; it is freed by a later call (or forget_lookups)
// once the system is done with it.
Connected connect_within(const char* host, const char* port, NetClock::time_point deadline);
// Frees the lookups given up on that the system has finished with.
void forget_lookups();

// Waits at most `timeout_ms` for `socket` to be readable (or writable).
enum class Readiness { Ready, NotYet, Failed };
Readiness wait_socket(SocketHandle socket, bool for_writing, int64_t timeout_ms,
                      std::string& error);

// One recv or send: the bytes moved (0 from receive_some: the peer ended),
// or -1 with `again` (wait, then try again) or the system's words in `error`.
struct Moved {
    int64_t count = -1;
    bool again = false;
    std::string error;
};
Moved receive_some(SocketHandle socket, void* data, size_t length);
// Never raises a signal for a peer that went away.
Moved send_some(SocketHandle socket, const char* data, size_t length);
void close_socket(SocketHandle socket);

// --- The watchdog of a socket that libssh2 drives ---
//
// libssh2 reads and writes the socket itself and waits in poll() without a
// limit of its own. The watchdog samples the system's byte counters of the
// connection and, when a span of read_timeout_s moves too few bytes (fewer
// than low_speed_limit a second) or too much arrives before any pack data,
// shuts the connection down: libssh2's wait then returns and the call fails.
struct SocketWatchdog;

struct WatchVerdict {
    enum class Reason { None, Silence, Memory };
    Reason reason = Reason::None;
    int64_t moved = 0; // bytes in the span that ended it
};

// Starts watching a connected socket; nullptr when it cannot be watched
// (the stream works on without).
SocketWatchdog* start_watchdog(SocketHandle socket, const TransferLimits& limits);
// The flag that tells the watchdog pack data has begun.
std::atomic<int>& watched_pack_started(SocketWatchdog& watchdog);
// Ends and frees the watchdog; what it found, if anything.
WatchVerdict stop_watchdog(SocketWatchdog* watchdog);

} // namespace velto
