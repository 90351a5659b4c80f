// Small servers that misbehave on demand, and the set-ups the plug-in must
// honour: a redirect to another host, a listener that never answers, a server
// that trickles, an endless reference advertisement, a logging HTTP proxy.
// Each listens on a free loopback port, serves a bounded number of
// connections for a bounded time, logs what it received and is stopped by
// its destructor.
#pragma once

#include "git_servers.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto_test {

// What a hostile server does with each connection.
enum class Misbehaviour {
    // Answers every HTTP request with 302 to `redirect_to` + the request's path.
    Redirect,
    // Answers every HTTP request with 401 and a Basic challenge.
    DemandPassword,
    // Accepts and never says a word.
    Silent,
    // git:// refusal whose text holds escape sequences.
    ErrorWithControls,
    // Sends one byte of an advertisement every `trickle_every`.
    Trickle,
    // A git:// reference advertisement that never ends.
    EndlessAdvertisement,
    // The same over smart HTTP: info/refs answered with an endless body.
    EndlessHttpAdvertisement,
};

struct HostileOptions {
    std::string address = "127.0.0.1";
    std::string redirect_to;                           // Redirect
    std::chrono::milliseconds trickle_every{500};      // Trickle
    std::chrono::seconds connection_lifetime{30};      // then closed
    std::size_t max_connections = 20;                  // later ones closed at once
    std::size_t max_bytes_sent = std::size_t(4) << 30; // per connection
};

class HostileServer {
public:
    HostileServer(Misbehaviour misbehaviour, HostileOptions options = HostileOptions());
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    int port() const { return port_; }
    // scheme://ADDRESS:PORT/path
    std::string url(const std::string& scheme, const std::string& path) const;
    std::size_t connections() const { return connections_; }
    std::size_t bytes_sent() const { return bytes_sent_; }
    // Everything clients sent, connection after connection.
    std::string received() const;
    // Stops serving: closes the listener and every connection.
    void stop();

private:
    void accept_loop();
    void serve(int fd);

    Misbehaviour misbehaviour_;
    HostileOptions options_;
    int port_ = 0;
    UniqueFd listener_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> bytes_sent_{0};
    mutable std::mutex mutex_;
    std::string received_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A plain HTTP proxy: takes absolute-form requests (and CONNECT), relays
// them to the host they name on the loopback, and logs each request line.
class LoggingProxy {
public:
    LoggingProxy();
    ~LoggingProxy();
    LoggingProxy(const LoggingProxy&) = delete;
    LoggingProxy& operator=(const LoggingProxy&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // "GET http://127.0.0.1:PORT/git/r.git/info/refs?service=git-upload-pack HTTP/1.1", ...
    std::vector<std::string> request_lines() const;

private:
    void accept_loop();
    void relay(int client);

    int port_ = 0;
    UniqueFd listener_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A credential helper script ("credential.helper = /path") that answers `get`
// with a fixed user name and password and logs every call and its input.
class LoggingCredentialHelper {
public:
    LoggingCredentialHelper(const std::string& dir, const std::string& user,
                            const std::string& password);
    const std::string& path() const { return path_; }
    // One "ACTION" line per call, followed by the lines it was given.
    std::string log() const;
    // The actions in order: "get", "store", "erase".
    std::vector<std::string> actions() const;

private:
    std::string path_;
    std::string log_path_;
};

// A certificate authority of its own (made with openssl in `dir`) and the
// certificate it issues to an HTTPS server for 127.0.0.1 and localhost: the
// server is restarted on its port with it. Nobody trusts the authority
// unless told to (http.sslCAInfo, SSL_CERT_FILE).
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& dir);
    const std::string& certificate_path() const { return certificate_; }
    void issue_for(HttpsGitServer& server) const;

private:
    std::string dir_;
    std::string key_;
    std::string certificate_;
};

// ssh-agent in the foreground on a socket of its own, holding one key made
// for it; stopped by the destructor.
class SshAgent {
public:
    explicit SshAgent(const std::string& dir);
    const std::string& socket() const { return socket_; }
    std::string public_key() const; // the key's line, for authorized_keys

private:
    std::string socket_;
    std::string key_;
    std::unique_ptr<ChildProcess> agent_;
};

// An SSH agent that accepts every connection on its socket and never says a
// word. A connection is closed after `lifetime` (a client that waits on it
// for ever comes back then, late), and all of them by the destructor.
class SilentAgent {
public:
    explicit SilentAgent(const std::string& dir,
                         std::chrono::seconds lifetime = std::chrono::seconds(60));
    ~SilentAgent();
    SilentAgent(const SilentAgent&) = delete;
    SilentAgent& operator=(const SilentAgent&) = delete;

    const std::string& socket() const { return socket_; }
    std::size_t connections() const { return connections_; }

private:
    void accept_loop();

    std::string socket_;
    std::chrono::seconds lifetime_;
    UniqueFd listener_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::atomic<std::size_t> connections_{0};
    std::thread acceptor_;
};

} // namespace velto_test
