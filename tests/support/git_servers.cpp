/*
 * Runs real git servers, helper programs and a cutting proxy on the loopback address for tests. A
 * server object makes a temporary folder, writes keys and configuration into it, and starts its
 * program through ChildProcess on a port picked by free_port(), trying again if the start fails.
 * Derived constructors prepare their files first and call start_on_free_port() last, because that
 * calls their command(). Stopping signals the process group and the descendants found in /proc,
 * and the folder goes after that. CuttingProxy uses one thread to accept and one per connection to
 * relay, with a pipe to wake them for shutdown.
 */
#include "git_servers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velto_test {

namespace {

// Serves twice: as the PATH in base_env(), and as the search path in find_program() when an
// environment has none.
const char* const kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const char* const kSshd = "/usr/sbin/sshd";
const char* const kLighttpd = "/usr/sbin/lighttpd";
const char* const kLighttpdModules = "/usr/lib/lighttpd";

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

// Reads errno at the throw, so it belongs right after the failed call. Functions that return their
// error code, such as posix_spawn(), need it copied into errno first.
[[noreturn]] void fail_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool is_executable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// Searches the PATH of the child's environment, not that of the test process. A name with a slash
// comes back unchecked, an empty PATH entry means the current folder, and an empty result means
// not found.
std::string find_program(const std::string& name, const Env& env) {
    if (name.find('/') != std::string::npos)
        return name;
    auto it = env.find("PATH");
    std::stringstream dirs(it == env.end() ? std::string(kPath) : it->second);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (is_executable(candidate))
            return candidate;
    }
    return {};
}

// Only the program and its subcommand: arguments may carry passphrases.
std::string describe(const std::vector<std::string>& argv) {
    // {"git", "init", "--quiet"} gives "git init", while {"ssh-keygen", "-q", ...} gives just
    // "ssh-keygen", because the second word is an option.
    std::string text = argv.empty() ? "" : argv[0];
    if (argv.size() > 1 && !argv[1].empty() && argv[1][0] != '-')
        text += " " + argv[1];
    return text;
}

// argv/envp arrays built before spawning, so the child only execs.
struct ExecArgs {
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;

    ExecArgs(const std::vector<std::string>& args, const Env& env) {
        strings.reserve(args.size() + env.size());
        for (const auto& a : args)
            strings.push_back(a);
        for (const auto& [k, v] : env)
            strings.push_back(k + "=" + v);
        // Pointers are taken only once all strings are in place, since a growing vector could move
        // them. They point into this object's `strings`, so a copied ExecArgs would still refer to
        // the original's.
        for (std::size_t i = 0; i < args.size(); ++i)
            argv.push_back(strings[i].data());
        argv.push_back(nullptr);
        for (std::size_t i = args.size(); i < strings.size(); ++i)
            envp.push_back(strings[i].data());
        envp.push_back(nullptr);
    }
};

// Pairs init with destroy, so the actions are freed on the exception path of spawn() too.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
public:
    SpawnAttr() {
        posix_spawnattr_init(&attr_);
        // Own process group, so stopping reaches everything the child forks;
        // default signal handling and mask, whatever the test process did.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setsigmask(&attr_, &none);
        // Group 0 means a new group whose id is the child's pid. That is what lets run() reach the
        // whole group with kill(-pid).
        posix_spawnattr_setpgroup(&attr_, 0);
        // The values set above take effect only for the flags named here.
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                             POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Starts argv with stdin from /dev/null and stdout/stderr on the given fds.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, const std::string& cwd,
            int out_fd, int err_fd) {
    if (argv.empty())
        fail("spawn: empty command");
    std::string program = find_program(argv[0], env);
    if (program.empty())
        fail("program not found: " + argv[0]);
    ExecArgs args(argv, env);
    SpawnActions actions;
    // The actions run in the child in this order. dup2 leaves close-on-exec off on the new
    // descriptor, so pipes made with O_CLOEXEC survive the exec only as 1 and 2.
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out_fd, 1);
    posix_spawn_file_actions_adddup2(actions.get(), err_fd, 2);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());
    SpawnAttr attr;
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), args.argv.data(),
                         args.envp.data());
    if (rc != 0) {
        // posix_spawn() returns its error instead of setting errno, which fail_errno() reads.
        errno = rc;
        fail_errno("cannot start " + describe(argv));
    }
    return pid;
}

// Like spawn(), but the child also gets SIGTERM when the thread that started
// it dies, so a crashed test binary does not leave servers behind.
pid_t spawn_server(const std::vector<std::string>& argv, const Env& env, const std::string& cwd,
                   int log_fd) {
    if (argv.empty())
        fail("spawn: empty command");
    std::string program = find_program(argv[0], env);
    if (program.empty())
        fail("program not found: " + argv[0]);
    // Built before the fork because it allocates: in the child, a heap lock held by another thread
    // at the fork would stay locked for good.
    ExecArgs args(argv, env);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0)
        fail_errno("fork");
    if (pid == 0) {
        // Only async-signal-safe calls until execve: the test may have threads.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork() and prctl(), the death signal would not come any more.
        // A changed parent pid shows this, and the child gives up.
        if (::getppid() != parent)
            ::_exit(127);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // Ignored signals stay ignored across execve(), so each is put back to its default. The
        // call fails for SIGKILL and SIGSTOP, which does no harm here.
        for (int sig = 1; sig < NSIG; ++sig)
            ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int null_fd = ::open("/dev/null", O_RDONLY);
        // Failures in the child cannot throw. It exits with 127, as a shell does for a command it
        // cannot run, and the parent sees a process that ended early.
        if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0)
            ::_exit(127);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        ::execve(program.c_str(), args.argv.data(), args.envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid); // also from here, so the group exists before we signal it
    return pid;
}

