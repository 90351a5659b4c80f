// The user's own ssh command (GIT_SSH_COMMAND, core.sshCommand, GIT_SSH),
// run as git runs it, as the SSH transport of one network call: a libgit2
// smart subtransport of our own, registered for ssh:// (and scp-like) URLs
// while the call lasts, whose streams are the command's standard input and
// output, through the one process runner.
#pragma once

#include "git_timed_stream.h"

#include "git_compat.h"

#include <git2/sys/transport.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velto {

struct SshCommand {
    std::string command;
    // GIT_SSH_COMMAND and core.sshCommand go through the shell with the
    // arguments after them; GIT_SSH is a program run directly.
    bool through_shell = true;
    std::string origin;  // "GIT_SSH_COMMAND", "core.sshCommand" or "GIT_SSH", for messages
    std::string variant; // GIT_SSH_VARIANT, else ssh.variant; "" when neither is set
};

// The command git would run: GIT_SSH_COMMAND, then core.sshCommand, then
// GIT_SSH; nothing when none is set (libssh2 then connects).
std::optional<SshCommand> configured_ssh_command(git_config* config);

// The ssh options git's variant gives: "ssh" (OpenSSH), "plink", "putty",
// "tortoiseplink" or "simple", from the command's name unless set; a name
// git does not know is asked "-G" as git asks it (0 exit: OpenSSH). Bounded
// by `limit`.
std::string ssh_variant(const SshCommand& command, const std::string& port, const std::string& host,
                        std::chrono::milliseconds limit);

// The arguments git gives the command for `url` and `service`
// ("git-upload-pack"): [-p port] [user@]host 'service '\''path'\'''. Nothing,
// with `refusal` set, where git refuses (a host or port that looks like an
// option, a port with the "simple" variant, a URL it cannot read).
std::optional<std::vector<std::string>>
ssh_command_arguments(const SshCommand& command, const std::string& url, const std::string& service,
                      std::chrono::milliseconds limit, std::string& refusal);

// While it lives, ssh://, ssh+git://, git+ssh:// and scp-like URLs go
// through `command`, within `limits` (silence and slowness per read timeout,
// memory before the pack); the command starts in `cwd`. Not movable: libgit2
// holds its address.
class SshCommandTransport {
public:
    SshCommandTransport(SshCommand command, const TransferLimits& limits, std::string cwd);
    ~SshCommandTransport();
    SshCommandTransport(const SshCommandTransport&) = delete;
    SshCommandTransport& operator=(const SshCommandTransport&) = delete;

    // 0, or libgit2's error code when the schemes could not all be registered.
    int registered() const { return error_; }

    SshCommand command;
    TransferLimits limits;
    std::string cwd;

private:
    git_smart_subtransport_definition definition_ = {};
    std::vector<std::string> schemes_;
    int error_ = 0;
};

} // namespace velto
