/*
 * Runs the filter drivers that a repository's configuration names, behind a single libgit2 filter.
 * A FilterScope registers that filter and sets up the session that nested scopes share; one must
 * be alive while libgit2 works, as the callbacks use the session unchecked. For a file, check_cb
 * decides whether a driver applies, stream_cb makes a stream that gathers the content, and closing
 * it sends the content through the Driver and on to the next stream. The Driver talks to a
 * long-running process or runs a command per file. Two further steps make changed .gitattributes
 * files count in checkouts and merges.
 */
#include "git_filters.h"

#include "git_callback_guard.h"
#include "git_handles.h"
#include "git_process.h"

#include <git2/sys/filter.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

namespace {

// The name under which the plug-in's filter is registered with libgit2.
constexpr const char* driver_filter_name = "velto-filter-driver";
// Largest payload of one pkt-line of the process protocol.
constexpr size_t packet_data_max = 65516;

// --- The long-running process protocol, version 2 ---

void put_packet(std::string& buffer, std::string_view data) {
    // Four hex digits and the terminating zero. The length counts its own four bytes:
    // "version=2\n" has 10, so it goes out as "000e" and the text.
    char length[5];
    std::snprintf(length, sizeof length, "%04zx", data.size() + 4);
    buffer.append(length, 4);
    buffer.append(data);
}

void put_flush(std::string& buffer) {
    // A length of zero cannot be mistaken for data, as even an empty packet has length 4.
    buffer.append("0000");
}

void put_content(std::string& buffer, std::string_view content) {
    // Empty content skips the loop and is sent as the flush alone.
    for (size_t at = 0; at < content.size(); at += packet_data_max) {
        put_packet(buffer, content.substr(at, packet_data_max));
    }
    put_flush(buffer);
}

// With `done` the output holds the result; `passthrough` means the content is to be used as it is,
// without a warning; `failed` comes with an error text, and stream_close_cb decides by `required`
// whether that stops the operation.
enum class Outcome { done, passthrough, failed };

class FilterProcess {
public:
    // Starts the command through the shell and shakes hands; nullptr, with
    // `error` filled, when it does not speak the protocol.
    static std::unique_ptr<FilterProcess> start(const std::string& command, const std::string& cwd,
                                                std::string& error) {
        ChildOptions options;
        options.argv = shell_command(command);
        options.cwd = cwd;
        options.unset = repository_variables;
        // The constructor is private, so std::make_unique could not call it. If the handshake
        // fails, the destructor of this object ends the child.
        std::unique_ptr<FilterProcess> process(new FilterProcess());
        process->child_ = ChildProcess::start(options, error);
        if (!process->child_ || !process->handshake(error)) {
            return nullptr;
        }
        return process;
    }

    ~FilterProcess() { stop(); }

    bool can(const std::string& capability) const { return capabilities_.count(capability) != 0; }

    // One file through the process. A process that no longer answers
    // properly is stopped: `broken()` then tells the driver to start anew.
    Outcome apply(const std::string& command, const std::string& path, std::string_view input,
                  std::string& output, std::string& error) {
        // The process serves many files and its error text keeps growing, so this mark lets the
        // message for this file quote only what was written since.
        const size_t errors_before = child_->errors().size();
        std::string request;
        put_packet(request, "command=" + command + "\n");
        put_packet(request, "pathname=" + path + "\n");
        put_flush(request);
        put_content(request, input);
        if (!child_->write(request)) {
            return broke("it stopped reading", error);
        }

        std::string status;
        if (!read_list(&status)) {
            return broke("its answer broke off", error);
        }
        // Content follows only a first status of "success". The list after it may take that back
        // with a new status; an empty one leaves `status` as it was, so the check below sees the
        // final word.
        if (status == "success") {
            if (!read_content(output) || !read_list(&status)) {
                return broke("its answer broke off", error);
            }
        }
        if (status == "success") {
            return Outcome::done;
        }
        if (status == "abort") {
            // Git no longer asks the process for this kind of work.
            capabilities_.erase(command);
        }
        error = "it answered status=" + status;
        append_errors(error, errors_before);
        return Outcome::failed;
    }

    bool broken() const { return broken_; }