// Follows the shell's convention: an exit status is returned as it is, and death by signal as 128
// plus its number, so SIGKILL (9) gives 137.
int exit_code_of(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Parent pid and state of a process, from /proc/PID/stat.
bool proc_stat(pid_t pid, pid_t& ppid, char& state) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold blanks or ')', so reading starts
    // after the last one: "42 (a) b) S 7 ..." gives state 'S' and parent 7. If the process has
    // gone, the text is empty and the result is false.
    auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return false;
    std::istringstream rest(text.substr(close_paren + 1));
    long parent = 0;
    if (!(rest >> state >> parent))
        return false;
    ppid = static_cast<pid_t>(parent);
    return true;
}

// sshd puts each connection in a session of its own, so the process group
// alone does not reach everything a server started.
std::vector<pid_t> descendants(pid_t root) {
    // Takes one snapshot of all parent links, then walks down from root, which is not in the
    // result itself. Processes whose parent has already died hang under another parent and are not
    // found, so callers collect before they send signals.
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            // Skips entries of /proc that are not wholly a number, such as "self".
            if (pid <= 0 || *end != '\0')
                continue;
            pid_t ppid = 0;
            char state = 0;
            if (proc_stat(static_cast<pid_t>(pid), ppid, state))
                children[ppid].push_back(static_cast<pid_t>(pid));
        }
        ::closedir(dir);
    }
    std::vector<pid_t> result;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            result.push_back(c);
            todo.push_back(c);
        }
    }
    return result;
}

// A zombie counts as gone: it runs no code any more, and only its parent can reap it.
bool alive(pid_t pid) {
    pid_t ppid = 0;
    char state = 0;
    return proc_stat(pid, ppid, state) && state != 'Z' && state != 'X';
}

void make_dirs(const std::string& path,
               fs::perms perms = fs::perms::owner_all | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec) {
    // Creates missing parents as well, but sets the permissions on the last folder only. They are
    // set separately because the umask applies at creation.
    fs::create_directories(path);
    fs::permissions(path, perms);
}

// Runs a helper program of a fixture; failure is an exception with its stderr.
std::string must_run(const std::vector<std::string>& argv, const std::string& cwd, const Env& env,
                     const std::string& secret = {}) {
    // The error text holds the program's stderr with `secret` blanked out, so a caller that passes
    // a passphrase in argv should pass it here as well.
    RunResult r = run(argv, cwd, env);
    if (!r.ok())
        fail(describe(argv) + " failed (exit " + std::to_string(r.exit_code) +
             "): " + redact(r.err, secret));
    return r.out;
}

} // namespace

// ---------------------------------------------------------------------------

void UniqueFd::reset(int fd) {
    // Takes ownership of fd after closing the one held before; a negative value means none.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp() writes the chosen name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        fail_errno("mkdtemp " + pattern);
    path_ = buffer.data();
}

TempDir::~TempDir() {
    if (path_.empty())
        return;
    // A destructor must not throw, so a folder that cannot be removed entirely is left behind
    // without notice.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
    // A moved-from string has no promised content. Without the clear, both objects could remove
    // the same folder.
    other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // `old` takes over the present folder and removes it at the end of this block, after the
        // new path has been moved in.
        TempDir old(std::move(*this));
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

std::string TempDir::operator/(const std::string& relative) const {
    return path_ + "/" + relative;
}

// Starts the program, collects both outputs until they end, then reaps it. Both pipes are read in
// one poll loop, since a child that fills one while only the other is read would block for ever.
// At the deadline the whole process group is killed and timed_out is set; what was read until then
// is kept.
RunResult run(const std::vector<std::string>& argv, const std::string& cwd, const Env& env,
              std::chrono::seconds timeout) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        fail_errno("pipe");
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        fail_errno("pipe");
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    pid_t pid = spawn(argv, env, cwd, out_write.get(), err_write.get());
    // The parent's copies of the write ends must go, or the reads below would not see the end of
    // the output.
    out_write.reset();
    err_write.reset();

    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string* sinks[2] = {&result.out, &result.err};
    UniqueFd* sources[2] = {&out_read, &err_read};
    // A source that has ended is reset, and poll() skips its negative descriptor, so the loop goes
    // on with the other one.
    while (out_read || err_read) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        pollfd fds[2];
        for (int i = 0; i < 2; ++i)
            fds[i] = {sources[i]->get(), POLLIN, 0};
        // One wait lasts at most 1000 ms, which also keeps the value within an int for long
        // timeouts. The deadline is checked again at the top.
        int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR)
            fail_errno("poll");
        // After an interrupted poll n is negative and revents may hold nothing useful, so the pass
        // is skipped.
        for (int i = 0; i < 2 && n > 0; ++i) {
            if (!fds[i].revents)
                continue;
            char buffer[8192];
            ssize_t got = ::read(sources[i]->get(), buffer, sizeof buffer);
            if (got > 0)
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                sources[i]->reset();
        }
    }
    int status = 0;
    // Reaps the child on both ways out of the loop. After a timeout it gives 137 from the SIGKILL,
    // unless the child had already ended by itself.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = exit_code_of(status);
    if (result.timed_out)
        result.err += "\n[killed after timeout]";
    return result;
}

