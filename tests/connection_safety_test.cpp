// Connections as a studio has them and as a bad server makes them: secrets
// only for the remote's own server, the user's agent, keys, helper, proxy and
// certificate authorities, and servers that redirect, stay silent, trickle or
// never end their advertisement. Every case: no secret shown, the server's
// log, the repository unchanged on failure, the call back within its bound.
#include "hostile_servers.h"
#include "remote_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace velto_test {
namespace {

using namespace std::chrono_literals;

const std::string password = "hunter2-Secret!pw";
const std::string passphrase = "correct horse battery staple";

const std::string connect_failure =
    "Could not connect to remote \"origin\". Are your credentials correct? Try using a PAT "
    "token (in case you are using Github) as your password";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// An environment variable set for one scope, restored after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

class ConnectionTest : public RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        if (!HasFatalFailure()) {
            before_ = snapshot();
        }
    }
    void set_credentials(const std::string& user, const std::string& pass,
                         const std::string& public_key = "", const std::string& private_key = "",
                         const std::string& phrase = "") {
        call("_set_credentials",
             {Value(user), Value(pass), Value(public_key), Value(private_key), Value(phrase)});
    }
    void set_origin(const std::string& url) { git({"remote", "set-url", "origin", url}); }
    // Every network call: no secret shown, and back within `bound`.
    CallResult network(const std::string& method, std::chrono::seconds bound = 30s,
                       std::vector<Value> args = {}) {
        args.insert(args.begin(), Value("origin"));
        if (method == "_push") {
            args.push_back(Value(false));
        }
        const LibraryLeaksIgnored ignored(over_ssh);
        const auto start = std::chrono::steady_clock::now();
        CallResult result = call(method, args);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, bound) << method << " took "
                               << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                               << " s";
        EXPECT_TRUE(no_secrets(result, {password, passphrase}));
        // Nothing a server sent may reach the terminal as a control sequence.
        for (const OutputLine& line : result.output) {
            EXPECT_FALSE(contains(line.text, "\x1b")) << line.text;
        }
        for (const std::string& popup : result.popups) {
            EXPECT_FALSE(contains(popup, "\x1b")) << popup;
        }
        return result;
    }
    // References, HEAD, index and working tree.
    std::string snapshot() {
        return git({"for-each-ref"}) + git({"rev-parse", "HEAD"}) + git({"ls-files", "--stage"}) +
               git({"status", "--porcelain=v2", "-uall"});
    }
    // A failed call left the repository as it was, and whole.
    void expect_unchanged() {
        EXPECT_EQ(snapshot(), before_);
        EXPECT_TRUE(fsck_clean(project()));
    }
    // Fetch, pull and push each fail at connect and say `why`.
    void expect_every_call_refused(const std::string& why, std::chrono::seconds bound = 30s) {
        for (const char* method : {"_fetch", "_pull", "_push"}) {
            SCOPED_TRACE(method);
            const CallResult result = network(method, bound);
            EXPECT_TRUE(reported(result, connect_failure)) << describe(result);
            ASSERT_EQ(result.popups.size(), 1u) << describe(result);
            EXPECT_TRUE(contains(result.popups[0], why)) << describe(result);
        }
        expect_unchanged();
    }
    // A colleague's commit in the bare repository, to be fetched.
    std::string colleague_commit() {
        return commit_and_push(colleague(), "news.txt", "news\n", "news");
    }
    void expect_fetched(const CallResult& fetched, const std::string& commit) {
        EXPECT_EQ(prints(fetched).back(), "GitAPI: Fetch ended") << describe(fetched);
        EXPECT_TRUE(fetched.popups.empty()) << describe(fetched);
        EXPECT_EQ(rev_parse(project(), "refs/remotes/origin/main"), commit);
        EXPECT_TRUE(fsck_clean(project()));
    }
    // Serves a copy of the bare repository (the colleagues' commits with it)
    // from `server` as "r".
    fs::path serve(const GitServer& server) {
        const fs::path served = server.make_bare_repo("r");
        git_in(bare(), {"push", "-q", served.string(), "main"});
        return served;
    }

    bool over_ssh = false;
    std::string before_;
};

// ---------------------------------------------------------------------------
// Secrets go only where they belong.

TEST_F(ConnectionTest, ARedirectToAnotherHostGetsNoCredentials) {
    HostileOptions elsewhere;
    elsewhere.address = "127.0.0.2";
    HostileServer other(Misbehaviour::DemandPassword, elsewhere);
    HostileOptions redirecting;
    redirecting.redirect_to = other.url("http", "");
    HostileServer redirect(Misbehaviour::Redirect, redirecting);
    set_origin(redirect.url("http", "/git/r.git"));
    set_credentials("alice", password);

    expect_every_call_refused("redirect");
    EXPECT_GE(redirect.connections(), 3u);
    EXPECT_TRUE(contains(redirect.received(), "GET /git/r.git/info/refs")) << redirect.received();
    EXPECT_FALSE(contains(redirect.received(), "Authorization")) << redirect.received();
    // The other host was never even asked.
    EXPECT_EQ(other.connections(), 0u) << other.received();
}