    void stop() {
        if (child_) {
            child_->wait();
            child_.reset();
        }
    }

private:
    FilterProcess() = default;

    // Two rounds, each sent in full before its answer is read: first the names and the version,
    // then the capabilities. What the process offers is what can() later goes by.
    bool handshake(std::string& error) {
        std::string hello;
        put_packet(hello, "git-filter-client\n");
        put_packet(hello, "version=2\n");
        put_flush(hello);
        std::vector<std::string> lines;
        if (!child_->write(hello) || !read_lines(lines) || lines.size() < 2 ||
            lines[0] != "git-filter-server" || lines[1] != "version=2") {
            error = "it does not speak the long-running filter protocol, version 2";
            append_errors(error);
            return false;
        }
        std::string wanted;
        put_packet(wanted, "capability=clean\n");
        put_packet(wanted, "capability=smudge\n");
        put_flush(wanted);
        // read_lines appends, so the lines of the first round have to go.
        lines.clear();
        if (!child_->write(wanted) || !read_lines(lines)) {
            error = "it broke off the handshake";
            append_errors(error);
            return false;
        }
        for (const std::string& line : lines) {
            if (line.rfind("capability=", 0) == 0) {
                // 11 is the length of "capability=", so "capability=clean" is stored as "clean".
                capabilities_[line.substr(11)] = true;
            }
        }
        return true;
    }

    // One packet into `data`; `flush` for a flush packet. False on a broken stream.
    bool read_packet(std::string& data, bool& flush) {
        // This is the child's own buffer, not a copy: bytes that arrived beyond this packet stay
        // in it for the next call, and the erase below takes out just the one packet.
        std::string& buffer = child_->output();
        if (!child_->read_at_least(4)) {
            return false;
        }
        unsigned int length = 0;
        // The length includes the four digits, so 1 to 3 cannot occur in a valid stream and would
        // make `total - 4` below wrap around. "000a" means 6 bytes of data; "0004" is an empty
        // packet, not a flush.
        if (std::sscanf(buffer.substr(0, 4).c_str(), "%4x", &length) != 1 ||
            (length != 0 && length < 4)) {
            return false;
        }
        flush = length == 0;
        const size_t total = flush ? 4 : length;
        if (!child_->read_at_least(total)) {
            return false;
        }
        data.assign(buffer, 4, total - 4);
        buffer.erase(0, total);
        return true;
    }

    // Packets up to a flush, each handed to `take`.
    template <typename Take> bool read_until_flush(Take take) {
        // When the stream breaks off, `take` has already had the packets before that point, so
        // whatever it collected is incomplete and must not be used.
        for (;;) {
            std::string data;
            bool flush = false;
            if (!read_packet(data, flush)) {
                return false;
            }
            if (flush) {
                return true;
            }
            take(data);
        }
    }

    // Text packets up to a flush, each without its final newline.
    bool read_lines(std::vector<std::string>& lines) {
        return read_until_flush([&lines](std::string& data) {
            // Just one newline is taken off, and a line without one is accepted as well.
            if (!data.empty() && data.back() == '\n') {
                data.pop_back();
            }
            lines.push_back(data);
        });
    }

    // A key=value list; `status` takes the last status given, if any.
    bool read_list(std::string* status) {
        // `status` is left alone when the list names none; apply() relies on this for the list
        // that follows the content.
        std::vector<std::string> lines;
        if (!read_lines(lines)) {
            return false;
        }
        for (const std::string& line : lines) {
            if (line.rfind("status=", 0) == 0) {
                *status = line.substr(7);
            }
        }
        return true;
    }

    bool read_content(std::string& output) {
        // Appends, so content split over several packets comes together again. After a failure
        // `output` may hold a part of it, which callers ignore unless the outcome is `done`.
        return read_until_flush([&output](const std::string& data) { output += data; });
    }

    Outcome broke(const std::string& why, std::string& error) {
        // The order matters: the error text is read from the child, so it has to be added before
        // the child is let go. With `child_` empty, stop() has nothing left to wait for.
        error = why;
        append_errors(error);
        broken_ = true;
        child_.reset();
        return Outcome::failed;
    }