// Built from nothing, so no variable of the test process reaches the child. System-wide git
// configuration is skipped, messages are not translated, and git fails instead of asking for a
// password on a terminal.
Env base_env(const std::string& home) {
    return Env{{"PATH", kPath},
               {"HOME", home},
               {"LANG", "C"},
               {"LC_ALL", "C"},
               {"GIT_CONFIG_NOSYSTEM", "1"},
               {"GIT_TERMINAL_PROMPT", "0"}};
}

std::string redact(std::string text, const std::string& secret) {
    if (secret.empty())
        return text;
    // The search goes on behind the inserted "***". Starting again at pos would loop for ever with
    // a secret such as "*", which the replacement itself contains.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
        text.replace(pos, secret.size(), "***");
    return text;
}

// A file that cannot be opened gives an empty string. The log readers rely on this before a server
// has written anything.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent);
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd)
        fail_errno("open " + path);
    // The mode given to open() is cut by the umask and ignored for an existing file. fchmod() sets
    // it exactly, before any content is written, which matters for 0600 files.
    if (::fchmod(fd.get(), mode) != 0)
        fail_errno("chmod " + path);
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // write() may take only part of the data, so the loop moves on by what was accepted.
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail_errno("write " + path);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

int free_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        fail_errno("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname() tells which one it took. The socket closes
    // on return, so another process may grab the port before the server binds it;
    // start_on_free_port() allows for that with new attempts.
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        fail_errno("bind");
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        fail_errno("getsockname");
    return ntohs(addr.sin_port);
}

namespace {
// A refused connection gives an empty UniqueFd, not an exception, as both users expect:
// wait_for_port() probes again, and the proxy drops its client. Only a failing socket() throws.
UniqueFd connect_loopback(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        fail_errno("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return {};
    return fd;
}
} // namespace

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tried before the clock is read, so a timeout of 0 still makes exactly one attempt.
        // try_start() uses it that way. The probe connection is closed at once.
        if (connect_loopback(port))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

IsolatedHome::IsolatedHome() : dir_("velto-home") {
    // git needs a name and an address to commit, and the fixed branch name keeps tests independent
    // of git's built-in default.
    write_file(dir_ / ".gitconfig", "[user]\n"
                                    "\tname = Velto Test\n"
                                    "\temail = velto-test@example.invalid\n"
                                    "[init]\n"
                                    "\tdefaultBranch = main\n"
                                    "[advice]\n"
                                    "\tdetachedHead = false\n");
}

Env IsolatedHome::env() const {
    return base_env(dir_.path());
}

// ---------------------------------------------------------------------------

namespace {
// A path without a slash is looked up in PATH; one with a slash is only tested for existence.
struct Need {
    std::string path;
    std::string package;
};

std::vector<Need> needs_of(Tool tool) {
    const std::string git_core = "/usr/lib/git-core";
    const std::string mods = kLighttpdModules;
    switch (tool) {
    case Tool::Git:
        return {{"git", "git"}};
    case Tool::GitDaemon:
        return {{"git", "git"}, {git_core + "/git-daemon", "git"}};
    case Tool::HttpServer:
        return {{"git", "git"},
                {git_core + "/git-http-backend", "git"},
                {kLighttpd, "lighttpd"},
                {mods + "/mod_cgi.so", "lighttpd"},
                {mods + "/mod_auth.so", "lighttpd"},
                {mods + "/mod_authn_file.so", "lighttpd"},
                {mods + "/mod_accesslog.so", "lighttpd"},
                {"/bin/cat", "coreutils"}};
    case Tool::HttpsServer: {
        // HTTPS needs everything HTTP does, plus the TLS module and the program that makes the
        // certificate.
        auto needs = needs_of(Tool::HttpServer);
        needs.push_back({mods + "/mod_openssl.so", "lighttpd-mod-openssl"});
        needs.push_back({"openssl", "openssl"});
        return needs;
    }
    case Tool::SshServer:
        return {{"git", "git"}, {kSshd, "openssh-server"}, {"ssh-keygen", "openssh-client"}};
    case Tool::SshClient:
        return {{"ssh", "openssh-client"}, {"ssh-keygen", "openssh-client"}};
    case Tool::Curl:
        return {{"curl", "curl"}};
    }
    return {};
}
} // namespace

// Returns nothing when everything is there, or else one message with the missing files and the
// packages to install. Each file and package is named once, even when several tools need it: Git
// and GitDaemon together mention "git" as a package a single time.
std::optional<std::string> missing_tools(const std::vector<Tool>& tools) {
    Env env = base_env("/nonexistent");
    std::vector<std::string> missing, packages;
    for (Tool tool : tools) {
        for (const Need& need : needs_of(tool)) {
            // Uses the same PATH the servers get. Files with a fixed path are tested with F_OK,
            // not X_OK, because the list includes modules that need not be executable.
            bool present = need.path.find('/') == std::string::npos
                               ? !find_program(need.path, env).empty()
                               : ::access(need.path.c_str(), F_OK) == 0;
            if (present || std::count(missing.begin(), missing.end(), need.path))
                continue;
            missing.push_back(need.path);
            if (!std::count(packages.begin(), packages.end(), need.package))
                packages.push_back(need.package);
        }
    }
    if (missing.empty())
        return std::nullopt;
    std::string message = "not installed:";
    for (const auto& m : missing)
        message += " " + m;
    message += "; install the Debian packages with: apt-get install -y";
    for (const auto& p : packages)
        message += " " + p;
    return message;
}

bool servers_required() {
    const char* value = std::getenv("VELTO_REQUIRE_SERVERS");
    // Only the exact value "1" counts; "true" or an empty value means no.
    return value && std::string(value) == "1";
}

// ---------------------------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Env& env,
                           const std::string& cwd, const std::string& log_path) {
    // Opened for appending, so the output of a server started again follows that of the one
    // before. The parent's descriptor closes at the end of the constructor, while the child keeps
    // its copies as stdout and stderr.
    UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log)
        fail_errno("open " + log_path);
    pid_ = spawn_server(argv, env, cwd, log.get());
}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::running() const {
    if (reaped_ || pid_ <= 0)
        return false;
    int status = 0;
    // This reaps the child once it has ended, and reaped_ has to remember it: a pid can be reaped
    // only once, and the kernel may then give the number to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
        reaped_ = true;
    return !reaped_;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    end(SIGTERM, grace);
}

