/*
 * Provides peers for testing git clients: a server that misbehaves in a chosen way, a proxy and a
 * credential helper that record what reaches them, a certificate authority, and two ssh agents,
 * one real and one that stays silent. In the socket servers an acceptor thread polls the listener
 * together with a wake pipe; the TCP ones start a worker thread for each connection they take on.
 * Shutdown writes one byte into the pipe that nobody reads, so it stays visible to every later
 * poll. The acceptor is joined before the workers, because it alone adds to their list.
 */
#include "hostile_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace velto_test {

namespace {

using Clock = std::chrono::steady_clock;

// A listening socket on `address` and a free port.
UniqueFd listen_on(const std::string& address, int& port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int yes = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &in.sin_addr);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof(in)) < 0 ||
        listen(fd.get(), 16) < 0) {
        throw std::runtime_error("cannot listen on " + address);
    }
    // The zeroed address asked for port 0, so the kernel picked a free one; getsockname tells
    // which, in network byte order.
    socklen_t length = sizeof(in);
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &length);
    port = ntohs(in.sin_port);
    return fd;
}

void make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        throw std::runtime_error("pipe");
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

// Waits for `fd` or the wake pipe; true when `fd` is ready.
bool wait_ready(int fd, short events, int wake, int timeout_ms) {
    // The wake pipe wins: with both ready the result is false, just as after a timeout or a poll
    // error. A hang-up on fd counts as ready, so the caller's next recv has to deal with it. A
    // timeout of -1 waits without limit.
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    return poll(fds, 2, timeout_ms) > 0 && fds[1].revents == 0 && fds[0].revents != 0;
}

bool send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the data, and the loop goes on from there. MSG_NOSIGNAL turns
        // a closed peer into a false result instead of a SIGPIPE that could end the test process.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string pkt_line(const std::string& payload) {
    char length[5];
    // The four hex digits count themselves: a payload of 6 bytes gives 6 + 4 = 10 and the prefix
    // 000a. The buffer has room for four digits and the final zero, so a payload may have at most
    // 65531 bytes.
    std::snprintf(length, sizeof(length), "%04zx", payload.size() + 4);
    return length + payload;
}

// The advertisement's lines: HEAD with capabilities, then branch after branch.
std::string advertised_ref(std::size_t index) {
    const std::string id(40, 'a');
    if (index == 0) {
        // The NUL between ref name and capabilities is added as a string of one character, because
        // a literal containing it would be cut off there.
        return pkt_line(id + " HEAD" + std::string(1, '\0') +
                        "multi_ack side-band-64k ofs-delta\n");
    }
    return pkt_line(id + " refs/heads/branch-" + std::to_string(index) + "\n");
}

// Reads up to the blank line that ends an HTTP head, and gives up when nothing comes for
// timeout_ms, counted anew for each read. Whatever arrived is returned, so callers must cope with
// an empty or incomplete head. The size is checked before a read, so the result can run up to 4095
// bytes over 65536.
std::string read_request_head(int fd, int wake, std::string& log, int timeout_ms) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (!wait_ready(fd, POLLIN, wake, timeout_ms)) {
            break;
        }
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            break;
        }
        head.append(buffer, static_cast<size_t>(n));
        // git:// sends one pkt-line, no HTTP head.
        if (head.size() >= 4 && head.compare(0, 4, "GET ") != 0 &&
            head.compare(0, 5, "POST ") != 0 && head.compare(0, 8, "CONNECT ") != 0) {
            break;
        }
    }
    log += head;
    return head;
}

std::string request_path(const std::string& head) {
    const size_t start = head.find(' ');
    const size_t end = head.find(' ', start + 1);
    // In "GET /a/b HTTP/1.1" the spaces are at 3 and 8, which gives the 4 characters /a/b. A head
    // without two spaces, an empty one included, gives "/".
    return start == std::string::npos || end == std::string::npos
               ? "/"
               : head.substr(start + 1, end - start - 1);
}

} // namespace