    // What the process wrote to its standard error since `from`, if anything.
    void append_errors(std::string& error, size_t from = 0) const {
        // Also called when no child is there; then the message stays as it is.
        if (child_ && child_->errors().size() > from) {
            std::string errors = child_->errors().substr(from);
            while (!errors.empty() && (errors.back() == '\n' || errors.back() == '\r')) {
                errors.pop_back();
            }
            error += " (" + errors + ")";
        }
    }

    std::unique_ptr<ChildProcess> child_;
    std::map<std::string, bool> capabilities_;
    bool broken_ = false;
};

// --- Drivers as the configuration names them ---

struct DriverConfig {
    // An unset key and an empty value look the same here: an empty string. When `process` is set
    // it is used for both directions, and `clean` and `smudge` are not run, not even if it fails.
    std::string process;
    std::string clean;
    std::string smudge;
    bool required = false;
};

// nullopt means the configuration itself could not be read. A driver that it does not mention
// gives an empty DriverConfig instead.
std::optional<DriverConfig> read_driver_config(git_repository* repo, const std::string& name) {
    // git_config_get_string hands out pointers into the configuration and works on a snapshot
    // only. `text` copies each value, so nothing refers to the snapshot once it is freed.
    git_config* snapshot_ptr = nullptr;
    if (git_repository_config_snapshot(&snapshot_ptr, repo) != 0) {
        return std::nullopt;
    }
    const git_config_ptr snapshot(snapshot_ptr);
    const auto text = [&](const char* key) {
        const char* value = nullptr;
        const std::string full = "filter." + name + "." + key;
        return git_config_get_string(&value, snapshot.get(), full.c_str()) == 0 && value != nullptr
                   ? std::string(value)
                   : std::string();
    };
    DriverConfig config;
    config.process = text("process");
    config.clean = text("clean");
    config.smudge = text("smudge");
    // A missing key, or a value that is no boolean, leaves the driver not required.
    int required = 0;
    config.required = git_config_get_bool(&required, snapshot.get(),
                                          ("filter." + name + ".required").c_str()) == 0 &&
                      required != 0;
    return config;
}

// Git's %f: the path, quoted for the shell; "%%" is one "%".
std::string expand_command(const std::string& command, const std::string& path) {
    std::string result;
    for (size_t i = 0; i < command.size(); ++i) {
        // One pass over the command, so a "%f" inside the inserted path is not expanded again.
        // "conv -q 50%% %f" becomes "conv -q 50% " and the quoted path; a "%" before another
        // character, or at the end, is copied unchanged.
        if (command[i] == '%' && i + 1 < command.size() &&
            (command[i + 1] == 'f' || command[i + 1] == '%')) {
            result += command[i + 1] == 'f' ? shell_quote(path) : "%";
            ++i;
        } else {
            result += command[i];
        }
    }
    return result;
}

// One driver within one session: its configuration, read once, and its
// process, started on first use.
class Driver {
public:
    explicit Driver(DriverConfig config) : config_(std::move(config)) {}

    const DriverConfig& config() const { return config_; }

    // Whether anything is configured for this direction (or must be, as a
    // required driver fails where it has nothing); nothing is started.
    bool applies(git_filter_mode_t mode) const {
        return !config_.process.empty() || !command(mode).empty() || config_.required;
    }

    Outcome apply(git_repository* repo, git_filter_mode_t mode, const std::string& path,
                  std::string_view input, std::string& output, std::string& error) {
        // Serves both as the capability and command name of the protocol and as the word in the
        // messages.
        const char* verb = mode == GIT_FILTER_TO_ODB ? "clean" : "smudge";
        // applies() lets a driver with nothing for this direction through only when it is
        // required, so this failure becomes an error rather than a warning.
        if (config_.process.empty() && command(mode).empty()) {
            error = std::string("nothing is configured to ") + verb + " with";
            return Outcome::failed;
        }
        if (config_.process.empty()) {
            return run_command(repo, command(mode), path, input, output, error);
        }
        // A failed start is remembered with its message, so each later file of the session reports
        // it at once instead of starting the command again.
        if (!process_ && !start_failed_) {
            process_ = FilterProcess::start(config_.process, working_directory(repo), start_error_);
            start_failed_ = !process_;
        }
        if (!process_) {
            error = "could not start '" + config_.process + "': " + start_error_;
            return Outcome::failed;
        }
        if (!process_->can(verb)) {
            // As git, a required driver must do the work it is asked for.
            error = "'" + config_.process + "' cannot " + verb;
            return config_.required ? Outcome::failed : Outcome::passthrough;
        }
        const Outcome outcome = process_->apply(verb, path, input, output, error);
        // The file at hand has failed and is not tried again. As `start_failed_` is still false,
        // the next file starts a new process.
        if (process_->broken()) {
            process_.reset();
        }
        return outcome;
    }

private:
    const std::string& command(git_filter_mode_t mode) const {
        return mode == GIT_FILTER_TO_ODB ? config_.clean : config_.smudge;
    }