void ChildProcess::kill() {
    end(SIGKILL, 0ms);
}

// Signals everything the child started, waits up to `grace` for it to go, then uses SIGKILL on
// what is left. It returns early when pid_ is not positive, so a second stop, or the destructor
// after kill(), does nothing.
void ChildProcess::end(int first_signal, std::chrono::milliseconds grace) {
    if (pid_ <= 0)
        return;
    // Collected before the first signal: once the leader dies, its children get another parent and
    // can no longer be found from pid_.
    std::vector<pid_t> others = descendants(pid_);
    auto signal_all = [&](int sig) {
        ::kill(-pid_, sig); // the group outlives its leader
        // After reaping, the bare pid may belong to a stranger.
        if (!reaped_)
            ::kill(pid_, sig);
        for (pid_t p : others)
            if (alive(p))
                ::kill(p, sig);
    };
    // running() comes first because it also reaps the leader.
    auto all_gone = [&] {
        if (running())
            return false;
        return std::none_of(others.begin(), others.end(), alive);
    };
    signal_all(first_signal);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!all_gone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (!all_gone()) {
        // Picks up processes forked since the first look. With the leader reaped there is no tree
        // left to search.
        if (!reaped_) {
            auto late = descendants(pid_);
            others.insert(others.end(), late.begin(), late.end());
        }
        signal_all(SIGKILL);
        if (!reaped_) {
            int status = 0;
            // Blocks until the leader is reaped, so no zombie stays behind.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
        // SIGKILL is delivered asynchronously; the others are not our
        // children, so poll until they are gone.
        auto kill_deadline = std::chrono::steady_clock::now() + 2s;
        // Bounded, so a process stuck in the kernel cannot hang the test.
        while (!all_gone() && std::chrono::steady_clock::now() < kill_deadline)
            std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
}

// ---------------------------------------------------------------------------

GitServer::GitServer(const std::string& kind)
    : dir_("velto-" + kind), root_(dir_ / "repos"), home_(dir_ / "home") {
    // Only the folders are made here. The server cannot start in this constructor, because
    // command() is virtual and the derived object does not exist yet; derived constructors do it
    // as their last step.
    make_dirs(root_);
    make_dirs(home_);
    write_file(home_ + "/.gitconfig", "");
}

GitServer::~GitServer() {
    // Stops the server before the members go, among them the temporary folder it writes to.
    process_.reset();
}

std::string GitServer::make_bare_repo(const std::string& name) const {
    // The name comes without ".git": "a" becomes ROOT/a.git, which is the path the url() functions
    // build for the same name.
    std::string path = root_ + "/" + name + ".git";
    Env env = base_env(home_);
    must_run({"git", "init", "--quiet", "--bare", "--initial-branch=main", path}, root_, env);
    // Smart HTTP only accepts pushes from authenticated users unless told so.
    must_run({"git", "config", "http.receivepack", "true"}, path, env);
    return path;
}

Env GitServer::server_env() const {
    return base_env(home_);
}

std::string GitServer::log() const {
    return read_file(log_path());
}

bool GitServer::running() const {
    return process_ && process_->running();
}

void GitServer::stop() {
    process_.reset();
}

void GitServer::kill() {
    // Killing first sets the child's pid_ to -1, so the destructor run by the reset sends no
    // SIGTERM and gives the server no chance to finish cleanly.
    if (process_)
        process_->kill();
    process_.reset();
}

// Comes back on the same port, so URLs handed out before stay valid. Does nothing while the server
// runs.
void GitServer::start() {
    if (running())
        return;
    if (!try_start())
        fail("server did not come back on port " + std::to_string(port_) + ":\n" + log());
}

void GitServer::start_on_free_port() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt takes a new port, and command() is built again with it. The log appends, so
        // the final message shows the output of every attempt.
        port_ = free_port();
        if (try_start())
            return;
    }
    fail("server did not start:\n" + log());
}

