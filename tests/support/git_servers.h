// Real Git servers on 127.0.0.1 for integration tests: git daemon, smart HTTP
// (lighttpd + git http-backend, optionally TLS), sshd, and a proxy that cuts
// transfers short. Every server lives in its own temporary folder, listens on
// a free loopback port and is stopped by its destructor.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto_test {

// ---------------------------------------------------------------------------
// Basics

// A directory made with mkdtemp under $TMPDIR (or /tmp), removed with all its
// contents when the object goes away.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "velto");
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string operator/(const std::string& relative) const;

private:
    std::string path_;
};

// Owns a file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The complete environment of a child process: nothing is inherited.
using Env = std::map<std::string, std::string>;

struct RunResult {
    int exit_code = -1; // 128 + signal number when killed by a signal
    std::string out;
    std::string err;
    bool timed_out = false;
    bool ok() const { return exit_code == 0; }
};

// Runs argv[0] (looked up in env's PATH when it has no slash) without a shell,
// with exactly `env` as its environment, stdin from /dev/null. A child still
// running after `timeout` is killed together with its process group.
RunResult run(const std::vector<std::string>& argv, const std::string& cwd, const Env& env,
              std::chrono::seconds timeout = std::chrono::seconds(120));

// A minimal environment for helper programs: PATH, LANG=C, HOME=home,
// GIT_CONFIG_NOSYSTEM=1, GIT_TERMINAL_PROMPT=0.
Env base_env(const std::string& home);

// Replaces every occurrence of `secret` by "***", for failure messages.
std::string redact(std::string text, const std::string& secret);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// True once something accepts connections on 127.0.0.1:port.
bool wait_for_port(int port, std::chrono::milliseconds timeout);

// A HOME of its own, with a .gitconfig that sets user.name/user.email and
// init.defaultBranch=main. env() points git at it and nowhere else.
class IsolatedHome {
public:
    IsolatedHome();
    const std::string& path() const { return dir_.path(); }
    Env env() const;

private:
    TempDir dir_;
};

// ---------------------------------------------------------------------------
// Availability of the server programs

// What a test needs; each server kind stands for everything it runs.
enum class Tool {
    Git,         // git
    GitDaemon,   // git daemon
    HttpServer,  // lighttpd with its CGI/auth modules, git http-backend
    HttpsServer, // HttpServer plus mod_openssl and openssl for the certificate
    SshServer,   // sshd and ssh-keygen
    SshClient,   // ssh
    Curl,
};

// Empty when every tool is there; otherwise a message naming the missing
// tools and the Debian packages that provide them.
std::optional<std::string> missing_tools(const std::vector<Tool>& tools);

// CI sets VELTO_REQUIRE_SERVERS=1: then a missing tool is a failure, not a skip.
bool servers_required();

} // namespace velto_test

// Skips the current test (or fails it when VELTO_REQUIRE_SERVERS=1) unless all
// the given tools are installed. Use in a TEST body or in SetUp().
#define VELTO_REQUIRE_TOOLS(...)                                                                   \
    do {                                                                                           \
        if (auto velto_missing_ = ::velto_test::missing_tools({__VA_ARGS__})) {                    \
            if (::velto_test::servers_required()) {                                                \
                GTEST_FAIL() << *velto_missing_ << " (VELTO_REQUIRE_SERVERS=1)";                   \
            } else {                                                                               \
                GTEST_SKIP() << *velto_missing_;                                                   \
            }                                                                                      \
        }                                                                                          \
    } while (0)

namespace velto_test {

// ---------------------------------------------------------------------------
// Processes

// A background child in its own process group; stdin is /dev/null, stdout and
// stderr are appended to `log_path`. The destructor stops it. It also gets
// SIGTERM if the thread that created it ends first, so create servers on the
// test's own thread.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const Env& env, const std::string& cwd,
                 const std::string& log_path);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const;
    // SIGTERM to the process, its group and its descendants; SIGKILL to whatever
    // is left after `grace`. Idempotent.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
    // SIGKILL to all of them at once, as in a crash: nothing gets to clean up.
    void kill();

private:
    // `first_signal` to them all; SIGKILL to whatever is left after `grace`.
    void end(int first_signal, std::chrono::milliseconds grace);

    pid_t pid_ = -1;
    mutable bool reaped_ = false;
};

// ---------------------------------------------------------------------------
// Servers

// What every server has: a temporary folder, a repository root inside it, a
// port, a log and a process that can be stopped and started again on the same
// port (to simulate a server that goes away and comes back).
class GitServer {
public:
    virtual ~GitServer();
    GitServer(const GitServer&) = delete;
    GitServer& operator=(const GitServer&) = delete;