    Outcome run_command(git_repository* repo, const std::string& command, const std::string& path,
                        std::string_view input, std::string& output, std::string& error) const {
        ChildOptions options;
        options.argv = shell_command(expand_command(command, path));
        options.cwd = working_directory(repo);
        options.unset = repository_variables;
        ChildResult result = run_child(options, input);
        // An exit status of 0 is not enough: an error reported by the runner makes the output
        // unusable as well.
        if (result.started && result.status == 0 && result.error.empty()) {
            output = std::move(result.output);
            return Outcome::done;
        }
        error = "'" + command + "' ";
        // The most specific cause comes first; the exit status is named only when the runner
        // itself has nothing to report. What the command wrote to its standard error follows in
        // brackets.
        error += !result.started         ? "could not be started: " + result.error
                 : !result.error.empty() ? result.error
                                         : "exited with status " + std::to_string(result.status);
        while (!result.errors.empty() &&
               std::isspace(static_cast<unsigned char>(result.errors.back()))) {
            result.errors.pop_back();
        }
        if (!result.errors.empty()) {
            error += " (" + result.errors + ")";
        }
        return Outcome::failed;
    }

    DriverConfig config_;
    std::unique_ptr<FilterProcess> process_;
    bool start_failed_ = false;
    std::string start_error_;
};

} // namespace

// git-lfs downloads what a checkout needs inside its smudge, and writes no
// progress of its own there (git shows its "Filtering content" line). So the
// files written through a driver are counted, and once filtering has gone on
// for two seconds, as git's delayed progress, a line tells how far it got,
// at most once a second, and a last one when the call ends.
class FilterProgress {
public:
    using Clock = std::chrono::steady_clock;

    void note_written(size_t bytes) {
        const Clock::time_point now = Clock::now();
        // The clock starts when the first file is done, so the time its own filter took does not
        // count.
        if (files_ == 0) {
            started_ = now;
        }
        ++files_;
        bytes_ += bytes;
        // Time is looked at only when a file is done. With files done at 0, 1.5, 2.1, 2.6 and 3.2
        // seconds, lines appear at 2.1 and 3.2: the first two are too early, and 2.6 is only half
        // a second after the last line.
        if (now - started_ >= std::chrono::seconds(2) &&
            (!shown_ || now - last_shown_ >= std::chrono::seconds(1))) {
            show("");
            last_shown_ = now;
        }
    }

    ~FilterProgress() {
        // A call that never showed a line ends silently. An exception leaving a destructor would
        // end the program, so one from the printing is dropped.
        if (shown_) {
            try {
                show(", done.");
            } catch (...) {
            }
        }
    }

private:
    // Sizes as git writes them: "12 bytes", "3.40 KiB", "13.50 MiB".
    static std::string size_text(uint64_t bytes) {
        char text[32];
        const char* units[] = {"GiB", "MiB", "KiB"};
        for (int i = 0; i < 3; ++i) {
            // The unit goes from 2^30 through 2^20 to 2^10, and the first that fits is used. The
            // two decimals are cut off, not rounded: 2047 bytes are 1 unit and 1023 left over,
            // 1023 * 100 / 1024 is 99, so "1.99 KiB".
            const uint64_t unit = uint64_t(1) << (10 * (3 - i));
            if (bytes >= unit) {
                std::snprintf(text, sizeof text, "%u.%2.2u %s", unsigned(bytes / unit),
                              unsigned((bytes % unit) * 100 / unit), units[i]);
                return text;
            }
        }
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }

    void show(const char* end) {
        // Makes the destructor print the closing line.
        shown_ = true;
        Velto::print(String(("Filtering content: " + std::to_string(files_) +
                             (files_ == 1 ? " file, " : " files, ") + size_text(bytes_) + end)
                                .c_str()));
    }

    // Holds a value only once `files_` is above 0, as `last_shown_` does only once `shown_` is
    // set.
    Clock::time_point started_;
    Clock::time_point last_shown_;
    size_t files_ = 0;
    uint64_t bytes_ = 0;
    bool shown_ = false;
};

// The drivers of one call (or of one file, outside any scope).
class FilterSession {
public:
    FilterProgress& progress() { return progress_; }

    Driver* driver(git_repository* repo, const std::string& name) {
        // Drivers are kept for one repository at a time. Asking for another destroys those of the
        // former, which ends their processes and leaves Driver pointers handed out before
        // dangling.
        if (repo != repo_) {
            drivers_.clear();
            repo_ = repo;
        }
        auto found = drivers_.find(name);
        if (found == drivers_.end()) {
            std::optional<DriverConfig> config = read_driver_config(repo, name);
            // The failure is not stored, so the next request for this name reads the configuration
            // again.
            if (!config) {
                return nullptr;
            }
            found = drivers_.emplace(name, Driver(std::move(*config))).first;
        }
        // A std::map does not move its elements, so the pointer outlives the adding of further
        // drivers.
        return &found->second;
    }

private:
    git_repository* repo_ = nullptr;
    std::map<std::string, Driver> drivers_;
    // Declared last and so destroyed first: the closing progress line is printed before the
    // drivers end their processes.
    FilterProgress progress_;
};