bool GitServer::try_start() {
    // The old process must be gone before the new one starts. The assignment below alone would
    // build the new one first, while the old one still held the port.
    process_.reset();
    process_ = std::make_unique<ChildProcess>(command(), server_env(), dir(), log_path());
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before the probe: if our server failed because the port was taken, the other
        // program listening there would answer and look like success.
        if (!process_->running())
            break; // e.g. the port was taken after all
        if (wait_for_port(port_, 0ms))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    process_.reset();
    return false;
}

// ---------------------------------------------------------------------------

GitDaemon::GitDaemon() : GitServer("git-daemon") {
    start_on_free_port();
}

std::string GitDaemon::url(const std::string& repo) const {
    return "git://127.0.0.1:" + std::to_string(port()) + "/" + repo + ".git";
}

std::vector<std::string> GitDaemon::command() {
    // git-daemon itself rather than the "git daemon" wrapper: one process to
    // stop, and the one that gets the parent-death signal.
    static const std::string exec_path = [] {
        // Asked once per test process and kept in the static. The line feed at the end of git's
        // output is cut off.
        std::string out = must_run({"git", "--exec-path"}, "/", base_env("/nonexistent"));
        return out.substr(0, out.find('\n'));
    }();
    return {exec_path + "/git-daemon",
            "--reuseaddr",
            "--listen=127.0.0.1",
            "--port=" + std::to_string(port()),
            "--base-path=" + root(),
            "--export-all",
            "--enable=receive-pack",
            "--informative-errors",
            "--verbose",
            root()};
}

// ---------------------------------------------------------------------------

HttpGitServer::HttpGitServer(std::string user, std::string password)
    : HttpGitServer(std::move(user), std::move(password), false) {}

HttpGitServer::HttpGitServer(std::string user, std::string password, bool tls)
    : GitServer(tls ? "https" : "http"), user_(std::move(user)), password_(std::move(password)),
      tls_(tls) {
    // The user file holds one "user:password" line, so a colon in the name or a line feed in
    // either would change its meaning. A colon in the password does not matter here.
    if (user_.empty() || user_.find_first_of(":\n") != std::string::npos ||
        password_.find('\n') != std::string::npos)
        fail("HttpGitServer: the user name must be non-empty without ':' and neither may contain a "
             "newline");
    // Must be in place before start_on_free_port(), whose configuration names this file, the www
    // folder and, with TLS, the key and certificate.
    write_file(dir() + "/users", user_ + ":" + password_ + "\n", 0600);
    make_dirs(dir() + "/www");
    if (tls_) {
        // EC key: quick to generate. The name matches, so the only thing a
        // client can object to is that nobody vouches for the issuer.
        must_run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir() + "/key.pem", "-out",
                  dir() + "/cert.pem"},
                 dir(), server_env());
    }
    start_on_free_port();
}

std::string HttpGitServer::url(const std::string& repo) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
           "/git/" + repo + ".git";
}

