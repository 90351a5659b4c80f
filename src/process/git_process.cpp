#include "git_process.h"

#include "git_pipe_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
    for (const auto& [name, value] : options.env) {
        result.push_back(name + "=" + value);
    }
    return result;
}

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
          std::vector<std::string>& environment, bool own_group) {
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
    posix_spawnattr_setsigdefault(&attributes, &pipe_only);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              (own_group ? POSIX_SPAWN_SETPGROUP : 0));
    int error = posix_spawn(pid, args[0], actions, &attributes, args.data(), envp.data());
    if (error == ENOEXEC) {
        argv.insert(argv.begin(), "/bin/sh");
        args = pointers(argv);
        error = posix_spawn(pid, args[0], actions, &attributes, args.data(), envp.data());
    }
    posix_spawnattr_destroy(&attributes);
    return error;
}

} // namespace

std::string working_directory(git_repository* repo) {
    const char* workdir = git_repository_workdir(repo);
    return workdir != nullptr ? workdir : git_repository_path(repo);
}

std::unique_ptr<ChildProcess> ChildProcess::start(const ChildOptions& options, std::string& error) {
    if (options.argv.empty()) {
        error = "no program to run";
        return nullptr;
    }
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
        error = std::string("could not make pipes: ") + std::strerror(errno);
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) {
            close_fd(*fd);
        }
        return nullptr;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, options.stderr_into_stdout ? out[1] : err[1],
                                     STDERR_FILENO);
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    }
    std::vector<std::string> environment = child_environment(options);
    pid_t pid = -1;
    const int spawn_error = spawn(&pid, options.argv, &actions, environment, options.own_group);
    posix_spawn_file_actions_destroy(&actions);
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    if (spawn_error != 0) {
        error = "could not run " + options.argv[0] + ": " + std::strerror(spawn_error);
        close_fd(in[1]);
        close_fd(out[0]);
        close_fd(err[0]);
        return nullptr;
    }

    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = pid;
    child->in_ = in[1];
    child->out_ = out[0];
    child->err_ = err[0];
    child->on_output_ = options.on_output;
    child->on_errors_ = options.on_errors;
    child->own_group_ = options.own_group;
    if (options.total_limit.count() > 0) {
        child->total_deadline_ = std::chrono::steady_clock::now() + options.total_limit;
    }
    for (const int fd : {child->in_, child->out_, child->err_}) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return child;
}

ChildProcess::~ChildProcess() {
    close_input();
    close_fd(out_);
    close_fd(err_);
    kill_and_reap();
}

void ChildProcess::close_input() {
    close_fd(in_);
}

bool ChildProcess::pump(std::string_view* pending, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    // The child's end is looked for between short waits: a program it left
    // running may hold the pipes open long after it.
    constexpr std::chrono::milliseconds end_check = std::chrono::milliseconds(20);
    Clock::time_point deadline = Clock::now() + limit;
    if (total_deadline_ && *total_deadline_ < deadline) {
        deadline = *total_deadline_;
    }
    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        const bool writing = pending != nullptr && in_ >= 0;
        if (writing) {
            fds[count++] = {in_, POLLOUT, 0};
        }
        if (out_ >= 0) {
            fds[count++] = {out_, POLLIN, 0};
        }
        if (err_ >= 0) {
            fds[count++] = {err_, POLLIN, 0};
        }
        if (count == 0) {
            return false;
        }
        // Also while output flows: a program left writing keeps it flowing.
        reap_if_ended();
        const Clock::time_point now = Clock::now();
        if (!reaped_ && total_deadline_ && now >= *total_deadline_) {
            timed_out_ = true;
            return false;
        }
        if (reaped_ &&
            (now - ended_at_ >= child_exit_grace || read_after_end_ > child_exit_drain)) {
            end_output();
            return false;
        }
        const auto wait =
            std::max(std::chrono::milliseconds(0),
                     std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                              reaped_ ? child_exit_quiet : end_check));
        const int ready = poll(fds, count, int(wait.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return false;
        }
        if (ready > 0) {
            serve(fds, count, pending);
            return true;
        }
        if (reaped_) {
            // Ended, and nothing more came: what is left holds the pipes.
            end_output();
            return false;
        }
        reap_if_ended();
        if (!reaped_ && Clock::now() >= deadline) {
            timed_out_ = true;
            return false;
        }
    }
}