namespace {

// Calls come one at a time on the editor's thread; the outermost scope's
// session is the one every filter of the call uses. The filter is registered
// only while it is set, so libgit2 never holds on to the plug-in's code
// beyond a call (the plug-in may be unloaded while libgit2 keeps running).
FilterSession* current_session = nullptr;

// --- The libgit2 filter ---

struct Payload {
    // The name carries the choice made in check_cb over to stream_cb; cleanup_cb deletes the
    // payload.
    std::string driver;
};

// Collects what libgit2 writes, filters it at close, hands it on.
struct DriverStream {
    // Has to stay the first member: libgit2 knows only this part, and the callbacks cast its
    // address back to the whole DriverStream.
    git_writestream base;
    // Not owned: stream_free_cb deletes this object alone.
    git_writestream* next;
    git_repository* repo;
    git_filter_mode_t mode;
    std::string driver;
    std::string path;
    // The whole file is held in memory, as a driver gets its input in one piece.
    std::string data;
};

// Leaves the message where libgit2's callers look for it and gives the code for a callback to
// return.
int filter_failed(const std::string& message) {
    git_error_set_str(GIT_ERROR_FILTER, message.c_str());
    return GIT_ERROR;
}

int stream_write_cb(git_writestream* stream, const char* buffer, size_t length) {
    return guarded(
        [&]() -> int {
            reinterpret_cast<DriverStream*>(stream)->data.append(buffer, length);
            return 0;
        },
        [] { return filter_failed("out of memory while filtering"); });
}

int stream_close_cb(git_writestream* stream) {
    return guarded(
        [&]() -> int {
            DriverStream& self = *reinterpret_cast<DriverStream*>(stream);
            // Looked up by name again, as a Driver pointer kept in the stream would not survive
            // the session's change to another repository.
            Driver* driver = current_session->driver(self.repo, self.driver);
            if (driver == nullptr) {
                return filter_failed("could not read the configuration of the filter '" +
                                     self.driver + "'");
            }
            std::string output;
            std::string error;
            const Outcome outcome =
                driver->apply(self.repo, self.mode, self.path, self.data, output, error);
            const std::string_view* result = nullptr;
            // Taken only after apply(), which may replace the buffer of `output`; an earlier view
            // could point to freed memory.
            const std::string_view filtered = output;
            const std::string_view unfiltered = self.data;
            if (outcome == Outcome::done) {
                result = &filtered;
                // Only files on their way to the working directory count as progress, not those
                // being cleaned.
                if (self.mode == GIT_FILTER_TO_WORKTREE) {
                    current_session->progress().note_written(filtered.size());
                }
            } else if (outcome == Outcome::passthrough) {
                result = &unfiltered;
            } else {
                const std::string message =
                    "the filter '" + self.driver + "' could not " +
                    (self.mode == GIT_FILTER_TO_ODB ? "clean " : "smudge ") + self.path + ": " +
                    error;
                // Returning here neither writes to nor closes the next stream, so the error
                // reaches libgit2 in place of content.
                if (driver->config().required) {
                    return filter_failed(message);
                }
                // As git: a filter that is not required lets the content through.
                Velto::print_warning("GitAPI: " + String(message.c_str()) + "; left unfiltered",
                                     __func__, __FILE__, __LINE__);
                result = &unfiltered;
            }
            // Empty content needs no write, but the next stream must still be closed to finish its
            // work.
            if (!result->empty()) {
                if (const int error_code =
                        self.next->write(self.next, result->data(), result->size())) {
                    return error_code;
                }
            }
            return self.next->close(self.next);
        },
        [] { return filter_failed("the filter driver failed unexpectedly"); });
}

void stream_free_cb(git_writestream* stream) {
    delete reinterpret_cast<DriverStream*>(stream);
}

int check_cb(git_filter*, void** payload, const git_filter_source* source,
             const char** attr_values) {
    return guarded(
        [&]() -> int {
            const char* name = attr_values != nullptr ? attr_values[0] : nullptr;
            // Only `filter=name` gives a string. An attribute that is merely set, unset or
            // unspecified names no driver.
            if (name == nullptr || git_attr_value(name) != GIT_ATTR_VALUE_STRING) {
                return GIT_PASSTHROUGH;
            }
            git_repository* repo = git_filter_source_repo(source);
            Driver* driver = current_session->driver(repo, name);
            // An unreadable configuration passes the file by here, while the same failure in
            // stream_close_cb is an error.
            if (driver == nullptr || !driver->applies(git_filter_source_mode(source))) {
                return GIT_PASSTHROUGH;
            }
            *payload = new Payload{name};
            return 0;
        },
        [] { return filter_failed("the filter driver failed unexpectedly"); });
}

int stream_cb(git_writestream** out, git_filter*, void** payload, const git_filter_source* source,
              git_writestream* next) {
    return guarded(
        [&]() -> int {
            // libgit2 holds the stream from here on and gives it back through stream_free_cb.
            auto* stream = new DriverStream{};
            stream->base.write = stream_write_cb;
            stream->base.close = stream_close_cb;
            stream->base.free = stream_free_cb;
            stream->next = next;
            stream->repo = git_filter_source_repo(source);
            stream->mode = git_filter_source_mode(source);
            // Copied, so the stream does not depend on how long the payload lives.
            stream->driver = static_cast<Payload*>(*payload)->driver;
            stream->path = git_filter_source_path(source) ? git_filter_source_path(source) : "";
            *out = &stream->base;
            return 0;
        },
        [] { return filter_failed("out of memory while filtering"); });
}

void cleanup_cb(git_filter*, void* payload) {
    delete static_cast<Payload*>(payload);
}

git_filter make_filter() {
    git_filter filter = GIT_FILTER_INIT;
    // Every path whose attributes give `filter` a value.
    filter.attributes = "filter=*";
    filter.check = check_cb;
    filter.stream = stream_cb;
    filter.cleanup = cleanup_cb;
    return filter;
}

// libgit2 keeps the pointer it is given at registration, so this object must exist for as long as
// the filter is registered.
git_filter driver_filter = make_filter();

} // namespace

