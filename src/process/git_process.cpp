// The runner's bounds, the same on every platform: silence, the whole run,
// and the grace and drain once the child has ended. Each platform starts the
// child and waits for its streams (git_process_posix.cpp,
// git_process_windows.cpp).
#include "git_process.h"

#include "git_pipe_signal.h"

#include <algorithm>
#include <thread>

namespace velto {

std::string working_directory(git_repository* repo) {
    const char* workdir = git_repository_workdir(repo);
    return workdir != nullptr ? workdir : git_repository_path(repo);
}

std::unique_ptr<ChildProcess> ChildProcess::start(const ChildOptions& options, std::string& error) {
    if (options.argv.empty()) {
        error = "no program to run";
        return nullptr;
    }
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    if (!child->launch(options, error)) {
        return nullptr;
    }
    child->on_output_ = options.on_output;
    child->on_errors_ = options.on_errors;
    if (options.total_limit.count() > 0) {
        child->total_deadline_ = std::chrono::steady_clock::now() + options.total_limit;
    }
    return child;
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
        const bool writing = pending != nullptr && input_open();
        if (!writing && !output_open() && !errors_open()) {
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
        const Moved moved = serve_streams(writing ? pending : nullptr, wait);
        if (moved == Moved::interrupted) {
            continue;
        }
        if (moved == Moved::failed) {
            return false;
        }
        if (moved == Moved::some) {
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

void ChildProcess::take(bool is_output, std::string_view piece) {
    if (reaped_) {
        read_after_end_ += piece.size();
    }
    const ChildSink& sink = is_output ? on_output_ : on_errors_;
    if (sink) {
        sink(piece);
    } else {
        (is_output ? output_ : errors_).append(piece);
    }
}

bool ChildProcess::write(std::string_view data, std::chrono::milliseconds limit) {
    // Writes to a child that went away must not end the editor.
    const PipeSignalGuard pipe_signal_guard;
    while (!data.empty()) {
        if (!input_open() || !pump(&data, limit)) {
            return false;
        }
    }
    return true;
}

bool ChildProcess::read_at_least(size_t size, std::chrono::milliseconds limit) {
    while (output_.size() < size) {
        if (!output_open() || !pump(nullptr, limit)) {
            return false;
        }
    }
    return true;
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
    close_input();
    while (output_open() || errors_open()) {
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
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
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