TEST_F(ConnectionTest, APasswordInARemoteUrlIsNeverShown) {
    const std::string secret = "s3cret-in-url";
    const char* const urls[] = {
        "http://alice:s3cret-in-url@127.0.0.1:99999999/r.git", // a bad port
        "http://alice:s3cret-in-url@[127.0.0.1/r.git",         // an unclosed [
        "bogus://alice:s3cret-in-url@127.0.0.1/r.git",         // an unknown scheme
        "https://s3cret-in-url@127.0.0.1:1/r.git",             // a token as user name
    };
    for (const char* url : urls) {
        SCOPED_TRACE(redact(url, secret));
        run({"git", "config", "--remove-section", "remote.other"}, project());
        const CallResult created = call("_create_remote", {Value("other"), Value(url)});
        EXPECT_TRUE(no_secrets(created, {secret}));
        set_origin(url);
        for (const char* method : {"_fetch", "_pull", "_push"}) {
            const CallResult result = network(method, 30s);
            EXPECT_TRUE(no_secrets(result, {secret}));
            EXPECT_FALSE(result.popups.empty()) << method;
        }
        // velto-host shows what the editor would: no secret there either.
        const CommandResult host = run({VELTO_HOST_PATH, "--json", project().string(), "-"}, {},
                                       "[\"_create_remote\", \"other2\", \"" + std::string(url) +
                                           "\"]\n[\"_fetch\", \"origin\"]\n[\"_push\", "
                                           "\"origin\", false]\n");
        EXPECT_EQ(host.status, 1) << redact(host.err, secret); // calls that reported
        EXPECT_FALSE(contains(host.out + host.err, secret)) << redact(host.out + host.err, secret);
        EXPECT_TRUE(contains(host.out, "Could not connect")) << redact(host.out, secret);
        run({"git", "config", "--remove-section", "remote.other2"}, project());
    }
    expect_unchanged();
}

TEST_F(ConnectionTest, ARefusedPasswordIsOfferedOncePerCall) {
    VELTO_REQUIRE_TOOLS(Tool::HttpServer);
    HttpGitServer server("alice", password);
    serve(server);
    set_origin(server.url("r"));
    set_credentials("alice", "not-" + password);
    for (const char* method : {"_fetch", "_push"}) {
        SCOPED_TRACE(method);
        server.reset_request_counts();
        const CallResult result = network(method);
        EXPECT_TRUE(reported(result, connect_failure)) << describe(result);
        EXPECT_TRUE(contains(result.popups.at(0), "refused")) << describe(result);
        // One request without credentials, one with them: no replay.
        EXPECT_EQ(server.request_count(), 2u);
        EXPECT_EQ(server.rejected_count(), 2u);
    }
    expect_unchanged();
}

TEST_F(ConnectionTest, KeyPathsThatAreNotFilesAreRefusedBeforeConnecting) {
    HostileServer listener(Misbehaviour::Silent);
    set_origin(listener.url("ssh", "/r.git"));
    const fs::path fifo = root() / "key.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = root() / "key-folder";
    fs::create_directory(folder);
    const std::string key_file = (root() / "real_key").string();
    write_file(key_file, "not really a key\n");
    const struct {
        std::string public_key, private_key;
    } cases[] = {
        {"", "/dev/zero"},     {"/dev/zero", key_file},     {"", fifo.string()},
        {"", folder.string()}, {folder.string(), key_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.public_key + " " + c.private_key);
        set_credentials("git", "", c.public_key, c.private_key, passphrase);
        expect_every_call_refused("is not a regular file", 10s);
    }
    EXPECT_EQ(listener.connections(), 0u);
}

// ---------------------------------------------------------------------------
// Bad servers: every call ends, and says why.

struct BadServer {
    const char* name;
    Misbehaviour misbehaviour;
    const char* scheme;
    const char* why;
};

void PrintTo(const BadServer& c, std::ostream* out) {
    *out << c.name;
}

class BadServerTest : public ConnectionTest, public ::testing::WithParamInterface<BadServer> {};

