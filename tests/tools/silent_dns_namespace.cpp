// silent_dns_namespace RESOLV_CONF NSSWITCH_CONF PROGRAM [ARG...]
//
// Runs PROGRAM in namespaces of its own (user, mount, network), where the
// only network is a loopback, the system's resolv.conf and nsswitch.conf are
// the two files given, and a DNS server on 127.0.0.1:53 (UDP and TCP) takes
// every query and never answers. A name looked up there is asked of nobody
// else, and nothing leaves the namespace. Exits with 77 when the system
// allows no user namespaces, else with PROGRAM's status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int unsupported = 77;

bool write_text(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "silent_dns_namespace: %s: %s\n", what, std::strerror(errno));
    _exit(125);
}

void loopback_up() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request = {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &request) < 0) {
        die("loopback");
    }
    request.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &request) < 0) {
        die("loopback up");
    }
    close(s);
}

int bound_socket(int type) {
    const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        die("bind 127.0.0.1:53");
    }
    if (type == SOCK_STREAM && listen(s, 16) < 0) {
        die("listen");
    }
    return s;
}

// Takes queries and drops them, until the program it serves ends.
[[noreturn]] void serve_silence(int udp, int tcp) {
    for (;;) {
        pollfd fds[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            _exit(0);
        }
        char query[4096];
        if (fds[0].revents != 0) {
            recv(udp, query, sizeof query, 0);
        }
        if (fds[1].revents != 0) {
            accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC); // held open, never answered
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: silent_dns_namespace RESOLV_CONF NSSWITCH_CONF PROGRAM...\n");
        return 2;
    }
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "silent_dns_namespace: no user namespaces: %s\n",
                     std::strerror(errno));
        return unsupported;
    }
    // The same user and group inside as outside.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        die("id maps");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(argv[1], "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        mount(argv[2], "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
        die("mount");
    }
    loopback_up();
    const int udp = bound_socket(SOCK_DGRAM);
    const int tcp = bound_socket(SOCK_STREAM);
    const pid_t parent = getpid();
    const pid_t server = fork();
    if (server < 0) {
        die("fork");
    }
    if (server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(0);
        }
        serve_silence(udp, tcp);
    }
    close(udp);
    close(tcp);
    execvp(argv[3], argv + 3);
    die(argv[3]);
}
