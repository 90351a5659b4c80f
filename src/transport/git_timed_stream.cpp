#include "git_timed_stream.h"

#include "git_callback_guard.h"

#include <git2/sys/stream.h>

#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace velto {

namespace {

using Clock = std::chrono::steady_clock;

// The editor calls one method at a time, on its main thread: the network call
// under way, if any. Not thread_local: the plug-in is unloaded with dlclose,
// and a TLS block of an unloaded library trips the leak checker's thread walk.
TransferState* current = nullptr;

// libgit2 keeps the reference advertisement parsed, each reference as a
// record of its own (ids, name, a pointer in a list): about twice the bytes
// that came over the wire for the usual names, three times for the shortest.
// Each byte before pack data is counted by that worst case, so the memory
// limit bounds what the process holds, not what the wire carried.
constexpr int64_t advertisement_memory_factor = 3;

bool over_memory_limit(int64_t received, int64_t limit) {
    return received > limit / advertisement_memory_factor;
}

std::string memory_limit_text(const std::string& where, int64_t limit) {
    return where + " sent more before any pack data than fits in " + std::to_string(limit) +
           " bytes of memory (velto.transferMemoryLimit); the transfer was stopped";
}

// The layout starts as libgit2's own socket stream (parent, host, port,
// socket): its SSH transport hands that socket to libssh2 by this layout.
// libgit2 owns the stream once made and gives it back to stream_free.
struct TimedStream {
    git_stream parent;
    char* host;
    char* port;
    int s;
    std::string host_name;
    std::string port_name;
    std::string where; // "host:port", for messages
    // "http://host:port" when requests go to a proxy and must name the server.
    std::string absolute_prefix;
    int64_t waited_ms = 0; // waiting in the current span
    int64_t moved = 0;     // bytes moved in the current span
    struct Watchdog* watchdog = nullptr;
};

// --- The watchdog of a socket that libssh2 drives ---
//
// libssh2 waits in poll() with no time limit of its own, and libgit2 1.5.1
// lends no way to its session. A forked watchdog process holds a copy of the
// socket, samples the kernel's byte counters (TCP_INFO), and when a span of
// read_timeout_s moves too few bytes, or too much arrives before any pack
// data, shuts the connection down: libssh2's poll() then returns and the call
// fails. The watchdog calls only async-signal-safe functions, so it is safe
// to fork from a threaded editor, and it ends with the stream (or with the
// editor: its pipe closes).

enum class WatchReason : int { None = 0, Silence = 1, Memory = 2 };

struct WatchShared {
    std::atomic<int> pack_started{0};
    std::atomic<int> reason{0};
    std::atomic<int64_t> moved{0}; // in the span that ended it
};

struct Watchdog {
    WatchShared* shared = nullptr;
    pid_t pid = -1;
    int pipe_write = -1;
};

uint64_t socket_bytes(int s, uint64_t& received) {
    tcp_info info = {};
    socklen_t length = sizeof(info);
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) < 0) {
        return 0;
    }
    received = info.tcpi_bytes_received;
    return info.tcpi_bytes_received + info.tcpi_bytes_acked;
}

[[noreturn]] void watch(int s, int pipe_read, WatchShared* shared, TransferLimits limits) {
    // Only the two descriptors stay open here: nothing else of the editor's
    // may be held up by this process.
    const int socket_copy = fcntl(s, F_DUPFD, 10);
    const int pipe_copy = fcntl(pipe_read, F_DUPFD, 10);
    dup2(socket_copy, 3);
    dup2(pipe_copy, 4);
    close_range(5, ~0U, 0);
    constexpr int tick_ms = 250;
    const int64_t span_ms = limits.read_timeout_s * 1000;
    const int64_t required = limits.low_speed_limit * limits.read_timeout_s;
    uint64_t received = 0;
    uint64_t last = socket_bytes(3, received);
    int64_t span_moved = 0;
    int64_t span_elapsed = 0;
    for (;;) {
        pollfd fd = {4, POLLIN, 0};
        if (poll(&fd, 1, tick_ms) != 0) {
            _exit(0); // the stream ended, or the editor did
        }
        const uint64_t now = socket_bytes(3, received);
        span_moved += static_cast<int64_t>(now - last);
        last = now;
        span_elapsed += tick_ms;
        WatchReason reason = WatchReason::None;
        if (shared->pack_started.load() == 0 &&
            over_memory_limit(static_cast<int64_t>(received), limits.memory_limit)) {
            reason = WatchReason::Memory;
        } else if (span_elapsed >= span_ms) {
            if (span_moved == 0 || span_moved < required) {
                reason = WatchReason::Silence;
            }
            shared->moved.store(span_moved);
            span_moved = 0;
            span_elapsed = 0;
        }
        if (reason != WatchReason::None) {
            shared->reason.store(static_cast<int>(reason));
            shutdown(3, SHUT_RDWR);
            _exit(0);
        }
    }
}

