// Fetch, pull and push against real servers on 127.0.0.1: git daemon, smart
// HTTP with Basic authentication, HTTPS with a certificate nobody trusts,
// sshd with its own host key, and a proxy that cuts transfers short.
#include "remote_support.h"

#include <libssh2.h>

#include <functional>
#include <memory>
#include <random>

namespace velto_test {
namespace {

// Drives the plug-in's network calls against servers that the tests start themselves, and compares
// what the editor is shown with what git finds in the repositories. A test starts a server, seeds
// its repository with serve(), makes it known with add_origin() and then calls the plug-in through
// network(), which searches each result for the secrets listed here. expect_fetched() and
// expect_refused() judge the two usual outcomes. Credentials, and for SSH the known_hosts file and
// the over_ssh flag, have to be in place before the network call that depends on them.
const std::vector<std::string> secrets = {test_password, test_passphrase};

// libgit2 1.5.1's SSH transport loses a few small buffers on every
// connection, none of them the plug-in's: SSH calls run with
// LibraryLeaksIgnored; the same plug-in code is checked over every other
// transport.

// A project and one server; the server's repository is seeded by path with
// the project's first commit, and the project knows it as "origin".
class TransportTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        // A fatal assertion in the base SetUp() returns only from that function, so it has to be
        // asked for here before going on.
        if (!HasFatalFailure()) {
            initialize();
        }
    }

    // Seeds `server`'s repository "r" and returns its path.
    fs::path serve(const GitServer& server) {
        const fs::path bare = server.make_bare_repo("r");
        // Pushing by path needs no credentials and does not pass through the server. As the target
        // is a path and not a named remote, the project gets no refs/remotes/origin/main from it,
        // which both expect_fetched() and expect_refused() count on.
        git({"push", "-q", bare.string(), "main"});
        return bare;
    }
    void add_origin(const std::string& url) {
        ASSERT_TRUE(quiet(call("_create_remote", {Value("origin"), Value(url)})));
    }
    // Every network call goes through here: no secret in anything it shows.
    CallResult network(const std::string& method, std::vector<Value> args = {}) {
        // The remote comes first in the argument list: network("_push", {Value(false)}) calls
        // _push with "origin" and false.
        args.insert(args.begin(), Value("origin"));
        // Lives until the function returns, so it spans the plug-in call. It takes the flag as it
        // stands now, which is why over_ssh must be set before the first call over SSH.
        const LibraryLeaksIgnored ignored(over_ssh);
        CallResult result = call(method, args);
        EXPECT_TRUE(no_secrets(result, secrets));
        return result;
    }
    void set_credentials(const std::string& user, const std::string& pass,
                         const std::string& public_key = "", const std::string& private_key = "",
                         const std::string& phrase = "") {
        // All five values go out on every call; those the caller leaves out are sent as empty
        // strings.
        call("_set_credentials",
             {Value(user), Value(pass), Value(public_key), Value(private_key), Value(phrase)});
    }
    void set_ssh_credentials(const SshGitServer& server, const std::string& user,
                             const std::string& phrase) {
        set_credentials(user, "", server.client_public_key_path(), server.client_private_key_path(),
                        phrase);
    }
    // A colleague's commit pushed by path into `bare`.
    std::string colleague_pushes(const fs::path& bare, const std::string& file) {
        const fs::path clone = root() / ("colleague-" + file);
        if (!fs::exists(clone)) {
            // A new clone starts from what `bare` holds at this moment, so the commit made in it
            // descends from everything pushed before.
            git_in(root(), {"clone", "-q", bare.string(), clone.string()});
        }
        write_file(clone / file, file + "\n");
        git_in(clone, {"add", "-A"});
        git_in(clone, {"commit", "-q", "-m", "colleague adds " + file});
        git_in(clone, {"push", "-q", "origin", "HEAD"});
        return rev_parse(clone, "HEAD");
    }
    // The fetch went through: the colleague's commit is origin/main.
    void expect_fetched(const CallResult& fetched, const std::string& commit) {
        const std::vector<std::string> lines = prints(fetched);
        // Must be fatal: front() and back() below are undefined on an empty vector.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "GitAPI: Performing fetch from origin");
        EXPECT_EQ(lines.back(), "GitAPI: Fetch ended") << describe(fetched);
        EXPECT_TRUE(fetched.popups.empty()) << describe(fetched);
        // The "[new]" form appears only when the project had no origin/main before the fetch. A
        // test that fetches twice has to delete that reference in between, as the SSH user name
        // test does.
        EXPECT_TRUE(
            printed(fetched, "* [new] " + commit.substr(0, 7) + " refs/remotes/origin/main"))
            << describe(fetched);
        EXPECT_EQ(rev_parse(project(), "refs/remotes/origin/main"), commit);
    }
    // The connect step refused: start line, the report, nothing fetched.
    void expect_refused(const CallResult& result,
                        const std::string& start = "GitAPI: Performing fetch from origin") {
        EXPECT_TRUE(reported(result, could_not_connect("origin")));
        EXPECT_EQ(prints(result), std::vector<std::string>{start});
        // Two entries are the start line and the error report; a third would mean that the plug-in
        // went on after the refused connection.
        EXPECT_EQ(result.output.size(), 2u) << describe(result);
        EXPECT_EQ(rev_parse(project(), "refs/remotes/origin/main"), "");
    }

