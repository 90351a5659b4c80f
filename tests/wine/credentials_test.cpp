// Credentials over the wire: a user name and password over HTTP (lighttpd
// in front of git http-backend), a key over SSH (sshd), each transfer
// checked with git on both repositories. The SSH table also shows which key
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

// A project with a commit made by git, for the plug-in to push.
fs::path make_project(const fs::path& project) {
    velto_test::write_file(project / "level.txt", "level\n");
    git_in(project.parent_path(), {"init", "-q", project.filename().string()});
    git_in(project, {"add", "level.txt"});
    git_in(project, {"commit", "-q", "-m", "A level"});
    return project;
}

class CredentialsTest : public WineTest {};

TEST_F(CredentialsTest, UserNameAndPasswordOverHttp) {
    VELTO_REQUIRE_TOOLS(velto_test::Tool::Git, velto_test::Tool::HttpServer);
    velto_test::HttpGitServer server("ada", velto_test::test_password);
    const std::string bare = server.make_bare_repo("game");
    const fs::path project = make_project(root() / "game");
    git_in(project, {"push", "-q", bare, "main"});
    git_in(project, {"remote", "add", "origin", server.url("game")});
    // A colleague's commit, pushed by path, for the fetches to bring.
    git_in(root(), {"clone", "-q", bare, "colleague"});
    velto_test::write_file(root() / "colleague/level2.txt", "level two\n");
    git_in(root() / "colleague", {"add", "level2.txt"});
    git_in(root() / "colleague", {"commit", "-q", "-m", "A second level"});
    git_in(root() / "colleague", {"push", "-q", "origin", "main"});
    const std::string theirs = rev_parse(bare, "main");
    const auto transfer = [&](const std::string& password, const json& call) {
        const Session session =
            host(project, {{"_set_credentials", "ada", password, "", "", ""}, call});
        // The password shows nowhere, right or wrong.
        EXPECT_EQ(session.run.out.find(password), std::string::npos);
        EXPECT_EQ(session.run.err.find(password), std::string::npos);
        return session;
    };
    const auto context = [&](const Session& session) {
        return velto_test::redact(session.describe(), velto_test::test_password) + "\nlighttpd:\n" +
               server.log() + velto_test::read_file(server.dir() + "/access.log");
    };

    const Session refused = transfer(velto_test::test_wrong_password, {"_fetch", "origin"});
    EXPECT_EQ(refused.run.status, 1) << context(refused);
    EXPECT_TRUE(refused.mentions(velto_test::could_not_connect("origin"))) << context(refused);
    EXPECT_EQ(rev_parse(project, "refs/remotes/origin/main"), "");

    const Session fetched = transfer(velto_test::test_password, {"_fetch", "origin"});
    EXPECT_EQ(fetched.run.status, 0) << context(fetched);
    EXPECT_EQ(rev_parse(project, "refs/remotes/origin/main"), theirs);

    git_in(project, {"merge", "-q", "origin/main"});
    velto_test::write_file(project / "level3.txt", "level three\n");
    git_in(project, {"add", "level3.txt"});
    git_in(project, {"commit", "-q", "-m", "A third level"});
    const Session pushed = transfer(velto_test::test_password, {"_push", "origin", false});
    if (target().windows) {
        // wine's WinHTTP sends "Content-Length: 0" beside libgit2's
        // "Transfer-Encoding: chunked"; lighttpd refuses such a request
        // (Windows' own WinHTTP sends no length). The push fails, and says so.
        EXPECT_EQ(pushed.run.status, 1) << context(pushed);
        EXPECT_TRUE(pushed.mentions("Failed to push")) << context(pushed);
        EXPECT_EQ(rev_parse(bare, "main"), theirs);
    } else {
        EXPECT_EQ(pushed.run.status, 0) << context(pushed);
        EXPECT_EQ(rev_parse(bare, "main"), rev_parse(project, "HEAD"));
    }
    EXPECT_TRUE(velto_test::fsck_clean(bare));
}

// sshd with an RSA host key (the one kind every libssh2 back end checks)
// and only the key exchange `kex`. Under wine none gets through: libssh2 on
// WinCNG offers Diffie-Hellman alone, and wine 8's bcrypt has no "DH"
// algorithm (nor the raw RSA that libssh2 would fall back on), so the key
// exchange fails before any key is tried; on Windows itself bcrypt has both.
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
};

TEST_F(CredentialsTest, AKeyOverSsh) {
    VELTO_REQUIRE_TOOLS(velto_test::Tool::Git, velto_test::Tool::SshServer);
    const SshCase cases[] = {
        {"rsa", true, "curve25519-sha256"},
        {"rsa", false, "curve25519-sha256"},
        {"ed25519", false, "curve25519-sha256"},
        {"ecdsa", true, "curve25519-sha256"},
        {"rsa", true, "ecdh-sha2-nistp256"},
        {"rsa", true, "diffie-hellman-group14-sha256"},
        {"rsa", true, "diffie-hellman-group16-sha512"},
        {"rsa", true, "diffie-hellman-group-exchange-sha256"},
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
        const fs::path project = make_project(root() / ("game" + std::to_string(++number)));
        const Session push =
            host(project,
                 {{"_set_credentials", server.user(), "", native(server.client_public_key_path()),
                   native(server.client_private_key_path()), velto_test::test_passphrase},
                  {"_create_remote", "origin", server.url("game")},
                  {"_push", "origin", false}});
        const bool expected = !target().windows;
        std::cout << "[ ssh      ] " << name << ": " << (push.run.status == 0 ? "pushed" : "failed")
                  << "\n";
        EXPECT_EQ(push.run.status, expected ? 0 : 1) << push.describe() << "\nsshd:\n"
                                                     << server.log();
        EXPECT_EQ(rev_parse(bare, "main"), expected ? rev_parse(project, "HEAD") : "");
        if (!expected) {
            EXPECT_TRUE(push.mentions("the server and libssh2 share no key exchange"))
                << push.describe();
        }
        EXPECT_EQ(push.run.out.find(velto_test::test_passphrase), std::string::npos);
        EXPECT_EQ(push.run.err.find(velto_test::test_passphrase), std::string::npos);
    }
}

} // namespace
} // namespace velto_wine
