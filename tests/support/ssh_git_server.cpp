/*
 * Runs an sshd on the loopback address that gives access to the test repositories by public key.
 * The constructor creates two host keys and a client key, authorizes the client key and only then
 * starts the server, which calls back into command() for the configuration. Tests take the URL and
 * key paths from here and write a known_hosts file with either the real host key or the other one.
 */
#include "ssh_git_server.h"

#include "support_detail.h"

#include <pwd.h>
#include <unistd.h>

#include <sstream>

namespace velto_test {

using detail::must_run;

namespace {

// "TYPE BASE64" of a .pub file, without its comment.
std::string key_line(const std::string& pub_path) {
    // The first two fields, split at white space, are the type and the key data; a file with fewer
    // fails.
    std::istringstream in(read_file(pub_path));
    std::string type;
    std::string blob;
    if (!(in >> type >> blob)) {
        detail::fail("unreadable public key " + pub_path);
    }
    return type + " " + blob;
}

// The "[address]:port" form is how known_hosts names a host on a port other than 22. The port is
// fixed by then, since the constructor has already started the server.
void write_single_known_host(const std::string& home_dir, int port, const std::string& key) {
    detail::make_dirs(home_dir + "/.ssh", fs::perms::owner_all);
    write_file(home_dir + "/.ssh/known_hosts",
               "[127.0.0.1]:" + std::to_string(port) + " " + key + "\n", 0600);
}

} // namespace

SshGitServer::SshGitServer(std::string passphrase, SshOptions options)
    : GitServer("sshd"), passphrase_(std::move(passphrase)), options_(options) {
    const passwd* account = ::getpwuid(::geteuid());
    if (!account) {
        detail::fail("SshGitServer: no passwd entry for the current user");
    }
    // The server runs as the current user, so the URL logs in to that same account.
    user_ = account->pw_name;
    // sshd started as root refuses to run without its privilege separation
    // directory; anyone else cannot create it and does not need it.
    if (::geteuid() == 0 && ::access("/run/sshd", F_OK) != 0) {
        detail::make_dirs("/run/sshd");
    }

    const std::string d = dir();
    const Env env = server_env();
    must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "velto-test-host", "-f",
              d + "/ssh_host_ed25519_key"},
             d, env);
    // sshd is never given this key; it exists only so that write_wrong_known_hosts() can record a
    // valid key that does not match the server's.
    must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "velto-test-other-host", "-f",
              d + "/other_host_ed25519_key"},
             d, env);
    // OpenSSH's default key format (bcrypt KDF + aes256-ctr); libssh2 1.10
    // on OpenSSL decrypts it, so no -m PEM is needed (PEM has no ed25519).
    must_run({"ssh-keygen", "-q", "-t", options_.client_key_type, "-N", passphrase_, "-C",
              "velto-test-client", "-f", client_private_key_path()},
             d, env, passphrase_);
    write_file(d + "/authorized_keys", read_file(client_public_key_path()), 0600);
    // Has to be last: it starts sshd, which needs the key files, and it calls the virtual
    // command(), which reads options_.
    start_on_free_port();
}

std::string SshGitServer::url(const std::string& repo) const {
    // root() is an absolute path with its own leading slash, so it follows the port directly: port
    // 2222 and repo "demo" end in ":2222", the root and "/demo.git".
    return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port()) + root() + "/" + repo + ".git";
}

std::string SshGitServer::client_private_key_path() const {
    return dir() + "/client_" + options_.client_key_type;
}

std::string SshGitServer::client_public_key_path() const {
    return dir() + "/client_" + options_.client_key_type + ".pub";
}

std::string SshGitServer::host_public_key() const {
    return key_line(dir() + "/ssh_host_ed25519_key.pub");
}

void SshGitServer::write_known_hosts(const std::string& home_dir) const {
    write_single_known_host(home_dir, port(), host_public_key());
}

void SshGitServer::write_wrong_known_hosts(const std::string& home_dir) const {
    write_single_known_host(home_dir, port(), key_line(dir() + "/other_host_ed25519_key.pub"));
}

std::vector<std::string> SshGitServer::command() {
    // Rewrites the configuration on each start, as the port can change between attempts.
    const std::string d = dir();
    std::string conf;
    conf += "Port " + std::to_string(port()) + "\n";
    conf += "ListenAddress 127.0.0.1\n";
    conf += "AddressFamily inet\n";
    conf += "HostKey " + d + "/ssh_host_ed25519_key\n";
    conf += "PidFile " + d + "/sshd.pid\n";
    conf += "AuthorizedKeysFile " + d + "/authorized_keys\n";
    conf += "PermitRootLogin prohibit-password\n";
    // Public keys are the only way in; the two lines after this turn off password and
    // keyboard-interactive login.
    conf += "PubkeyAuthentication yes\n";
    conf += "PasswordAuthentication no\n";
    conf += "KbdInteractiveAuthentication no\n";
    // With strict modes sshd would refuse authorized_keys when a folder above it is writable by
    // others, which can depend on where the temporary folder lies.
    conf += "StrictModes no\n";
    conf += "UsePAM no\n";
    conf += "MaxAuthTries " + std::to_string(options_.max_auth_tries) + "\n";
    conf += "UseDNS no\n";
    conf += "PrintMotd no\n";
    conf += "X11Forwarding no\n";
    conf += "AllowTcpForwarding no\n";
    conf += "LogLevel VERBOSE\n";
    // Keep the git programs the session runs away from the account's own config.
    conf += "SetEnv HOME=" + d + "/home GIT_CONFIG_NOSYSTEM=1\n";
    write_file(d + "/sshd_config", conf, 0600);
    // -D keeps sshd in the foreground, so the pid ChildProcess holds is the server itself; -e
    // sends its log to stderr and thus into the file log() reads.
    return {detail::sshd_program, "-D", "-e", "-f", d + "/sshd_config"};
}

} // namespace velto_test
