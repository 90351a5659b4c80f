/*
 * Passes TCP connections on from a loopback port to a target port, and can cut one after a set
 * number of bytes in one direction or hold back what the target sends. One thread accepts and
 * starts a relay thread for each connection, which serves both directions. A byte written to the
 * wake pipe tells all of them to stop; the destructor then joins the acceptor first and the relays
 * after it. mutex_ guards the lists of connections and workers and the closing of a connection.
 */
#include "cutting_proxy.h"

#include "loopback.h"
#include "support_detail.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velto_test {

using namespace std::chrono_literals;
using detail::fail_errno;

// Shared by open_ and the relay thread. relay() closes both ends, while the emptied entry stays in
// open_.
struct CuttingProxy::Connection {
    UniqueFd client;
    UniqueFd server;
};

// A cut_after of 0 means no cut. The port is left at 0 for the kernel to choose and then read back
// with getsockname().
CuttingProxy::CuttingProxy(int target_port, std::size_t cut_after, Direction direction)
    : target_port_(target_port), cut_after_(cut_after), direction_(direction) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_) {
        fail_errno("socket");
    }
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fail_errno("bind");
    }
    if (::listen(listener_.get(), 16) != 0) {
        fail_errno("listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        fail_errno("pipe");
    }
    wake_read_ = UniqueFd(wake[0]);
    wake_write_ = UniqueFd(wake[1]);
    // Started last, as it uses the listener and the pipe at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

CuttingProxy::~CuttingProxy() {
    char byte = 1;
    while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    // Joined before the lists are read: afterwards no connection or worker can be added.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Unblocks a relay stuck in send() to a peer that stopped reading.
        for (auto& c : open_) {
            ::shutdown(c->client.get(), SHUT_RDWR);
            ::shutdown(c->server.get(), SHUT_RDWR);
        }
        workers.swap(workers_);
    }
    // Unlocked: a relay takes the lock to close its connection.
    for (auto& t : workers) {
        t.join();
    }
}

void CuttingProxy::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The byte is left in the pipe, which so stays readable and wakes the acceptor and every
        // relay alike.
        if (fds[1].revents) {
            return;
        }
        if (!fds[0].revents) {
            continue;
        }
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            continue;
        }
        ++connections_;
        UniqueFd server = connect_loopback(target_port_);
        if (!server) {
            continue; // closing the client looks like a refused server
        }
        auto connection = std::make_shared<Connection>();
        connection->client = std::move(client);
        connection->server = std::move(server);
        std::lock_guard<std::mutex> lock(mutex_);
        open_.push_back(connection);
        // The copied pointer keeps the Connection alive for as long as its relay runs.
        workers_.emplace_back([this, connection] { relay(*connection); });
    }
}

bool CuttingProxy::wait_until_held(std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is looked at before the clock, so a zero timeout still succeeds if a connection is
    // held already.
    while (holding_ == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void CuttingProxy::relay(Connection& c) {
    auto send_all = [](int fd, const char* data, std::size_t size) {
        while (size > 0) {
            // Without MSG_NOSIGNAL a peer that has gone could raise SIGPIPE and end the whole test
            // process.
            ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    };
    // Passes up to `size` bytes on, within the budget when it counts this way,
    // and leaves in `size` how many went; false once the connection is to end.
    std::size_t passed = 0; // in the budget's direction
    bool cut = false;
    auto forward = [&](int to, const char* data, std::size_t& size, bool budgeted,
                       std::atomic<std::size_t>& counter) {
        std::size_t limit = cut_after_;
        if (budgeted && limit > 0) {
            // With cut_after_ at 100 and 90 bytes passed, a chunk of 30 shrinks to 10 and sets
            // cut. A chunk of exactly 10 does too, so the connection ends at byte 100 and not with
            // the next chunk.
            std::size_t room = limit > passed ? limit - passed : 0;
            if (size >= room) {
                size = room;
                cut = true;
            }
        }
        bool sent = send_all(to, data, size);
        if (budgeted) {
            passed += size;
        }
        counter += size;
        if (cut) {
            ++cuts_;
        }
        return sent && !cut;
    };
    std::size_t to_client = 0;
    bool held = false;
    bool client_open = true, server_open = true;
    char buffer[16384];
    while (client_open || server_open) {
        std::size_t hold = hold_after_;
        // Chunks go on whole, so the client may already have more than hold_after_ when the hold
        // starts. The value is read anew in each round, so a change also reaches a running
        // connection.
        bool holding = hold > 0 && to_client >= hold;
        if (holding != held) {
            held = holding;
            held ? ++holding_ : --holding_;
        }
        // poll() skips entries with a negative descriptor, so a side that has ended or is held is
        // not read.
        pollfd fds[3] = {{client_open ? c.client.get() : -1, POLLIN, 0},
                         {server_open && !held ? c.server.get() : -1, POLLIN, 0},
                         {wake_read_.get(), POLLIN, 0}};
        // A held connection looks again now and then for its release.
        if (::poll(fds, 3, held ? 5 : -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[2].revents) {
            break;
        }
        if (fds[0].revents) {
            ssize_t n = ::recv(c.client.get(), buffer, sizeof buffer, 0);
            auto size = static_cast<std::size_t>(n);
            if (n > 0 && !forward(c.server.get(), buffer, size, direction_ == Direction::ToServer,
                                  bytes_to_server_)) {
                break;
            }
            if (n == 0) {
                // Only this direction has ended: the end is passed on with SHUT_WR while the other
                // way keeps flowing.
                client_open = false;
                ::shutdown(c.server.get(), SHUT_WR);
            }
            if (n < 0 && errno != EINTR) {
                break;
            }
        }
        if (fds[1].revents) {
            ssize_t n = ::recv(c.server.get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                auto size = static_cast<std::size_t>(n);
                bool go_on = forward(c.client.get(), buffer, size,
                                     direction_ == Direction::ToClient, bytes_to_client_);
                to_client += size;
                if (!go_on) {
                    break;
                }
            }
            if (n == 0) {
                server_open = false;
                ::shutdown(c.client.get(), SHUT_WR);
            }
            if (n < 0 && errno != EINTR) {
                break;
            }
        }
    }
    // Otherwise wait_until_held() would go on counting a connection that is gone.
    if (held) {
        --holding_;
    }
    // Both ends see the connection end here, like a server that went away:
    // closed, so that a client still writing is answered with a reset.
    ::shutdown(c.client.get(), SHUT_RDWR);
    ::shutdown(c.server.get(), SHUT_RDWR);
    std::lock_guard<std::mutex> lock(mutex_); // the destructor shuts down what is open
    // Closed under the lock, as a freed descriptor number may be reused and the destructor could
    // then shut down something else.
    c.client.reset();
    c.server.reset();
}

} // namespace velto_test