// Starts the watchdog of a connected socket; the stream works without one.
Watchdog* start_watchdog(int s) {
    void* page = mmap(nullptr, sizeof(WatchShared), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return nullptr;
    }
    WatchShared* shared = new (page) WatchShared();
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) < 0) {
        munmap(page, sizeof(WatchShared));
        return nullptr;
    }
    const TransferLimits limits = current->limits;
    const pid_t pid = fork();
    if (pid == 0) {
        watch(s, pipe_fds[0], shared, limits);
    }
    close(pipe_fds[0]);
    if (pid < 0) {
        close(pipe_fds[1]);
        munmap(page, sizeof(WatchShared));
        return nullptr;
    }
    Watchdog* watchdog = new (std::nothrow) Watchdog{shared, pid, pipe_fds[1]};
    if (watchdog == nullptr) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(pipe_fds[1]);
        munmap(page, sizeof(WatchShared));
    }
    return watchdog;
}

// Ends the watchdog; its verdict, if it gave one, becomes the call's reason.
void stop_watchdog(TimedStream& stream) {
    Watchdog* watchdog = stream.watchdog;
    if (watchdog == nullptr) {
        return;
    }
    stream.watchdog = nullptr;
    close(watchdog->pipe_write);
    kill(watchdog->pid, SIGKILL);
    while (waitpid(watchdog->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    const WatchReason reason = static_cast<WatchReason>(watchdog->shared->reason.load());
    const int64_t moved = watchdog->shared->moved.load();
    if (current != nullptr && current->watched_pack_started == &watchdog->shared->pack_started) {
        current->watched_pack_started = nullptr;
    }
    munmap(watchdog->shared, sizeof(WatchShared));
    delete watchdog;
    if (current == nullptr || reason == WatchReason::None) {
        return;
    }
    try {
        current->stop_reason =
            reason == WatchReason::Memory
                ? memory_limit_text(stream.where, current->limits.memory_limit)
                : "timed out: " + stream.where +
                      (moved == 0 ? std::string(" sent nothing")
                                  : " moved only " + std::to_string(moved) + " bytes") +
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

int64_t span_ms() {
    return current->limits.read_timeout_s * 1000;
}

// Waits for `events` within what is left of the span; 1 when ready, 0 when
// the span ended with enough bytes moved (a new one begins), -1 on failure.
int wait_for(TimedStream& stream, short events) {
    const int64_t left = span_ms() - stream.waited_ms;
    pollfd fd = {stream.s, events, 0};
    const Clock::time_point start = Clock::now();
    const int ready = poll(&fd, 1, static_cast<int>(left > 0 ? left : 0));
    stream.waited_ms +=
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (ready < 0 && errno != EINTR) {
        return fail("connection to " + stream.where + " failed: " + std::strerror(errno));
    }
    if (ready > 0) {
        return 1;
    }
    if (stream.waited_ms < span_ms()) {
        return 0;
    }
    const int64_t required = current->limits.low_speed_limit * current->limits.read_timeout_s;
    if (stream.moved == 0 || stream.moved < required) {
        return fail("timed out: " + stream.where +
                    (stream.moved == 0 ? " sent nothing"
                                       : " moved only " + std::to_string(stream.moved) + " bytes") +
                    " in " + seconds(current->limits.read_timeout_s) +
                    " (velto.readTimeout, velto.lowSpeedLimit)");
    }
    stream.waited_ms = 0;
    stream.moved = 0;
    return 0;
}

// Connects to one address within `deadline`; 0, or the errno that stopped it.
int connect_one(const addrinfo& address, Clock::time_point deadline, int& out) {
    const int s = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         address.ai_protocol);
    if (s < 0) {
        return errno;
    }
    if (connect(s, address.ai_addr, address.ai_addrlen) < 0 && errno != EINPROGRESS) {
        const int error = errno;
        close(s);
        return error;
    }
    for (;;) {
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fd = {s, POLLOUT, 0};
        const int ready = left > 0 ? poll(&fd, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        int error = ready == 0 ? ETIMEDOUT : ready < 0 ? errno : 0;
        socklen_t length = sizeof(error);
        if (ready > 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
            error = errno;
        }
        if (error != 0) {
            close(s);
            return error;
        }
        out = s;
        return 0;
    }
}

// --- Name resolution within the connect time-out ---
//
// getaddrinfo waits as long as the system's resolver says (for a DNS server
// that never answers, 5 seconds a try and two tries a server by default).
// The lookup runs on the C library's own thread (getaddrinfo_a, which runs
// no code of the plug-in), and the call waits for it only until its
// deadline. A lookup given up on stays with the resolver, which still writes
// into it: it is kept here and freed by a later call once the resolver is
// done with it, never by a destructor of the plug-in, which may be unloaded
// meanwhile.
struct Lookup {
    std::string host;
    std::string port;
    addrinfo hints = {};
    gaicb request = {};
    Lookup* next = nullptr;
};

Lookup* abandoned_lookups = nullptr;

void free_finished_lookups() {
    Lookup** link = &abandoned_lookups;
    while (*link != nullptr) {
        Lookup* lookup = *link;
        if (gai_error(&lookup->request) == EAI_INPROGRESS) {
            link = &lookup->next;
            continue;
        }
        *link = lookup->next;
        if (lookup->request.ar_result != nullptr) {
            freeaddrinfo(lookup->request.ar_result);
        }
        delete lookup;
    }
}

struct Resolved {
    int error = 0; // a getaddrinfo error code
    bool timed_out = false;
    addrinfo* found = nullptr; // the caller's, to free with freeaddrinfo
};

Resolved resolve(const char* host, const char* port, Clock::time_point deadline) {
    free_finished_lookups();
    Resolved result;
    auto lookup = std::make_unique<Lookup>();
    lookup->host = host;
    lookup->port = port;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->port.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* requests[] = {&lookup->request};
    sigevent no_signal = {};
    no_signal.sigev_notify = SIGEV_NONE;
    result.error = getaddrinfo_a(GAI_NOWAIT, requests, 1, &no_signal);
    if (result.error != 0) {
        return result;
    }
    while ((result.error = gai_error(&lookup->request)) == EAI_INPROGRESS) {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            const int cancelled = gai_cancel(&lookup->request);
            if (cancelled == EAI_ALLDONE) {
                continue; // it ended meanwhile
            }
            if (cancelled == EAI_NOTCANCELED) {
                lookup->next = abandoned_lookups;
                abandoned_lookups = lookup.release();
            }
            result.timed_out = true;
            return result;
        }
        const timespec wait = {static_cast<time_t>(left / 1000000000),
                               static_cast<long>(left % 1000000000)};
        const gaicb* waiting[] = {&lookup->request};
        gai_suspend(waiting, 1, &wait);
    }
    if (result.error == 0) {
        result.found = lookup->request.ar_result;
        lookup->request.ar_result = nullptr;
    }
    return result;
}

int stream_connect(git_stream* base) {
    return contained([&]() -> int {
        TimedStream& stream = *reinterpret_cast<TimedStream*>(base);
        // The time-out covers finding the server as well as reaching it.
        const Clock::time_point deadline =
            Clock::now() + std::chrono::seconds(current->limits.connect_timeout_s);
        const Resolved resolved = resolve(stream.host, stream.port, deadline);
        if (resolved.timed_out) {
            return fail("timed out: the host name \"" + std::string(stream.host) +
                        "\" did not resolve within " + seconds(current->limits.connect_timeout_s) +
                        " (velto.connectTimeout)");
        }
        if (resolved.error != 0) {
            return fail("the host name \"" + std::string(stream.host) +
                        "\" does not resolve: " + gai_strerror(resolved.error));
        }
        const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(resolved.found, freeaddrinfo);
        int error = ETIMEDOUT;
        for (const addrinfo* address = resolved.found; address != nullptr;
             address = address->ai_next) {
            error = connect_one(*address, deadline, stream.s);
            if (error == 0) {
                break;
            }
        }
        if (error == ETIMEDOUT) {
            return fail("timed out: no connection to " + stream.where + " within " +
                        seconds(current->limits.connect_timeout_s) + " (velto.connectTimeout)");
        }
        if (error == ECONNREFUSED) {
            return fail("the connection to " + stream.where + " was refused");
        }
        if (error != 0) {
            return fail("could not connect to " + stream.where + ": " + std::strerror(error));
        }
        if (current->watched_from_outside) {
            stream.watchdog = start_watchdog(stream.s);
            if (stream.watchdog != nullptr) {
                current->watched_pack_started = &stream.watchdog->shared->pack_started;
            }
        }
        return 0;
    });
}

ssize_t stream_read(git_stream* base, void* data, size_t length) {
    return contained([&]() -> ssize_t {
        TimedStream& stream = *reinterpret_cast<TimedStream*>(base);
        for (;;) {
            const ssize_t got = recv(stream.s, data, length, 0);
            if (got >= 0) {
                stream.moved += got;
                if (!current->pack_started) {
                    current->outside_pack += got;
                    if (over_memory_limit(current->outside_pack, current->limits.memory_limit)) {
                        return fail(memory_limit_text(stream.where, current->limits.memory_limit));
                    }
                }
                return got;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return fail("reading from " + stream.where + " failed: " + std::strerror(errno));
            }
            if (wait_for(stream, POLLIN) < 0) {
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
        const char* data = rewritten.empty() ? given : rewritten.data();
        const size_t length = rewritten.empty() ? given_length : rewritten.size();
        size_t written = 0;
        while (written < length) {
            const ssize_t sent = send(stream.s, data + written, length - written, MSG_NOSIGNAL);
            if (sent >= 0) {
                written += static_cast<size_t>(sent);
                stream.moved += sent;
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return fail("writing to " + stream.where + " failed: " + std::strerror(errno));
            }
            if (wait_for(stream, POLLOUT) < 0) {
                return -1;
            }
        }
        return static_cast<ssize_t>(given_length);
    });
}

int stream_close(git_stream* base) {
    TimedStream& stream = *reinterpret_cast<TimedStream*>(base);
    stop_watchdog(stream);
    if (stream.s >= 0) {
        close(stream.s);
        stream.s = -1;
    }
    return 0;
}

void stream_free(git_stream* base) {
    TimedStream* stream = reinterpret_cast<TimedStream*>(base);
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
        } else if (const std::optional<ConnectionRoute>& route = current->route;
                   route && route->server_host == host && route->server_port == port) {
            stream->host_name = route->host;
            stream->port_name = route->port;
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
    stream->host = stream->host_name.data();
    stream->port = stream->port_name.data();
    stream->s = -1;
    *out = &stream->parent;
    return 0;
}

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
    limits.low_speed_limit = setting(config, "velto.lowSpeedLimit", limits.low_speed_limit, 0);
    limits.memory_limit = setting(config, "velto.transferMemoryLimit", limits.memory_limit, 1);
    git_error_clear(); // a missing setting is no failure
    return limits;
}

TimedStreams::TimedStreams(const TransferLimits& limits, std::optional<HttpProxy> proxy) {
    state_.limits = limits;
    state_.proxy = std::move(proxy);
    current = &state_;
    git_stream_registration registration = {GIT_STREAM_VERSION, stream_init, nullptr};
    registered_ = git_stream_register(GIT_STREAM_STANDARD, &registration) == 0;
}

TimedStreams::~TimedStreams() {
    git_stream_register(GIT_STREAM_STANDARD, nullptr);
    free_finished_lookups();
    current = nullptr;
}

std::string transfer_stop_reason() {
    return current != nullptr ? current->stop_reason : std::string();
}

int count_received(const std::string& where, size_t bytes) {
    if (current == nullptr || current->pack_started) {
        return 0;
    }
    current->outside_pack += static_cast<int64_t>(bytes);
    return over_memory_limit(current->outside_pack, current->limits.memory_limit)
               ? fail(memory_limit_text(where, current->limits.memory_limit))
               : 0;
}

void note_pack_data() noexcept {
    if (current != nullptr) {
        current->pack_started = true;
        if (current->watched_pack_started != nullptr) {
            current->watched_pack_started->store(1);
        }
    }
}

} // namespace velto
