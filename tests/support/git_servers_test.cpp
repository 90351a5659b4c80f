// Proves the server fixtures with the git command line: each server really
// clones, pushes and fetches, rejects what it should, and goes away cleanly.
#include "git_servers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace velto_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

::testing::AssertionResult succeeded(const RunResult& r, const std::string& secret = {}) {
    // A caller whose command handled a password passes it as secret, so that stderr goes through
    // redact before it reaches the test log.
    if (r.ok()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "exit " << r.status << "\nstderr: " << redact(r.err, secret);
}

::testing::AssertionResult failed(const RunResult& r, const std::string& expected_in_stderr,
                                  const std::string& secret = {}) {
    // A failure for some other reason must not count: stderr also has to name the expected cause,
    // or a test of a refusal would pass on an unrelated error.
    if (r.ok()) {
        return ::testing::AssertionFailure() << "unexpectedly succeeded";
    }
    if (!contains(r.err, expected_in_stderr)) {
        return ::testing::AssertionFailure() << "stderr lacks '" << expected_in_stderr << "':\n"
                                             << redact(r.err, secret);
    }
    return ::testing::AssertionSuccess();
}

// Reads the state letter from the process's stat entry. A process that has ended but is not yet
// reaped still has that entry, with state Z, and counts as dead; so does text that has no closing
// parenthesis or stops before the state.
bool process_alive(pid_t pid) {
    std::string text;
    try {
        text = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::ios_base::failure&) {
        return false; // ended while it was read
    }
    // The command name stands in parentheses and may itself contain spaces or ')', so the search
    // runs from the end. In "42 (a) b) S 1" the last ')' is at index 8 and the state S two further
    // on, at 10.
    auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// The git command line in a HOME of its own.
class GitClient {
    IsolatedHome home_; // before env, which is made from it

public:
    // Public so that a test can change it between commands: git() passes it on as it stands at
    // each call, which is how the SSH test switches GIT_SSH_COMMAND.
    Env env = home_.env();

    std::string home() const { return home_.home().string(); }
    std::string path(const std::string& name) const { return home_.path(name); }

    RunResult git(const std::string& cwd, std::vector<std::string> args) const {
        args.insert(args.begin(), "git");
        return run(args, cwd, env);
    }

    // Answers git's user name and password prompts without putting either
    // into a URL or onto a command line.
    void answer_prompts(const std::string& user, const std::string& password) {
        // git runs the program named by GIT_ASKPASS with the prompt as its first argument. A
        // prompt that begins with Username gets the user, every other prompt the password. Both
        // come from the environment, so neither is written into the script, and mode 0700 lets git
        // execute it.
        write_file(path("askpass.sh"),
                   "#!/bin/sh\n"
                   "case \"$1\" in\n"
                   "  Username*) printf '%s\\n' \"$VELTO_TEST_USER\" ;;\n"
                   "  *) printf '%s\\n' \"$VELTO_TEST_PASSWORD\" ;;\n"
                   "esac\n",
                   0700);
        env["GIT_ASKPASS"] = path("askpass.sh");
        env["VELTO_TEST_USER"] = user;
        env["VELTO_TEST_PASSWORD"] = password;
    }
};

// Clone, commit, push; clone again and see it; push from there; fetch it back.
void expect_round_trip(const GitClient& c, const std::string& url, const std::string& secret = {}) {
    // Needs a fresh repository, because the first push creates main. A failing ASSERT returns from
    // this helper only and the calling test goes on, so callers that want to add the server's log
    // check HasFatalFailure afterwards.
    const std::string a = c.path("a"), b = c.path("b");
    ASSERT_TRUE(succeeded(c.git(c.home(), {"clone", "--quiet", url, a}), secret));
    write_file(a + "/file.txt", "one\n");
    ASSERT_TRUE(succeeded(c.git(a, {"add", "file.txt"})));
    ASSERT_TRUE(succeeded(c.git(a, {"commit", "--quiet", "-m", "first"})));
    ASSERT_TRUE(succeeded(c.git(a, {"push", "--quiet", "origin", "main"}), secret));

    ASSERT_TRUE(succeeded(c.git(c.home(), {"clone", "--quiet", url, b}), secret));
    EXPECT_EQ(read_file(b + "/file.txt"), "one\n");
    write_file(b + "/file.txt", "two\n");
    ASSERT_TRUE(succeeded(c.git(b, {"commit", "--quiet", "-am", "second"})));
    ASSERT_TRUE(succeeded(c.git(b, {"push", "--quiet", "origin", "main"}), secret));

    // Until now a knows only its own commit. The fetch moves origin/main there without touching
    // the working tree, and rev-parse prints full ids, so equal output proves that the second push
    // arrived and came back.
    ASSERT_TRUE(succeeded(c.git(a, {"fetch", "--quiet", "origin"}), secret));
    RunResult fetched = c.git(a, {"rev-parse", "origin/main"});
    RunResult pushed = c.git(b, {"rev-parse", "HEAD"});
    ASSERT_TRUE(succeeded(fetched));
    EXPECT_EQ(fetched.out, pushed.out);
}

} // namespace

// ---------------------------------------------------------------------------

TEST(Run, GivesExitCodeOutputsAndNothingButTheGivenEnvironment) {
    RunResult r = run({"sh", "-c", "echo out:$VELTO_X; echo err >&2; exit 7"}, "/",
                      Env{{"PATH", "/usr/bin:/bin"}, {"VELTO_X", "1"}});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "out:1\n");
    EXPECT_EQ(r.err, "err\n");

    // env prints all it was given, so the exact match shows that no variable of the test process
    // leaks through.
    EXPECT_EQ(run({"env"}, "/", Env{{"ONLY", "this"}}).out, "ONLY=this\n");
    // stdin is /dev/null, so a reader does not wait for the test's terminal.
    EXPECT_TRUE(succeeded(run({"cat"}, "/", Env{}, 5s)));

    // The background sleep inherits the shell's output. A runner that killed only the shell and
    // then read to the end of the output would wait out the 60 seconds; the 10 s bound catches
    // that.
    auto begin = std::chrono::steady_clock::now();
    RunResult hung = run({"sh", "-c", "sleep 60 & sleep 60"}, "/", Env{}, 1s);
    EXPECT_TRUE(hung.timed_out);
    EXPECT_NE(hung.status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

TEST(Run, FeedsInputWhileReadingOutputAndInheritsThisProcesssEnvironment) {
    ::setenv("VELTO_INHERITED", "yes", 1);
    // More than a pipe holds, echoed at once: a runner that wrote all of
    // it before reading would wait forever.
    const std::string input(1 << 20, 'x');
    const RunResult echoed = run({"sh", "-c", "cat; echo; echo $VELTO_INHERITED"}, "/", input);
    ::unsetenv("VELTO_INHERITED");
    EXPECT_TRUE(succeeded(echoed));
    // The input has no final newline, so the bare echo supplies the line break: 1048576 times x, a
    // newline, then the inherited value.
    EXPECT_EQ(echoed.out, input + "\nyes\n");

    // A program that cannot be started comes back as a failed result whose stderr names it, not as
    // an exception.
    const RunResult missing = run({"velto-no-such-program"});
    EXPECT_FALSE(missing.ok());
    EXPECT_THAT(missing.err, HasSubstr("cannot run velto-no-such-program"));
}

TEST(TempDir, RemovesItsWholeTreeOnceItsLastOwnerGoes) {
    std::string path;
    {
        // outer first has a folder of its own and then takes over inner's tree. That tree has to
        // survive inner's destructor and go with outer's, and the path is kept as a string because
        // both objects are gone at the last check.
        TempDir outer;
        {
            TempDir inner("velto-move");
            path = inner.path();
            std::filesystem::create_directories(inner / "a/b");
            write_file(inner / "a/b/f", "x");
            outer = std::move(inner);
        }
        EXPECT_TRUE(std::filesystem::exists(path + "/a/b/f"));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ChildProcess, StopEndsTheWholeTreeEvenWhenTermIsIgnored) {
    TempDir dir;
    // One sleep stays in the group, one escapes into a session of its own;
    // both ignore SIGTERM, so only the SIGKILL fallback ends them.
    ChildProcess child({"sh", "-c",
                        "trap '' TERM; sleep 300 & echo $! > in_group; "
                        "setsid sleep 300 & echo $! > own_session; wait"},
                       base_env(dir.path()), dir.path(), dir / "child.log");
    // The files appear a little after the start, so they are read afresh every 10 ms, up to 200
    // times. A pid counts only once its newline is there, since a file caught earlier could be
    // empty or incomplete. setsid becomes the sleep itself unless it leads a process group, so $!
    // names the right process.
    std::vector<pid_t> pids;
    for (int i = 0; i < 200 && pids.size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        pids.clear();
        for (const char* name : {"in_group", "own_session"}) {
            std::string text = read_file(dir / name);
            if (!text.empty() && text.back() == '\n') {
                pids.push_back(std::stoi(text));
            }
        }
    }
    ASSERT_EQ(pids.size(), 2u);
    // Both must be seen alive first; otherwise the checks after stop() could pass without proving
    // anything.
    for (pid_t p : pids) {
        ASSERT_TRUE(process_alive(p));
    }

    auto begin = std::chrono::steady_clock::now();
    // An ignored signal stays ignored across fork and exec, so the shell's trap covers both
    // sleeps. The 5 s limit is far below their 300 s and shows that they were ended, not waited
    // for.
    child.stop(300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_FALSE(child.running());
    for (pid_t p : pids) {
        EXPECT_FALSE(process_alive(p)) << "pid " << p;
    }
}

TEST(GitDaemon, PushesFetchesAndComesBackOnTheSamePort) {
    VELTO_REQUIRE_TOOLS(Tool::GitDaemon);
    GitDaemon daemon;
    daemon.make_bare_repo("project");
    GitClient client;
    expect_round_trip(client, daemon.url("project"));

    const int port = daemon.port();
    // running() gives only the fixture's own view; the refused ls-remote shows that the port is
    // really closed.
    daemon.stop();
    EXPECT_FALSE(daemon.running());
    EXPECT_TRUE(failed(client.git(client.home(), {"ls-remote", daemon.url("project")}),
                       "unable to connect"));

    daemon.start();
    // The URL is built anew after the restart, so ls-remote would also succeed on a different
    // port. Only this comparison shows that URLs handed out earlier still work.
    EXPECT_EQ(daemon.port(), port);
    RunResult refs = client.git(client.home(), {"ls-remote", daemon.url("project")});
    ASSERT_TRUE(succeeded(refs)) << daemon.log();
    EXPECT_THAT(refs.out, HasSubstr("refs/heads/main"));
}

TEST(HttpGitServer, RightPasswordPushesAndFetches) {
    VELTO_REQUIRE_TOOLS(Tool::HttpServer);
    HttpGitServer server("alice", "s3cret-pass");
    server.make_bare_repo("project");
    GitClient client;
    client.answer_prompts("alice", "s3cret-pass");
    expect_round_trip(client, server.url("project"), server.password());
    if (HasFatalFailure()) {
        ADD_FAILURE() << redact(server.log(), server.password());
    }

    auto requests = server.requests();
    EXPECT_EQ(requests.size(), server.request_count());
    // A logged line starts with status, method and path, and rfind with position 0 tests just that
    // beginning. The round trip pushes twice, so two successful receive-pack requests are due;
    // requests answered with another status are not counted.
    auto pushed = std::count_if(requests.begin(), requests.end(), [](const std::string& line) {
        return line.rfind("200 POST /git/project.git/git-receive-pack", 0) == 0;
    });
    EXPECT_EQ(pushed, 2);
}

TEST(HttpGitServer, WrongPasswordGets401AndTheClientGivesUp) {
    VELTO_REQUIRE_TOOLS(Tool::HttpServer);
    HttpGitServer server("alice", "s3cret-pass");
    server.make_bare_repo("project");
    GitClient client;
    client.answer_prompts("alice", "wrong-pass");
    // Counting starts here, so the numbers below belong to the one ls-remote.
    server.reset_request_counts();

    RunResult r = client.git(client.home(), {"ls-remote", server.url("project")});
    EXPECT_TRUE(failed(r, "Authentication failed", server.password()));
    // Not a matcher: a failure must not print the password it found.
    EXPECT_FALSE(contains(r.err, "wrong-pass"));

    // One anonymous try, one with the password, nothing more.
    EXPECT_GE(server.request_count(), 1u);
    // The exact number is left to git, but more than three would mean that it keeps offering the
    // bad password. The next check covers the other side: a request that was not rejected would
    // mean that the server let someone in.
    EXPECT_LE(server.request_count(), 3u);
    EXPECT_EQ(server.rejected_count(), server.request_count());

    server.reset_request_counts();
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpsGitServer, ServesASelfSignedCertificateThatClientsRefuse) {
    VELTO_REQUIRE_TOOLS(Tool::HttpsServer, Tool::Curl);
    HttpsGitServer server("alice", "s3cret-pass");
    server.make_bare_repo("project");
    const std::string url = server.url("project");
    ASSERT_THAT(url, StartsWith("https://127.0.0.1:"));
    GitClient client;
    client.answer_prompts("alice", "s3cret-pass");

    // curl is asked as well as git because its exit status names the cause exactly, while git's
    // stderr is only searched for a word.
    RunResult curl =
        run({"curl", "-sS", "-o", "/dev/null", url + "/info/refs"}, client.home(), client.env);
    EXPECT_EQ(curl.status, 60) << curl.err; // peer certificate cannot be authenticated
    EXPECT_TRUE(failed(client.git(client.home(), {"ls-remote", url}), "certificate"));
    // Refused during the handshake: no request ever reached the server.
    EXPECT_EQ(server.request_count(), 0u) << ::testing::PrintToString(server.requests());

    // Trusting exactly that certificate makes it a working git server.
    client.env["GIT_SSL_CAINFO"] = server.certificate_path();
    // Only the trusted certificate has changed since the refusal above, so success here shows that
    // nothing else stood in the way.
    RunResult refs = client.git(client.home(), {"ls-remote", url});
    EXPECT_TRUE(succeeded(refs, server.password())) << redact(server.log(), server.password());
    EXPECT_GE(server.request_count(), 1u);
}

TEST(SshGitServer, KeyLoginPushesFetchesAndTheHostKeyIsChecked) {
    VELTO_REQUIRE_TOOLS(Tool::SshServer, Tool::SshClient);
    const std::string passphrase = "correct horse battery";
    SshGitServer server(passphrase);
    server.make_bare_repo("project");
    GitClient client;
    server.write_known_hosts(client.home());
    const std::string known_hosts = client.path(".ssh/known_hosts");
    EXPECT_EQ(read_file(known_hosts), "[127.0.0.1]:" + std::to_string(server.port()) + " " +
                                          server.host_public_key() + "\n");

    // The private key opens with the passphrase and only with it.
    const std::string key = server.client_private_key_path();
    EXPECT_FALSE(run({"ssh-keygen", "-y", "-P", "not it", "-f", key}, "/", client.env).ok());
    RunResult derived = run({"ssh-keygen", "-y", "-P", passphrase, "-f", key}, "/", client.env);
    ASSERT_TRUE(succeeded(derived, passphrase));
    // Comparing 80 characters leaves a differing comment at the end of the line out of it. For an
    // ed25519 key, 12 characters of type and space plus 68 of base64 make exactly 80, the whole
    // key.
    EXPECT_THAT(read_file(server.client_public_key_path()), StartsWith(derived.out.substr(0, 80)));

    // OpenSSH's client cannot be given a passphrase, so it gets a plain copy.
    const std::string plain = client.path("id_plain");
    // ssh refuses a private key that others can read, hence 0600. ssh-keygen -p rewrites its file
    // in place, so it works on a copy and the server's key stays encrypted for the check further
    // down.
    write_file(plain, read_file(key), 0600);
    ASSERT_TRUE(succeeded(
        run({"ssh-keygen", "-q", "-p", "-P", passphrase, "-N", "", "-f", plain}, "/", client.env),
        passphrase));
    // The options shut out the machine's own setup: no user configuration, no other keys from an
    // agent, no prompts, and no host that known_hosts does not list. git hands the command to a
    // shell, so the paths must not contain spaces.
    auto ssh_command = [&](const std::string& identity) {
        return "ssh -F /dev/null -i " + identity + " -o IdentitiesOnly=yes -o BatchMode=yes" +
               " -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + known_hosts;
    };
    client.env["GIT_SSH_COMMAND"] = ssh_command(plain);
    expect_round_trip(client, server.url("project"));
    if (HasFatalFailure()) {
        ADD_FAILURE() << server.log();
    }

    const std::string url = server.url("project");
    client.env["GIT_SSH_COMMAND"] = ssh_command(key); // encrypted, nothing to unlock it
    EXPECT_TRUE(failed(client.git(client.home(), {"ls-remote", url}), "Permission denied"));

    // Back to the key that worked, so the host key is the only thing left to refuse.
    client.env["GIT_SSH_COMMAND"] = ssh_command(plain);
    server.write_wrong_known_hosts(client.home());
    EXPECT_TRUE(
        failed(client.git(client.home(), {"ls-remote", url}), "Host key verification failed"));
}

TEST(CuttingProxy, ForwardsEverythingOrCutsAfterTheLimit) {
    VELTO_REQUIRE_TOOLS(Tool::GitDaemon);
    GitDaemon daemon;
    daemon.make_bare_repo("big");
    GitClient client;
    const std::string seed = client.path("seed");
    ASSERT_TRUE(succeeded(client.git(client.home(), {"init", "--quiet", seed})));
    std::string noise(1 << 20, '\0');
    // The fixed seed gives the same megabyte on every run, and the cast keeps the low byte of each
    // number.
    std::mt19937 random(42);
    for (char& ch : noise) {
        ch = static_cast<char>(random());
    }
    write_file(seed + "/noise.bin", noise); // incompressible: the pack stays ~1 MiB
    ASSERT_TRUE(succeeded(client.git(seed, {"add", "noise.bin"})));
    ASSERT_TRUE(succeeded(client.git(seed, {"commit", "--quiet", "-m", "noise"})));
    ASSERT_TRUE(succeeded(client.git(seed, {"push", "--quiet", daemon.url("big"), "main"})));

    // The seed was pushed to the daemon directly, before the proxy existed, so the proxy's
    // counters cover the two clones alone.
    CuttingProxy proxy(daemon.port());
    const std::string via_proxy = "git://127.0.0.1:" + std::to_string(proxy.port()) + "/big.git";
    ASSERT_TRUE(succeeded(
        client.git(client.home(), {"clone", "--quiet", via_proxy, client.path("whole")})));
    EXPECT_EQ(read_file(client.path("whole/noise.bin")), noise);
    EXPECT_EQ(proxy.cuts(), 0u);
    // The byte counter runs on across connections, so the total of the whole clone is kept here
    // and subtracted below.
    const std::size_t whole = proxy.bytes_to_client();
    EXPECT_GT(whole, noise.size());

    // 64 KiB is far less than the pack, so the cut falls inside the transfer. Exactly 65536
    // further bytes must reach the client, neither fewer nor more, and the connection count of 2
    // shows that git did not try again.
    proxy.set_cut_after(64 * 1024);
    RunResult cut = client.git(client.home(), {"clone", "--quiet", via_proxy, client.path("cut")});
    EXPECT_FALSE(cut.ok());
    EXPECT_EQ(proxy.cuts(), 1u);
    EXPECT_EQ(proxy.bytes_to_client() - whole, 64u * 1024);
    EXPECT_EQ(proxy.connections(), 2u);
}
