// The platform pieces under a connection, called in-process: the socket
// calls the timed stream is built on, and the small-file reads of the SSH
// words, which must never wait on what is not a file.
#include <git_credential_system.h>
#include <git_socket.h>

#include "loopback.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velto::Connected;
using velto_test::UniqueFd;

velto::NetClock::time_point in(std::chrono::milliseconds span) {
    return velto::NetClock::now() + span;
}

// A listener on 127.0.0.1 with `backlog`; its port in `port`.
UniqueFd listen_loopback(int backlog, int& port) {
    UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(listener.get(), backlog), 0);
    socklen_t length = sizeof(address);
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

TEST(SocketPiecesTest, AConnectEndsAsTheServerLetsIt) {
    int open_port = 0;
    const UniqueFd open = listen_loopback(8, open_port);
    const int closed_port = velto_test::free_port();
    // A full queue: the kernel drops further handshakes.
    int full_port = 0;
    const UniqueFd full = listen_loopback(0, full_port);
    sockaddr_in full_address = {};
    full_address.sin_family = AF_INET;
    full_address.sin_port = htons(static_cast<uint16_t>(full_port));
    inet_pton(AF_INET, "127.0.0.1", &full_address.sin_addr);
    std::vector<UniqueFd> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&full_address),
                sizeof(full_address));
    }
    std::this_thread::sleep_for(200ms);
    const struct {
        int port;
        Connected::Kind kind;
    } cases[] = {
        {open_port, Connected::Kind::Done},
        {closed_port, Connected::Kind::Refused},
        {full_port, Connected::Kind::TimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const Connected connected =
            velto::connect_within("127.0.0.1", std::to_string(c.port).c_str(), in(1000ms));
        EXPECT_EQ(connected.kind, c.kind) << connected.text;
        EXPECT_EQ(connected.socket != velto::no_socket, c.kind == Connected::Kind::Done);
        if (connected.socket != velto::no_socket) {
            velto::close_socket(connected.socket);
        }
    }
}

TEST(SocketPiecesTest, ASilentPeerIsWaitedForWithinTheBoundThenReadToItsEnd) {
    int port = 0;
    const UniqueFd listener = listen_loopback(8, port);
    const Connected connected =
        velto::connect_within("127.0.0.1", std::to_string(port).c_str(), in(5000ms));
    ASSERT_EQ(connected.kind, Connected::Kind::Done) << connected.text;
    UniqueFd peer(accept(listener.get(), nullptr, nullptr));
    std::string error;
    char buffer[16];
    EXPECT_TRUE(velto::receive_some(connected.socket, buffer, sizeof(buffer)).again);
    EXPECT_EQ(velto::wait_socket(connected.socket, false, 100, error), velto::Readiness::NotYet);

    ASSERT_EQ(write(peer.get(), "pack", 4), 4);
    EXPECT_EQ(velto::wait_socket(connected.socket, false, 5000, error), velto::Readiness::Ready);
    const velto::Moved got = velto::receive_some(connected.socket, buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<int64_t>(got.count, 0))), "pack");
    EXPECT_EQ(velto::send_some(connected.socket, "want", 4).count, 4);
    char sent_text[4];
    ASSERT_EQ(read(peer.get(), sent_text, sizeof(sent_text)), 4);
    EXPECT_EQ(std::string(sent_text, 4), "want");

    // A peer gone: the end reads as 0, and a write fails without a signal.
    peer.reset();
    EXPECT_EQ(velto::wait_socket(connected.socket, false, 5000, error), velto::Readiness::Ready);
    EXPECT_EQ(velto::receive_some(connected.socket, buffer, sizeof(buffer)).count, 0);
    velto::Moved sent;
    for (int i = 0; i < 100 && sent.error.empty(); ++i) {
        sent = velto::send_some(connected.socket, "more", 4);
    }
    EXPECT_FALSE(sent.error.empty());
    velto::close_socket(connected.socket);
}

TEST(CredentialSystemTest, OnlyRegularFilesAreReadAndNoneIsWaitedOn) {
    const velto_test::TempDir dir;
    velto_test::write_file(dir / "key", "-----BEGIN OPENSSH PRIVATE KEY-----");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        bool regular;
        std::string content;
    } cases[] = {
        {dir / "key", true, "-----BEGIN OPENSSH PRIVATE KEY-----"},
        {dir.path(), false, ""},
        {dir / "fifo", false, ""}, // nothing writes it: a blocking read would never end
        {"/dev/null", false, ""},
        {dir / "missing", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(velto::is_regular_file(c.path), c.regular);
        EXPECT_EQ(velto::read_small_file(c.path, 16), c.content);
    }
}

} // namespace
