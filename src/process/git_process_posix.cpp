// The child processes on POSIX: posix_spawn with pipes, poll for the streams.
#include "git_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

// Launches a child with a pipe on each standard stream, then moves data through them from the
// calling thread. `launch` keeps the parent's pipe ends and the process id in `Platform`;
// `serve_streams` polls the open ends, writes pending input and passes what it reads to `take`. A
// descriptor of -1 means closed throughout, so closing twice does no harm. The process id may be
// waited for successfully just once, so `reap_if_ended` and `kill_and_reap` share `reaped_` to
// keep either from touching it again.
extern char** environ;

namespace velto {

namespace {

// Closes a descriptor once; -1 marks it closed.
void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Both ends close on exec: the child gets its copies through dup2 only, so
// no other child inherits a pipe and keeps it open.
bool make_pipe(int fds[2]) {
    return pipe2(fds, O_CLOEXEC) == 0;
}

// The editor's environment, less `unset` and the names of `env`, plus `env`.
std::vector<std::string> child_environment(const ChildOptions& options) {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        // The whole name is compared: with "GIT_DIR" unset, "GIT_DIR=/a/.git" is dropped but
        // "GIT_DIRX=1" stays. An entry without "=" counts as all name, since `substr` then runs to
        // its end.
        const std::string name = variable.substr(0, variable.find('='));
        bool replaced = false;
        for (const std::string& unset : options.unset) {
            replaced = replaced || unset == name;
        }
        for (const auto& [set, value] : options.env) {
            replaced = replaced || set == name;
        }
        if (!replaced) {
            result.push_back(variable);
        }
    }
    // Added after the filtering, so a name in both `unset` and `env` ends up set, to the value
    // from `env`.
    for (const auto& [name, value] : options.env) {
        result.push_back(name + "=" + value);
    }
    return result;
}

// The null-terminated array that exec expects. It points into `strings`, which must outlive it and
// stay unmodified while it is used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// A program without a "#!" line cannot be executed directly; git hands it
// to the shell then, and so does this.
int spawn(pid_t* pid, std::vector<std::string> argv, const posix_spawn_file_actions_t* actions,
          std::vector<std::string>& environment) {
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = pointers(environment);
    // The child gets the signals as a shell would, not a transfer's mask.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    // A signal ignored in the editor would stay ignored across exec; with the default restored, a
    // child writing to a closed pipe is ended by SIGPIPE.
    posix_spawnattr_setsigdefault(&attributes, &pipe_only);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int error = posix_spawn(pid, args[0], actions, &attributes, args.data(), envp.data());
    if (error == ENOEXEC) {
        argv.insert(argv.begin(), "/bin/sh");
        // The insertion moves the strings, so the old pointers are stale. {"/r/hook", "x"} becomes
        // {"/bin/sh", "/r/hook", "x"}, and args[0] is now the shell.
        args = pointers(argv);
        error = posix_spawn(pid, args[0], actions, &attributes, args.data(), envp.data());
    }
    posix_spawnattr_destroy(&attributes);
    return error;
}

} // namespace

struct ChildProcess::Platform {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
};

ChildProcess::ChildProcess() : platform_(std::make_unique<Platform>()) {}