    // Set by whatever starts an SSH server. GoogleTest builds a new fixture for each test, so the
    // value never carries over to the next one.
    bool over_ssh = false;
};

// ---------------------------------------------------------------------------
// The same session over each kind of server.

enum class Kind { Daemon, Http, Ssh };

// Each TEST_P below runs once for each Kind, so the two bodies give six tests.
class EveryServerTest : public TransportTest, public ::testing::WithParamInterface<Kind> {
protected:
    // A run whose server program is missing skips (or fails in CI) here.
    void SetUp() override {
        TransportTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // VELTO_REQUIRE_TOOLS returns from the function it stands in, so it has to be used
        // directly in SetUp(). After a skip or a fatal failure there, GoogleTest does not run the
        // test body.
        switch (GetParam()) {
        case Kind::Daemon:
            VELTO_REQUIRE_TOOLS(Tool::GitDaemon);
            break;
        case Kind::Http:
            VELTO_REQUIRE_TOOLS(Tool::HttpServer);
            break;
        case Kind::Ssh:
            VELTO_REQUIRE_TOOLS(Tool::SshServer);
            break;
        }
    }

    // The server of this run, with the credentials it needs set in the plug-in.
    std::unique_ptr<GitServer> start_server() {
        switch (GetParam()) {
        case Kind::Daemon:
            return std::make_unique<GitDaemon>();
        case Kind::Http: {
            auto server = std::make_unique<HttpGitServer>("alice", test_password);
            set_credentials("alice", test_password);
            return server;
        }
        case Kind::Ssh: {
            auto server = std::make_unique<SshGitServer>(test_passphrase);
            over_ssh = true;
            // Login needs the host key in known_hosts, the key pair and its passphrase. The
            // refusal cases of SshTest spoil these one at a time.
            server->write_known_hosts(environment().home());
            set_ssh_credentials(*server, server->user(), test_passphrase);
            return server;
        }
        }
        // The switch returns for every Kind; this covers only a value outside the enumeration.
        return nullptr;
    }
};

