// A proxy on 127.0.0.1 that cuts transfers short or holds them still, for
// connections that fail at a known point.
#pragma once

#include "temp_files.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velto_test {

// Forwards 127.0.0.1:port() to 127.0.0.1:target_port both ways
// and, when cut_after > 0, closes a connection (both sides) once it has
// passed that many bytes in the budget's direction (from server to client
// unless told otherwise); the budget is per connection.
// A client that arrives while the target is down is closed at once.
//
// hold_after(n) makes every connection stand still once it has passed n
// bytes to the client: it reads nothing more from the server until release().
// A test can then act on the server at a known point of a transfer (kill
// it, say) from another thread while the client waits.
class CuttingProxy {
public:
    enum class Direction { ToClient, ToServer };

    explicit CuttingProxy(int target_port, std::size_t cut_after = 0,
                          Direction direction = Direction::ToClient);
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    int port() const { return port_; }
    void set_cut_after(std::size_t bytes) { cut_after_ = bytes; }
    std::size_t connections() const { return connections_; } // accepted so far
    std::size_t cuts() const { return cuts_; }
    std::size_t bytes_to_client() const { return bytes_to_client_; }
    std::size_t bytes_to_server() const { return bytes_to_server_; }

    void hold_after(std::size_t bytes) { hold_after_ = bytes; }
    // Lets every held connection go on, and holds no more (hold_after(0)).
    void release() { hold_after_ = 0; }
    // Waits until some connection stands still in a hold; false on timeout.
    bool wait_until_held(std::chrono::milliseconds timeout) const;

private:
    struct Connection;
    void accept_loop();
    void relay(Connection& connection);

    int target_port_;
    int port_ = 0;
    UniqueFd listener_;
    UniqueFd wake_read_; // readable once the proxy is shutting down
    UniqueFd wake_write_;
    std::atomic<std::size_t> cut_after_;
    Direction direction_;
    std::atomic<std::size_t> hold_after_{0};
    std::atomic<std::size_t> holding_{0}; // connections standing still now
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> cuts_{0};
    std::atomic<std::size_t> bytes_to_client_{0};
    std::atomic<std::size_t> bytes_to_server_{0};
    std::mutex mutex_; // guards open_ and workers_
    std::vector<std::shared_ptr<Connection>> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

} // namespace velto_test
