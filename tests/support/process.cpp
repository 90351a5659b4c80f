/*
 * Runs programs for the tests, either to completion or as servers in the background. run() goes
 * through run_child(), which creates pipes, starts the child with posix_spawn, moves input and
 * both outputs in one poll loop and then reaps it. ChildProcess uses fork() instead, because the
 * parent-death signal has to be set from inside the child, and ends the server by signalling its
 * group and the descendants found in /proc. Both ways put the child at the head of its own process
 * group, so a negative pid reaches whatever stayed in that group.
 */
#include "process.h"

#include "support_detail.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace velto_test {

using namespace std::chrono_literals;
using detail::fail;
using detail::fail_errno;

namespace {

// argv and envp built before spawning, so that the child only execs. Without
// an Env the child gets this process's environment.
class ExecArgs {
public:
    // The strings are all stored before the first pointer is taken, since a later push_back could
    // move them and leave the pointers dangling. Arguments come first and the environment after
    // them: {"git", "init"} with one variable gives three strings, argv_ pointing to 0 and 1,
    // envp_ to 2. execve needs the closing null in both arrays.
    ExecArgs(const std::vector<std::string>& args, const Env* env) {
        strings_ = args;
        if (env) {
            for (const auto& [name, value] : *env) {
                strings_.push_back(name + "=" + value);
            }
        }
        for (std::size_t i = 0; i < args.size(); ++i) {
            argv_.push_back(strings_[i].data());
        }
        argv_.push_back(nullptr);
        for (std::size_t i = args.size(); i < strings_.size(); ++i) {
            envp_.push_back(strings_[i].data());
        }
        envp_.push_back(nullptr);
        // A null env and an empty one differ: null hands over environ, an empty map starts the
        // child with no variables at all.
        inherit_ = env == nullptr;
    }
    char* const* argv() { return argv_.data(); }
    char* const* envp() { return inherit_ ? environ : envp_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
    bool inherit_ = false;
};

// Where argv[0] is, by the PATH of the environment the child gets.
std::string program_of(const std::vector<std::string>& argv, const Env* env) {
    // The default also holds when an Env without PATH is given; this process's own PATH is then
    // not consulted.
    std::string search_path = detail::default_path;
    if (env) {
        const auto it = env->find("PATH");
        if (it != env->end()) {
            search_path = it->second;
        }
    } else if (const char* path = std::getenv("PATH")) {
        search_path = path;
    }
    return detail::find_program(argv[0], search_path);
}

// Ties the init and destroy calls of the file actions together; copying is deleted because two
// owners would destroy the same object.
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
        // Own process group, so that a timeout reaches everything the child
        // forks; default signal handling and mask, whatever the test did.
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setsigmask(&attr_, &none);
        // Group 0 means a new group whose id is the child's own pid, which is why run_child() can
        // signal -pid.
        posix_spawnattr_setpgroup(&attr_, 0);
        // posix_spawn applies only the attributes whose flags are named here; setting a value
        // above without its flag has no effect.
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

// A default-constructed Pipe holds no descriptors, which is how run_child() says that there is no
// input.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Close-on-exec is set as the pipe is created, so a child started from another thread cannot
// inherit an end and hold back end of file. The copies that dup2 puts on 0, 1 and 2 do not carry
// the flag and survive the exec.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail_errno("pipe");
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Follows the shell's convention: exit 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int exit_code_of(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// wait4 rather than waitpid, because it also returns the resource usage of this one child; a
// signal that interrupts the wait just repeats it.
int wait_for(pid_t pid, long* max_rss_kb = nullptr) {
    int status = 0;
    rusage usage = {};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (max_rss_kb != nullptr) {
        *max_rss_kb = usage.ru_maxrss;
    }
    return exit_code_of(status);
}

// The child's end of its standard streams, and ours.
struct Streams {
    // Named from the child's side: it reads `in` and writes `out` and `err`, so this process keeps
    // in.write, out.read and err.read.
    Pipe in;
    Pipe out;
    Pipe err;
};

// Starts argv with stdin from `streams.in` (or /dev/null without input);
// -1 with `error` set when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv, const Env* env, const fs::path& cwd,
            const Streams& streams, std::string& error) {
    // The empty check must come first, as program_of() reads argv[0].
    const std::string program = argv.empty() ? "" : program_of(argv, env);
    if (program.empty()) {
        error = "cannot run " + detail::command_name(argv) + ": program not found";
        return -1;
    }
    ExecArgs args(argv, env);
    SpawnActions actions;
    if (streams.in.read) {
        posix_spawn_file_actions_adddup2(actions.get(), streams.in.read.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(actions.get(), streams.out.write.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), streams.err.write.get(), 2);
    // Takes effect in the child only; the working directory of the test process does not change.
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());
    }
    SpawnAttr attr;
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, so the message is made from
    // rc.
    const int rc =
        posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), args.argv(), args.envp());
    if (rc != 0) {
        error = "cannot run " + detail::command_name(argv) + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

// Feeds `input` and collects both outputs until the child has closed them;
// false when `deadline` came first.
bool exchange(Streams& streams, const std::string& input,
              std::chrono::steady_clock::time_point deadline, CommandResult& result) {
    // Input and both outputs are served in one loop, because a child blocked on a full stderr pipe
    // would never finish if only stdout were read. The loop ends at end of file on both outputs,
    // not at the child's exit: a grandchild that inherited one of them keeps it going.
    std::size_t written = 0;
    UniqueFd* sources[2] = {&streams.out.read, &streams.err.read};
    std::string* sinks[2] = {&result.out, &result.err};
    while (streams.out.read || streams.err.read) {
        // The cast rounds towards zero, so with 0.4 ms left the result is 0 and the time counts as
        // up.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return false;
        }
        // Built anew on each pass because streams close along the way; poll() ignores an entry
        // with a negative descriptor and sets its revents to 0.
        pollfd fds[3] = {{streams.out.read.get(), POLLIN, 0},
                         {streams.err.read.get(), POLLIN, 0},
                         {streams.in.write.get(), POLLOUT, 0}};
        // One wait lasts at most a second, which also keeps the cast to int in range: 120000 ms
        // left waits up to 1000, 300 left waits up to 300.
        const int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            fail_errno("poll");
        }
        // Nothing was ready or a signal came in, so revents says nothing; go round again and
        // recheck the deadline.
        if (ready <= 0) {
            continue;
        }
        if (fds[2].revents) {
            const ssize_t n =
                ::write(streams.in.write.get(), input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            // Closing this end is what gives the child end of file on stdin. A partial write only
            // moves `written` on: if 65536 of 100000 bytes were taken, the next write offers the
            // other 34464. EINTR and EAGAIN leave the pipe open for another try; other errors drop
            // the rest of the input.
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
                streams.in.write.reset();
            }
        }
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: once the writers are gone and the pipe is
            // empty, poll() reports POLLHUP alone, and the read below has to run to see end of
            // file.
            if (!fds[i].revents) {
                continue;
            }
            char buffer[65536];
            const ssize_t got = ::read(sources[i]->get(), buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                sources[i]->reset();
            }
        }
    }
    return true;
}

