#include "git_socket.h"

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

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace velto {

namespace {

// Connects to one address within `deadline`; 0, or the errno that stopped it.
int connect_one(const addrinfo& address, NetClock::time_point deadline, int& out) {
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
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - NetClock::now())
                .count();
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

struct Resolved {
    int error = 0; // a getaddrinfo error code
    bool timed_out = false;
    addrinfo* found = nullptr; // the caller's, to free with freeaddrinfo
};

Resolved resolve(const char* host, const char* port, NetClock::time_point deadline) {
    forget_lookups();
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
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - NetClock::now())
                .count();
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

Moved moved_or_error(ssize_t count) {
    Moved moved;
    moved.count = count;
    if (count < 0) {
        moved.again = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        moved.error = moved.again ? "" : std::strerror(errno);
    }
    return moved;
}

} // namespace

void forget_lookups() {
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

Connected connect_within(const char* host, const char* port, NetClock::time_point deadline) {
    Connected connected;
    const Resolved resolved = resolve(host, port, deadline);
    if (resolved.timed_out) {
        connected.kind = Connected::Kind::NameTimedOut;
        return connected;
    }
    if (resolved.error != 0) {
        connected.kind = Connected::Kind::NameFailed;
        connected.text = gai_strerror(resolved.error);
        return connected;
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(resolved.found, freeaddrinfo);
    int error = ETIMEDOUT;
    int s = -1;
    for (const addrinfo* address = resolved.found; address != nullptr; address = address->ai_next) {
        error = connect_one(*address, deadline, s);
        if (error == 0) {
            break;
        }
    }
    connected.kind = error == 0              ? Connected::Kind::Done
                     : error == ETIMEDOUT    ? Connected::Kind::TimedOut
                     : error == ECONNREFUSED ? Connected::Kind::Refused
                                             : Connected::Kind::Failed;
    connected.text = error != 0 ? std::strerror(error) : "";
    connected.socket = error == 0 ? s : no_socket;
    return connected;
}

Readiness wait_socket(SocketHandle socket, bool for_writing, int64_t timeout_ms,
                      std::string& error) {
    pollfd fd = {socket, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    const int ready = poll(&fd, 1, static_cast<int>(timeout_ms > 0 ? timeout_ms : 0));
    if (ready < 0 && errno != EINTR) {
        error = std::strerror(errno);
        return Readiness::Failed;
    }
    return ready > 0 ? Readiness::Ready : Readiness::NotYet;
}

Moved receive_some(SocketHandle socket, void* data, size_t length) {
    return moved_or_error(recv(socket, data, length, 0));
}

Moved send_some(SocketHandle socket, const char* data, size_t length) {
    return moved_or_error(send(socket, data, length, MSG_NOSIGNAL));
}

void close_socket(SocketHandle socket) {
    close(socket);
}

// --- The watchdog ---
//
// libgit2 1.5.1 lends no way to libssh2's session, so a forked process holds
// a copy of the socket and samples the kernel's byte counters (TCP_INFO).
// It calls only async-signal-safe functions, so it is safe to fork from a
// threaded editor, and it ends with the stream (or with the editor: its
// pipe closes).

struct WatchShared {
    std::atomic<int> pack_started{0};
    std::atomic<int> reason{0};
    std::atomic<int64_t> moved{0}; // in the span that ended it
};

struct SocketWatchdog {
    WatchShared* shared = nullptr;
    pid_t pid = -1;
    int pipe_write = -1;
};

namespace {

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
        WatchVerdict::Reason reason = WatchVerdict::Reason::None;
        if (shared->pack_started.load() == 0 &&
            over_memory_limit(static_cast<int64_t>(received), limits.memory_limit)) {
            reason = WatchVerdict::Reason::Memory;
        } else if (span_elapsed >= span_ms) {
            if (span_moved == 0 || span_moved < required) {
                reason = WatchVerdict::Reason::Silence;
            }
            shared->moved.store(span_moved);
            span_moved = 0;
            span_elapsed = 0;
        }
        if (reason != WatchVerdict::Reason::None) {
            shared->reason.store(static_cast<int>(reason));
            shutdown(3, SHUT_RDWR);
            _exit(0);
        }
    }
}

} // namespace

SocketWatchdog* start_watchdog(SocketHandle s, const TransferLimits& limits) {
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
    SocketWatchdog* watchdog = new (std::nothrow) SocketWatchdog{shared, pid, pipe_fds[1]};
    if (watchdog == nullptr) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(pipe_fds[1]);
        munmap(page, sizeof(WatchShared));
    }
    return watchdog;
}

std::atomic<int>& watched_pack_started(SocketWatchdog& watchdog) {
    return watchdog.shared->pack_started;
}

WatchVerdict stop_watchdog(SocketWatchdog* watchdog) {
    close(watchdog->pipe_write);
    kill(watchdog->pid, SIGKILL);
    while (waitpid(watchdog->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    WatchVerdict verdict;
    verdict.reason = static_cast<WatchVerdict::Reason>(watchdog->shared->reason.load());
    verdict.moved = watchdog->shared->moved.load();
    munmap(watchdog->shared, sizeof(WatchShared));
    delete watchdog;
    return verdict;
}

} // namespace velto
