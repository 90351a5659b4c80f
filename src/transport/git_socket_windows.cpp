#include "git_socket.h"
#include "git_wide.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <mstcpip.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

// Not declared by every mingw-w64 (ws2_32 has them since Windows 8).
extern "C" DECLSPEC_IMPORT INT WSAAPI GetAddrInfoExCancel(LPHANDLE handle);
extern "C" DECLSPEC_IMPORT INT WSAAPI GetAddrInfoExOverlappedResult(LPOVERLAPPED overlapped);

namespace velto {

namespace {

// Winsock is started once for the process and left started: libgit2 starts
// it too, and it counts its starts. 0, or why it could not start.
int winsock_start_error() {
    static const int error = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return error;
}

int64_t left_ms(NetClock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - NetClock::now())
        .count();
}

// --- Name resolution within the connect time-out ---
//
// The lookup runs on the system's own threads (GetAddrInfoExW with an
// OVERLAPPED and an event: no code of the plug-in runs there), and the call
// waits for its event only until its deadline. A lookup given up on is
// cancelled; where the system cannot cancel it, it still writes into it, so
// it is kept here and freed by a later call once the system is done with
// it, never by a destructor of the plug-in, which may be unloaded meanwhile.
struct Lookup {
    std::wstring host;
    std::wstring port;
    ADDRINFOEXW hints = {};
    OVERLAPPED overlapped = {};
    ADDRINFOEXW* result = nullptr;
    HANDLE cancel = nullptr;
    Lookup* next = nullptr;

    ~Lookup() {
        if (result != nullptr) {
            FreeAddrInfoExW(result);
        }
        if (overlapped.hEvent != nullptr) {
            CloseHandle(overlapped.hEvent);
        }
    }
    bool finished() { return GetAddrInfoExOverlappedResult(&overlapped) != WSAEINPROGRESS; }
};

Lookup* abandoned_lookups = nullptr;

struct Resolved {
    int error = 0; // a Winsock error code
    bool timed_out = false;
    std::unique_ptr<Lookup> lookup; // its result holds the addresses
};

Resolved resolve(const char* host, const char* port, NetClock::time_point deadline) {
    forget_lookups();
    Resolved resolved;
    auto lookup = std::make_unique<Lookup>();
    lookup->host = widen(host);
    lookup->port = widen(port);
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (lookup->overlapped.hEvent == nullptr) {
        resolved.error = static_cast<int>(GetLastError());
        return resolved;
    }
    const int started =
        GetAddrInfoExW(lookup->host.c_str(), lookup->port.c_str(), NS_ALL, nullptr, &lookup->hints,
                       &lookup->result, nullptr, &lookup->overlapped, nullptr, &lookup->cancel);
    if (started != WSA_IO_PENDING) {
        resolved.error = started;
        resolved.lookup = std::move(lookup);
        return resolved;
    }
    const int64_t left = left_ms(deadline);
    const DWORD waited = WaitForSingleObject(
        lookup->overlapped.hEvent, static_cast<DWORD>(std::clamp<int64_t>(left, 0, INFINITE - 1)));
    if (waited != WAIT_OBJECT_0 && !lookup->finished()) {
        if (lookup->cancel != nullptr) {
            GetAddrInfoExCancel(&lookup->cancel);
        }
        if (!lookup->finished()) {
            lookup->next = abandoned_lookups;
            abandoned_lookups = lookup.release();
        }
        resolved.timed_out = true;
        return resolved;
    }
    resolved.error = GetAddrInfoExOverlappedResult(&lookup->overlapped);
    resolved.lookup = std::move(lookup);
    return resolved;
}

// Connects to one address within `deadline`; 0, or the Winsock error that
// stopped it. The wait is select's: WSAPoll does not report a refused
// connect before Windows 10 2004.
int connect_one(const ADDRINFOEXW& address, NetClock::time_point deadline, SOCKET& out) {
    const SOCKET s = WSASocketW(address.ai_family, address.ai_socktype, address.ai_protocol,
                                nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        return WSAGetLastError();
    }
    u_long non_blocking = 1;
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0 ||
        (connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0 &&
         WSAGetLastError() != WSAEWOULDBLOCK)) {
        const int error = WSAGetLastError();
        closesocket(s);
        return error;
    }
    const int64_t left = std::max<int64_t>(left_ms(deadline), 0);
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval wait = {static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
    const int ready = select(0, nullptr, &writable, &failed, &wait);
    int error = ready == 0 ? WSAETIMEDOUT : ready < 0 ? WSAGetLastError() : 0;
    int length = sizeof(error);
    if (ready > 0 &&
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        error = WSAGetLastError();
    }
    if (error != 0) {
        closesocket(s);
        return error;
    }
    out = s;
    return 0;
}

Moved moved_or_error(int count) {
    Moved moved;
    moved.count = count;
    if (count == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        moved.count = -1;
        moved.again = error == WSAEWOULDBLOCK;
        moved.error = moved.again ? "" : windows_error_text(static_cast<unsigned long>(error));
    }
    return moved;
}

// mingw-w64 names ai_next's type with another spelling of the same struct.
const ADDRINFOEXW* next_address(const ADDRINFOEXW& address) {
    return reinterpret_cast<const ADDRINFOEXW*>(address.ai_next);
}

int chunk(size_t length) {
    return static_cast<int>(std::min<size_t>(length, INT_MAX));
}

} // namespace