// A program that cannot be started is reported in the result, not thrown: status stays -1 and
// spawn() has put the reason into result.err.
CommandResult run_child(const std::vector<std::string>& argv, const fs::path& cwd, const Env* env,
                        const std::string& input, std::chrono::seconds timeout) {
    CommandResult result;
    Streams streams{input.empty() ? Pipe{} : make_pipe(), make_pipe(), make_pipe()};
    const pid_t pid = spawn(argv, env, cwd, streams, result.err);
    if (pid < 0) {
        return result;
    }
    // The parent has to drop its copies of the child's ends. As long as it held out.write or
    // err.write itself, the reads would never see end of file and exchange() would run into its
    // deadline.
    streams.in.read.reset();
    streams.out.write.reset();
    streams.err.write.reset();
    if (streams.in.write) {
        // A child that stops reading must not block the writer.
        ::fcntl(streams.in.write.get(), F_SETFL, O_NONBLOCK);
    }
    if (!exchange(streams, input, std::chrono::steady_clock::now() + timeout, result)) {
        // The negative pid signals the whole group. The child has not been reaped yet, so its pid
        // cannot have passed to another process.
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
    }
    // Reaps the child in both cases, so no zombie stays behind; a child ended by the SIGKILL above
    // reports 137.
    result.status = wait_for(pid, &result.max_rss_kb);
    if (result.timed_out) {
        result.err += "\n[killed after timeout]";
    }
    return result;
}

