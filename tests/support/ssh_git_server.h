// sshd on 127.0.0.1 with its own host key, for the ssh:// transport.
#pragma once

#include "server_process.h"

#include <string>

namespace velto_test {

struct SshOptions {
    int max_auth_tries = 6;
    // ssh-keygen's -t for the client key: "ed25519" or "rsa".
    std::string client_key_type = "ed25519";
};

// sshd with its own ed25519 host key and authorized_keys, public-key login
// only, for the current user; sessions get HOME=<server dir>/home. The client
// key pair is ed25519 by default (libssh2 1.10 cannot make the RSA signatures
// OpenSSH 9.2 wants; 1.11 can) in OpenSSH's own format, encrypted with
// `passphrase` (aes256-ctr, bcrypt KDF), which libssh2 1.10 on OpenSSL
// decrypts.
class SshGitServer : public GitServer {
public:
    explicit SshGitServer(std::string passphrase, SshOptions options = SshOptions());
    // ssh://USER@127.0.0.1:PORT/ROOT/repo.git
    std::string url(const std::string& repo) const override;

    const std::string& user() const { return user_; }
    const std::string& passphrase() const { return passphrase_; }
    std::string client_private_key_path() const;
    std::string client_public_key_path() const;
    // The host key line "ssh-ed25519 AAAA..." (no comment).
    std::string host_public_key() const;

    // Writes HOME/.ssh/known_hosts with exactly one entry for this server,
    // "[127.0.0.1]:PORT ssh-ed25519 AAAA...": its real host key, or another
    // ed25519 key for refusal tests. One entry, because libgit2 1.5.1 asks
    // for the host key type of the first matching line.
    void write_known_hosts(const std::string& home_dir) const;
    void write_wrong_known_hosts(const std::string& home_dir) const;

protected:
    std::vector<std::string> command() override;

private:
    std::string passphrase_;
    SshOptions options_;
    std::string user_;
};

} // namespace velto_test
