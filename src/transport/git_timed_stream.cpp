/*
 * Gives libgit2 plain socket streams that are bounded in time and memory and explain why they
 * stopped. TimedStreams registers stream_init and points `current` at its own state, from which
 * the streams take limits, proxy and pack flag, so they can work only while it lives. Connecting
 * opens the socket; reading and writing try the socket first and go through wait_for when it is
 * not ready. Where the socket is used from outside these methods, a watchdog holds the limits and
 * closing the stream collects its verdict. Failures leave their text in the shared state for
 * transfer_stop_reason.
 */
#include "git_timed_stream.h"

#include "git_callback_guard.h"
#include "git_socket.h"

#include <git2/sys/stream.h>

#include <chrono>
#include <cstring>
#include <new>
#include <string>

namespace velto {

namespace {

// The editor calls one method at a time, on its main thread: the network call
// under way, if any. Not thread_local: the plug-in is unloaded (dlclose, FreeLibrary),
// and a TLS block of an unloaded library trips the leak checker's thread walk.
TransferState* current = nullptr;

std::string memory_limit_text(const std::string& where, int64_t limit) {
    return where + " sent more before any pack data than fits in " + std::to_string(limit) +
           " bytes of memory (velto.transferMemoryLimit); the transfer was stopped";
}

// The layout starts as libgit2's own socket stream (parent, host, port,
// socket): its SSH transport hands that socket to libssh2 by this layout.
// libgit2 owns the stream once made and gives it back to stream_free.
struct TimedStream {
    // Has to be the first member: the callbacks cast the git_stream pointer they are given
    // straight to TimedStream.
    git_stream parent;
    // This and `port` point into host_name and port_name below, so those strings must not change
    // once stream_init has set the pointers.
    char* host;
    char* port;
    SocketHandle s;
    std::string host_name;
    std::string port_name;
    std::string where; // "host:port", for messages
    // "http://host:port" when requests go to a proxy and must name the server.
    std::string absolute_prefix;
    // Counts only time spent in wait_for, so time libgit2 spends working between calls is not held
    // against the server.
    int64_t waited_ms = 0;              // waiting in the current span
    int64_t moved = 0;                  // bytes moved in the current span
    SocketWatchdog* watchdog = nullptr; // over SSH
};

// Ends the watchdog; its verdict, if it gave one, becomes the call's reason.
void end_watchdog(TimedStream& stream) {
    SocketWatchdog* watchdog = stream.watchdog;
    if (watchdog == nullptr) {
        return;
    }
    // Cleared first, so a second close finds nothing left to stop; stream_free closes again after
    // an explicit stream_close.
    stream.watchdog = nullptr;
    // The shared pointer leads into this watchdog and must go before it is stopped, or
    // note_pack_data could store through a dead pointer. The comparison leaves alone a pointer
    // that another stream has set.
    if (current != nullptr && current->watched_pack_started == &watched_pack_started(*watchdog)) {
        current->watched_pack_started = nullptr;
    }
    const WatchVerdict verdict = stop_watchdog(watchdog);
    if (current == nullptr || verdict.reason == WatchVerdict::Reason::None) {
        return;
    }
    // stream_close does not run inside contained, so an exception from building the text has to
    // end here; the earlier reason then stays.
    try {
        current->stop_reason =
            verdict.reason == WatchVerdict::Reason::Memory
                ? memory_limit_text(stream.where, current->limits.memory_limit)
                : "timed out: " + stream.where +
                      (verdict.moved == 0
                           ? std::string(" sent nothing")
                           : " moved only " + std::to_string(verdict.moved) + " bytes") +
                      " in " + std::to_string(current->limits.read_timeout_s) +
                      " seconds (velto.readTimeout, velto.lowSpeedLimit)";
    } catch (...) {
    }
}

// Nothing may unwind into libgit2: a message that cannot be built fails plainly.
template <class F> auto contained(F&& body) noexcept -> decltype(body()) {
    return guarded(std::forward<F>(body), []() -> decltype(body()) {
        git_error_set_str(GIT_ERROR_NET, "out of memory");
        return -1;
    });
}

// Leaves the message in two places: stop_reason for transfer_stop_reason, and libgit2's own error
// for its callers. `current` may be null here, since stream_init also reports that no call is
// under way. A later failure replaces an earlier reason.
int fail(const std::string& message) {
    if (current != nullptr) {
        current->stop_reason = message;
    }
    git_error_set_str(GIT_ERROR_NET, message.c_str());
    return -1;
}

std::string seconds(int64_t count) {
    return std::to_string(count) + (count == 1 ? " second" : " seconds");
}

// Reads `current` without a check, so it may be used only during a network call.
int64_t span_ms() {
    return current->limits.read_timeout_s * 1000;
}

// Waits to read (or write) within what is left of the span; 1 when ready, 0 when
// the span ended with enough bytes moved (a new one begins), -1 on failure.
int wait_for(TimedStream& stream, bool for_writing) {
    // Many short waits share one span: after 10 of 30 seconds have been waited, the next wait gets
    // at most 20.
    const int64_t left = span_ms() - stream.waited_ms;
    const NetClock::time_point start = NetClock::now();
    std::string error;
    const Readiness ready = wait_socket(stream.s, for_writing, left, error);
    stream.waited_ms +=
        std::chrono::duration_cast<std::chrono::milliseconds>(NetClock::now() - start).count();
    if (ready == Readiness::Failed) {
        return fail("connection to " + stream.where + " failed: " + error);
    }
    if (ready == Readiness::Ready) {
        return 1;
    }
    // The wait ended before the span did, so there is no verdict yet; the caller tries the socket
    // again and comes back with the rest of the span.
    if (stream.waited_ms < span_ms()) {
        return 0;
    }
    // With a limit of 1000 bytes a second and a 30 second span, 30000 bytes are required, so 20000
    // fails. The separate test for 0 still catches silence when the speed limit is 0 and nothing
    // is required.
    const int64_t required = current->limits.low_speed_limit * current->limits.read_timeout_s;
    if (stream.moved == 0 || stream.moved < required) {
        return fail("timed out: " + stream.where +
                    (stream.moved == 0 ? " sent nothing"
                                       : " moved only " + std::to_string(stream.moved) + " bytes") +
                    " in " + seconds(current->limits.read_timeout_s) +
                    " (velto.readTimeout, velto.lowSpeedLimit)");
    }
    // Both counters restart together, so a fast early span cannot make up for a stalled later one.
    stream.waited_ms = 0;
    stream.moved = 0;
    return 0;
}

int stream_connect(git_stream* base) {
    return contained([&]() -> int {
        TimedStream& stream = *reinterpret_cast<TimedStream*>(base);
        // The time-out covers finding the server as well as reaching it.
        const NetClock::time_point deadline =
            NetClock::now() + std::chrono::seconds(current->limits.connect_timeout_s);
        const Connected connected = connect_within(stream.host, stream.port, deadline);
        switch (connected.kind) {
        case Connected::Kind::Done:
            // The one case that stores a socket; after the others the stream still holds no_socket
            // and closing it has nothing to close.
            stream.s = connected.socket;
            break;
        case Connected::Kind::NameTimedOut:
            return fail("timed out: the host name \"" + std::string(stream.host) +
                        "\" did not resolve within " + seconds(current->limits.connect_timeout_s) +
                        " (velto.connectTimeout)");
        case Connected::Kind::NameFailed:
            return fail("the host name \"" + std::string(stream.host) +
                        "\" does not resolve: " + connected.text);
        case Connected::Kind::TimedOut:
            return fail("timed out: no connection to " + stream.where + " within " +
                        seconds(current->limits.connect_timeout_s) + " (velto.connectTimeout)");
        case Connected::Kind::Refused:
            return fail("the connection to " + stream.where + " was refused");
        case Connected::Kind::Failed:
            return fail("could not connect to " + stream.where + ": " + connected.text);
        }
        if (current->watched_from_outside) {
            // Started only now because it needs the open socket. Its pack flag is shared through
            // `current`, so that note_pack_data can reach it without knowing the stream.
            stream.watchdog = start_watchdog(stream.s, current->limits);
            if (stream.watchdog != nullptr) {
                current->watched_pack_started = &watched_pack_started(*stream.watchdog);
            }
        }
        return 0;
    });
}

ssize_t stream_read(git_stream* base, void* data, size_t length) {
    return contained([&]() -> ssize_t {
        TimedStream& stream = *reinterpret_cast<TimedStream*>(base);
        for (;;) {
            // Receives first and waits only if nothing is there yet, so data already waiting costs
            // no wait. A count of 0 is returned as it is, not tried again.
            const Moved got = receive_some(stream.s, data, length);
            if (got.count >= 0) {
                stream.moved += got.count;
                // The sum lives in the shared state, so it runs across the streams of one call.
                // Once note_pack_data has been called, counting stops and the size of the pack
                // does not matter here.
                if (!current->pack_started) {
                    current->outside_pack += got.count;
                    if (over_memory_limit(current->outside_pack, current->limits.memory_limit)) {
                        return fail(memory_limit_text(stream.where, current->limits.memory_limit));
                    }
                }
                return static_cast<ssize_t>(got.count);
            }
            if (!got.again) {
                return fail("reading from " + stream.where + " failed: " + got.error);
            }
            // Both 0 and 1 lead back to another try; only a negative result, whose message is
            // already set, ends the read.
            if (wait_for(stream, false) < 0) {
                return -1;
            }
        }
    });
}

// libgit2 writes each request's head in one piece; bodies are pkt-lines or
// chunks and begin with hex digits, never with a method.
std::string absolute_form(const std::string& prefix, const char* data, size_t length) {
    const std::string head(data, length);
    for (const char* method : {"GET /", "POST /"}) {
        // Leaves out the slash, which belongs to the path: for "GET /" this is 4, so "GET
        // /info/refs" becomes "GET ", the prefix and "/info/refs".
        const size_t method_length = std::strlen(method) - 1;
        if (head.compare(0, method_length + 1, method) == 0) {
            return head.substr(0, method_length) + prefix + head.substr(method_length);
        }
    }
    return head;
}

ssize_t stream_write(git_stream* base, const char* given, size_t given_length, int flags) {
    return contained([&]() -> ssize_t {
        (void)flags;
        TimedStream& stream = *reinterpret_cast<TimedStream*>(base);
        const std::string rewritten =
            stream.absolute_prefix.empty()
                ? std::string()
                : absolute_form(stream.absolute_prefix, given, given_length);
        // Without a proxy prefix the caller's own bytes are sent, with no copy made.
        const char* data = rewritten.empty() ? given : rewritten.data();
        const size_t length = rewritten.empty() ? given_length : rewritten.size();
        size_t written = 0;
        // The socket may take only part of the data, so the loop goes on until all of it is sent
        // or a wait fails.
        while (written < length) {
            const Moved sent = send_some(stream.s, data + written, length - written);
            if (sent.count >= 0) {
                written += static_cast<size_t>(sent.count);
                stream.moved += sent.count;
                continue;
            }
            if (!sent.again) {
                return fail("writing to " + stream.where + " failed: " + sent.error);
            }
            if (wait_for(stream, true) < 0) {
                return -1;
            }
        }
        // Reports the caller's length and not the longer rewritten one, since libgit2 does not
        // know of the added prefix and would see more bytes written than it gave.
        return static_cast<ssize_t>(given_length);
    });
}

int stream_close(git_stream* base) {
    TimedStream& stream = *reinterpret_cast<TimedStream*>(base);
    // The watchdog ends before the socket is closed: the system may hand a closed socket's number
    // to a new one, which would then be watched by mistake.
    end_watchdog(stream);
    if (stream.s != no_socket) {
        close_socket(stream.s);
        stream.s = no_socket;
    }
    return 0;
}

void stream_free(git_stream* base) {
    TimedStream* stream = reinterpret_cast<TimedStream*>(base);
    // Closes in any case, so a stream freed without an explicit close still gives up its socket
    // and watchdog.
    stream_close(base);
    delete stream;
}

int stream_init(git_stream** out, const char* host, const char* port) {
    if (current == nullptr) {
        return fail("no network call is under way");
    }
    TimedStream* stream = new (std::nothrow) TimedStream();
    if (stream == nullptr) {
        return fail("out of memory");
    }
    // The strings may throw; libgit2 must not see that.
    try {
        stream->host_name = host;
        stream->port_name = port;
        const std::optional<HttpProxy>& proxy = current->proxy;
        if (proxy && proxy->server_host == host && proxy->server_port == port) {
            stream->absolute_prefix = "http://" + stream->host_name + ":" + stream->port_name;
            stream->host_name = proxy->host;
            stream->port_name = proxy->port;
        }
        stream->where = stream->host_name + ":" + stream->port_name;
    } catch (...) {
        delete stream;
        return fail("out of memory");
    }
    stream->parent.version = GIT_STREAM_VERSION;
    stream->parent.connect = stream_connect;
    stream->parent.read = stream_read;
    stream->parent.write = stream_write;
    stream->parent.close = stream_close;
    stream->parent.free = stream_free;
    // Taken after the last assignment to the strings, since assigning may move their buffers. The
    // stream stays at one heap address, so the pointers hold until it is freed.
    stream->host = stream->host_name.data();
    stream->port = stream->port_name.data();
    // Zeroed memory would leave 0 here, which is a valid descriptor on POSIX, and a close before
    // connecting would then close it.
    stream->s = no_socket;
    *out = &stream->parent;
    return 0;
}

// A missing setting, one that is not a number and one below `least` all give the fallback: a read
// timeout of 0 means the default, not an endless wait.
int64_t setting(git_config* config, const char* name, int64_t fallback, int64_t least) {
    int64_t value = 0;
    if (config == nullptr || git_config_get_int64(&value, config, name) < 0 || value < least) {
        return fallback;
    }
    return value;
}

} // namespace

TransferLimits read_transfer_limits(git_config* config) {
    TransferLimits limits;
    limits.connect_timeout_s = setting(config, "velto.connectTimeout", limits.connect_timeout_s, 1);
    limits.read_timeout_s = setting(config, "velto.readTimeout", limits.read_timeout_s, 1);
    // 0 is allowed here and drops the minimum speed, leaving only complete silence to end a
    // transfer.
    limits.low_speed_limit = setting(config, "velto.lowSpeedLimit", limits.low_speed_limit, 0);
    limits.memory_limit = setting(config, "velto.transferMemoryLimit", limits.memory_limit, 1);
    git_error_clear(); // a missing setting is no failure
    return limits;
}

TimedStreams::TimedStreams(const TransferLimits& limits, std::optional<HttpProxy> proxy)
    : own_bounds_(limits.connect_timeout_s, limits.read_timeout_s) {
    state_.limits = limits;
    state_.proxy = std::move(proxy);
    // Set before registering, as stream_init refuses to make a stream without it. It is the
    // address of a member, so this object must stay where it is, and only one can be in force at a
    // time.
    current = &state_;
    git_stream_registration registration = {GIT_STREAM_VERSION, stream_init, nullptr};
    registered_ = git_stream_register(GIT_STREAM_STANDARD, &registration) == 0;
}

TimedStreams::~TimedStreams() {
    // New streams are stopped first, then the state is let go. Reading, writing and connecting use
    // `current` unchecked, so the network call must be over by now; closing a stream copes with
    // null.
    git_stream_register(GIT_STREAM_STANDARD, nullptr);
    forget_lookups();
    current = nullptr;
}

// Returns a copy, which outlasts the state; it has to be asked for before the TimedStreams object
// goes, as afterwards the answer is empty.
std::string transfer_stop_reason() {
    return current != nullptr ? current->stop_reason : std::string();
}

// Tells both counters that the pack has begun: the flag stream_read looks at and, when a watchdog
// runs, its own. Repeated calls change nothing, and outside a network call it does nothing.
void note_pack_data() noexcept {
    if (current != nullptr) {
        current->pack_started = true;
        if (current->watched_pack_started != nullptr) {
            current->watched_pack_started->store(1);
        }
    }
}

} // namespace velto