// Like spawn(), but the child also gets SIGTERM when the thread that started
// it dies, so a crashed test binary does not leave servers behind.
pid_t spawn_server(const std::vector<std::string>& argv, const Env& env, const std::string& cwd,
                   int log_fd) {
    // The lookup and ExecArgs allocate memory, so they come before the fork: in the child, another
    // thread's copy of the allocator lock could stay locked for good.
    const std::string program = argv.empty() ? "" : program_of(argv, &env);
    if (program.empty()) {
        fail("cannot run " + detail::command_name(argv) + ": program not found");
    }
    ExecArgs args(argv, &env);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail_errno("fork");
    }
    if (pid == 0) {
        // Only async-signal-safe calls until execve: the test may have threads.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, its death signal would never arrive; the
        // changed parent pid shows that case.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // execve resets handlers by itself but keeps ignored signals ignored, hence the explicit
        // reset. The calls for SIGKILL and SIGSTOP fail, and that is expected.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            ::sigaction(sig, &dfl, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 ||
            ::dup2(log_fd, 2) < 0) {
            ::_exit(127);
        }
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            ::_exit(127);
        }
        ::execve(program.c_str(), args.argv(), args.envp());
        ::_exit(127);
    }
    ::setpgid(pid, pid); // also from here, so the group exists before we signal it
    // Success here means only that the fork worked. A child that could not set itself up or exec
    // has left with 127, which shows later through running().
    return pid;
}

// Parent pid and state of a process, from /proc/PID/stat.
bool proc_stat(pid_t pid, pid_t& ppid, char& state) {
    // read(2) rather than a stream: a process that ends while it is read
    // fails the read with ESRCH, which a stream would throw.
    const UniqueFd fd(
        ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[1024];
    const ssize_t got = fd ? ::read(fd.get(), buffer, sizeof buffer - 1) : -1;
    if (got <= 0) {
        return false;
    }
    const std::string text(buffer, static_cast<std::size_t>(got));
    // The program name stands in parentheses and may contain spaces and ')' itself, so the last
    // one counts: "42 (a) b) S 7" leaves " S 7", state S and parent 7.
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) {
        return false;
    }
    std::istringstream rest(text.substr(close_paren + 1));
    long parent = 0;
    if (!(rest >> state >> parent)) {
        return false;
    }
    ppid = static_cast<pid_t>(parent);
    return true;
}

// sshd puts each connection in a session of its own, so the process group
// alone does not reach everything a server started.
std::vector<pid_t> descendants(pid_t root) {
    // Reads all parent links in one pass over /proc, then walks down from root, which is not part
    // of the result. With 10 the parent of 11 and 11 of 12, descendants(10) gives 11 and 12. A
    // process whose parent has already ended hangs under another one and is not found.
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            // Only all-digit names are processes; "meminfo" parses to 0 and is skipped.
            if (pid <= 0 || *end != '\0') {
                continue;
            }
            pid_t ppid = 0;
            char state = 0;
            if (proc_stat(static_cast<pid_t>(pid), ppid, state)) {
                children[ppid].push_back(static_cast<pid_t>(pid));
            }
        }
        ::closedir(dir);
    }
    std::vector<pid_t> result;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            result.push_back(c);
            todo.push_back(c);
        }
    }
    return result;
}