// Besides returning the command it writes lighttpd.conf. That happens at every start, because the
// port stands in the file and changes between attempts.
std::vector<std::string> HttpGitServer::command() {
    const std::string d = dir();
    std::string modules =
        "\"mod_access\", \"mod_auth\", \"mod_authn_file\", \"mod_alias\", \"mod_setenv\", "
        "\"mod_cgi\", \"mod_accesslog\"";
    if (tls_)
        modules += ", \"mod_openssl\"";
    std::string conf;
    conf += "server.modules = (" + modules + ")\n";
    conf += "server.document-root = \"" + d + "/www\"\n";
    conf += "server.bind = \"127.0.0.1\"\n";
    conf += "server.port = " + std::to_string(port()) + "\n";
    conf += "server.pid-file = \"" + d + "/lighttpd.pid\"\n";
    conf += "server.errorlog = \"" + d + "/error.log\"\n";
    // HTTP/1.1 only: git and libgit2 speak it, and an HTTP/2 connection
    // would show up in the access log as an extra "PRI *" line.
    conf += "server.feature-flags = (\"server.h2proto\" => \"disable\")\n";
    // Request bodies buffered whole: libgit2 pushes with a chunked body, which
    // lighttpd hands a CGI only once it knows the length (else 411).
    conf += "server.stream-request-body = 0\n";
    conf += "server.stream-response-body = 2\n";
    // A piped logger: lighttpd writes each line to a pipe at once, whereas
    // it buffers a log file for seconds, which would make counts lag.
    conf += "accesslog.filename = \"|exec /bin/cat >> '" + d + "/access.log'\"\n";
    // Status first, then the request line, as in "401 GET /git/a.git/info/refs HTTP/1.1".
    // rejected_count() depends on this order.
    conf += "accesslog.format = \"%s %r\"\n";
    // /git leads to the git-http-backend program, and the rest of the URL reaches it as PATH_INFO,
    // which it looks up under GIT_PROJECT_ROOT: /git/a.git/HEAD means ROOT/a.git/HEAD.
    conf += "alias.url = (\"/git\" => \"/usr/lib/git-core/git-http-backend\")\n";
    conf += "$HTTP[\"url\"] =~ \"^/git\" {\n";
    // The empty extension matches every file and the empty handler runs the file itself, so the
    // backend is executed directly.
    conf += "  cgi.assign = (\"\" => \"\")\n";
    // A CGI gets its environment from here. EXPORT_ALL serves repositories without a
    // git-daemon-export-ok file, and HOME points at the server's own empty configuration.
    conf += "  setenv.add-environment = (\"GIT_PROJECT_ROOT\" => \"" + root() +
            "\", \"GIT_HTTP_EXPORT_ALL\" => \"1\", \"GIT_CONFIG_NOSYSTEM\" => \"1\", "
            "\"HOME\" => \"" +
            d + "/home\")\n";
    conf += "}\n";
    conf += "auth.backend = \"plain\"\n";
    conf += "auth.backend.plain.userfile = \"" + d + "/users\"\n";
    conf += "auth.require = (\"/git\" => (\"method\" => \"basic\", \"realm\" => \"velto\", "
            "\"require\" => \"valid-user\"))\n";
    if (tls_) {
        conf += "ssl.engine = \"enable\"\n";
        conf += "ssl.pemfile = \"" + d + "/cert.pem\"\n";
        conf += "ssl.privkey = \"" + d + "/key.pem\"\n";
    }
    write_file(d + "/lighttpd.conf", conf);
    // -D keeps lighttpd in the foreground, so the process ChildProcess watches is the server
    // itself.
    return {kLighttpd, "-D", "-f", d + "/lighttpd.conf", "-m", kLighttpdModules};
}

std::vector<std::string> HttpGitServer::all_requests() const {
    // The line is logged just after the response went out; wait until the
    // log stops growing so a count taken right after a request includes it.
    std::string text = read_file(dir() + "/access.log");
    // Returns after two equal reads 25 ms apart, and after 40 rounds, about one second, at the
    // latest.
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(25ms);
        std::string again = read_file(dir() + "/access.log");
        if (again == text)
            break;
        text = std::move(again);
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

std::vector<std::string> HttpGitServer::requests() const {
    auto lines = all_requests();
    // Drops what was logged before the last reset: with baseline_ 3 and five lines, the last two
    // remain. The min() keeps the range valid should the log be shorter than the baseline.
    lines.erase(lines.begin(),
                lines.begin() + static_cast<std::ptrdiff_t>(std::min(baseline_, lines.size())));
    return lines;
}

std::size_t HttpGitServer::request_count() const {
    return requests().size();
}

std::size_t HttpGitServer::rejected_count() const {
    auto lines = requests();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("401 ", 0) == 0; }));
}

void HttpGitServer::reset_request_counts() {
    // Moves the starting point instead of emptying the file, which the logger process holds open.
    baseline_ = all_requests().size();
}

std::string HttpGitServer::log() const {
    // lighttpd writes its errors to a file of its own, so they are added after the process output.
    return GitServer::log() + read_file(dir() + "/error.log");
}

HttpsGitServer::HttpsGitServer(std::string user, std::string password)
    : HttpGitServer(std::move(user), std::move(password), true) {}

std::string HttpsGitServer::certificate_path() const {
    return dir() + "/cert.pem";
}

// ---------------------------------------------------------------------------

SshGitServer::SshGitServer(std::string passphrase, SshOptions options)
    : GitServer("sshd"), passphrase_(std::move(passphrase)), options_(options) {
    // The URL needs a login name. The account running the tests is used, because an sshd that does
    // not run as root can log in only its own user.
    if (passwd* pw = ::getpwuid(::geteuid()))
        user_ = pw->pw_name;
    else
        fail("SshGitServer: no passwd entry for the current user");
    // sshd started as root refuses to run without its privilege separation
    // directory; anyone else cannot create it and does not need it.
    if (::geteuid() == 0 && ::access("/run/sshd", F_OK) != 0)
        make_dirs("/run/sshd");

    const std::string d = dir();
    Env env = server_env();
    must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "velto-test-host", "-f",
              d + "/ssh_host_ed25519_key"},
             d, env);
    // This key is not given to the server. write_wrong_known_hosts() uses it, so that a client
    // finds a valid key of the same type that does not match.
    must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "velto-test-other-host", "-f",
              d + "/other_host_ed25519_key"},
             d, env);
    // OpenSSH's default key format (bcrypt KDF + aes256-ctr); libssh2 1.10
    // on OpenSSL decrypts it, so no -m PEM is needed (PEM has no ed25519).
    must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase_, "-C", "velto-test-client",
              "-f", client_private_key_path()},
             d, env, passphrase_);
    // Makes the client key the only one accepted. It has to be there before the server starts
    // taking logins.
    write_file(d + "/authorized_keys", read_file(client_public_key_path()), 0600);
    start_on_free_port();
}