// Writes the .gitattributes files that differ between HEAD and the target ahead of all others, so
// that the filters of a checkout made afterwards are chosen by the target's attributes. Returns 0
// when there are none, else libgit2's error code.
int checkout_attributes_first(git_repository* repo, const git_object* target,
                              const git_checkout_options* opts) {
    git_object* target_tree_ptr = nullptr;
    if (const int error = git_object_peel(&target_tree_ptr, target, GIT_OBJECT_TREE)) {
        return error;
    }
    const git_object_ptr target_tree(target_tree_ptr);
    git_object* head_tree_ptr = nullptr;
    // On failure the tree stays null, which the diff takes as an empty one: all .gitattributes
    // files of the target then count as added.
    git_revparse_single(&head_tree_ptr, repo, "HEAD^{tree}"); // none before the first commit
    const git_object_ptr head_tree(head_tree_ptr);

    char top[] = ".gitattributes";
    // The "*" also matches slashes, so this covers every depth below the top, where the first
    // pattern applies.
    char nested[] = "*/.gitattributes";
    char* patterns[] = {top, nested};
    git_diff_options diff_opts = GIT_DIFF_OPTIONS_INIT;
    diff_opts.pathspec = {patterns, 2};
    git_diff* diff_ptr = nullptr;
    if (const int error =
            git_diff_tree_to_tree(&diff_ptr, repo, reinterpret_cast<git_tree*>(head_tree.get()),
                                  reinterpret_cast<git_tree*>(target_tree.get()), &diff_opts)) {
        return error;
    }
    const git_diff_ptr diff(diff_ptr);
    // The pointers belong to `diff`, which therefore has to live until the checkout below is over.
    // Deleted files are listed too, so that the checkout can deal with them.
    std::vector<const char*> paths;
    for (size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        paths.push_back(delta->new_file.path != nullptr ? delta->new_file.path
                                                        : delta->old_file.path);
    }
    // An empty path list would not mean "nothing" to the checkout but "everything".
    if (paths.empty()) {
        return 0;
    }

    // Tries the whole checkout without writing. A conflict in any file then shows before the first
    // .gitattributes file has changed, and the working directory is not left half switched.
    git_checkout_options trial = *opts;
    trial.checkout_strategy |= GIT_CHECKOUT_DRY_RUN;
    if (const int error = git_checkout_tree(repo, target, &trial)) {
        return error;
    }
    git_checkout_options attributes = *opts;
    // The paths are names from the diff, not patterns: a directory called "a[1]" must match
    // itself.
    attributes.checkout_strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    attributes.paths = {const_cast<char**>(paths.data()), paths.size()};
    return git_checkout_tree(repo, target, &attributes);
}