HostileServer::HostileServer(Misbehaviour misbehaviour, HostileOptions options)
    : misbehaviour_(misbehaviour), options_(std::move(options)) {
    // The acceptor thread uses the listener and the wake pipe at once, so both must exist before
    // it starts.
    listener_ = listen_on(options_.address, port_);
    make_pipe(wake_read_, wake_write_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HostileServer::~HostileServer() {
    stop();
}

void HostileServer::stop() {
    // Only the first call does the work, so an explicit stop() followed by the destructor joins
    // nothing twice.
    if (stopping_.exchange(true)) {
        return;
    }
    write(wake_write_.get(), "x", 1);
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    for (std::thread& worker : workers_) {
        worker.join();
    }
    listener_.reset();
}

std::string HostileServer::url(const std::string& scheme, const std::string& path) const {
    return scheme + "://" + options_.address + ":" + std::to_string(port_) + path;
}

std::string HostileServer::received() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void HostileServer::accept_loop() {
    while (wait_ready(listener_.get(), POLLIN, wake_read_.get(), -1)) {
        const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // A connection over the limit is counted and then closed unanswered, so the count still
        // shows how often clients came: with max_connections at 2, the third is closed and the
        // count reads 3.
        if (++connections_ > options_.max_connections) {
            close(fd);
            continue;
        }
        workers_.emplace_back([this, fd] {
            serve(fd);
            close(fd);
        });
    }
}

void HostileServer::serve(int fd) {
    const Clock::time_point end = Clock::now() + options_.connection_lifetime;
    const int wake = wake_read_.get();
    auto left_ms = [&] {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        // Kept from going negative, since poll takes a negative timeout as no limit.
        return static_cast<int>(left > 0 ? left : 0);
    };
    std::string log;
    // A client that sends nothing for 2 s is not turned away: the chosen misbehaviour then runs
    // with an empty head.
    const std::string head = read_request_head(fd, wake, log, 2000);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        received_ += log;
    }
    std::size_t sent = 0;
    auto send_counted = [&](const std::string& data) {
        // A piece that would pass the limit is not sent at all, so sent stays within
        // max_bytes_sent. It counts this connection alone, while bytes_sent_ adds up over all of
        // them.
        if (sent + data.size() > options_.max_bytes_sent || !send_all(fd, data)) {
            return false;
        }
        sent += data.size();
        bytes_sent_ += data.size();
        return true;
    };
    switch (misbehaviour_) {
    case Misbehaviour::Redirect:
        // The requested path is appended to redirect_to, so a request for /p.git/info/refs is
        // pointed to the same path under the other base.
        send_counted("HTTP/1.1 302 Found\r\nLocation: " + options_.redirect_to +
                     request_path(head) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
    case Misbehaviour::DemandPassword:
        send_counted("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"other\"\r\n"
                     "Content-Length: 0\r\nConnection: close\r\n\r\n");
        break;
    case Misbehaviour::Silent:
        break;
    case Misbehaviour::ErrorWithControls:
        // git clients show the text of an ERR line to the user. This one carries terminal
        // sequences that clear the screen and set the window title, so a test can see whether the
        // client lets them through.
        send_counted(pkt_line("ERR \x1b[2J\x1b]0;owned\x07go away\n"));
        break;
    case Misbehaviour::Trickle: {
        // Sent one byte at a time and begun again at its end. It contains no flush packet, which
        // would end the list, so the client keeps receiving data but never a complete
        // advertisement.
        const std::string advertisement = advertised_ref(0) + advertised_ref(1);
        for (std::size_t i = 0; left_ms() > 0; ++i) {
            if (wait_ready(wake, POLLIN, wake, static_cast<int>(options_.trickle_every.count())) ||
                !send_counted(std::string(1, advertisement[i % advertisement.size()]))) {
                return;
            }
        }
        return;
    }
    case Misbehaviour::EndlessAdvertisement:
    case Misbehaviour::EndlessHttpAdvertisement: {
        const bool http = misbehaviour_ == Misbehaviour::EndlessHttpAdvertisement;
        const std::string service = head.find("git-receive-pack") != std::string::npos
                                        ? "git-receive-pack"
                                        : "git-upload-pack";
        if (http && !send_counted("HTTP/1.1 200 OK\r\nContent-Type: application/x-" + service +
                                  "-advertisement\r\nTransfer-Encoding: chunked\r\n\r\n")) {
            return;
        }
        std::string chunk = http ? pkt_line("# service=" + service + "\n") + "0000" : "";
        for (std::size_t index = 0; left_ms() > 0 && !stopping_; ++index) {
            chunk += advertised_ref(index);
            // Gathers lines into large sends. At 67 bytes for a branch with a three-digit number,
            // roughly 900 lines go out together.
            if (chunk.size() < 60000) {
                continue;
            }
            if (http) {
                char length[24];
                // Chunked encoding puts the size in hex before the data, so 60000 bytes are
                // announced as ea60. The zero-size chunk that would end the response is never
                // sent.
                std::snprintf(length, sizeof(length), "%zx\r\n", chunk.size());
                chunk = length + chunk + "\r\n";
            }
            if (!send_counted(chunk)) {
                return;
            }
            chunk.clear();
        }
        return;
    }
    }
    // Then hold the connection, reading what comes, until the end of its life.
    while (left_ms() > 0 && wait_ready(fd, POLLIN, wake, left_ms())) {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return;
        }
        // The lock is taken for each piece and not during the wait, so received() can be called
        // while the connection is held open.
        const std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buffer, static_cast<size_t>(n));
    }
}