TEST_P(BadServerTest, EveryCallEndsWithinItsBound) {
    const BadServer& c = GetParam();
    HostileOptions options;
    options.trickle_every = 200ms;
    options.connection_lifetime = 60s;
    HostileServer server(c.misbehaviour, options);
    set_origin(server.url(c.scheme, "/r.git"));
    over_ssh = std::string(c.scheme) == "ssh";
    set_credentials("alice", password);
    git({"config", "velto.readTimeout", "2"});
    git({"config", "velto.transferMemoryLimit", "8m"});

    expect_every_call_refused(c.why, 20s);
    EXPECT_GE(server.connections(), 3u);
    // The endless servers were stopped by the limit, not by their own bound.
    EXPECT_LT(server.bytes_sent(), std::size_t(200) << 20);
    EXPECT_FALSE(contains(server.received(), "Authorization")) << server.received();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, BadServerTest,
    ::testing::Values(BadServer{"SilentGit", Misbehaviour::Silent, "git", "timed out"},
                      BadServer{"SilentHttp", Misbehaviour::Silent, "http", "timed out"},
                      BadServer{"SilentHttps", Misbehaviour::Silent, "https", "timed out"},
                      BadServer{"SilentSsh", Misbehaviour::Silent, "ssh", "timed out"},
                      BadServer{"GitErrorText", Misbehaviour::ErrorWithControls, "git",
                                "\\x1b[2J\\x1b]0;owned\\x07go away"},
                      BadServer{"TrickleGit", Misbehaviour::Trickle, "git", "timed out"},
                      BadServer{"TrickleSsh", Misbehaviour::Trickle, "ssh", "timed out"},
                      BadServer{"EndlessGitAdvertisement", Misbehaviour::EndlessAdvertisement,
                                "git", "velto.transferMemoryLimit"},
                      BadServer{"EndlessHttpAdvertisement", Misbehaviour::EndlessHttpAdvertisement,
                                "http", "velto.transferMemoryLimit"}),
    [](const auto& info) { return std::string(info.param.name); });

// Over SSH the advertisement comes through libssh2: sshd runs a forced
// command that repeats one reference line for ever.
TEST_F(ConnectionTest, AnEndlessAdvertisementOverSshIsStopped) {
    VELTO_REQUIRE_TOOLS(Tool::SshServer);
    SshGitServer server(passphrase);
    over_ssh = true;
    server.write_known_hosts(environment().home());
    const std::string line = "003d" + std::string(40, 'a') + " refs/heads/main";
    write_file(server.dir() + "/authorized_keys",
               "command=\"yes '" + line + "'\" " + read_file(server.client_public_key_path()),
               0600);
    set_origin(server.url("r"));
    set_credentials(server.user(), "", server.client_public_key_path(),
                    server.client_private_key_path(), passphrase);
    git({"config", "velto.transferMemoryLimit", "8m"});
    git({"config", "velto.readTimeout", "5"});
    expect_every_call_refused("velto.transferMemoryLimit", 30s);
    EXPECT_TRUE(contains(server.log(), "Accepted publickey")) << server.log();
}

// The memory limit holds for the whole process: velto-host's peak while an
// endless advertisement arrives stays near the limit, above the peak of the
// same call against a server that refuses at once.
TEST_F(ConnectionTest, TheTransferMemoryLimitBoundsThePeak) {
    const auto fetch_peak_kb = [&](const std::string& url) {
        set_origin(url);
        const CommandResult fetched =
            run({VELTO_HOST_PATH, project().string(), "_fetch", "origin"}, project(), {}, 120s);
        EXPECT_EQ(fetched.status, 1) << fetched.out << fetched.err;
        return std::pair(fetched.max_rss_kb, fetched.out + fetched.err);
    };
    const long baseline_kb =
        fetch_peak_kb("http://127.0.0.1:" + std::to_string(free_port()) + "/r.git").first;
    const long limit_kb = 128 * 1024;
    git({"config", "velto.transferMemoryLimit", "128m"});
    for (const Misbehaviour misbehaviour :
         {Misbehaviour::EndlessAdvertisement, Misbehaviour::EndlessHttpAdvertisement}) {
        HostileOptions options;
        options.connection_lifetime = 100s;
        HostileServer server(misbehaviour, options);
        const bool http = misbehaviour == Misbehaviour::EndlessHttpAdvertisement;
        const auto [peak_kb, shown] = fetch_peak_kb(server.url(http ? "http" : "git", "/r.git"));
        EXPECT_THAT(shown, HasSubstr("velto.transferMemoryLimit"));
        EXPECT_TRUE(!peak_memory_is_meaningful || peak_kb - baseline_kb < limit_kb + limit_kb / 8)
            << baseline_kb << " KiB against a refusing server, " << peak_kb << " KiB";
        std::cout << "[ figures  ] velto-host peak at a 128m limit, " << (http ? "http" : "git")
                  << ": " << peak_kb << " KiB (" << baseline_kb
                  << " KiB against a refusing server), server sent " << server.bytes_sent()
                  << " bytes\n";
    }
}