void ChildProcess::serve(const pollfd* fds, nfds_t count, std::string_view* pending) {
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        if (fds[i].fd == in_) {
            // A child that closed its input takes nothing more; the caller
            // sees the data left unwritten.
            const ssize_t written = ::write(in_, pending->data(), pending->size());
            if (written > 0) {
                pending->remove_prefix(size_t(written));
            } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
                close_input();
            }
            continue;
        }
        const bool is_output = fds[i].fd == out_;
        char buffer[65536];
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
            if (reaped_) {
                read_after_end_ += size_t(got);
            }
            const ChildSink& sink = is_output ? on_output_ : on_errors_;
            if (sink) {
                sink(std::string_view(buffer, size_t(got)));
            } else {
                (is_output ? output_ : errors_).append(buffer, size_t(got));
            }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            close_fd(is_output ? out_ : err_);
        }
    }
}

void ChildProcess::end_output() {
    close_input();
    close_fd(out_);
    close_fd(err_);
}

void ChildProcess::reap_if_ended() {
    if (reaped_ || pid_ <= 0) {
        return;
    }
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        reaped_ = true;
        ended_at_ = std::chrono::steady_clock::now();
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (done < 0 && errno != EINTR) {
        reaped_ = true;
        ended_at_ = std::chrono::steady_clock::now();
    }
}

bool ChildProcess::write(std::string_view data, std::chrono::milliseconds limit) {
    // Writes to a child that went away must not end the editor.
    const PipeSignalGuard pipe_signal_guard;
    while (!data.empty()) {
        if (in_ < 0 || !pump(&data, limit)) {
            return false;
        }
    }
    return true;
}

bool ChildProcess::read_at_least(size_t size, std::chrono::milliseconds limit) {
    while (output_.size() < size) {
        if (out_ < 0 || !pump(nullptr, limit)) {
            return false;
        }
    }
    return true;
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
    close_input();
    while (out_ >= 0 || err_ >= 0) {
        if (!pump(nullptr, limit)) {
            break;
        }
    }
    if (timed_out_) {
        kill_and_reap();
        return -1;
    }
    // The streams are closed; a child that keeps running without them is
    // given the same bound to end.
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (total_deadline_ && *total_deadline_ < deadline) {
        deadline = *total_deadline_;
    }
    while (!reaped_) {
        reap_if_ended();
        if (reaped_) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            timed_out_ = true;
            kill_and_reap();
            return -1;
        }
        usleep(2000);
    }
    return status_;
}

void ChildProcess::kill_and_reap() {
    if (reaped_ || pid_ <= 0) {
        return;
    }
    kill(own_group_ ? -pid_ : pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

ChildResult run_child(const ChildOptions& options, std::string_view input,
                      std::chrono::milliseconds limit) {
    ChildResult result;
    std::unique_ptr<ChildProcess> child = ChildProcess::start(options, result.error);
    if (!child) {
        return result;
    }
    result.started = true;
    // A program that ends without reading all its input is not at fault.
    child->write(input, limit);
    result.status = child->wait(limit);
    result.output = std::move(child->output());
    result.errors = child->errors();
    if (child->timed_out()) {
        result.error = "it did not end and was stopped";
    }
    return result;
}

const std::vector<std::string> repository_variables = {
    "GIT_DIR",        "GIT_WORK_TREE",        "GIT_INDEX_FILE",
    "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE",  "GIT_PREFIX",           "GIT_QUARANTINE_PATH",
};

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

} // namespace velto