TEST_P(EveryServerTest, FetchBringsAColleaguesCommitWithTheRemotesMessages) {
    const std::unique_ptr<GitServer> server = start_server();
    const fs::path bare = serve(*server);
    add_origin(server->url("r"));
    const std::string commit = colleague_pushes(bare, "news.txt");

    const CallResult fetched = network("_fetch");
    expect_fetched(fetched, commit);
    // Records that the server's text was seen at all; without it the checks in the loop would pass
    // on output with no such line.
    bool remote_message = false;
    for (const std::string& line : prints(fetched)) {
        // rfind() with position 0 can match only at the start of the line, so this is a prefix
        // test.
        if (line.rfind("remote: ", 0) == 0) {
            remote_message = true;
            EXPECT_NE(line.back(), '\r');
            // The server's line ends split its text into lines: none is shown.
            EXPECT_EQ(line.find("\\x0d"), std::string::npos) << line;
            EXPECT_EQ(line.find("\\x0a"), std::string::npos) << line;
            // The search starts at index 1 to pass over the line's own prefix. A second "remote: "
            // would mean that two messages were run together in one line.
            EXPECT_EQ(line.find("remote: ", 1), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(remote_message) << describe(fetched);
    EXPECT_TRUE(fsck_clean(project()));
    if (HasFailure()) {
        // The log is added only when something failed, and both secrets are taken out before it
        // reaches the test output.
        ADD_FAILURE() << redact(redact(server->log(), test_password), test_passphrase);
    }
}

// The editor's round: push a commit, pull a colleague's back.
TEST_P(EveryServerTest, PushThenPullAColleaguesCommit) {
    const std::unique_ptr<GitServer> server = start_server();
    const fs::path bare = serve(*server);
    add_origin(server->url("r"));

    const std::string mine = git_commit_all("mine");
    const CallResult pushed = network("_push", {Value(false)});
    EXPECT_EQ(prints(pushed).front(), "GitAPI: Performing push to origin");
    EXPECT_EQ(prints(pushed).back(), "GitAPI: Push ended") << describe(pushed);
    EXPECT_THAT(texts(pushed.output), Contains("[updated] refs/heads/main")) << describe(pushed);
    EXPECT_TRUE(pushed.popups.empty()) << describe(pushed);
    EXPECT_EQ(rev_parse(bare, "main"), mine);
    EXPECT_EQ(rev_parse(project(), "refs/remotes/origin/main"), mine);
    EXPECT_TRUE(fsck_clean(bare));

    // Cloned after the push above, so this commit has `mine` in its history and the pull can
    // fast-forward instead of merging.
    const std::string theirs = colleague_pushes(bare, "news.txt");
    const CallResult pulled = network("_pull");
    EXPECT_EQ(prints(pulled).front(), "GitAPI: Performing pull from origin");
    EXPECT_THAT(texts(pulled.output), Contains("GitAPI: Fast Forwarded")) << describe(pulled);
    EXPECT_EQ(prints(pulled).back(), "GitAPI: Pull ended");
    EXPECT_TRUE(pulled.popups.empty()) << describe(pulled);
    // Equality with the colleague's own commit shows that no merge commit was put on top.
    EXPECT_EQ(rev_parse(project(), "main"), theirs);
    EXPECT_EQ(read("news.txt"), "news.txt\n");
    EXPECT_TRUE(fsck_clean(project()));
    if (HasFailure()) {
        ADD_FAILURE() << redact(redact(server->log(), test_password), test_passphrase);
    }
}

// The last argument turns the parameter into the end of the test's name, for instance
// ".../GitDaemon". GoogleTest wants these names unique, non-empty and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Servers, EveryServerTest,
                         ::testing::Values(Kind::Daemon, Kind::Http, Kind::Ssh),
                         [](const auto& info) {
                             switch (info.param) {
                             case Kind::Daemon:
                                 return "GitDaemon";
                             case Kind::Http:
                                 return "Http";
                             case Kind::Ssh:
                                 return "Ssh";
                             }
                             return "";
                         });

// ---------------------------------------------------------------------------
// HTTP Basic authentication.

TEST_F(TransportTest, AWrongOrMissingPasswordFailsAtConnectAndEnds) {
    VELTO_REQUIRE_TOOLS(Tool::HttpServer);
    HttpGitServer server("alice", test_password);
    serve(server);
    add_origin(server.url("r"));
    const struct {
        const char* label;
        std::string user, pass;
    } cases[] = {
        {"wrong password", "alice", test_wrong_password},
        {"nothing set", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        set_credentials(c.user, c.pass);
        // Each case counts its own requests, so the bounds below hold for one fetch and not for
        // the sum of both.
        server.reset_request_counts();
        const CallResult fetched = network("_fetch");
        // network() looks only for the passwords in `secrets`, and the wrong one is not among
        // them, so the password of this case is checked here.
        EXPECT_TRUE(no_secrets(fetched, {c.pass}));
        expect_refused(fetched);
        // libgit2 asks again after each 401, at most 15 times: bounded, no loop.
        EXPECT_GE(server.rejected_count(), 2u);
        // One first request and at most 15 repeats make 16.
        EXPECT_LE(server.request_count(), 16u);
        // Equal counts mean that the server turned down every request, so none got past the login.
        EXPECT_EQ(server.rejected_count(), server.request_count());
    }
}

TEST_F(TransportTest, ASelfSignedCertificateIsRefusedBeforeAnythingIsSent) {
    VELTO_REQUIRE_TOOLS(Tool::HttpsServer);
    HttpsGitServer server("alice", test_password);
    serve(server);
    add_origin(server.url("r"));
    // The credentials are the right ones, so the refusal can only come from the certificate.
    set_credentials("alice", test_password);
    expect_refused(network("_fetch"));
    // The certificate is judged during the TLS handshake, before any HTTP request; zero requests
    // shows that the password never went out.
    EXPECT_EQ(server.request_count(), 0u);
}

// ---------------------------------------------------------------------------
// SSH: the key with its passphrase, the user name, the host key.

class SshTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        VELTO_REQUIRE_TOOLS(Tool::SshServer);
        // Reached only when sshd is installed, since the macro above returns otherwise. No
        // known_hosts file is written here: each test decides what the client knows about the
        // host.
        server = std::make_unique<SshGitServer>(test_passphrase, SshOptions{3});
        over_ssh = true;
        bare = serve(*server);
    }
    // The server's URL with `user@` replaced.
    std::string url_with_user(const std::string& user) {
        std::string url = server->url("r");
        const std::string own = server->user() + "@";
        // If the server's user is "u", then "u@" becomes "bob@" for "bob", and disappears with its
        // "@" for an empty name. The URL must contain the server's user: otherwise find() gives
        // npos and replace() throws.
        url.replace(url.find(own), own.size(), user.empty() ? "" : user + "@");
        return url;
    }
    std::unique_ptr<SshGitServer> server;
    fs::path bare;
};

TEST_F(SshTest, TheUrlsUserNameComesBeforeTheStoredOne) {
    const std::string commit = colleague_pushes(bare, "news.txt");
    server->write_known_hosts(environment().home());

    // Without a user in the URL libgit2 first asks for the user name alone:
    // the stored one.
    set_ssh_credentials(*server, server->user(), test_passphrase);
    add_origin(url_with_user(""));
    expect_fetched(network("_fetch"), commit);

    // With a user in the URL, as git does: that one, whatever is stored.
    git({"update-ref", "-d", "refs/remotes/origin/main"});
    git({"remote", "set-url", "origin", url_with_user(server->user())});
    // The stored name now differs from the one in the URL, so a login that works must have used
    // the URL's.
    set_ssh_credentials(*server, "nobody", test_passphrase);
    expect_fetched(network("_fetch"), commit);
}

TEST_F(SshTest, UnverifiedHostsAndBadKeysAreRefusedAtConnect) {
    add_origin(server->url("r"));
    const std::string seeded = rev_parse(bare, "main");
    // Gives the pushes below something to send, so that one getting through would move the
    // server's main and show in the last check.
    git_commit_all("not to be pushed");
    const fs::path other_key = root() / "other_key";
    // The second key has the same passphrase as the first, so it can be unlocked, and what remains
    // wrong is that the server does not know it.
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", test_passphrase, "-C", "other", "-f",
         other_key.string()});
    // The cases run in order on one project and one home directory, so each arranges again
    // whatever an earlier one may have spoiled.
    const struct {
        const char* label;
        std::function<void()> arrange;
    } cases[] = {
        {"host missing from known_hosts",
         [&] {
             // fs::remove() returns false without throwing when the file does not exist, as may be
             // so in this first case.
             fs::remove(environment().home() / ".ssh" / "known_hosts");
             set_ssh_credentials(*server, server->user(), test_passphrase);
         }},
        {"host key differs from known_hosts",
         [&] {
             server->write_wrong_known_hosts(environment().home());
             set_ssh_credentials(*server, server->user(), test_passphrase);
         }},
        {"wrong passphrase",
         [&] {
             server->write_known_hosts(environment().home());
             set_ssh_credentials(*server, server->user(), "not the " + test_passphrase);
         }},
        {"key the server does not know",
         [&] {
             server->write_known_hosts(environment().home());
             set_credentials(server->user(), "", other_key.string() + ".pub", other_key.string(),
                             test_passphrase);
         }},
        {"user the server does not know",
         [&] {
             server->write_known_hosts(environment().home());
             // The name has to change in the URL, because that one comes before the stored one.
             // Nothing sets the URL back afterwards, so this case must stay the last.
             git({"remote", "set-url", "origin", url_with_user("nobody-here")});
             set_ssh_credentials(*server, server->user(), test_passphrase);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.arrange();
        const CallResult fetched = network("_fetch");
        EXPECT_TRUE(no_secrets(fetched, {"not the " + test_passphrase}));
        expect_refused(fetched);
        const CallResult pushed = network("_push", {Value(true)});
        EXPECT_TRUE(no_secrets(pushed, {"not the " + test_passphrase}));
        expect_refused(pushed, "GitAPI: Performing push to origin");
    }
    EXPECT_EQ(rev_parse(bare, "main"), seeded);
}

// ---------------------------------------------------------------------------
// A reference the server refuses: reported, and the push still ends.

// An RSA key as ssh-keygen makes it, against sshd's default algorithms,
// which accept RSA keys only with rsa-sha2 signatures: libssh2 1.11 makes
// them, 1.10 signs with SHA-1 alone and is refused.
TEST_F(TransportTest, AnRsaKeyLogsInWithAnRsaSha2Signature) {
    VELTO_REQUIRE_TOOLS(Tool::SshServer);
    // libssh2_version() returns null when the library loaded at run time is older than the number
    // given; 0x010b00 reads as 1.11.0. With 0 it returns the version text for the message.
    if (libssh2_version(0x010b00) == nullptr) {
        GTEST_SKIP() << "libssh2 " << libssh2_version(0)
                     << " signs with RSA keys through SHA-1 only, which OpenSSH refuses by "
                        "default; the pinned build (libssh2 1.11) has rsa-sha2";
    }
    SshGitServer server(test_passphrase, SshOptions{6, "rsa"});
    // This test starts its server itself instead of using SshTest, so it has to set the flag too.
    over_ssh = true;
    const fs::path bare = serve(server);
    const std::string commit = colleague_pushes(bare, "news.txt");
    server.write_known_hosts(environment().home());
    set_ssh_credentials(server, server.user(), test_passphrase);
    add_origin(server.url("r"));
    expect_fetched(network("_fetch"), commit);
}

TEST_F(TransportTest, AReferenceRefusedByAServerHookIsShownAndThePushEnds) {
    VELTO_REQUIRE_TOOLS(Tool::GitDaemon);
    GitDaemon daemon;
    const fs::path bare = serve(daemon);
    // Installed only after serve(), because a push by path runs the update hook as well and the
    // seeding would be refused. Git passes the reference name as $1 and runs the hook only if it
    // is executable, hence 0755.
    write_file(bare / "hooks" / "update", "#!/bin/sh\necho \"no pushes to $1 today\"\nexit 1\n",
               0755);
    add_origin(daemon.url("r"));
    const std::string before = rev_parse(bare, "main");
    git_commit_all("refused");

    const CallResult pushed = network("_push", {Value(false)});
    EXPECT_THAT(texts(pushed.output), Contains("[rejected] refs/heads/main hook declined"))
        << describe(pushed);
    EXPECT_THAT(texts(pushed.output), Contains("remote: no pushes to refs/heads/main today"))
        << describe(pushed);
    // A reference turned down by the hook is not a failed transfer: the push ends as usual and no
    // popup appears.
    EXPECT_EQ(prints(pushed).back(), "GitAPI: Push ended");
    EXPECT_TRUE(pushed.popups.empty()) << describe(pushed);
    EXPECT_EQ(rev_parse(bare, "main"), before);
    EXPECT_EQ(rev_parse(project(), "refs/remotes/origin/main"), "");
}

// ---------------------------------------------------------------------------
// A transfer cut half-way, and the retry once the line is back.

TEST_F(TransportTest, ACutTransferKeepsTheRepositoryAndARetryCompletes) {
    VELTO_REQUIRE_TOOLS(Tool::GitDaemon);
    GitDaemon daemon;
    const fs::path bare = serve(daemon);
    const fs::path clone = root() / "colleague";
    git_in(root(), {"clone", "-q", bare.string(), clone.string()});
    std::string noise(1 << 20, '\0');
    // The fixed seed gives the same bytes on every run.
    std::mt19937 random(7);
    for (char& ch : noise) {
        ch = static_cast<char>(random());
    }
    write_file(clone / "noise.bin", noise); // incompressible: the pack stays big
    git_in(clone, {"add", "-A"});
    git_in(clone, {"commit", "-q", "-m", "noise"});
    git_in(clone, {"push", "-q", "origin", "main"});
    const std::string commit = rev_parse(clone, "HEAD");

    // The file alone is 1048576 bytes and the line is cut after 262144, about a quarter of the
    // way, so the pack cannot have arrived whole.
    CuttingProxy proxy(daemon.port(), 256 * 1024);
    add_origin("git://127.0.0.1:" + std::to_string(proxy.port()) + "/r.git");
    const std::string head = rev_parse(project(), "HEAD");
    const std::string refs = git({"for-each-ref"});

    const CallResult cut = network("_fetch");
    // Exactly one cut shows that the proxy caused the failure and that the plug-in did not connect
    // again by itself.
    EXPECT_EQ(proxy.cuts(), 1u);
    EXPECT_TRUE(reported(cut, "Could not fetch data from remote"));
    EXPECT_THAT(texts(cut.output), Not(Contains("GitAPI: Fetch ended")));
    EXPECT_EQ(git({"for-each-ref"}), refs);
    EXPECT_EQ(rev_parse(project(), "HEAD"), head);
    EXPECT_TRUE(fsck_clean(project()));

    // With 0 the proxy no longer cuts, so the same remote URL serves for the retry.
    proxy.set_cut_after(0);
    const CallResult retry = network("_fetch");
    // This also expects the "[new]" line, so the broken fetch must not have created origin/main.
    expect_fetched(retry, commit);
    EXPECT_TRUE(fsck_clean(project()));
    bool received = false;
    for (const std::string& line : prints(retry)) {
        received = received || line.rfind("Received ", 0) == 0;
    }
    EXPECT_TRUE(received) << describe(retry);
}

} // namespace
} // namespace velto_test
