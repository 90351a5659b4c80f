// velto-host as a child process of a test, its input given and its output
// read while it runs.
#pragma once

#include "temp_files.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace velto_test {

namespace fs = std::filesystem;

// velto-host (VELTO_HOST_PATH) with `args`, in `cwd`, in the background,
// with this process's environment; its output is read as it comes.
class HostProcess {
public:
    HostProcess(const std::vector<std::string>& args, const fs::path& cwd);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    void write_input(const std::string& text);
    // Writes `text` to standard input from a thread of its own, then closes
    // it: the test reads the output meanwhile. A host that ended takes no
    // more (the rest is dropped, without SIGPIPE).
    void feed(std::string text);
    // Reads until standard output holds `text`; false once `timeout` is over.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
    // Reads until standard output holds `lines` whole lines; false once
    // `timeout` is over or the output ended first.
    bool wait_for_lines(size_t lines, std::chrono::milliseconds timeout);
    bool running();
    // Sends `signal` to velto-host alone.
    void signal(int signal);
    // Closes standard input, reads to the end, and gives the exit status
    // (128 + the signal that ended it).
    int finish();
    const std::string& out() const { return out_text_; }
    const std::string& err() const { return err_text_; }

private:
    using Clock = std::chrono::steady_clock;
    // False when both streams have ended or the deadline passed.
    bool read_some(Clock::time_point deadline);

    pid_t pid_ = -1;
    UniqueFd in_, out_, err_;
    std::thread feeder_;
    std::string out_text_, err_text_;
    int status_ = -1;
};

} // namespace velto_test