TEST_F(ConnectionTest, AConnectionThatIsNeverAcceptedTimesOut) {
    // A listener whose queue is full: the kernel drops further handshakes.
    UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
    ASSERT_EQ(listen(listener.get(), 0), 0);
    socklen_t length = sizeof(in);
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&in), &length);
    std::vector<UniqueFd> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&in), sizeof(in));
    }
    std::this_thread::sleep_for(200ms);
    set_origin("http://127.0.0.1:" + std::to_string(ntohs(in.sin_port)) + "/r.git");
    git({"config", "velto.connectTimeout", "1"});
    expect_every_call_refused("timed out: no connection", 15s);
}

// A DNS server that never answers: finding the server is part of connecting,
// and bounded by the same time-out. velto-host runs where that server is the
// only resolver (user, mount and network namespaces of its own, see
// tests/tools/silent_dns_namespace.cpp), so the name is asked of no real
// server and nothing leaves the loopback. The resolver is told to wait 30
// seconds a try.
TEST_F(ConnectionTest, ANameServerThatNeverAnswersIsBoundedByTheConnectTimeout) {
    const std::string resolv_conf = (root() / "resolv.conf").string();
    const std::string nsswitch_conf = (root() / "nsswitch.conf").string();
    write_file(resolv_conf, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    write_file(nsswitch_conf, "hosts: files dns\n");
    set_origin("http://never-answered.velto-test.invalid:9418/r.git");
    git({"config", "velto.connectTimeout", "2"});
    const auto start = std::chrono::steady_clock::now();
    const CommandResult fetched = run({SILENT_DNS_NAMESPACE_PATH, resolv_conf, nsswitch_conf,
                                       VELTO_HOST_PATH, project().string(), "_fetch", "origin"},
                                      project(), {}, 60s);
    const auto took = std::chrono::steady_clock::now() - start;
    if (fetched.status == 77) {
        GTEST_SKIP() << "no user namespaces here: " << fetched.err;
    }
    const std::string shown = fetched.out + fetched.err;
    EXPECT_EQ(fetched.status, 1) << shown;
    EXPECT_THAT(shown, HasSubstr(connect_failure));
    EXPECT_THAT(shown, HasSubstr("timed out: the host name "
                                 "\"never-answered.velto-test.invalid\" did not resolve within 2 "
                                 "seconds (velto.connectTimeout)"));
    EXPECT_LT(took, 20s);
    std::cout << "[ figures  ] _fetch with a silent DNS server and a 2 s limit: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    expect_unchanged();
}

TEST_F(ConnectionTest, AConnectionRefusedSaysSo) {
    // Over http: libgit2 1.5.1's git:// transport loses its stream when the
    // connection fails, which the sanitizer builds would count against us.
    set_origin("http://127.0.0.1:" + std::to_string(free_port()) + "/r.git");
    expect_every_call_refused("was refused");
}

// ---------------------------------------------------------------------------
// The user's own set-up.

TEST_F(ConnectionTest, TheCredentialHelperIsAskedToldAndNeverShown) {
    VELTO_REQUIRE_TOOLS(Tool::HttpServer);
    HttpGitServer server("alice", password);
    const std::string commit = colleague_commit();
    serve(server);
    set_origin(server.url("r"));
    const std::string host = "host=127.0.0.1:" + std::to_string(server.port());

    // Refused: asked, then told to forget it; one request with it.
    LoggingCredentialHelper wrong(root().string(), "alice", "not-" + password);
    git({"config", "credential.helper", wrong.path()});
    server.reset_request_counts();
    const CallResult refused = network("_fetch");
    EXPECT_TRUE(reported(refused, connect_failure)) << describe(refused);
    EXPECT_TRUE(no_secrets(refused, {"not-" + password}));
    EXPECT_EQ(wrong.actions(), (std::vector<std::string>{"get", "erase"})) << wrong.log();
    EXPECT_TRUE(contains(wrong.log(), "protocol=http\n" + host + "\n")) << wrong.log();
    EXPECT_EQ(server.request_count(), 2u);
    expect_unchanged();

    // Accepted: asked, then told to keep it.
    const TempDir other("helper");
    LoggingCredentialHelper right(other.path(), "alice", password);
    git({"config", "credential.helper", right.path()});
    expect_fetched(network("_fetch"), commit);
    EXPECT_EQ(right.actions(), (std::vector<std::string>{"get", "store"})) << right.log();
    EXPECT_TRUE(contains(right.log(), "username=alice\npassword=" + password)) << "store";

    // Credentials set in the editor come first; the helper is asked once
    // the server refused them, the askpass program never.
    const TempDir third("helper");
    LoggingCredentialHelper after(third.path(), "alice", password);
    git({"config", "credential.helper", after.path()});
    const std::string askpass_log = third / "askpass.log";
    write_file(third / "askpass", "#!/bin/sh\necho \"$1\" >> '" + askpass_log + "'\necho x\n",
               0755);
    const ScopedEnv askpass("GIT_ASKPASS", (third / "askpass").c_str());
    set_credentials("alice", "not-" + password);
    expect_fetched(network("_fetch"), commit);
    EXPECT_EQ(after.actions(), (std::vector<std::string>{"get", "store"})) << after.log();
    set_credentials("alice", password);
    const CallResult fetched = network("_fetch");
    EXPECT_EQ(prints(fetched).back(), "GitAPI: Fetch ended") << describe(fetched);
    EXPECT_EQ(after.actions(), (std::vector<std::string>{"get", "store"})) << after.log();
    EXPECT_FALSE(fs::exists(askpass_log)) << read_file(askpass_log);
}

TEST_F(ConnectionTest, TheUsersProxyCarriesTheTransfer) {
    VELTO_REQUIRE_TOOLS(Tool::HttpServer);
    HttpGitServer server("alice", password);
    const std::string commit = colleague_commit();
    serve(server);
    set_origin(server.url("r"));
    set_credentials("alice", password);
    const ScopedEnv no_exceptions("no_proxy", nullptr);
    const struct {
        const char* label;
        bool through_config;
    } cases[] = {{"http.proxy", true}, {"http_proxy", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        git({"update-ref", "-d", "refs/remotes/origin/main"});
        LoggingProxy proxy;
        if (c.through_config) {
            git({"config", "http.proxy", proxy.url()});
        }
        const ScopedEnv variable("http_proxy", c.through_config ? nullptr : proxy.url().c_str());
        expect_fetched(network("_fetch"), commit);
        const std::vector<std::string> lines = proxy.request_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(),
                  "GET " + server.url("r") + "/info/refs?service=git-upload-pack HTTP/1.1");
        if (c.through_config) {
            git({"config", "--unset", "http.proxy"});
        }
    }
}

TEST_F(ConnectionTest, TheUsersCertificateAuthorityIsTrustedAndChecksStayOn) {
    VELTO_REQUIRE_TOOLS(Tool::HttpsServer);
    HttpsGitServer server("alice", password);
    const TestCertificateAuthority authority(root().string());
    authority.issue_for(server);
    const std::string commit = colleague_commit();
    serve(server);
    set_credentials("alice", password);
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/git/r.git";
    set_origin(url);

    // Not trusted yet (an authority named for another path is not this
    // server's): refused before anything is sent, and said so.
    git({"config", "http.https://localhost:" + std::to_string(server.port()) + "/other/.sslCAInfo",
         authority.certificate_path()});
    const CallResult untrusted = network("_fetch");
    run({"git", "config", "--remove-section",
         "http.https://localhost:" + std::to_string(server.port()) + "/other/"},
        project());
    EXPECT_TRUE(reported(untrusted, connect_failure)) << describe(untrusted);
    EXPECT_TRUE(contains(untrusted.popups.at(0), "certificate")) << describe(untrusted);
    EXPECT_EQ(server.request_count(), 0u);

    const fs::path folder = root() / "authorities";
    fs::create_directory(folder);
    fs::copy_file(authority.certificate_path(), folder / "ca.pem");
    run({"openssl", "rehash", folder.string()});
    const std::string ca = authority.certificate_path();
    const struct {
        const char* label;
        std::function<void()> trust;
    } cases[] = {
        {"http.sslCAInfo",
         [&] {
             git({"config", "http.sslCAInfo", ca});
         }},
        {"http.sslCAPath",
         [&] {
             git({"config", "http.sslCAPath", folder.string()});
         }},
        {"SSL_CERT_FILE", [&] { setenv("SSL_CERT_FILE", ca.c_str(), 1); }},
        {"http.<url>.sslCAInfo",
         [&] {
             git({"config",
                  "http.https://localhost:" + std::to_string(server.port()) + "/git/.sslCAInfo",
                  ca});
         }},
        {"GIT_SSL_CAINFO over http.sslCAInfo",
         [&] {
             git({"config", "http.sslCAInfo", "/nonexistent/ca.pem"});
             setenv("GIT_SSL_CAINFO", ca.c_str(), 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // libgit2 keeps the authorities it was given until it stops: a fresh start.
        call("_shut_down");
        reload_host();
        initialize();
        set_credentials("alice", password);
        c.trust();
        run({"git", "update-ref", "-d", "refs/remotes/origin/main"}, project());
        server.reset_request_counts();
        expect_fetched(network("_fetch"), commit);
        EXPECT_GE(server.request_count(), 2u);
        unsetenv("SSL_CERT_FILE");
        unsetenv("GIT_SSL_CAINFO");
        run({"git", "config", "--remove-section", "http"}, project());
        run({"git", "config", "--remove-section",
             "http.https://localhost:" + std::to_string(server.port()) + "/git/"},
            project());
    }
    // Through the user's https_proxy (or all_proxy), which libgit2 reaches
    // with CONNECT.
    for (const char* name : {"https_proxy", "all_proxy"}) {
        SCOPED_TRACE(name);
        const ScopedEnv no_exceptions("no_proxy", nullptr);
        LoggingProxy proxy;
        const ScopedEnv variable(name, proxy.url().c_str());
        git({"config", "http.sslCAInfo", ca});
        run({"git", "update-ref", "-d", "refs/remotes/origin/main"}, project());
        expect_fetched(network("_fetch"), commit);
        EXPECT_EQ(proxy.request_lines(),
                  std::vector<std::string>{"CONNECT localhost:" + std::to_string(server.port()) +
                                           " HTTP/1.1"});
        run({"git", "config", "--remove-section", "http"}, project());
    }

    // And with none of them again, the check is back on.
    call("_shut_down");
    reload_host();
    initialize();
    set_credentials("alice", password);
    EXPECT_TRUE(reported(network("_fetch"), connect_failure));
}

TEST_F(ConnectionTest, TheAgentsKeyThenTheUsersKeyFilesOpenSsh) {
    VELTO_REQUIRE_TOOLS(Tool::SshServer);
    SshGitServer server(passphrase);
    over_ssh = true;
    const std::string commit = colleague_commit();
    serve(server);
    server.write_known_hosts(environment().home());
    set_origin(server.url("r"));

    // The server takes only the agent's key; the editor set no credentials.
    SshAgent agent(root().string());
    write_file(server.dir() + "/authorized_keys", agent.public_key(), 0600);
    {
        const ScopedEnv socket("SSH_AUTH_SOCK", agent.socket().c_str());
        expect_fetched(network("_fetch"), commit);
    }
    EXPECT_TRUE(contains(server.log(), "Accepted publickey")) << server.log();

    // No agent: the key file under ~/.ssh, unlocked with the stored passphrase.
    git({"update-ref", "-d", "refs/remotes/origin/main"});
    write_file(server.dir() + "/authorized_keys", read_file(server.client_public_key_path()), 0600);
    const fs::path ssh_dir = environment().home() / ".ssh";
    fs::copy_file(server.client_private_key_path(), ssh_dir / "id_ed25519");
    fs::permissions(ssh_dir / "id_ed25519", fs::perms::owner_read | fs::perms::owner_write);
    set_credentials("", "", "", "", passphrase);
    expect_fetched(network("_fetch"), commit);
}

TEST_F(ConnectionTest, ServerTextCannotPaintTheTerminal) {
    VELTO_REQUIRE_TOOLS(Tool::GitDaemon);
    GitDaemon daemon;
    const fs::path served = serve(daemon);
    write_file(served / "hooks" / "update",
               "#!/bin/sh\nprintf 'a \\033]0;pwned\\007 b\\033[2J\\n'\nexit 1\n", 0755);
    set_origin(daemon.url("r"));
    git_commit_all("refused");
    const CallResult pushed = network("_push");
    EXPECT_TRUE(printed(pushed, "remote: a \\x1b]0;pwned\\x07 b\\x1b[2J")) << describe(pushed);
    EXPECT_TRUE(printed(pushed, "[rejected] refs/heads/main hook declined")) << describe(pushed);
    for (const OutputLine& line : pushed.output) {
        EXPECT_FALSE(contains(line.text, "\x1b")) << line.text;
    }
}

// ---------------------------------------------------------------------------
// The remote as configured: the plug-in reads it itself, as git would.

TEST_F(ConnectionTest, TheRemotesConfigurationIsHonoured) {
    const fs::path clone = colleague();
    const std::string news = commit_and_push(clone, "news.txt", "news\n", "news");
    git_in(clone, {"tag", "v1"});
    git_in(clone, {"push", "-q", "origin", "v1", "HEAD:refs/heads/topic", "HEAD:refs/heads/gone"});
    git({"fetch", "-q", "origin"});
    git_in(bare(), {"update-ref", "-d", "refs/heads/gone"});
    git({"tag", "-d", "v1"});

    // A short name rewritten by insteadOf, a second fetch refspec, pruning
    // and no tags, as remote.origin.* and url.*.insteadOf say.
    git({"config", "url." + bare().string() + ".insteadOf", "studio:"});
    set_origin("studio:");
    git({"config", "--add", "remote.origin.fetch", "+refs/heads/topic:refs/studio/topic"});
    git({"config", "remote.origin.prune", "true"});
    git({"config", "remote.origin.tagopt", "--no-tags"});
    const CallResult fetched = network("_fetch");
    EXPECT_EQ(prints(fetched).back(), "GitAPI: Fetch ended") << describe(fetched);
    EXPECT_EQ(rev_parse(project(), "refs/remotes/origin/main"), news);
    EXPECT_EQ(rev_parse(project(), "refs/studio/topic"), news);
    EXPECT_EQ(rev_parse(project(), "refs/remotes/origin/gone"), "");
    EXPECT_EQ(rev_parse(project(), "refs/tags/v1"), "");

    // A push goes to remote.origin.pushurl.
    const fs::path mirror = root() / "mirror.git";
    git_in(root(), {"clone", "-q", "--bare", bare().string(), mirror.string()});
    git({"config", "remote.origin.pushurl", mirror.string()});
    git({"merge", "-q", "--ff-only", "origin/main"});
    const std::string mine = git_commit_all("mine");
    const CallResult pushed = network("_push");
    EXPECT_EQ(prints(pushed).back(), "GitAPI: Push ended") << describe(pushed);
    EXPECT_EQ(rev_parse(mirror, "main"), mine);
    EXPECT_EQ(rev_parse(bare(), "main"), news);
    EXPECT_EQ(rev_parse(project(), "refs/remotes/origin/main"), mine);

    // A name the configuration does not have.
    const CallResult missing = call("_fetch", {Value("nowhere")});
    EXPECT_TRUE(reported(missing, "Could not lookup remote \"nowhere\"")) << describe(missing);
}

// ---------------------------------------------------------------------------
// http.extraHeader and the other http.<url>.* settings, matched as git
// matches them: each case fetched once by git and once by the plug-in from
// the same server, which logs the X- headers it is given.

TEST_F(ConnectionTest, ExtraHeadersGoWhereGitSendsThem) {
    VELTO_REQUIRE_TOOLS(Tool::HttpServer);
    HttpGitServer server("alice", password);
    serve(server);
    const std::string url = server.url("r");
    set_origin(url);
    const std::string here = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string helper =
        "credential.helper=!f() { echo username=alice; echo password=" + password + "; }; f";
    const struct {
        const char* label;
        std::vector<std::pair<std::string, std::string>> config; // HERE: scheme, host, port
        std::vector<std::string> sent;
    } cases[] = {
        {"everywhere", {{"http.extraHeader", "X-Studio: all"}}, {"HTTP_X_STUDIO=all"}},
        {"path prefix", {{"http.HERE/git.extraHeader", "X-Studio: git"}}, {"HTTP_X_STUDIO=git"}},
        {"the repository",
         {{"http.HERE/git/r.git.extraHeader", "X-Studio: r"}},
         {"HTTP_X_STUDIO=r"}},
        {"part of a segment", {{"http.HERE/gi.extraHeader", "X-Studio: gi"}}, {}},
        {"another path", {{"http.HERE/other/.extraHeader", "X-Studio: other"}}, {}},
        {"a wildcard host",
         {{"http.http://*.0.0.1:" + std::to_string(server.port()) + "/.extraHeader",
           "X-Studio: wild"}},
         {"HTTP_X_STUDIO=wild"}},
        {"another port", {{"http.http://127.0.0.1:1/.extraHeader", "X-Studio: port"}}, {}},
        {"another scheme",
         {{"http.https://127.0.0.1:" + std::to_string(server.port()) + "/.extraHeader",
           "X-Studio: tls"}},
         {}},
        {"another user",
         {{"http.http://bob@127.0.0.1:" + std::to_string(server.port()) + "/.extraHeader",
           "X-Studio: bob"}},
         {}},
        {"general, then closer: both",
         {{"http.extraHeader", "X-One: all"}, {"http.HERE/git.extraHeader", "X-Two: git"}},
         {"HTTP_X_ONE=all", "HTTP_X_TWO=git"}},
        {"closer, then general: the closer only",
         {{"http.HERE/git.extraHeader", "X-Two: git"}, {"http.extraHeader", "X-One: all"}},
         {"HTTP_X_TWO=git"}},
        {"an empty value drops those before it",
         {{"http.extraHeader", "X-One: all"},
          {"http.extraHeader", ""},
          {"http.extraHeader", "X-Two: after"}},
         {"HTTP_X_TWO=after"}},
    };
    set_credentials("alice", password);
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path by_git = root() / ("git-" + std::to_string(++number));
        git_in(root(), {"init", "-q", by_git.string()});
        git_in(by_git, {"remote", "add", "origin", url});
        for (auto [key, value] : c.config) {
            const size_t at = key.find("HERE");
            key = at == std::string::npos ? key : key.replace(at, 4, here);
            git_in(by_git, {"config", "--add", key, value});
            git({"config", "--add", key, value});
        }
        server.clear_headers();
        git_in(by_git, {"-c", "credential.helper=", "-c", helper, "fetch", "-q", "origin"});
        const std::vector<std::string> git_sent = server.x_headers();

        server.clear_headers();
        run({"git", "update-ref", "-d", "refs/remotes/origin/main"}, project());
        const CallResult fetched = network("_fetch");
        EXPECT_EQ(prints(fetched).back(), "GitAPI: Fetch ended") << describe(fetched);
        EXPECT_EQ(server.x_headers(), c.sent);
        EXPECT_EQ(git_sent, c.sent);
        run({"git", "config", "--remove-section", "http"}, project());
        for (const auto& [key, value] : c.config) {
            const size_t at = key.find("HERE");
            std::string name =
                at == std::string::npos ? key : std::string(key).replace(at, 4, here);
            run({"git", "config", "--unset-all", name}, project());
        }
    }
}

TEST_F(ConnectionTest, AnExtraHeaderCanCarryTheAuthorisationAndIsNeverShown) {
    VELTO_REQUIRE_TOOLS(Tool::HttpServer);
    HttpGitServer server("alice", password);
    const std::string commit = colleague_commit();
    serve(server);
    set_origin(server.url("r"));
    // A CI token in the header, no credentials of the editor's.
    const std::string token = "YWxpY2U6aHVudGVyMi1TZWNyZXQhcHc="; // alice:hunter2-Secret!pw
    git({"config", "http.extraHeader", "Authorization: Basic " + token});
    const CommandResult by_git = run({"git", "ls-remote", "-q", "origin"}, project());
    EXPECT_TRUE(by_git.ok()) << by_git.err;
    EXPECT_EQ(server.rejected_count(), 0u);
    server.reset_request_counts();
    const CallResult fetched = network("_fetch");
    expect_fetched(fetched, commit);
    EXPECT_EQ(server.rejected_count(), 0u);
    EXPECT_TRUE(no_secrets(fetched, {token}));

    // One that libgit2 will not send is refused, and its value not shown.
    for (const std::string& header : {"Host: " + token, "no colon " + token}) {
        SCOPED_TRACE(header);
        git({"config", "http.extraHeader", header});
        server.reset_request_counts();
        const CallResult refused = network("_fetch");
        EXPECT_TRUE(reported(refused, connect_failure)) << describe(refused);
        EXPECT_TRUE(no_secrets(refused, {token}));
        EXPECT_EQ(server.request_count(), 0u);
    }
}

TEST_F(ConnectionTest, CertificatesAreCheckedWhateverSslVerifySaysAndTheMessageSaysSo) {
    VELTO_REQUIRE_TOOLS(Tool::HttpsServer);
    HttpsGitServer server("alice", password);
    serve(server);
    set_credentials("alice", password);
    set_origin(server.url("r"));
    const struct {
        const char* label;
        std::function<void()> set;
        std::string said;
    } cases[] = {
        {"http.sslVerify",
         [&] {
             git({"config", "http.sslVerify", "false"});
         },
         "http.sslVerify is false, which the plug-in does not follow"},
        {"http.<url>.sslVerify",
         [&] {
             git({"config",
                  "http.https://127.0.0.1:" + std::to_string(server.port()) + "/.sslVerify",
                  "false"});
         },
         "http.sslVerify is false, which the plug-in does not follow"},
        {"GIT_SSL_NO_VERIFY", [&] { setenv("GIT_SSL_NO_VERIFY", "1", 1); },
         "GIT_SSL_NO_VERIFY is set, which the plug-in does not follow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.set();
        // git itself would now skip the check (and fetch).
        const CommandResult by_git = run(
            {"git", "-c",
             "credential.helper=!f() { echo username=alice; echo password=" + password + "; }; f",
             "ls-remote", "origin"},
            project());
        EXPECT_TRUE(by_git.ok()) << by_git.err;
        server.reset_request_counts();
        const CallResult refused = network("_fetch");
        unsetenv("GIT_SSL_NO_VERIFY");
        run({"git", "config", "--remove-section", "http"}, project());
        run({"git", "config", "--remove-section",
             "http.https://127.0.0.1:" + std::to_string(server.port()) + "/"},
            project());
        EXPECT_TRUE(reported(refused, connect_failure)) << describe(refused);
        ASSERT_EQ(refused.popups.size(), 1u);
        EXPECT_TRUE(contains(refused.popups[0], "certificate")) << describe(refused);
        EXPECT_TRUE(contains(refused.popups[0], c.said)) << describe(refused);
        EXPECT_EQ(server.request_count(), 0u);
    }
}

} // namespace
} // namespace velto_test