std::string SshGitServer::url(const std::string& repo) const {
    return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port()) + root() + "/" + repo + ".git";
}

std::string SshGitServer::client_private_key_path() const {
    return dir() + "/client_ed25519";
}

std::string SshGitServer::client_public_key_path() const {
    return dir() + "/client_ed25519.pub";
}

namespace {
// "TYPE BASE64" of a .pub file, without its comment.
std::string key_line(const std::string& pub_path) {
    // The first two fields are enough: "ssh-ed25519 KEY velto-test-host" gives "ssh-ed25519 KEY",
    // the part that known_hosts wants after the host.
    std::istringstream in(read_file(pub_path));
    std::string type, blob;
    if (!(in >> type >> blob))
        fail("unreadable public key " + pub_path);
    return type + " " + blob;
}

// Replaces the whole file, so this host is the only one known. "[address]:port" is the form
// OpenSSH uses for a port other than 22, and the entry fits only the server's present port.
void write_single_known_host(const std::string& home_dir, int port, const std::string& key) {
    make_dirs(home_dir + "/.ssh", fs::perms::owner_all);
    write_file(home_dir + "/.ssh/known_hosts",
               "[127.0.0.1]:" + std::to_string(port) + " " + key + "\n", 0600);
}
} // namespace

std::string SshGitServer::host_public_key() const {
    return key_line(dir() + "/ssh_host_ed25519_key.pub");
}

void SshGitServer::write_known_hosts(const std::string& home_dir) const {
    write_single_known_host(home_dir, port(), host_public_key());
}

void SshGitServer::write_wrong_known_hosts(const std::string& home_dir) const {
    write_single_known_host(home_dir, port(), key_line(dir() + "/other_host_ed25519_key.pub"));
}

// Writes sshd_config at every start, as the port may have changed.
std::vector<std::string> SshGitServer::command() {
    const std::string d = dir();
    std::string conf;
    conf += "Port " + std::to_string(port()) + "\n";
    conf += "ListenAddress 127.0.0.1\n";
    conf += "AddressFamily inet\n";
    conf += "HostKey " + d + "/ssh_host_ed25519_key\n";
    conf += "PidFile " + d + "/sshd.pid\n";
    conf += "AuthorizedKeysFile " + d + "/authorized_keys\n";
    conf += "PermitRootLogin prohibit-password\n";
    conf += "PubkeyAuthentication yes\n";
    conf += "PasswordAuthentication no\n";
    conf += "KbdInteractiveAuthentication no\n";
    // sshd would otherwise check the owner and modes of authorized_keys and the folders above it,
    // and these lie below a shared temporary folder.
    conf += "StrictModes no\n";
    conf += "UsePAM no\n";
    conf += "MaxAuthTries " + std::to_string(options_.max_auth_tries) + "\n";
    conf += "UseDNS no\n";
    conf += "PrintMotd no\n";
    conf += "X11Forwarding no\n";
    conf += "AllowTcpForwarding no\n";
    conf += "LogLevel VERBOSE\n";
    // Keep the git programs the session runs away from the account's own config.
    conf += "SetEnv HOME=" + d + "/home GIT_CONFIG_NOSYSTEM=1\n";
    write_file(d + "/sshd_config", conf, 0600);
    // sshd must be started by its absolute path, since it executes itself again for connections.
    // -D keeps it in the foreground, and -e sends its messages to stderr and so into the log.
    return {kSshd, "-D", "-e", "-f", d + "/sshd_config"};
}

// ---------------------------------------------------------------------------

struct CuttingProxy::Connection {
    // Shared between the relay thread and open_. The relay closes both descriptors itself, under
    // mutex_, because the destructor may be shutting them down at that moment.
    UniqueFd client;
    UniqueFd server;
};

CuttingProxy::CuttingProxy(int target_port, std::size_t cut_after, Direction direction)
    : target_port_(target_port), cut_after_(cut_after), direction_(direction) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_)
        fail_errno("socket");
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        fail_errno("bind");
    if (::listen(listener_.get(), 16) != 0)
        fail_errno("listen");
    // The port in addr was 0, so the kernel chose one; this reads it back for port().
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // One byte in this pipe ends every thread. Nobody reads it, so the read end stays readable and
    // each poll() that includes it returns, however many connections there are.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0)
        fail_errno("pipe");
    wake_read_ = UniqueFd(wake[0]);
    wake_write_ = UniqueFd(wake[1]);
    // Started last, when the listener and the pipe it polls are in place.
    acceptor_ = std::thread([this] { accept_loop(); });
}