// ---------------------------------------------------------------------------

LoggingProxy::LoggingProxy() {
    listener_ = listen_on("127.0.0.1", port_);
    make_pipe(wake_read_, wake_write_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoggingProxy::~LoggingProxy() {
    stopping_ = true;
    write(wake_write_.get(), "x", 1);
    acceptor_.join();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

std::vector<std::string> LoggingProxy::request_lines() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void LoggingProxy::accept_loop() {
    std::size_t accepted = 0;
    while (wait_ready(listener_.get(), POLLIN, wake_read_.get(), -1)) {
        const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Workers are joined only in the destructor, so this also bounds the number of threads.
        if (++accepted > 64) {
            close(fd);
            continue;
        }
        workers_.emplace_back([this, fd] {
            relay(fd);
            close(fd);
        });
    }
}

void LoggingProxy::relay(int client) {
    const int wake = wake_read_.get();
    std::string unused;
    const std::string head = read_request_head(client, wake, unused, 10000);
    // Logged before the target is checked, so refused requests appear too. Without a line break
    // the whole head is taken, and a connection that sent nothing adds an empty line.
    const std::string line = head.substr(0, head.find("\r\n"));
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    // The target, from "http://127.0.0.1:PORT/..." or "CONNECT 127.0.0.1:PORT".
    const std::string target = request_path(head);
    // With the scheme http the host starts at index 7, in a CONNECT target at 0; for
    // localhost:8080 the colon is then at 16 or at 9.
    const size_t host = target.find("://") == std::string::npos ? 0 : target.find("://") + 3;
    const size_t colon = target.find(':', host);
    const std::string name = colon == std::string::npos ? "" : target.substr(host, colon - host);
    // Only loopback targets are passed on, so a test cannot reach the network through this proxy.
    // A target without a colon leaves the name empty and is refused as well, which keeps the port
    // parsing below from starting at npos.
    if (name != "127.0.0.1" && name != "localhost") {
        send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    // atoi stops at the first character that is not a digit, so 8080/p gives 8080.
    const int port = std::atoi(target.c_str() + colon + 1);
    UniqueFd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
    if (connect(server.get(), reinterpret_cast<sockaddr*>(&in), sizeof(in)) < 0) {
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    // A CONNECT head is meant for the proxy and is answered here; after that, bytes pass in both
    // directions as they are. Any other head goes to the server as received, along with body bytes
    // that were read with it.
    if (head.compare(0, 8, "CONNECT ") == 0) {
        send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    } else if (!send_all(server.get(), head)) {
        return;
    }
    const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && !stopping_) {
        pollfd fds[3] = {{client, POLLIN, 0}, {server.get(), POLLIN, 0}, {wake, POLLIN, 0}};
        // The wait is cut into seconds so that the 60 s limit is checked again even when neither
        // side sends.
        if (poll(fds, 3, 1000) <= 0) {
            continue;
        }
        if (fds[2].revents != 0) {
            return;
        }
        for (int side = 0; side < 2; ++side) {
            if (fds[side].revents == 0) {
                continue;
            }
            char buffer[16384];
            const ssize_t n = recv(fds[side].fd, buffer, sizeof(buffer), 0);
            // 1 - side is the opposite socket. An end or error on either side stops both
            // directions, and both sockets are closed once relay() has returned.
            if (n <= 0 || !send_all(fds[1 - side].fd, std::string(buffer, n))) {
                return;
            }
            // Later requests on a kept-alive connection are logged too.
            const std::string data(buffer, n);
            for (const char* method : {"GET http", "POST http"}) {
                if (side == 0 && data.rfind(method, 0) == 0) {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    lines_.push_back(data.substr(0, data.find("\r\n")));
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------

LoggingCredentialHelper::LoggingCredentialHelper(const std::string& dir, const std::string& user,
                                                 const std::string& password)
    : path_(dir + "/credential-helper"), log_path_(dir + "/credential-helper.log") {
    // git calls a helper with the action as its first argument and the description on standard
    // input. The braces send both to the log; only get is answered, while other actions are just
    // recorded. Log path, user and password stand in single quotes, so none of them may contain
    // one.
    write_file(path_,
               "#!/bin/sh\n"
               "{ echo \"ACTION $1\"; cat; } >> '" +
                   log_path_ +
                   "'\n"
                   "if [ \"$1\" = get ]; then\n"
                   "  printf 'username=%s\\npassword=%s\\n' '" +
                   user + "' '" + password +
                   "'\n"
                   "fi\n",
               0755);
}

std::string LoggingCredentialHelper::log() const {
    return read_file(log_path_);
}

std::vector<std::string> LoggingCredentialHelper::actions() const {
    std::vector<std::string> actions;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
        // The prefix is 7 characters long, so "ACTION get" gives "get". The description lines that
        // git sent in between are skipped.
        if (line.rfind("ACTION ", 0) == 0) {
            actions.push_back(line.substr(7));
        }
    }
    return actions;
}

// ---------------------------------------------------------------------------

namespace {

void must(const std::vector<std::string>& argv, const std::string& dir) {
    const RunResult result = run(argv, dir, base_env(dir), std::chrono::seconds(60));
    if (!result.ok()) {
        throw std::runtime_error(argv[0] + ": " + result.err);
    }
}

} // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& dir)
    : dir_(dir), key_(dir + "/ca-key.pem"), certificate_(dir + "/ca.pem") {
    // -nodes leaves the key unencrypted, so issue_for() can sign with it unattended.
    must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes", "-days", "2", "-subj", "/CN=Velto Test CA", "-keyout", key_, "-out",
          certificate_},
         dir_);
}

void TestCertificateAuthority::issue_for(HttpsGitServer& server) const {
    // The new key goes into the server's folder and the certificate to its certificate_path(),
    // while the request and the extension file stay with the authority.
    const std::string key = server.dir() + "/key.pem";
    const std::string request = dir_ + "/server.csr";
    const std::string extensions = dir_ + "/server.ext";
    // Clients compare the host in the URL with these names. An address is matched against an IP
    // entry and not a DNS one, so both forms are listed. They come from a file because x509 -req
    // does not take extensions from the request by default.
    write_file(extensions,
               "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
    must({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes", "-subj", "/CN=localhost", "-keyout", key, "-out", request},
         dir_);
    must({"openssl", "x509", "-req", "-in", request, "-CA", certificate_, "-CAkey", key_,
          "-CAcreateserial", "-days", "2", "-extfile", extensions, "-out",
          server.certificate_path()},
         dir_);
    // lighttpd loads key and certificate when it starts, so the new pair takes effect only after a
    // restart, and only once both files are written.
    server.stop();
    server.start();
}

SshAgent::SshAgent(const std::string& dir)
    : socket_(dir + "/agent.sock"), key_(dir + "/agent_key") {
    Env env = base_env(dir);
    RunResult made =
        run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "velto-agent-key", "-f", key_},
            dir, env, std::chrono::seconds(30));
    if (!made.ok()) {
        throw std::runtime_error("ssh-keygen: " + made.err);
    }
    // -D keeps ssh-agent in the foreground. Without it the agent would fork away, and ChildProcess
    // would hold a process that ends at once.
    agent_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ssh-agent", "-D", "-a", socket_}, env, dir, dir + "/agent.log");
    // Waits up to 100 times 50 ms, 5 s in all, for the socket to appear. If it never does, ssh-add
    // below fails and its message ends up in the exception.
    for (int i = 0; i < 100 && access(socket_.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    env["SSH_AUTH_SOCK"] = socket_;
    RunResult added = run({"ssh-add", key_}, dir, env, std::chrono::seconds(30));
    if (!added.ok()) {
        throw std::runtime_error("ssh-add: " + added.err);
    }
}

std::string SshAgent::public_key() const {
    return read_file(key_ + ".pub");
}

// ---------------------------------------------------------------------------

SilentAgent::SilentAgent(const std::string& dir, std::chrono::seconds lifetime)
    : socket_(dir + "/silent-agent.sock"), lifetime_(lifetime) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // One byte must stay free for the final zero: sun_path has 108 bytes on Linux, so a path of
    // 107 fits and one of 108 is refused. copy() adds no zero itself; the zeroed struct supplies
    // it.
    if (socket_.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("agent socket path too long: " + socket_);
    }
    socket_.copy(address.sun_path, socket_.size());
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 ||
        listen(listener_.get(), 16) < 0) {
        throw std::runtime_error("cannot listen on " + socket_);
    }
    make_pipe(wake_read_, wake_write_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

SilentAgent::~SilentAgent() {
    write(wake_write_.get(), "x", 1);
    acceptor_.join();
    // Closing a Unix socket leaves its file in place, so it is removed here, after the thread has
    // ended.
    unlink(socket_.c_str());
}

void SilentAgent::accept_loop() {
    // Pairs each connection with the time at which it is dropped. Nothing is read or written, so a
    // client connects without trouble and then waits for an answer.
    std::vector<std::pair<UniqueFd, Clock::time_point>> held;
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        // The poll returns after 100 ms at the latest, so connections expire even when no new
        // client comes.
        if (poll(fds, 2, 100) < 0 || fds[1].revents != 0) {
            return; // the held connections close with `held`
        }
        if (fds[0].revents != 0) {
            const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ++connections_;
                held.emplace_back(UniqueFd(fd), Clock::now() + lifetime_);
            }
        }
        const Clock::time_point now = Clock::now();
        // Erasing an entry destroys its UniqueFd, which closes the connection. With a lifetime of
        // 2 s the client sees the end after 2 s or up to about 100 ms later.
        held.erase(
            std::remove_if(held.begin(), held.end(),
                           [now](const auto& connection) { return connection.second <= now; }),
            held.end());
    }
}

} // namespace velto_test