// A zombie keeps its /proc entry until its parent reaps it, but no signal affects it any more, so
// it counts as gone.
bool alive(pid_t pid) {
    pid_t ppid = 0;
    char state = 0;
    return proc_stat(pid, ppid, state) && state != 'Z' && state != 'X';
}

} // namespace

CommandResult run(const std::vector<std::string>& argv, const fs::path& cwd,
                  const std::string& input, std::chrono::seconds timeout) {
    return run_child(argv, cwd, nullptr, input, timeout);
}

CommandResult run(const std::vector<std::string>& argv, const std::string& cwd, const Env& env,
                  std::chrono::seconds timeout) {
    return run_child(argv, cwd, &env, {}, timeout);
}

Env base_env(const std::string& home) {
    return Env{{"PATH", detail::default_path},
               {"HOME", home},
               {"LANG", "C"},
               {"LC_ALL", "C"},
               {"GIT_CONFIG_NOSYSTEM", "1"},
               {"GIT_TERMINAL_PROMPT", "0"}};
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Env& env,
                           const std::string& cwd, const std::string& log_path) {
    // Appending keeps the output of earlier runs with the same log. This descriptor closes when
    // the constructor returns; the server holds its own copies as 1 and 2.
    UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log) {
        fail_errno("open " + log_path);
    }
    pid_ = spawn_server(argv, env, cwd, log.get());
}

// May block for the default grace of five seconds and then the SIGKILL phase; returns at once
// after an earlier stop() or kill().
ChildProcess::~ChildProcess() {
    stop();
}

// Also reaps: a successful waitpid collects the exit status and frees the pid, which reaped_
// records so that end() does not signal that number directly again.
bool ChildProcess::running() const {
    if (reaped_ || pid_ <= 0) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
    }
    return !reaped_;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    end(SIGTERM, grace);
}

void ChildProcess::kill() {
    end(SIGKILL, 0ms);
}

void ChildProcess::end(int first_signal, std::chrono::milliseconds grace) {
    if (pid_ <= 0) {
        return;
    }
    // Collected before the first signal, because children of a process that dies get a new parent
    // and can no longer be found from pid_.
    std::vector<pid_t> others = descendants(pid_);
    auto signal_all = [&](int sig) {
        ::kill(-pid_, sig); // the group outlives its leader
        if (!reaped_) {
            ::kill(pid_, sig);
        }
        for (pid_t p : others) {
            if (alive(p)) {
                ::kill(p, sig);
            }
        }
    };
    // running() is asked first and so updates reaped_ while the loops below poll.
    auto all_gone = [&] { return !running() && std::none_of(others.begin(), others.end(), alive); };
    signal_all(first_signal);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // With the zero grace of kill() the body never runs, and whatever is still there goes straight
    // on to the second round.
    while (!all_gone() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    if (!all_gone()) {
        // Looks again for processes forked since the first scan, but only while the pid is surely
        // still ours. Duplicates in the list just get the signal twice.
        if (!reaped_) {
            const auto late = descendants(pid_);
            others.insert(others.end(), late.begin(), late.end());
        }
        signal_all(SIGKILL);
        if (!reaped_) {
            // This wait can block without a deadline because SIGKILL cannot be caught or ignored.
            wait_for(pid_);
            reaped_ = true;
        }
        // SIGKILL is delivered asynchronously; the others are not our
        // children, so poll until they are gone.
        const auto kill_deadline = std::chrono::steady_clock::now() + 2s;
        while (!all_gone() && std::chrono::steady_clock::now() < kill_deadline) {
            std::this_thread::sleep_for(5ms);
        }
    }
    // Marks the object as finished, so later calls and the destructor do nothing.
    pid_ = -1;
}

} // namespace velto_test