CuttingProxy::~CuttingProxy() {
    char byte = 1;
    while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    // Joined first: with the acceptor gone, no connection or worker can be added while the rest is
    // taken down.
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
    for (auto& t : workers)
        t.join();
}

void CuttingProxy::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (!fds[0].revents)
            continue;
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client)
            continue;
        // Counted before the server is tried, so clients turned away because the target is down
        // are included in connections().
        ++connections_;
        UniqueFd server = connect_loopback(target_port_);
        if (!server)
            continue; // closing the client looks like a refused server
        auto connection = std::make_shared<Connection>();
        connection->client = std::move(client);
        connection->server = std::move(server);
        // Held for both additions, so open_ and workers_ change together. The lambda's shared_ptr
        // keeps the Connection alive for as long as its relay runs.
        std::lock_guard<std::mutex> lock(mutex_);
        open_.push_back(connection);
        workers_.emplace_back([this, connection] { relay(*connection); });
    }
}

bool CuttingProxy::wait_until_held(std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls the counter that the relay threads keep. It sees a hold in progress now, not one that
    // has already been released.
    while (holding_ == 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Copies bytes both ways in one thread until both sides have ended, the budget is used up, an
// error occurs or the proxy shuts down. Leaving the loop by any of these ways runs the same
// closing steps at the end.
void CuttingProxy::relay(Connection& c) {
    auto send_all = [](int fd, const char* data, std::size_t size) {
        while (size > 0) {
            // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and end the test
            // process. This way it is an ordinary failure.
            ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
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
        // Read again for each chunk, so set_cut_after() also works on connections already open.
        std::size_t limit = cut_after_;
        if (budgeted && limit > 0) {
            // With limit 1000 and 900 passed, a chunk of 300 is trimmed to 100 and the connection
            // is cut. A chunk of exactly 100 cuts too. If the limit was lowered below what has
            // passed, room is 0 and nothing more is sent.
            std::size_t room = limit > passed ? limit - passed : 0;
            if (size >= room) {
                size = room;
                cut = true;
            }
        }
        bool sent = send_all(to, data, size);
        if (budgeted)
            passed += size;
        counter += size;
        if (cut)
            ++cuts_;
        return sent && !cut;
    };
    std::size_t to_client = 0;
    bool held = false;
    bool client_open = true, server_open = true;
    char buffer[16384];
    while (client_open || server_open) {
        // Looked at between chunks, so a hold may begin late: with hold 1000, a first chunk of
        // 16384 bytes passes whole before the connection stands still.
        std::size_t hold = hold_after_;
        bool holding = hold > 0 && to_client >= hold;
        // Changes the shared counter only when the state changes, so each connection counts once
        // in holding_ however often the loop turns.
        if (holding != held) {
            held = holding;
            held ? ++holding_ : --holding_;
        }
        // poll() ignores a negative descriptor. That drops a side that has ended and, during a
        // hold, the server's side; bytes from the client still go through.
        pollfd fds[3] = {{client_open ? c.client.get() : -1, POLLIN, 0},
                         {server_open && !held ? c.server.get() : -1, POLLIN, 0},
                         {wake_read_.get(), POLLIN, 0}};
        // A held connection looks again now and then for its release.
        if (::poll(fds, 3, held ? 5 : -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents)
            break;
        if (fds[0].revents) {
            ssize_t n = ::recv(c.client.get(), buffer, sizeof buffer, 0);
            auto size = static_cast<std::size_t>(n);
            if (n > 0 && !forward(c.server.get(), buffer, size, direction_ == Direction::ToServer,
                                  bytes_to_server_))
                break;
            if (n == 0) {
                // The end of one direction is passed on as a half close, so the other can still
                // finish: a client may stop sending and go on reading the answer.
                client_open = false;
                ::shutdown(c.server.get(), SHUT_WR);
            }
            if (n < 0 && errno != EINTR)
                break;
        }
        if (fds[1].revents) {
            ssize_t n = ::recv(c.server.get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                auto size = static_cast<std::size_t>(n);
                bool go_on = forward(c.client.get(), buffer, size,
                                     direction_ == Direction::ToClient, bytes_to_client_);
                // Adds what was really passed on, since forward() may have trimmed size.
                to_client += size;
                if (!go_on)
                    break;
            }
            if (n == 0) {
                server_open = false;
                ::shutdown(c.client.get(), SHUT_WR);
            }
            if (n < 0 && errno != EINTR)
                break;
        }
    }
    if (held)
        --holding_;
    // Both ends see the connection end here, like a server that went away:
    // closed, so that a client still writing is answered with a reset.
    ::shutdown(c.client.get(), SHUT_RDWR);
    ::shutdown(c.server.get(), SHUT_RDWR);
    std::lock_guard<std::mutex> lock(mutex_); // the destructor shuts down what is open
    // Closed under the lock, because a closed number may be given out again at once, and the
    // destructor's shutdown() must not hit a stranger's socket.
    c.client.reset();
    c.server.reset();
}

} // namespace velto_test
