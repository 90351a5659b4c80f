// Programs the repository names (hooks, filter drivers) run as child
// processes of the editor: no shell between a path and the program, pipes on
// all three standard streams, and no wait without a bound. One implementation
// per platform (git_process_posix.cpp, git_process_windows.cpp) behind this
// header; the bounds themselves are kept in git_process.cpp for both.
#pragma once

#include "git_compat.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {

// A child that neither moves a byte nor ends for this long is taken as hung
// and killed. Generous: a hook or a filter may move large files over a slow
// network without a word.
constexpr std::chrono::milliseconds child_silence_limit = std::chrono::minutes(10);

// git's variables that name a repository. The editor's own environment may
// carry them for another repository (inherited from a hook, or a terminal set
// up for another checkout); a child (a hook, a filter) that runs git must
// find the one the plug-in opened, as under git, so they are taken out.
extern const std::vector<std::string> repository_variables;
// Where a child started for `repo` runs, as git runs hooks and filters: the
// root of the working tree, or the git folder of a bare repository.
std::string working_directory(git_repository* repo);
// Once the child itself has ended, its output is read only while it still
// comes: git waits for the program it ran, not for what that program left
// running with the output inherited (a watcher, a daemon). What the child
// wrote is in the pipe by then, at most a pipe's capacity (1 MiB at the
// most Linux allows); a quiet spell this long, this much time in all, or
// more than that much read, ends the reading.
constexpr std::chrono::milliseconds child_exit_quiet = std::chrono::milliseconds(50);
constexpr std::chrono::milliseconds child_exit_grace = std::chrono::seconds(2);
constexpr size_t child_exit_drain = size_t(1) << 20;

// Receives what a child writes, piece by piece as it comes, on the thread
// that waits for the child.
using ChildSink = std::function<void(std::string_view piece)>;

struct ChildOptions {
    // argv[0] is the program's path. On Windows it may also be a script
    // (run by the interpreter its "#!" line names, else by sh) or a name
    // without a folder (looked for on PATH; "sh" also beside git.exe).
    std::vector<std::string> argv;
    std::string cwd;
    // Set in the child's environment over the editor's own.
    std::vector<std::pair<std::string, std::string>> env;
    // Variables taken out of the inherited environment.
    std::vector<std::string> unset;
    bool stderr_into_stdout = false;
    // When set, the standard output (with the standard error joined to it)
    // or the standard error goes here as it comes and is not kept.
    ChildSink on_output;
    ChildSink on_errors;
    // The bound on the whole run (writing, reading and the wait for its
    // end), beside the bound on silence; zero for none.
    std::chrono::milliseconds total_limit = std::chrono::milliseconds(0);
};

class ChildProcess {
public:
    // Starts the child; nullptr with `error` filled when it cannot be started.
    static std::unique_ptr<ChildProcess> start(const ChildOptions& options, std::string& error);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes all of `data` to the child's standard input, collecting its
    // output meanwhile. False when the child stopped reading or went silent.
    bool write(std::string_view data, std::chrono::milliseconds limit = child_silence_limit);
    // Collects output until `output()` holds at least `size` bytes. False at
    // the end of the output or after silence.
    bool read_at_least(size_t size, std::chrono::milliseconds limit = child_silence_limit);
    // Output read and not yet taken; the caller erases what it consumed.
    std::string& output() { return output_; }
    // What the child wrote to its standard error so far.
    const std::string& errors() const { return errors_; }
    void close_input();
    // Closes the input, reads the output to its end and reaps the child: its
    // exit status, 128 + signal (on Windows its exit code, 255 for a crash),
    // or -1 when it had to be killed as hung (on Windows with everything it
    // started).
    int wait(std::chrono::milliseconds limit = child_silence_limit);
    bool timed_out() const { return timed_out_; }

private:
    // Each platform's handles and its wait for them.
    struct Platform;
    ChildProcess();
    // One wait for any stream to move; false on silence past `limit`, and
    // once the child has ended and its output stopped coming.
    bool pump(std::string_view* pending, std::chrono::milliseconds limit);
    // Hands what the child wrote on its output (or its standard error) on.
    void take(bool is_output, std::string_view piece);

    // The rest is each platform's own.
    // Starts the program with pipes on its three standard streams; false
    // with `error` filled when it could not be started.
    bool launch(const ChildOptions& options, std::string& error);
    bool input_open() const;
    bool output_open() const;
    bool errors_open() const;
    enum class Moved { some, none, interrupted, failed };
    // Waits up to `wait` for a stream to move and serves what did: the
    // output and standard error read, `pending` (when given) written.
    Moved serve_streams(std::string_view* pending, std::chrono::milliseconds wait);
    void end_output();
    // Reaps the child if it has ended, without waiting.
    void reap_if_ended();
    void kill_and_reap();

    std::unique_ptr<Platform> platform_;
    // When the whole run must have ended (total_limit), if it must.
    std::optional<std::chrono::steady_clock::time_point> total_deadline_;
    bool reaped_ = false;
    bool timed_out_ = false;
    int status_ = -1;
    std::chrono::steady_clock::time_point ended_at_;
    size_t read_after_end_ = 0;
    ChildSink on_output_;
    ChildSink on_errors_;
    std::string output_;
    std::string errors_;
};

// Runs a program to its end with `input` on its standard input.
struct ChildResult {
    bool started = false;
    int status = -1;
    std::string output;
    std::string errors; // its standard error, unless joined to the output
    std::string error;  // why it could not start, or why it was stopped
};
ChildResult run_child(const ChildOptions& options, std::string_view input = {},
                      std::chrono::milliseconds limit = child_silence_limit);

// Quotes `text` for the POSIX shell, as git quotes %f: 'a'\''b'.
std::string shell_quote(const std::string& text);

// The argv that runs `command`, a line of the configuration (a filter
// driver, a credential helper), as git runs it: through the POSIX shell,
// "sh -c COMMAND". On Windows, as Git for Windows, a command of one word
// without the shell's special characters starts directly.
std::vector<std::string> shell_command(const std::string& command);

// A program named without a folder as found on PATH (as git looks it up);
// the name itself when it is not there, or has a folder.
std::string program_path(const std::string& program);

// What the platform makes of the file at `path` as a program to run: none
// (nothing there, or not a file), or a file that runs, or one that does not
// for want of the executable bit. On Windows the bit is not used (as with
// Git for Windows): every file runs.
enum class ProgramFile { none, runnable, not_executable };
ProgramFile program_file(const std::string& path);
// The ending of a program's file that git may leave out of its name: ".exe"
// on Windows, none elsewhere.
extern const char* const program_suffix;

// A new, empty file of the user's own in the temporary folder, named
// `prefix` and something unique: its path, or "" when none could be made.
std::string make_temp_file(const std::string& prefix);

} // namespace velto
