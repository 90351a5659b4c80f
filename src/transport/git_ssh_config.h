// What the user's OpenSSH client configuration (~/.ssh/config) says of one
// host, for the connections libssh2 makes: a Host alias's real host, port,
// user and keys, and the name its host key is known under. Read as ssh reads
// it, for the options used here; every other option is left to ssh itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

struct SshHostConfig {
    std::string host_name; // HostName (%h expanded), else the host asked about
    std::string port;      // Port; "" when unset
    std::string user;      // User; "" when unset
    // IdentityFile, each once, "~", %d, %h, %u, %r and %% expanded, in order.
    std::vector<std::string> identity_files;
    bool identities_only = false; // IdentitiesOnly: the agent's keys are not offered
    std::string host_key_alias;   // HostKeyAlias; "" when unset

    // Anything was said of the host: the connection may go elsewhere.
    bool names_anything() const {
        return !port.empty() || !user.empty() || !identity_files.empty() || identities_only ||
               !host_key_alias.empty();
    }
};

// An SSH remote's URL as git reads it: ssh://[user@]host[:port]/path (its
// parts %-decoded, "/~" losing its "/") or scp-like [user@]host:path.
struct SshAddress {
    std::string user; // "" when the URL names none
    std::string host;
    std::string port; // "" when the URL names none
    std::string path;
};
std::optional<SshAddress> parse_ssh_address(std::string_view url);

// OpenSSH's host patterns, "*" and "?" (no character classes), compared as
// given ("[" is the bracket of "[host]:port" in known_hosts).
bool matches_host_pattern(std::string_view pattern, std::string_view name);

// The known_hosts `file` vouches for `key` (the server's raw host key, as
// libssh2 hands it over) under `host` and `port`, as libssh2 reads the file:
// hashed names too. For a host reached under a name of the user's
// ssh_config, which libgit2 does not check.
bool known_hosts_vouch(const std::string& file, const std::string& host, const std::string& port,
                       std::string_view key);

// What `file` (and the files it includes) says of `host`, as OpenSSH reads
// it: the first value of an option wins, a Host line applies when one of its
// patterns matches and none of its "!" patterns does, a Match block is
// passed over (it names conditions this reader does not test), Include takes
// paths relative to `ssh_folder` with "*" and "?" in the file name, 16 levels
// deep at most. `login` is %u and the user when none is set for %r. A file
// that cannot be read says nothing.
SshHostConfig read_ssh_config(const std::string& file, const std::string& host,
                              const std::string& ssh_folder, const std::string& home,
                              const std::string& login);

// The same for the user's own ~/.ssh/config (home_directory()); the system's
// /etc/ssh/ssh_config is not read.
SshHostConfig user_ssh_config(const std::string& host);

} // namespace velto
