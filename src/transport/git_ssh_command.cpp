/*
 * Runs the user's own ssh program as the transport for libgit2's SSH remotes. The command is
 * picked from the environment or the git config, and the remote's URL is turned into arguments
 * that suit the program's variant. SshCommandTransport registers a subtransport for the SSH
 * schemes; when libgit2 asks for a service listing, the subtransport starts the command and wraps
 * its standard input and output in a stream. The later request for the service itself gets that
 * same stream. Reads and writes share one byte count against the speed limit, and a failure marks
 * the stream so that freeing it does not wait for the command.
 */
#include "git_ssh_command.h"

#include "git_callback_guard.h"
#include "git_process.h"
#include "git_settings.h"
#include "git_ssh_config.h"
#include "git_system.h"
#include "git_text.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace velto {

namespace {

using Clock = std::chrono::steady_clock;

// The most of the command's standard error kept for its message.
constexpr size_t error_words_limit = 2048;
// A command whose output has ended is given this long to end itself.
constexpr std::chrono::milliseconds end_wait = std::chrono::seconds(5);

// Sets libgit2's error message and gives the -1 that its callbacks answer on failure, so a caller
// can refuse and return in one statement.
int refuse(const std::string& reason) {
    git_error_set_str(GIT_ERROR_NET, reason.c_str());
    return -1;
}

// An unset variable and an empty one both come back as "", which is why configured_ssh_command
// passes over a variable that is set but empty.
std::string environment(const char* name) {
    return environment_variable(name).value_or("");
}

// The program's name as git takes it for the variant: the first word of a
// command line (quotes taken off), its last path component.
std::string program_name(const SshCommand& command) {
    // For the command line "/opt/my tools/plink" -x, with the quotes in it, the blank inside the
    // quotes is kept, the one after them ends the word, and the result is plink.
    std::string first;
    if (command.through_shell) {
        char quote = 0;
        for (const char c : command.command) {
            if (quote != 0) {
                if (c == quote) {
                    quote = 0;
                } else {
                    first += c;
                }
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == ' ' || c == '\t' || c == '\n') {
                // Blanks before the first word are skipped; only a blank after some text ends it.
                if (!first.empty()) {
                    break;
                }
            } else {
                first += c;
            }
        }
    } else {
        first = command.command;
    }
    // Both separators count, so a Windows path is cut as well. A name without a folder is returned
    // whole.
    const size_t slash = first.find_last_of("/\\");
    return slash == std::string::npos ? first : first.substr(slash + 1);
}

// How the command is started with `arguments`, as git starts it: a command
// line through the shell with the arguments after it, GIT_SSH directly
// (found on PATH when it names no folder).
std::vector<std::string> command_line(const SshCommand& command,
                                      const std::vector<std::string>& arguments) {
    std::vector<std::string> argv;
    if (command.through_shell) {
        // The shell puts the first word after its script into $0, and "$@" starts at $1. The
        // command itself is therefore pushed as a filler for $0; without it the first real
        // argument would be lost.
        argv = shell_command(command.command + " \"$@\"");
        argv.push_back(command.command);
    } else {
        argv = {program_path(command.command)};
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

// Trims blank space at both ends, so " denied\r\n" becomes "denied". Text of nothing but blanks
// gives "", and stopped() then leaves out the colon and the words.
std::string last_words(const std::string& errors) {
    const size_t start = errors.find_first_not_of(" \t\r\n");
    const size_t end = errors.find_last_not_of(" \t\r\n");
    if (start == std::string::npos) {
        return "";
    }
    return std::string(visible_text(errors.substr(start, end - start + 1)).bytes());
}

struct CommandSubtransport;

// The command's standard output and input as libgit2's stream. Its layout
// starts with libgit2's record; libgit2 frees it through stream_free.
struct CommandStream {
    // Has to stay the first member: libgit2 hands the callbacks a pointer to this record, and they
    // cast it straight back to the whole CommandStream.
    git_smart_subtransport_stream parent = {};
    CommandSubtransport* owner = nullptr;
    std::unique_ptr<ChildProcess> child;
    std::string where;  // "the ssh command (core.sshCommand)"
    std::string errors; // the last of its standard error
    bool failed = false;
    Clock::time_point span_start = Clock::now();
    int64_t moved = 0; // in the current span

    // Every later step can tell from the flag that the stream is broken; stream_free reads it to
    // skip the wait for an orderly end.
    int fail(const std::string& reason) {
        failed = true;
        return refuse(reason);
    }
};

struct CommandSubtransport {
    git_smart_subtransport parent = {};
    const SshCommandTransport* setup = nullptr;
    // The open stream, or null. It is not owned here: libgit2 frees it, and stream_free clears
    // this pointer.
    CommandStream* current = nullptr;
};

std::chrono::milliseconds span(const CommandStream& stream) {
    return std::chrono::seconds(stream.owner->setup->limits.read_timeout_s);
}

std::string seconds_text(int64_t count) {
    return std::to_string(count) + (count == 1 ? " second" : " seconds");
}

// A span of the read time-out that moved too little ends the transfer, as
// on a socket: a command that trickles a byte now and then does not hold
// the call for ever.
int account(CommandStream& stream, size_t bytes) {
    // Bytes of both directions go into the same count, as stream_read and stream_write both report
    // here. The span is only judged when one of them has moved data, so it may run longer than the
    // time-out; complete silence is caught by the waits on the child instead.
    stream.moved += static_cast<int64_t>(bytes);
    const TransferLimits& limits = stream.owner->setup->limits;
    if (Clock::now() - stream.span_start < span(stream)) {
        return 0;
    }
    // With a limit of 1000 bytes a second and a read time-out of 30 seconds, a span has to move
    // 30000 bytes. A limit of 0 makes the requirement 0, which no count falls below.
    if (stream.moved < limits.low_speed_limit * limits.read_timeout_s) {
        return stream.fail("timed out: " + stream.where + " moved only " +
                           std::to_string(stream.moved) + " bytes in " +
                           seconds_text(limits.read_timeout_s) +
                           " (velto.readTimeout, velto.lowSpeedLimit)");
    }
    stream.span_start = Clock::now();
    stream.moved = 0;
    return 0;
}

// The command went silent, or ended, where more was wanted: its own words say why.
int stopped(CommandStream& stream) {
    if (stream.child->timed_out()) {
        return stream.fail("timed out: " + stream.where + " sent nothing in " +
                           seconds_text(stream.owner->setup->limits.read_timeout_s) +
                           " (velto.readTimeout); it was stopped");
    }
    // The shorter of the two waits holds: a read time-out of 30 seconds gives 5 here, one of 3
    // seconds gives 3.
    const int status = stream.child->wait(std::min(span(stream), end_wait));
    const std::string words = last_words(stream.errors);
    const std::string ended = status < 0   ? " did not end and was stopped"
                              : status > 0 ? " failed (exit status " + std::to_string(status) + ")"
                                           : " ended the connection early";
    return stream.fail(stream.where + ended + (words.empty() ? "" : ": " + words));
}

int stream_read(git_smart_subtransport_stream* base, char* buffer, size_t size,
                size_t* bytes_read) {
    return guarded(
        [&] {
            CommandStream& stream = *reinterpret_cast<CommandStream*>(base);
            *bytes_read = 0;
            // The child's buffer may still hold bytes from an earlier read, and those are handed
            // out before waiting for more.
            std::string& output = stream.child->output();
            while (output.empty()) {
                // A failed wait may still have left bytes in the buffer. They are delivered first,
                // and only a failure with nothing to give ends the stream.
                if (!stream.child->read_at_least(1, span(stream)) && output.empty()) {
                    return stopped(stream);
                }
            }
            // What does not fit stays for the next call: of 10 bytes waiting and room for 4, 4 are
            // copied and 6 remain.
            const size_t taken = std::min(size, output.size());
            std::memcpy(buffer, output.data(), taken);
            output.erase(0, taken);
            *bytes_read = taken;
            if (count_received(stream.where, taken) < 0) {
                // This path does not go through fail(), so the flag is set by hand.
                stream.failed = true;
                return -1;
            }
            return account(stream, taken);
        },
        [] { return refuse("out of memory"); });
}

int stream_write(git_smart_subtransport_stream* base, const char* data, size_t length) {
    return guarded(
        [&] {
            CommandStream& stream = *reinterpret_cast<CommandStream*>(base);
            if (!stream.child->write(std::string_view(data, length), span(stream))) {
                return stopped(stream);
            }
            return account(stream, length);
        },
        [] { return refuse("out of memory"); });
}

void stream_free(git_smart_subtransport_stream* base) {
    CommandStream* stream = reinterpret_cast<CommandStream*>(base);
    // Cleared so that a later request for the service is refused instead of being given a freed
    // stream.
    if (stream->owner->current == stream) {
        stream->owner->current = nullptr;
    }
    // As git does, the command gets its end of input and a moment to end
    // (the server finishing a push); a failed one is stopped at once.
    if (!stream->failed) {
        stream->child->wait(std::min(span(*stream), end_wait));
    }
    delete stream;
}

int start(CommandSubtransport& transport, const char* url, const std::string& service,
          git_smart_subtransport_stream** out) {
    const SshCommandTransport& setup = *transport.setup;
    std::string refusal;
    // A null URL is passed on as empty text. The connect time-out bounds the probe that may be
    // needed to find out the variant, not the command started below.
    const std::optional<std::vector<std::string>> arguments =
        ssh_command_arguments(setup.command, url != nullptr ? url : "", service,
                              std::chrono::seconds(setup.limits.connect_timeout_s), refusal);
    if (!arguments) {
        return refuse(refusal);
    }
    auto stream = std::make_unique<CommandStream>();
    stream->parent.subtransport = &transport.parent;
    stream->parent.read = stream_read;
    stream->parent.write = stream_write;
    stream->parent.free = stream_free;
    stream->owner = &transport;
    stream->where = "the ssh command (" + setup.command.origin + ")";
    ChildOptions options;
    options.argv = command_line(setup.command, *arguments);
    options.cwd = setup.cwd;
    options.unset = repository_variables;
    options.own_group = true;
    // The handler keeps a plain pointer to the stream. It stays valid after release() below,
    // because that gives up ownership without moving the object.
    CommandStream* raw = stream.get();
    options.on_errors = [raw](std::string_view piece) {
        raw->errors.append(piece);
        // Keeps the tail, where the reason for a failure tends to stand: 2000 bytes kept and 100
        // new ones make 2100, so the oldest 52 are dropped.
        if (raw->errors.size() > error_words_limit) {
            raw->errors.erase(0, raw->errors.size() - error_words_limit);
        }
    };
    std::string error;
    stream->child = ChildProcess::start(options, error);
    if (!stream->child) {
        return refuse("could not run " + stream->where + ": " + error);
    }
    // Set only once the child runs. On the failures above the unique_ptr frees the stream, and the
    // transport never points to it. From here on libgit2 owns the stream.
    transport.current = stream.get();
    *out = &stream.release()->parent;
    return 0;
}

int subtransport_action(git_smart_subtransport_stream** out, git_smart_subtransport* base,
                        const char* url, git_smart_service_t action) {
    return guarded(
        [&] {
            CommandSubtransport& transport = *reinterpret_cast<CommandSubtransport*>(base);
            *out = nullptr;
            switch (action) {
            case GIT_SERVICE_UPLOADPACK_LS:
                return start(transport, url, "git-upload-pack", out);
            case GIT_SERVICE_RECEIVEPACK_LS:
                return start(transport, url, "git-receive-pack", out);
            case GIT_SERVICE_UPLOADPACK:
            case GIT_SERVICE_RECEIVEPACK:
                // One ssh connection carries both the listing and the transfer after it, so the
                // service request must follow its listing and reuses the stream opened there.
                if (transport.current == nullptr) {
                    return refuse("the ssh command's connection is not open");
                }
                *out = &transport.current->parent;
                return 0;
            }
            return refuse("unknown service");
        },
        [] { return refuse("out of memory"); });
}

// Nothing to do here: the command ends with its stream, in stream_free.
int subtransport_close(git_smart_subtransport*) {
    return 0;
}

// stream_free reads its owner, so the stream has to be freed before this runs.
void subtransport_free(git_smart_subtransport* base) {
    delete reinterpret_cast<CommandSubtransport*>(base);
}

int make_subtransport(git_smart_subtransport** out, git_transport*, void* param) {
    auto* transport = new (std::nothrow) CommandSubtransport();
    if (transport == nullptr) {
        return refuse("out of memory");
    }
    transport->parent.action = subtransport_action;
    transport->parent.close = subtransport_close;
    transport->parent.free = subtransport_free;
    // Only the pointer is kept, so the SshCommandTransport must outlive each subtransport made
    // from it.
    transport->setup = static_cast<const SshCommandTransport*>(param);
    *out = &transport->parent;
    return 0;
}

} // namespace

std::optional<SshCommand> configured_ssh_command(git_config* config) {
    // The order of precedence is GIT_SSH_COMMAND, core.sshCommand, then GIT_SSH; the first that is
    // not empty wins. The variant is looked up apart from it, the environment again before the
    // config. With no command set the answer is nullopt.
    SshCommand found;
    found.variant = environment("GIT_SSH_VARIANT");
    if (found.variant.empty()) {
        found.variant = setting_text(config, "ssh.variant");
    }
    if (const std::string command = environment("GIT_SSH_COMMAND"); !command.empty()) {
        found.command = command;
        found.origin = "GIT_SSH_COMMAND";
    } else if (const std::string setting = setting_text(config, "core.sshCommand");
               !setting.empty()) {
        found.command = setting;
        found.origin = "core.sshCommand";
    } else if (const std::string program = environment("GIT_SSH"); !program.empty()) {
        found.command = program;
        found.origin = "GIT_SSH";
        // GIT_SSH names a program, not a command line, so blanks in it belong to its path.
        found.through_shell = false;
    } else {
        return std::nullopt;
    }
    return found;
}

std::string ssh_variant(const SshCommand& command, const std::string& port, const std::string& host,
                        std::chrono::milliseconds limit) {
    const std::string& set = command.variant;
    if (set == "plink" || set == "putty" || set == "tortoiseplink" || set == "simple") {
        return set;
    }
    // Any other explicit value, such as "openssh", counts as OpenSSH without a look at the
    // program.
    if (!set.empty() && set != "auto") {
        return "ssh";
    }
    const std::string name = lower_case(program_name(command));
    // The name decides only when no variant is set: PLINK.EXE is lowered and gives "plink". With
    // "auto" this is skipped and the probe below decides.
    if (set.empty()) {
        for (const char* known : {"ssh", "plink", "tortoiseplink"}) {
            if (name == known || name == std::string(known) + ".exe") {
                return known;
            }
        }
    }
    // As git: a program that takes OpenSSH's -G (print the configuration) is OpenSSH.
    std::vector<std::string> probe = {"-G"};
    if (!port.empty()) {
        probe.insert(probe.end(), {"-p", port});
    }
    probe.push_back(host);
    ChildOptions options;
    options.argv = command_line(command, probe);
    options.unset = repository_variables;
    options.total_limit = limit;
    options.own_group = true;
    // The probe's output is thrown away; its exit status is what counts. A program that cannot
    // start, fails or runs out of time is taken as "simple".
    options.on_output = [](std::string_view) {};
    options.on_errors = [](std::string_view) {};
    const ChildResult result = run_child(options, {}, limit);
    return result.started && result.error.empty() && result.status == 0 ? "ssh" : "simple";
}

std::optional<std::vector<std::string>>
ssh_command_arguments(const SshCommand& command, const std::string& url, const std::string& service,
                      std::chrono::milliseconds limit, std::string& refusal) {
    const std::optional<SshAddress> address = parse_ssh_address(url);
    if (!address) {
        refusal = "the SSH URL of the remote cannot be read";
        return std::nullopt;
    }
    const std::string host = (address->user.empty() ? "" : address->user + "@") + address->host;
    // What looks like an option would be taken as one by the command (git's words).
    if (host.front() == '-') {
        refusal = "strange hostname '" + host + "' blocked";
        return std::nullopt;
    }
    if (!address->port.empty() && address->port.front() == '-') {
        refusal = "strange port '" + address->port + "' blocked";
        return std::nullopt;
    }
    const std::string variant = ssh_variant(command, address->port, host, limit);
    std::vector<std::string> arguments;
    if (variant == "tortoiseplink") {
        arguments.push_back("-batch");
    }
    if (!address->port.empty()) {
        if (variant == "simple") {
            refusal = "ssh variant 'simple' does not support setting port";
            return std::nullopt;
        }
        // OpenSSH takes the port with a small -p, the plink family with a capital -P, where a
        // small one means something else.
        arguments.push_back(variant == "ssh" ? "-p" : "-P");
        arguments.push_back(address->port);
    }
    arguments.push_back(host);
    // Service and path go as a single argument, which the remote shell splits again; the quoting
    // keeps a path such as /a b.git in one piece.
    arguments.push_back(service + " " + shell_quote(address->path));
    return arguments;
}

SshCommandTransport::SshCommandTransport(SshCommand command_, const TransferLimits& limits_,
                                         std::string cwd_)
    : command(std::move(command_)), limits(limits_), cwd(std::move(cwd_)) {
    // libgit2 keeps the pointer to this definition, and the definition points back to this object,
    // so the object must stay at its address while the schemes are registered. An rpc of 0 says
    // that one connection serves the whole exchange.
    definition_.callback = make_subtransport;
    definition_.rpc = 0;
    definition_.param = this;
    for (const char* scheme : {"ssh", "ssh+git", "git+ssh"}) {
        const int error = git_transport_register(scheme, git_transport_smart, &definition_);
        if (error < 0) {
            // The constructor still completes, with the code kept in error_, so the destructor
            // runs and takes back the schemes registered before the failure.
            error_ = error;
            return;
        }
        schemes_.push_back(scheme);
    }
}

SshCommandTransport::~SshCommandTransport() {
    for (const std::string& scheme : schemes_) {
        git_transport_unregister(scheme.c_str());
    }
}

} // namespace velto
