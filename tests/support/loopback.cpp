/*
 * Picks ports and makes TCP connections on the IPv4 loopback. A failed socket(), bind() or
 * getsockname() goes to fail_errno(), while a failed connect gives an empty UniqueFd, which
 * wait_for_port() takes as "not yet" and tries again.
 */
#include "loopback.h"

#include "support_detail.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <thread>

namespace velto_test {

using namespace std::chrono_literals;
using detail::fail_errno;

namespace {

sockaddr_in loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

UniqueFd tcp_socket() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        fail_errno("socket");
    }
    return fd;
}

} // namespace

int free_port() {
    UniqueFd fd = tcp_socket();
    // Port 0 lets the kernel choose; getsockname() then reads the number back. The port is not
    // reserved once the socket closes on return.
    sockaddr_in address = loopback_address(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail_errno("bind");
    }
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail_errno("getsockname");
    }
    return ntohs(address.sin_port);
}

UniqueFd connect_loopback(int port) {
    UniqueFd fd = tcp_socket();
    sockaddr_in address = loopback_address(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return fd;
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (connect_loopback(port)) {
            return true;
        }
        // Checked after the attempt, so a zero timeout still tries once. With 50 ms and instant
        // refusals, tries fall near 0, 20, 40 and 60 ms.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

} // namespace velto_test
