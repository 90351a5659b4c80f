// Child processes of the tests: one runner that waits for a program and
// collects what it printed, and ChildProcess for servers in the background.
#pragma once

#include "temp_files.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velto_test {

namespace fs = std::filesystem;

// The complete environment of a child process: nothing is inherited.
using Env = std::map<std::string, std::string>;

struct CommandResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    bool timed_out = false;
    // Peak resident memory in KiB: the child's, or a larger one of a process it waited for.
    long max_rss_kb = 0;
    bool ok() const { return status == 0; }
};
using RunResult = CommandResult;

// Runs a program without a shell, in `cwd`, with this process's environment
// (which the fixture has isolated), plus `input` on standard input. A child
// still running after `timeout` is killed together with its process group.
CommandResult run(const std::vector<std::string>& argv, const fs::path& cwd = {},
                  const std::string& input = {},
                  std::chrono::seconds timeout = std::chrono::seconds(120));

// The same with exactly `env` as the environment (argv[0] is looked up in
// its PATH) and nothing on standard input.
CommandResult run(const std::vector<std::string>& argv, const std::string& cwd, const Env& env,
                  std::chrono::seconds timeout = std::chrono::seconds(120));

// A minimal environment for helper programs: PATH, LANG=C, HOME=home,
// GIT_CONFIG_NOSYSTEM=1, GIT_TERMINAL_PROMPT=0.
Env base_env(const std::string& home);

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

} // namespace velto_test
