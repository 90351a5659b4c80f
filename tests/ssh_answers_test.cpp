// SSH as the user meets it, against the real sshd: an agent that never
// answers, and the words for each way a connection is refused (the host's
// key unknown, changed or revoked; a key without its passphrase, with a
// wrong one, or refused for its signature algorithm).
#include "hostile_servers.h"
#include "remote_support.h"

#include <chrono>
#include <cstdlib>
#include <functional>

namespace velto_test {
namespace {

using namespace std::chrono_literals;

// Runs the plug-in's `_fetch` against a live SSH server and judges it by its pop-up, its output
// lines, the server's log and the resulting refs. SetUp fills a served repository and points
// origin at it; a test then arranges known_hosts, credentials or an agent, calls fetch, and passes
// the result to expect_refused or checks the fetched commit. The known_hosts file and the server
// last for the whole test, so later steps start from what earlier ones left and their order
// matters.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class SshAnswersTest : public RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        VELTO_REQUIRE_TOOLS(Tool::SshServer);
        server = std::make_unique<SshGitServer>(test_passphrase);
        served = server->make_bare_repo("r");
        git_in(bare(), {"push", "-q", served.string(), "main"});
        git({"remote", "set-url", "origin", server->url("r")});
        // Without the right host key on file, every fetch would be refused as coming from an
        // unknown host.
        server->write_known_hosts(environment().home());
    }
    void set_credentials(const std::string& user, const std::string& public_key,
                         const std::string& private_key, const std::string& phrase) {
        call("_set_credentials",
             {Value(user), Value(""), Value(public_key), Value(private_key), Value(phrase)});
    }
    // Only the phrase varies between the callers: test_passphrase opens the key, while an empty or
    // a different one produces the two key_cases below.
    void set_server_key(const std::string& phrase) {
        set_credentials(server->user(), server->client_public_key_path(),
                        server->client_private_key_path(), phrase);
    }
    // A colleague's commit on the served repository.
    std::string colleague_commit(const std::string& file) {
        const std::string commit = commit_and_push(colleague(), file, file + "\n", file);
        // The colleague's push reaches only the fixture's bare repository; this second push, by
        // file path and not over SSH, makes the commit visible to origin.
        git_in(bare(), {"push", "-q", served.string(), "main"});
        return commit;
    }
    // A fetch: no secret shown, back within `bound`.
    CallResult fetch(std::chrono::seconds bound = 30s) {
        // Named so that it lasts until fetch returns; an unnamed temporary would end on this line,
        // before the call.
        const LibraryLeaksIgnored ignored;
        const auto start = std::chrono::steady_clock::now();
        CallResult fetched = call("_fetch", {Value("origin")});
        const auto took = std::chrono::steady_clock::now() - start;
        // The message drops fractions: 20.9 s against a bound of 20 s fails and prints 20 s.
        EXPECT_LT(took, bound) << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                               << " s";
        // Looks for both the right passphrase and the wrong one of key_cases, whichever was set.
        EXPECT_TRUE(no_secrets(fetched, {test_passphrase, "not the " + test_passphrase}));
        return fetched;
    }
    // The fetch failed at connect, and its one pop-up says each of `words`.
    void expect_refused(const CallResult& fetched, const std::vector<std::string>& words) {
        EXPECT_TRUE(reported(fetched, could_not_connect("origin"))) << describe(fetched);
        // Must stop here on a mismatch, because popups[0] is read below. ASSERT leaves only this
        // function; the calling test goes on.
        ASSERT_EQ(fetched.popups.size(), 1u) << describe(fetched);
        for (const std::string& word : words) {
            EXPECT_TRUE(contains(fetched.popups[0], word)) << word << "\n" << describe(fetched);
        }
    }
    // Kind and text must match on the same line, so a warning's words printed as another kind do
    // not count.
    static bool has_line(const CallResult& result, OutputLine::Kind kind, const std::string& part) {
        for (const OutputLine& line : result.output) {
            if (line.kind == kind && contains(line.text, part)) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<SshGitServer> server;
    fs::path served;
};

TEST_F(SshAnswersTest, AnAgentThatNeverAnswersIsPassedOverWithinTheBounds) {
    git({"config", "velto.connectTimeout", "5"});
    git({"config", "velto.readTimeout", "5"});
    SilentAgent agent(root().string());
    // The final 1 replaces an agent socket already set in the environment.
    setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1); // the fixture restores it
    const std::string warning =
        "The SSH agent (SSH_AUTH_SOCK) did not answer within 5 s (velto.readTimeout, "
        "velto.connectTimeout); going on without it";

    // Nothing else to offer: refused, and said why.
    set_credentials("", "", "", "");
    const CallResult refused = fetch(20s);
    expect_refused(refused, {"there is no SSH key to offer"});
    EXPECT_TRUE(has_line(refused, OutputLine::Kind::Warning, warning)) << describe(refused);
    // Shows that the agent was really contacted and the warning did not come from the variable
    // alone.
    EXPECT_GE(agent.connections(), 1u);

    // The key file under ~/.ssh, as without an agent.
    const fs::path ssh_dir = environment().home() / ".ssh";
    // Copied only now, since the fetch above must find no key at all.
    fs::copy_file(server->client_private_key_path(), ssh_dir / "id_ed25519");
    fs::permissions(ssh_dir / "id_ed25519", fs::perms::owner_read | fs::perms::owner_write);
    // No key paths are given, so the key has to be found in ~/.ssh; the phrase is still needed to
    // open it.
    set_credentials("", "", "", test_passphrase);
    const std::string commit = colleague_commit("news.txt");
    const CallResult fetched = fetch(20s);
    EXPECT_EQ(prints(fetched).back(), "GitAPI: Fetch ended") << describe(fetched);
    EXPECT_TRUE(has_line(fetched, OutputLine::Kind::Warning, warning)) << describe(fetched);
    // The commit was made after the refused fetch, so the tracking ref can match only if this
    // fetch brought it.
    EXPECT_EQ(rev_parse(project(), "refs/remotes/origin/main"), commit);
}

// Each way a connection is refused, in words of its own, and where the
// host key is at fault, nothing sent.
TEST_F(SshAnswersTest, EachRefusalIsSaidInWordsOfItsOwn) {
    const fs::path known = environment().home() / ".ssh" / "known_hosts";
    const std::string port = std::to_string(server->port());
    // known_hosts writes a host on a port other than 22 as [host]:port.
    const std::string name = "[127.0.0.1]:" + port;
    const fs::path host_key = root() / "host_key.pub";
    write_file(host_key, server->host_public_key() + "\n");
    // "256 SHA256:... no comment (ED25519)": the fingerprint as ssh shows it.
    std::string fingerprint = run({"ssh-keygen", "-l", "-E", "sha256", "-f", host_key}).out;
    // Drops "256 ", then the next line cuts at the following space, leaving "SHA256:...". With no
    // space at all, npos + 1 wraps to 0 and the text stays whole, for the ASSERT to reject.
    fingerprint = fingerprint.substr(fingerprint.find(' ') + 1);
    fingerprint = fingerprint.substr(0, fingerprint.find(' '));
    ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;
    const fs::path rsa = root() / "rsa_key";
    ASSERT_TRUE(run({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-C", "rsa", "-f",
                     rsa.string()})
                    .ok());
    const std::string ed25519 = server->client_private_key_path();

    // The words are built here, so port and fingerprint must be known already; the arrange
    // functions run later, in the loop.
    const struct {
        const char* label;
        std::function<void()> arrange;
        std::vector<std::string> words;
    } host_cases[] = {
        {"unknown host",
         [&] { fs::remove(known); },
         {"the host " + name + " is unknown: it is not in " + known.string(),
          "ssh-ed25519 key " + fingerprint, "ssh-keyscan -p " + port + " 127.0.0.1",
          "Nothing was sent"}},
        {"changed host key",
         [&] { server->write_wrong_known_hosts(environment().home()); },
         {"WARNING: THE SSH HOST KEY OF " + name + " HAS CHANGED",
          "Someone may be intercepting the connection (a man-in-the-middle attack)",
          "The known key is in " + known.string() + " line 1",
          "the server now offers the ssh-ed25519 key " + fingerprint, "Nothing was sent"}},
        {"changed host key, in a list of names",
         [&] {
             server->write_wrong_known_hosts(environment().home());
             const std::string wrong = read_file(known.string());
             write_file(known, "# other servers\n*.example.org " + server->host_public_key() +
                                   "\nold.example," + wrong.substr(0, wrong.find(' ')) + ",!other" +
                                   wrong.substr(wrong.find(' ')));
         },
         {"WARNING: THE SSH HOST KEY OF " + name + " HAS CHANGED",
          "The known key is in " + known.string() + " line 3"}},
        {"unknown host among hashed names",
         [&] {
             write_file(known, "other.example " + server->host_public_key() + "\n");
             ASSERT_TRUE(run({"ssh-keygen", "-q", "-H", "-f", known.string()}).ok());
         },
         {"the host " + name + " is unknown: it is not in " + known.string() +
          " (hashed names there are not read)"}},
        {"known_hosts that libssh2 cannot read",
         [&] { write_file(known, "broken.example ssh-ed25519 AAAA\n"); },
         {"~/.ssh/known_hosts could not be read ("}},
        {"revoked host key",
         [&] {
             // The key is the server's true one, so only the @revoked marker can cause the
             // refusal.
             write_file(known,
                        "# the old key\n@revoked " + name + " " + server->host_public_key() + "\n");
         },
         {"the SSH host key of " + name + " is revoked (@revoked) in " + known.string() +
          " line 2: refused, nothing was sent"}},
    };
    // These credentials are valid, so each refusal in the loop is due to the host key alone.
    set_server_key(test_passphrase);
    for (const auto& c : host_cases) {
        SCOPED_TRACE(c.label);
        c.arrange();
        expect_refused(fetch(), c.words);
    }
    // Must precede the steps below, where the host is accepted and authentication can begin.
    EXPECT_FALSE(contains(server->log(), "publickey")) << server->log();

    // The last host case left the key marked as revoked, which would refuse everything that
    // follows.
    server->write_known_hosts(environment().home());
    const struct {
        const char* label;
        std::function<void()> arrange;
        std::vector<std::string> words;
    } key_cases[] = {
        {"key without its passphrase",
         [&] { set_server_key(""); },
         {"no SSH key was offered: the key " + ed25519 + " needs its passphrase, and none is set"}},
        {"wrong passphrase",
         [&] { set_server_key("not the " + test_passphrase); },
         {"the passphrase set for the SSH key is wrong", ed25519}},
    };
    for (const auto& c : key_cases) {
        SCOPED_TRACE(c.label);
        c.arrange();
        expect_refused(fetch(), c.words);
    }
    // Neither case may reach the server as a rejected key: the key could not be opened, so there
    // was nothing to sign with.
    EXPECT_FALSE(contains(server->log(), "Failed publickey")) << server->log();

    // An RSA key the server knows: OpenSSH 9.2 takes only SHA-2 signatures
    // of it, which libssh2 makes from 1.11 on.
    write_file(server->dir() + "/authorized_keys", read_file(rsa.string() + ".pub"), 0600);
    // The empty phrase matches the -N "" the key was made with.
    set_credentials(server->user(), rsa.string() + ".pub", rsa.string(), "");
    const CallResult fetched = fetch();
    // Either outcome is accepted: a completed fetch needs no more checks, a refused one must name
    // the signature algorithm.
    if (prints(fetched).back() != "GitAPI: Fetch ended") {
        expect_refused(fetched, {"the RSA key " + rsa.string() +
                                     " may have been refused for its signature algorithm",
                                 "SHA-1 (ssh-rsa)", "use an ed25519 key"});
        // The server's own log confirms that the algorithm was the reason, not an unknown key.
        EXPECT_TRUE(contains(server->log(), "ssh-rsa not in PubkeyAcceptedAlgorithms"))
            << server->log();
    }
}

} // namespace
} // namespace velto_test
