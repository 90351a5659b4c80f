/*
 * Runs velto-host as a child on three pipes, so that a test can talk to it while it works. The
 * wait functions and finish() all read through read_some(), which polls both output pipes and
 * appends to the collected texts. Input is written by the test's thread or by the feeder thread,
 * which closes it at the end. status_ stays negative until the child has been reaped, and this
 * decides whether its pid may still be signalled or waited for.
 */
#include "host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace velto_test {

using namespace std::chrono_literals;

namespace {

int exit_status(int status) {
    // An exit gives its own code; an end by signal gives 128 plus its number, so SIGKILL (9)
    // becomes 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

HostProcess::HostProcess(const std::vector<std::string>& args, const fs::path& cwd) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // These are the child's ends, and the parent's copies close when the constructor returns. With
    // out_write left open here, reading the output would never reach its end.
    UniqueFd in_read(in[0]), out_write(out[1]), err_write(err[1]);
    in_.reset(in[1]);
    out_.reset(out[0]);
    err_.reset(err[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves close-on-exec off on 0, 1 and 2, while the original pipe ends carry it and
    // vanish at exec. The child therefore does not hold the write end of its own input, which
    // would keep that input from ending.
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argv = {VELTO_HOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argv_pointers;
    for (std::string& arg : argv) {
        argv_pointers.push_back(arg.data());
    }
    argv_pointers.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argv_pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start velto-host");
    }
}

HostProcess::~HostProcess() {
    // The kill comes before the join: once the child's end of the input pipe is gone, a feeder
    // blocked in write() gets EPIPE and finishes.
    if (status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (feeder_.joinable()) {
        feeder_.join();
    }
}

void HostProcess::write_input(const std::string& text) {
    ASSERT_EQ(write(in_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void HostProcess::feed(std::string text) {
    feeder_ = std::thread([this, text = std::move(text)] {
        // The reader may be gone: EPIPE instead of a signal for this thread.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(in_.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += size_t(n);
        }
        // A SIGPIPE left pending would reach the thread once unblocked.
        const timespec none{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
        }
        in_.reset();
    });
}

bool HostProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (out_text_.find(text) == std::string::npos) {
        if (Clock::now() >= deadline || !read_some(deadline)) {
            return false;
        }
    }
    return true;
}

bool HostProcess::wait_for_lines(size_t lines, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (size_t(std::count(out_text_.begin(), out_text_.end(), '\n')) < lines) {
        if (Clock::now() >= deadline || !read_some(deadline)) {
            return false;
        }
    }
    return true;
}

bool HostProcess::running() {
    int status = 0;
    // waitpid returns 0 while the child still runs. When it returns the pid, the child has been
    // reaped and cannot be asked again, so the status is stored at once.
    if (status_ < 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = exit_status(status);
    }
    return status_ < 0;
}

void HostProcess::signal(int signal) {
    if (status_ < 0) {
        kill(pid_, signal);
    }
}

int HostProcess::finish() {
    if (feeder_.joinable()) {
        feeder_.join();
    }
    in_.reset();
    const auto deadline = Clock::now() + 60s;
    while (read_some(deadline)) {
    }
    // read_some() also returns false at the deadline, so the end of the loop alone does not show
    // that the host closed its output.
    if (Clock::now() >= deadline && running()) {
        kill(pid_, SIGKILL); // bounded in time, whatever it waits for
    }
    if (status_ < 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = exit_status(status);
    }
    return status_;
}

bool HostProcess::read_some(Clock::time_point deadline) {
    pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!out_ && !err_) {
        return false;
    }
    if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) {
        return false;
    }
    for (auto [fd, text] : {std::pair{&out_, &out_text_}, std::pair{&err_, &err_text_}}) {
        const pollfd& ready = fd == &out_ ? fds[0] : fds[1];
        if (*fd && ready.revents != 0) {
            char buffer[65536];
            const ssize_t n = read(fd->get(), buffer, sizeof buffer);
            // A hang-up sets revents too; read then returns 0 and only this stream is closed,
            // while the other goes on.
            if (n <= 0) {
                fd->reset();
            } else {
                text->append(buffer, static_cast<size_t>(n));
            }
        }
    }
    return true;
}

} // namespace velto_test