    // Creates ROOT/name.git with `git init --bare` (default branch main,
    // pushes allowed) and returns its absolute path.
    std::string make_bare_repo(const std::string& name) const;
    virtual std::string url(const std::string& repo) const = 0;

    const std::string& root() const { return root_; }
    const std::string& dir() const { return dir_.path(); }
    int port() const { return port_; }

    // stop() ends the process, keeping the repositories; start() brings it
    // back on the same port. kill() ends it and every process it started
    // with SIGKILL, in the middle of whatever they were doing.
    void stop();
    void kill();
    void start();
    bool running() const;

    // The server's own output and error log, for failure messages.
    virtual std::string log() const;

protected:
    explicit GitServer(const std::string& kind);
    // Called by the most derived constructor once its files are in place:
    // picks a free port and starts, retrying on another port if the first
    // one was taken in the meantime.
    void start_on_free_port();
    // Writes whatever configuration depends on port() and returns the command.
    virtual std::vector<std::string> command() = 0;
    virtual Env server_env() const;
    std::string log_path() const { return dir_ / "server.log"; }

private:
    bool try_start();

    TempDir dir_;
    std::string root_;
    std::string home_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// git daemon serving ROOT, with receive-pack enabled.
class GitDaemon : public GitServer {
public:
    GitDaemon();
    // git://127.0.0.1:PORT/repo.git
    std::string url(const std::string& repo) const override;

protected:
    std::vector<std::string> command() override;
};

// lighttpd in front of git http-backend at /git/, HTTP Basic authentication
// for one user (every request needs it), pushes allowed, HTTP/1.1 only.
// Counts the requests it answered.
class HttpGitServer : public GitServer {
public:
    HttpGitServer(std::string user, std::string password);
    // http(s)://127.0.0.1:PORT/git/repo.git (no credentials in it)
    std::string url(const std::string& repo) const override;
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

    // Requests answered since start or the last reset_request_counts(), and
    // how many of them were answered with 401.
    std::size_t request_count() const;
    std::size_t rejected_count() const;
    void reset_request_counts();
    // One "STATUS METHOD TARGET HTTP/1.1" line per request, e.g.
    // "401 GET /git/a.git/info/refs?service=git-upload-pack HTTP/1.1".
    // A wrong password is answered only after about a second: lighttpd's
    // own brute-force delay, which has no setting.
    std::vector<std::string> requests() const;

    std::string log() const override;

protected:
    HttpGitServer(std::string user, std::string password, bool tls);
    std::vector<std::string> command() override;

private:
    std::vector<std::string> all_requests() const;

    std::string user_;
    std::string password_;
    bool tls_;
    std::size_t baseline_ = 0;
};

// The same over TLS, with a freshly generated self-signed certificate for
// 127.0.0.1 that no client trusts unless told to.
class HttpsGitServer : public HttpGitServer {
public:
    HttpsGitServer(std::string user, std::string password);
    // url() gives https://127.0.0.1:PORT/git/repo.git
    std::string certificate_path() const;
};

struct SshOptions {
    int max_auth_tries = 6;
};

// sshd with its own ed25519 host key and authorized_keys, public-key login
// only, for the current user; sessions get HOME=<server dir>/home. The client
// key pair is ed25519 (libssh2 1.10 cannot make the RSA signatures OpenSSH
// 9.2 wants) in OpenSSH's own format, encrypted with `passphrase`
// (aes256-ctr, bcrypt KDF), which libssh2 1.10 on OpenSSL decrypts.
class SshGitServer : public GitServer {
public:
    explicit SshGitServer(std::string passphrase, SshOptions options = SshOptions());
    // ssh://USER@127.0.0.1:PORT/ROOT/repo.git
    std::string url(const std::string& repo) const override;

    const std::string& user() const { return user_; }
    const std::string& passphrase() const { return passphrase_; }
    std::string client_private_key_path() const;
    std::string client_public_key_path() const;
    // The host key line "ssh-ed25519 AAAA..." (no comment).
    std::string host_public_key() const;

    // Writes HOME/.ssh/known_hosts with exactly one entry for this server,
    // "[127.0.0.1]:PORT ssh-ed25519 AAAA...": its real host key, or another
    // ed25519 key for refusal tests. One entry, because libgit2 1.5.1 asks
    // for the host key type of the first matching line.
    void write_known_hosts(const std::string& home_dir) const;
    void write_wrong_known_hosts(const std::string& home_dir) const;

protected:
    std::vector<std::string> command() override;

private:
    std::string passphrase_;
    SshOptions options_;
    std::string user_;
};

// ---------------------------------------------------------------------------
// CuttingProxy: forwards 127.0.0.1:port() to 127.0.0.1:target_port both ways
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