namespace {

// The HEAD tree against the index: all changes, or those of the .gitattributes files.
int merge_changes(git_repository* repo, git_index* index, bool attributes_only,
                  git_diff_ptr& diff) {
    git_object* head_tree_ptr = nullptr;
    git_revparse_single(&head_tree_ptr, repo, "HEAD^{tree}");
    const git_object_ptr head_tree(head_tree_ptr);
    char top[] = ".gitattributes";
    char nested[] = "*/.gitattributes";
    char* patterns[] = {top, nested};
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    if (attributes_only) {
        opts.pathspec = {patterns, 2};
    }
    git_diff* diff_ptr = nullptr;
    const int error = git_diff_tree_to_index(
        &diff_ptr, repo, reinterpret_cast<git_tree*>(head_tree.get()), index, &opts);
    // Takes ownership before the error is returned, so the caller's handle is in order either way.
    diff.reset(diff_ptr);
    return error;
}

// Rewrites files that a merge brought in, but only if it also changed a .gitattributes file: just
// then may files have been written without the driver that they now have. Needs a current session,
// which smudge_merged_files checks.
int rewrite_merged_files(git_repository* repo) {
    git_index* index_ptr = nullptr;
    if (const int error = git_repository_index(&index_ptr, repo)) {
        return error;
    }
    const git_index_ptr index(index_ptr);
    git_diff_ptr attributes;
    if (const int error = merge_changes(repo, index.get(), true, attributes)) {
        return error;
    }
    if (git_diff_num_deltas(attributes.get()) == 0) {
        return 0;
    }
    git_diff_ptr changes;
    if (const int error = merge_changes(repo, index.get(), false, changes)) {
        return error;
    }
    const std::string workdir = working_directory(repo);
    std::vector<std::string> paths;
    for (size_t i = 0; i < git_diff_num_deltas(changes.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(changes.get(), i);
        // Deleted files have nothing to filter, and conflicted ones keep what the merge wrote into
        // them.
        if (delta->status != GIT_DELTA_ADDED && delta->status != GIT_DELTA_MODIFIED) {
            continue;
        }
        const char* path = delta->new_file.path;
        const char* driver = nullptr;
        if (git_attr_get(&driver, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, path, "filter") != 0 ||
            git_attr_value(driver) != GIT_ATTR_VALUE_STRING) {
            continue;
        }
        Driver* configured = current_session->driver(repo, driver);
        if (configured != nullptr && configured->applies(GIT_FILTER_TO_WORKTREE)) {
            paths.push_back(path);
        }
    }
    // With no paths, the forced checkout below would take in the whole index and overwrite local
    // changes.
    if (paths.empty()) {
        return 0;
    }
    // libgit2 rewrites only files that differ from the index; these match it.
    std::vector<const char*> names;
    for (const std::string& path : paths) {
        std::error_code ignored;
        // Git's paths are UTF-8, which u8path converts to what the platform uses. A file that
        // cannot be removed does not stop the others.
        std::filesystem::remove(std::filesystem::u8path(workdir + path), ignored);
        // Points into `paths`, which must not change until the checkout has returned.
        names.push_back(path.c_str());
    }
    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
    opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    opts.paths = {const_cast<char**>(names.data()), names.size()};
    return git_checkout_index(repo, index.get(), &opts);
}

} // namespace

void smudge_merged_files(git_repository* repo) {
    // Without a scope there is no session to take drivers from. A failure only gives a warning, as
    // the caller gets no result.
    if (current_session == nullptr || rewrite_merged_files(repo) == 0) {
        return;
    }
    const git_error* last = last_git_error();
    Velto::print_warning(String("GitAPI: Could not write the merged files through their filters") +
                             (last != nullptr ? String(". ") + last->message : String()),
                         __func__, __FILE__, __LINE__);
}

namespace {

// Whether the working file at `path` may go through a driver: anything but a
// file (or nothing) whose `filter` attribute has no driver name, looked up as
// libgit2 does for the working files it reads.
bool may_filter(git_repository* repo, const char* path) {
    const char* workdir = git_repository_workdir(repo);
    std::error_code unreadable;
    // A directory counts as filtered because files below it can have attributes of their own.
    // symlink_status does not follow links, so a link to a directory is looked up like a file.
    if (workdir == nullptr ||
        std::filesystem::is_directory(std::filesystem::symlink_status(
            std::filesystem::u8path(std::string(workdir) + path), unreadable))) {
        return true;
    }
    const char* driver = nullptr;
    if (git_attr_get(&driver, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, path, "filter") != 0) {
        // This was only a question asked in advance, so its error must not be taken for that of a
        // later call.
        git_error_clear();
        return true; // the filter's own lookup reports it
    }
    return git_attr_value(driver) == GIT_ATTR_VALUE_STRING;
}

// Whether the plug-in's filter is registered with libgit2 now.
bool filter_registered = false;

} // namespace

FilterScope::FilterScope() {
    enter(true);
}

FilterScope::FilterScope(git_repository* repo, const char* path) {
    // When an outer scope has the filter registered already, the attribute lookup is spared.
    enter(filter_registered || may_filter(repo, path));
}

void FilterScope::enter(bool with_filter) {
    // Only the outermost scope creates and owns the session; inner ones find it set and share its
    // drivers and progress.
    if (current_session == nullptr) {
        session_ = std::make_unique<FilterSession>();
        current_session = session_.get();
    }
    // An inner scope that filters registers what an outer one left out.
    if (with_filter && !filter_registered) {
        if (git_filter_lookup(driver_filter_name) == nullptr) {
            git_filter_register(driver_filter_name, &driver_filter, GIT_FILTER_DRIVER_PRIORITY);
        }
        filter_registered = true;
        // Marks this scope, perhaps an inner one, as the one that must unregister the filter
        // again.
        registered_ = true;
    }
}

FilterScope::~FilterScope() {
    // Scopes must end in the reverse order of their start. The filter goes first, since its
    // callbacks use `current_session`; the session object itself is destroyed after this body,
    // which ends the processes and prints the last progress line.
    if (registered_) {
        git_filter_unregister(driver_filter_name);
        filter_registered = false;
    }
    if (session_) {
        current_session = nullptr;
    }
}

} // namespace velto