void forget_lookups() {
    Lookup** link = &abandoned_lookups;
    while (*link != nullptr) {
        Lookup* lookup = *link;
        if (!lookup->finished()) {
            link = &lookup->next;
            continue;
        }
        *link = lookup->next;
        delete lookup;
    }
}

Connected connect_within(const char* host, const char* port, NetClock::time_point deadline) {
    Connected connected;
    if (const int error = winsock_start_error()) {
        connected.text = windows_error_text(static_cast<unsigned long>(error));
        return connected;
    }
    const Resolved resolved = resolve(host, port, deadline);
    if (resolved.timed_out) {
        connected.kind = Connected::Kind::NameTimedOut;
        return connected;
    }
    if (resolved.error != 0) {
        connected.kind = Connected::Kind::NameFailed;
        connected.text = windows_error_text(static_cast<unsigned long>(resolved.error));
        return connected;
    }
    int error = WSAETIMEDOUT;
    SOCKET s = INVALID_SOCKET;
    for (const ADDRINFOEXW* address = resolved.lookup->result; address != nullptr;
         address = next_address(*address)) {
        error = connect_one(*address, deadline, s);
        if (error == 0) {
            break;
        }
    }
    connected.kind = error == 0                 ? Connected::Kind::Done
                     : error == WSAETIMEDOUT    ? Connected::Kind::TimedOut
                     : error == WSAECONNREFUSED ? Connected::Kind::Refused
                                                : Connected::Kind::Failed;
    connected.text = error != 0 ? windows_error_text(static_cast<unsigned long>(error)) : "";
    connected.socket = error == 0 ? s : no_socket;
    return connected;
}

Readiness wait_socket(SocketHandle socket, bool for_writing, int64_t timeout_ms,
                      std::string& error) {
    WSAPOLLFD fd = {};
    fd.fd = socket;
    fd.events = for_writing ? POLLWRNORM : POLLRDNORM;
    const int ready =
        WSAPoll(&fd, 1, static_cast<INT>(std::clamp<int64_t>(timeout_ms, 0, INT_MAX)));
    if (ready == SOCKET_ERROR) {
        error = windows_error_text(static_cast<unsigned long>(WSAGetLastError()));
        return Readiness::Failed;
    }
    return ready > 0 ? Readiness::Ready : Readiness::NotYet;
}

Moved receive_some(SocketHandle socket, void* data, size_t length) {
    return moved_or_error(recv(socket, static_cast<char*>(data), chunk(length), 0));
}

// Windows raises no signal for a peer that went away.
Moved send_some(SocketHandle socket, const char* data, size_t length) {
    return moved_or_error(send(socket, data, chunk(length), 0));
}

void close_socket(SocketHandle socket) {
    closesocket(socket);
}

// --- The watchdog ---
//
// A thread of the plug-in's own samples the connection's byte counters
// (SIO_TCP_INFO, Windows 10 1703 and later) every tick. It ends with the
// stream, which waits for it: no thread of the plug-in outlives the call.
// Its shutdown may not wake a wait already under way on the socket (under
// wine it does not); libssh2's next wake does, at the next byte or at its
// own time-out (git_platform_transport_windows.cpp), and finds the socket
// shut. Where the counters cannot be read (wine has no SIO_TCP_INFO) there
// is no watchdog: only that time-out bounds the connection, and only once
// the SSH session is set up.

