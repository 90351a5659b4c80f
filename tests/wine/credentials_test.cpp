// Credentials over the wire: a user name and password over HTTP (lighttpd
// in front of git http-backend), a key over SSH (sshd), each push checked
// with git on the server's repository. The SSH table also shows which key
// kinds and key exchanges the target's libssh2 can use (under wine: libssh2
// on WinCNG, on wine's bcrypt).
#include "support_detail.h"
#include "wine_session.h"

#include <iostream>
#include <sstream>

namespace velto_wine {
namespace {

using velto_test::git_in;
using velto_test::rev_parse;

// A project the plug-in opened, with a commit to push.
fs::path make_project(WineTest& test, const fs::path& project) {
    velto_test::write_file(project / "level.txt", "level\n");
    git_in(project.parent_path(), {"init", "-q", project.filename().string()});
    git_in(project, {"add", "level.txt"});
    git_in(project, {"commit", "-q", "-m", "A level"});
    (void)test;
    return project;
}

class CredentialsTest : public WineTest {};

TEST_F(CredentialsTest, UserNameAndPasswordOverHttp) {
    VELTO_REQUIRE_TOOLS(velto_test::Tool::Git, velto_test::Tool::HttpServer);
    velto_test::HttpGitServer server("ada", velto_test::test_password);
    const std::string bare = server.make_bare_repo("game");
    const fs::path project = make_project(*this, root() / "game");
    const struct {
        std::string password;
        bool pushed;
    } cases[] = {{velto_test::test_wrong_password, false}, {velto_test::test_password, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pushed ? "the right password" : "a wrong password");
        const Session push = host(project, {{"_set_credentials", "ada", c.password, "", "", ""},
                                            {"_create_remote", "origin", server.url("game")},
                                            {"_push", "origin", false}});
        EXPECT_EQ(push.run.status, c.pushed ? 0 : 1)
            << velto_test::redact(push.describe(), c.password);
        EXPECT_EQ(rev_parse(bare, "main"), c.pushed ? rev_parse(project, "HEAD") : "");
        if (!c.pushed) {
            EXPECT_TRUE(push.mentions(velto_test::could_not_connect("origin")))
                << velto_test::redact(push.describe(), c.password);
        }
        // The password shows nowhere, right or wrong.
        EXPECT_EQ(push.run.out.find(c.password), std::string::npos);
        EXPECT_EQ(push.run.err.find(c.password), std::string::npos);
        git_in(project, {"remote", "remove", "origin"});
    }
    EXPECT_TRUE(velto_test::fsck_clean(bare));
}

// sshd with an RSA host key (the one kind every libssh2 back end checks)
// and only the key exchange `kex`.
class PinnedSshServer : public velto_test::SshGitServer {
public:
    PinnedSshServer(const std::string& key_type, std::string kex)
        : SshGitServer(velto_test::test_passphrase, options(key_type)), kex_(std::move(kex)) {
        velto_test::detail::must_run({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f",
                                      dir() + "/ssh_host_rsa_key"},
                                     dir(), server_env());
        stop();
        start();
    }
    // known_hosts in `home_dir` with the RSA host key alone.
    void write_rsa_known_hosts(const std::string& home_dir) const {
        std::istringstream pub(velto_test::read_file(dir() + "/ssh_host_rsa_key.pub"));
        std::string type, blob;
        pub >> type >> blob;
        velto_test::write_file(
            home_dir + "/.ssh/known_hosts",
            "[127.0.0.1]:" + std::to_string(port()) + " " + type + " " + blob + "\n", 0600);
    }

protected:
    std::vector<std::string> command() override {
        std::vector<std::string> argv = SshGitServer::command();
        if (kex_.empty()) {
            return argv; // the first start, before the RSA key exists
        }
        const std::string config_path = dir() + "/sshd_config";
        std::string config = velto_test::read_file(config_path);
        const std::string ed25519 = "HostKey " + dir() + "/ssh_host_ed25519_key\n";
        config.replace(config.find(ed25519), ed25519.size(),
                       "HostKey " + dir() + "/ssh_host_rsa_key\n");
        config += "KexAlgorithms " + kex_ + "\n";
        velto_test::write_file(config_path, config, 0600);
        return argv;
    }

private:
    static velto_test::SshOptions options(const std::string& key_type) {
        velto_test::SshOptions options;
        options.client_key_type = key_type;
        return options;
    }
    std::string kex_;
};

struct SshCase {
    std::string key_type; // ssh-keygen -t
    bool pem;             // the private key in PEM rather than OpenSSH's format
    std::string kex;
    bool on_windows; // whether libssh2 on WinCNG under wine manages it
};

TEST_F(CredentialsTest, AKeyOverSsh) {
    VELTO_REQUIRE_TOOLS(velto_test::Tool::Git, velto_test::Tool::SshServer);
    const SshCase cases[] = {
        {"rsa", true, "curve25519-sha256", true},
        {"rsa", false, "curve25519-sha256", true},
        {"ed25519", false, "curve25519-sha256", true},
        {"ecdsa", true, "curve25519-sha256", true},
        {"rsa", true, "ecdh-sha2-nistp256", true},
        {"rsa", true, "diffie-hellman-group14-sha256", true},
        {"rsa", true, "diffie-hellman-group16-sha512", true},
        {"rsa", true, "diffie-hellman-group-exchange-sha256", true},
    };
    int number = 0;
    for (const SshCase& c : cases) {
        const std::string name =
            c.key_type + (c.pem ? " (PEM)" : " (OpenSSH format)") + " over " + c.kex;
        SCOPED_TRACE(name);
        PinnedSshServer server(c.key_type, c.kex);
        if (c.pem) {
            velto_test::detail::must_run(
                {"ssh-keygen", "-q", "-p", "-m", "PEM", "-f", server.client_private_key_path(),
                 "-P", velto_test::test_passphrase, "-N", velto_test::test_passphrase},
                server.dir(), velto_test::base_env(server.dir()));
        }
        server.write_rsa_known_hosts(environment().home().string());
        const std::string bare = server.make_bare_repo("game");
        const fs::path project = make_project(*this, root() / ("game" + std::to_string(++number)));
        const Session push =
            host(project,
                 {{"_set_credentials", server.user(), "", native(server.client_public_key_path()),
                   native(server.client_private_key_path()), velto_test::test_passphrase},
                  {"_create_remote", "origin", server.url("game")},
                  {"_push", "origin", false}});
        const bool expected = !target().windows || c.on_windows;
        std::cout << "[ ssh      ] " << name << ": " << (push.run.status == 0 ? "pushed" : "failed")
                  << "\n";
        EXPECT_EQ(push.run.status, expected ? 0 : 1) << push.describe() << "\nsshd:\n"
                                                     << server.log();
        EXPECT_EQ(rev_parse(bare, "main"), expected ? rev_parse(project, "HEAD") : "");
        EXPECT_EQ(push.run.out.find(velto_test::test_passphrase), std::string::npos);
        EXPECT_EQ(push.run.err.find(velto_test::test_passphrase), std::string::npos);
    }
}

} // namespace
} // namespace velto_wine
