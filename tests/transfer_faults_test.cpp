// Transfers that go wrong: a second pull before the merge commit, a server
// killed half-way through a fetch, a push cut on its way up, a wrong HTTP
// password on push, and a port where nothing listens.
#include "remote_support.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

namespace velto_test {
namespace {

using namespace std::chrono_literals;

// Incompressible, so that a pack carrying it stays this big.
std::string noise(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

class FaultTest : public RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        if (!HasFatalFailure()) {
            set_password(test_password);
        }
    }
    void set_password(const std::string& pass) {
        call("_set_credentials",
             {Value("alice"), Value(pass), Value(""), Value(""), Value(test_passphrase)});
    }
    // Every network call goes through here: no secret in anything it shows.
    CallResult network(const std::string& method, std::vector<Value> args = {}) {
        args.insert(args.begin(), Value("origin"));
        CallResult result = call(method, args);
        EXPECT_TRUE(no_secrets(result, {test_password, test_wrong_password, test_passphrase}));
        return result;
    }
    // What a failed transfer must leave as it was: every reference, HEAD, the
    // index and the working tree.
    std::string snapshot() {
        return git({"for-each-ref"}) + git({"rev-parse", "HEAD"}) + git({"ls-files", "--stage"}) +
               git({"status", "--porcelain=v2", "-uall"});
    }
    // Seeds the server's repository "r" with main, and points origin at `url`.
    fs::path serve(const GitServer& server, const std::string& url) {
        const fs::path served = server.make_bare_repo("r");
        git({"push", "-q", served.string(), "main"});
        git({"remote", "set-url", "origin", url});
        return served;
    }
    // A colleague's commit of a big file, pushed by path into `served`.
    std::string colleague_pushes_noise(const fs::path& served, std::size_t size) {
        const fs::path clone = root() / "big-colleague";
        git_in(root(), {"clone", "-q", served.string(), clone.string()});
        write_file(clone / "noise.bin", noise(size, 7));
        git_in(clone, {"add", "-A"});
        git_in(clone, {"commit", "-q", "-m", "noise"});
        git_in(clone, {"push", "-q", "origin", "main"});
        return rev_parse(clone, "HEAD");
    }
    bool merging() { return fs::exists(project() / ".git" / "MERGE_HEAD"); }
};

// ---------------------------------------------------------------------------
// A second pull while the first one's merge waits for its commit.

enum class Then { TheyCommitAnotherFile, TheyEditTheMergedFile, TheyDeleteTheBranch };

struct SecondPull {
    const char* name;
    bool first_conflicts; // our own commit edits the file theirs brings
    Then then;            // what happens on the remote before the second pull
};

void PrintTo(const SecondPull& c, std::ostream* out) {
    *out << c.name;
}

class SecondPullTest : public FaultTest, public ::testing::WithParamInterface<SecondPull> {};

// As git, the second pull goes over no merge waiting for its commit: the
// merge state and index stay, the merge commit names the commit whose merge
// the index holds, and what the remote has since comes with the next pull.
TEST_P(SecondPullTest, IsRefusedAndTheMergeCommitNamesTheCommitWhoseMergeTheIndexHolds) {
    const SecondPull& c = GetParam();
    const fs::path clone = colleague();
    const std::string theirs = commit_and_push(clone, "theirs.txt", "theirs 1\n", "theirs 1");
    const std::string ours =
        commit_here(c.first_conflicts ? "theirs.txt" : "ours.txt", "ours\n", "ours");
    const CallResult first = network("_pull");
    EXPECT_EQ(first.popups.size(), 1u) << describe(first);
    EXPECT_EQ(prints(first).back(), "GitAPI: Pull ended");
    EXPECT_TRUE(merging());
    const std::string staged = git({"ls-files", "--stage"});
    const std::string tree = read("theirs.txt");

    std::string next;
    switch (c.then) {
    case Then::TheyCommitAnotherFile:
        next = commit_and_push(clone, "other.txt", "other\n", "theirs 2");
        break;
    case Then::TheyEditTheMergedFile:
        next = commit_and_push(clone, "theirs.txt", "theirs 2\n", "theirs 2");
        break;
    case Then::TheyDeleteTheBranch:
        git_in(bare(), {"update-ref", "-d", "refs/heads/main"});
        break;
    }

    const CallResult second = network("_pull");
    EXPECT_TRUE(reported(second, "Could not pull from remote \"origin\". A merge is in progress "
                                 "(MERGE_HEAD exists). Commit it, or abort it with git, first"));
    EXPECT_EQ(second.popups.size(), 1u) << describe(second);
    EXPECT_FALSE(printed(second, "GitAPI: Pull ended"));
    EXPECT_EQ(git({"ls-files", "--stage"}), staged);
    EXPECT_EQ(read("theirs.txt"), tree);
    EXPECT_EQ(read(".git/MERGE_HEAD"), theirs + "\n");
    EXPECT_EQ(rev_parse(project(), "main"), ours);

    if (c.first_conflicts) {
        write("theirs.txt", "both\n");
        call("_stage_file", {Value("theirs.txt")});
    }
    EXPECT_TRUE(quiet(call("_commit", {Value("merge")})));
    EXPECT_EQ(parents(project(), "HEAD"), (std::vector<std::string>{ours, theirs}));
    EXPECT_EQ(git({"status", "--porcelain=v2"}), "");
    EXPECT_FALSE(merging());

    // Nothing of the colleague's is lost: what the refused pull would have
    // brought comes with the pull after the merge commit.
    if (!next.empty()) {
        const std::string merged = rev_parse(project(), "HEAD");
        const CallResult third = network("_pull");
        EXPECT_EQ(third.popups,
                  std::vector<std::string>{"GitAPI: Change are staged, make a merge commit."})
            << describe(third);
        EXPECT_TRUE(quiet(call("_commit", {Value("merge again")})));
        EXPECT_EQ(parents(project(), "HEAD"), (std::vector<std::string>{merged, next}));
        const bool edited = c.then == Then::TheyEditTheMergedFile;
        EXPECT_EQ(git({"show", edited ? "HEAD:theirs.txt" : "HEAD:other.txt"}),
                  edited ? "theirs 2\n" : "other\n");
    }
    EXPECT_TRUE(fsck_clean(project()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondPullTest,
    ::testing::Values(SecondPull{"AnotherFileIsNotMergedOnTop", false, Then::TheyCommitAnotherFile},
                      SecondPull{"AnEditOfTheStagedFile", false, Then::TheyEditTheMergedFile},
                      SecondPull{"AnotherFileOverConflicts", true, Then::TheyCommitAnotherFile},
                      SecondPull{"AVanishedBranch", false, Then::TheyDeleteTheBranch}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The server or the line goes away in the middle of a transfer.

TEST_F(FaultTest, AServerKilledHalfWayThroughAFetchLosesNothingAndARetryCompletes) {
    VELTO_REQUIRE_TOOLS(Tool::GitDaemon);
    GitDaemon daemon;
    CuttingProxy proxy(daemon.port());
    const fs::path served =
        serve(daemon, "git://127.0.0.1:" + std::to_string(proxy.port()) + "/r.git");
    const std::size_t size = 16 << 20; // far more than the socket buffers hold
    const std::string commit = colleague_pushes_noise(served, size);
    const std::string seeded = rev_parse(project(), "refs/remotes/origin/main");
    const std::string before = snapshot();

    // The transfer stands still after its first half megabyte; the daemon and
    // its upload-pack die by SIGKILL; what they had sent still arrives.
    proxy.hold_after(512 * 1024);
    std::thread killer([&] {
        if (proxy.wait_until_held(60s)) {
            daemon.kill();
        }
        proxy.release();
    });
    const CallResult killed = network("_fetch");
    killer.join();
    EXPECT_FALSE(daemon.running());
    EXPECT_GE(proxy.bytes_to_client(), 512u * 1024);
    EXPECT_LT(proxy.bytes_to_client(), size);
    EXPECT_TRUE(reported(killed, "Could not fetch data from remote"));
    EXPECT_EQ(prints(killed).front(), "GitAPI: Performing fetch from origin");
    EXPECT_THAT(texts(killed.output), Not(Contains("GitAPI: Fetch ended")));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(fsck_clean(project()));
    const std::string objects = git({"count-objects", "-v"});
    EXPECT_THAT(objects, HasSubstr("\ngarbage: 0\n")); // no partial pack

    daemon.start();
    const CallResult retry = network("_fetch");
    EXPECT_EQ(prints(retry).back(), "GitAPI: Fetch ended") << describe(retry);
    EXPECT_TRUE(retry.popups.empty()) << describe(retry);
    EXPECT_THAT(texts(retry.output), Contains("[updated] " + seeded.substr(0, 7) + "..." +
                                              commit.substr(0, 7) + " refs/remotes/origin/main"))
        << describe(retry);
    EXPECT_EQ(rev_parse(project(), "refs/remotes/origin/main"), commit);
    EXPECT_EQ(git({"cat-file", "-s", commit + ":noise.bin"}), std::to_string(size) + "\n");
    EXPECT_TRUE(fsck_clean(project()));
}

TEST_F(FaultTest, APushCutOnItsWayUpMovesNothingAndARetryCompletes) {
    VELTO_REQUIRE_TOOLS(Tool::GitDaemon);
    GitDaemon daemon;
    CuttingProxy proxy(daemon.port(), 256 * 1024, CuttingProxy::Direction::ToServer);
    const fs::path served =
        serve(daemon, "git://127.0.0.1:" + std::to_string(proxy.port()) + "/r.git");
    const std::string seeded = rev_parse(served, "main");
    const std::string mine = commit_here("noise.bin", noise(2 << 20, 11), "mine");
    const std::string before = snapshot();

    // libgit2 goes on writing into the connection the proxy closed: SIGPIPE,
    // which must not end the editor, nor stay blocked on its thread.
    const CallResult cut = network("_push", {Value(false)});
    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
    EXPECT_EQ(proxy.cuts(), 1u);
    EXPECT_TRUE(reported(cut, "Failed to push"));
    EXPECT_THAT(texts(cut.output), Not(Contains("GitAPI: Push ended")));
    EXPECT_THAT(texts(cut.output), Not(Contains("[updated] refs/heads/main")));
    EXPECT_EQ(rev_parse(served, "main"), seeded);
    EXPECT_TRUE(fsck_clean(served));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(fsck_clean(project()));

    proxy.set_cut_after(0);
    const CallResult retry = network("_push", {Value(false)});
    EXPECT_EQ(prints(retry).back(), "GitAPI: Push ended") << describe(retry);
    EXPECT_THAT(texts(retry.output), Contains("[updated] refs/heads/main")) << describe(retry);
    EXPECT_TRUE(retry.popups.empty()) << describe(retry);
    EXPECT_EQ(rev_parse(served, "main"), mine);
    EXPECT_EQ(rev_parse(project(), "refs/remotes/origin/main"), mine);
    EXPECT_TRUE(fsck_clean(served));
}

// ---------------------------------------------------------------------------
// Refused at the connect step: nothing is sent, nothing changes.

TEST_F(FaultTest, AWrongPasswordStopsAnHttpPushAtConnectAndEnds) {
    VELTO_REQUIRE_TOOLS(Tool::HttpServer);
    HttpGitServer server("alice", test_password);
    const fs::path served = serve(server, server.url("r"));
    const std::string seeded = rev_parse(served, "main");
    const std::string mine = commit_here("mine.txt", "mine\n", "mine");
    const std::string before = snapshot();

    set_password(test_wrong_password);
    server.reset_request_counts();
    const CallResult refused = network("_push", {Value(true)});
    EXPECT_TRUE(reported(refused, could_not_connect("origin")));
    EXPECT_EQ(prints(refused), std::vector<std::string>{"GitAPI: Performing push to origin"});
    EXPECT_EQ(refused.output.size(), 2u) << describe(refused);
    // libgit2 asks again after each 401, at most 15 times: bounded, no loop,
    // and never past the receive-pack advertisement.
    EXPECT_GE(server.rejected_count(), 2u);
    EXPECT_LE(server.request_count(), 16u);
    EXPECT_EQ(server.rejected_count(), server.request_count());
    for (const std::string& request : server.requests()) {
        EXPECT_THAT(request, StartsWith("401 GET /git/r.git/info/refs?service=git-receive-pack "));
    }
    EXPECT_EQ(rev_parse(served, "main"), seeded);
    EXPECT_EQ(snapshot(), before);

    // Only the password stood in the way.
    set_password(test_password);
    const CallResult pushed = network("_push", {Value(true)});
    EXPECT_EQ(prints(pushed).back(), "GitAPI: Push ended") << describe(pushed);
    EXPECT_EQ(rev_parse(served, "main"), mine);
}

// A pending merge is part of what must stay: the failed calls come between a
// pull's merge and its commit.
TEST_F(FaultTest, APortWhereNothingListensStopsPullAndPushAtConnect) {
    const std::string theirs = commit_and_push(colleague(), "theirs.txt", "theirs\n", "theirs");
    const std::string ours = commit_here("ours.txt", "ours\n", "ours");
    network("_pull");
    ASSERT_TRUE(merging());
    const std::string before = snapshot();
    const std::string fetch_head = read(".git/FETCH_HEAD");

    const std::string port = std::to_string(free_port());
    const struct {
        const char* method;
        std::vector<Value> args;
        const char* start;
    } methods[] = {
        {"_pull", {}, "GitAPI: Performing pull from origin"},
        {"_push", {Value(false)}, "GitAPI: Performing push to origin"},
        {"_push", {Value(true)}, "GitAPI: Performing push to origin"},
    };
    for (const std::string& url :
         {"git://127.0.0.1:" + port + "/r.git", "http://127.0.0.1:" + port + "/r.git"}) {
        git({"remote", "set-url", "origin", url});
        for (const auto& m : methods) {
            SCOPED_TRACE(std::string(m.method) + " " + url);
            // libgit2 1.5.1 loses its git:// stream when a push cannot
            // connect; the plug-in's side of it is leak-checked over http://.
            const LibraryLeaksIgnored ignored(url.rfind("git://", 0) == 0 &&
                                              std::string(m.method) == "_push");
            const CallResult result = network(m.method, m.args);
            EXPECT_TRUE(reported(result, could_not_connect("origin")));
            EXPECT_EQ(prints(result), std::vector<std::string>{m.start});
            EXPECT_EQ(result.output.size(), 2u) << describe(result);
            EXPECT_EQ(snapshot(), before);
            EXPECT_EQ(read(".git/FETCH_HEAD"), fetch_head);
        }
    }
    EXPECT_EQ(rev_parse(bare(), "main"), theirs);
    EXPECT_TRUE(quiet(call("_commit", {Value("merge")})));
    EXPECT_EQ(parents(project(), "HEAD"), (std::vector<std::string>{ours, theirs}));
}

} // namespace
} // namespace velto_test