bool ChildProcess::launch(const ChildOptions& options, std::string& error) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Stops at the first failure; pipes not yet made still hold -1 and are skipped by the cleanup.
    // The error text is built before the closes, which could change errno.
    if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
        error = std::string("could not make pipes: ") + std::strerror(errno);
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) {
            close_fd(*fd);
        }
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // When joined, both streams share one pipe, which keeps the order of the child's writes. The
    // unused error pipe then reports its end at the first read, as its write end is closed below.
    posix_spawn_file_actions_adddup2(&actions, options.stderr_into_stdout ? out[1] : err[1],
                                     STDERR_FILENO);
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    }
    std::vector<std::string> environment = child_environment(options);
    pid_t pid = -1;
    const int spawn_error = spawn(&pid, options.argv, &actions, environment);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must go from this process: while a write end stays open here, reading the
    // output would never reach its end.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    if (spawn_error != 0) {
        error = "could not run " + options.argv[0] + ": " + std::strerror(spawn_error);
        close_fd(in[1]);
        close_fd(out[0]);
        close_fd(err[0]);
        return false;
    }

    // Stored only once the spawn succeeded; after a failure the pid is still -1 and the destructor
    // has nothing to kill.
    platform_->pid = pid;
    platform_->in = in[1];
    platform_->out = out[0];
    platform_->err = err[0];
    for (const int fd : {platform_->in, platform_->out, platform_->err}) {
        // POLLOUT promises only some room. A blocking write of a large `pending` could stall here
        // while the child itself is stuck writing output nobody reads.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

ChildProcess::~ChildProcess() {
    close_input();
    close_fd(platform_->out);
    close_fd(platform_->err);
    // Does nothing if the child was already reaped; otherwise destroying the object kills a child
    // still running.
    kill_and_reap();
}

void ChildProcess::close_input() {
    close_fd(platform_->in);
}

bool ChildProcess::input_open() const {
    return platform_->in >= 0;
}

bool ChildProcess::output_open() const {
    return platform_->out >= 0;
}

bool ChildProcess::errors_open() const {
    return platform_->err >= 0;
}

ChildProcess::Moved ChildProcess::serve_streams(std::string_view* pending,
                                                std::chrono::milliseconds wait) {
    Platform& p = *platform_;
    pollfd fds[3];
    nfds_t count = 0;
    if (pending != nullptr && p.in >= 0) {
        fds[count++] = {p.in, POLLOUT, 0};
    }
    if (p.out >= 0) {
        fds[count++] = {p.out, POLLIN, 0};
    }
    if (p.err >= 0) {
        fds[count++] = {p.err, POLLIN, 0};
    }
    // With every stream closed this is a plain sleep of up to `wait`. A negative timeout would
    // make poll wait without end, so `wait` must be zero or more.
    const int ready = poll(fds, count, int(wait.count()));
    if (ready < 0) {
        return errno == EINTR ? Moved::interrupted : Moved::failed;
    }
    if (ready == 0) {
        return Moved::none;
    }
    for (nfds_t i = 0; i < count; ++i) {
        // Any event counts, hang-up and error included: the read or write below then finds out
        // whether the stream has ended.
        if (fds[i].revents == 0) {
            continue;
        }
        if (fds[i].fd == p.in) {
            // A child that closed its input takes nothing more; the caller
            // sees the data left unwritten.
            const ssize_t written = ::write(p.in, pending->data(), pending->size());
            if (written > 0) {
                pending->remove_prefix(size_t(written));
            } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
                close_input();
            }
            continue;
        }
        const bool is_output = fds[i].fd == p.out;
        char buffer[65536];
        // One read per stream and call, at most 64 KiB, so a talkative stream cannot hold up the
        // others.
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
            take(is_output, std::string_view(buffer, size_t(got)));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            // A stream at its end must leave the poll set, or poll would return at once every
            // time.
            close_fd(is_output ? p.out : p.err);
        }
    }
    return Moved::some;
}

void ChildProcess::end_output() {
    close_input();
    close_fd(platform_->out);
    close_fd(platform_->err);
}

void ChildProcess::reap_if_ended() {
    if (reaped_ || platform_->pid <= 0) {
        return;
    }
    int status = 0;
    const pid_t done = waitpid(platform_->pid, &status, WNOHANG);
    if (done == platform_->pid) {
        reaped_ = true;
        ended_at_ = std::chrono::steady_clock::now();
        // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (done < 0 && errno != EINTR) {
        reaped_ = true;
        ended_at_ = std::chrono::steady_clock::now();
    }
}

void ChildProcess::kill_and_reap() {
    // The pid check matters: kill with -1 would signal every process the user may signal.
    if (reaped_ || platform_->pid <= 0) {
        return;
    }
    kill(platform_->pid, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this wait has no time limit; it is only repeated when a signal
    // interrupts it.
    while (waitpid(platform_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

std::vector<std::string> shell_command(const std::string& command) {
    return {"/bin/sh", "-c", command};
}

std::string program_path(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        // An empty entry means the current folder: "/usr/bin::/bin" tries /usr/bin, then ".", then
        // /bin.
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return program;
}

ProgramFile program_file(const std::string& path) {
    struct stat info;
    // stat follows symbolic links, so a link to a regular file is judged by its target.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return ProgramFile::none;
    }
    return access(path.c_str(), X_OK) == 0 ? ProgramFile::runnable : ProgramFile::not_executable;
}

const char* const program_suffix = "";

std::string make_temp_file(const std::string& prefix) {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / (prefix + "XXXXXX"));
    // mkstemp replaces the six X's in `pattern` itself and creates the file, so the name is
    // already taken when it is returned. Removing the file is left to the caller.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        return "";
    }
    close(fd);
    return pattern;
}

} // namespace velto