// SIO_TCP_INFO's version 0 answer, as mstcpip.h has it for Windows 10 1703.
struct TcpInfoV0 {
    int State;
    ULONG Mss;
    ULONG64 ConnectionTimeMs;
    BOOLEAN TimestampsEnabled;
    ULONG RttUs;
    ULONG MinRttUs;
    ULONG BytesInFlight;
    ULONG Cwnd;
    ULONG SndWnd;
    ULONG RcvWnd;
    ULONG RcvBuf;
    ULONG64 BytesOut;
    ULONG64 BytesIn;
    ULONG BytesReordered;
    ULONG BytesRetrans;
    ULONG FastRetrans;
    ULONG DupAcksIn;
    ULONG TimeoutEpisodes;
    UCHAR SynRetrans;
};
constexpr DWORD tcp_info_control = _WSAIORW(IOC_VENDOR, 39);

struct SocketWatchdog {
    SOCKET socket = INVALID_SOCKET;
    TransferLimits limits;
    std::atomic<int> pack_started{0};
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    WatchVerdict verdict; // the thread's, read once it ended
    std::thread thread;
};

namespace {

// The bytes received, and moved either way, so far; false when unreadable.
bool socket_bytes(SOCKET s, uint64_t& received, uint64_t& moved) {
    DWORD version = 0;
    TcpInfoV0 info = {};
    DWORD returned = 0;
    if (WSAIoctl(s, tcp_info_control, &version, sizeof(version), &info, sizeof(info), &returned,
                 nullptr, nullptr) != 0) {
        return false;
    }
    received = info.BytesIn;
    moved = info.BytesIn + info.BytesOut;
    return true;
}

void watch(SocketWatchdog& watchdog) {
    constexpr int64_t tick_ms = 250;
    const TransferLimits& limits = watchdog.limits;
    const int64_t span_ms = limits.read_timeout_s * 1000;
    const int64_t required = limits.low_speed_limit * limits.read_timeout_s;
    uint64_t received = 0;
    uint64_t last = 0;
    socket_bytes(watchdog.socket, received, last);
    int64_t span_moved = 0;
    int64_t span_elapsed = 0;
    std::unique_lock<std::mutex> lock(watchdog.mutex);
    for (;;) {
        if (watchdog.wake.wait_for(lock, std::chrono::milliseconds(tick_ms),
                                   [&] { return watchdog.stopping; })) {
            return; // the stream ended
        }
        uint64_t now = last;
        socket_bytes(watchdog.socket, received, now);
        span_moved += static_cast<int64_t>(now - last);
        last = now;
        span_elapsed += tick_ms;
        WatchVerdict::Reason reason = WatchVerdict::Reason::None;
        if (watchdog.pack_started.load() == 0 &&
            over_memory_limit(static_cast<int64_t>(received), limits.memory_limit)) {
            reason = WatchVerdict::Reason::Memory;
        } else if (span_elapsed >= span_ms) {
            if (span_moved == 0 || span_moved < required) {
                reason = WatchVerdict::Reason::Silence;
            }
            watchdog.verdict.moved = span_moved;
            span_moved = 0;
            span_elapsed = 0;
        }
        if (reason != WatchVerdict::Reason::None) {
            watchdog.verdict.reason = reason;
            shutdown(watchdog.socket, SD_BOTH);
            return;
        }
    }
}

} // namespace

SocketWatchdog* start_watchdog(SocketHandle s, const TransferLimits& limits) {
    uint64_t received = 0;
    uint64_t moved = 0;
    if (!socket_bytes(s, received, moved)) {
        return nullptr;
    }
    SocketWatchdog* watchdog = new (std::nothrow) SocketWatchdog();
    if (watchdog == nullptr) {
        return nullptr;
    }
    watchdog->socket = s;
    watchdog->limits = limits;
    try {
        watchdog->thread = std::thread(watch, std::ref(*watchdog));
    } catch (...) {
        delete watchdog;
        return nullptr;
    }
    return watchdog;
}

std::atomic<int>& watched_pack_started(SocketWatchdog& watchdog) {
    return watchdog.pack_started;
}

WatchVerdict stop_watchdog(SocketWatchdog* watchdog) {
    {
        const std::lock_guard<std::mutex> lock(watchdog->mutex);
        watchdog->stopping = true;
    }
    watchdog->wake.notify_one();
    watchdog->thread.join();
    const WatchVerdict verdict = watchdog->verdict;
    delete watchdog;
    return verdict;
}

} // namespace velto
