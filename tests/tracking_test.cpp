// Branches that follow a remote's: a colleague's branch checked out by its
// name after a fetch, and the upstream a first push sets, checked with git.
#include "remote_support.h"

namespace velto_test {
namespace {

// Tests how the plug-in ties a local branch to a remote's, by calling its methods and then asking
// git what came of them. For checkouts, a colleague's clone pushes a branch, fetch() brings its
// remote-tracking name into the project, and _checkout_branch must make a local branch of it or
// leave everything alone. For pushes, a new local branch goes up and its upstream settings are
// read back. The order matters: the project knows nothing of a colleague's branch until fetch()
// has run.
class TrackingTest : public RemoteTest {
protected:
    // A colleague's branch `name` with one commit, pushed; its commit.
    std::string push_colleagues_branch(const std::string& name) {
        const fs::path clone = colleague("colleague-" + name);
        git_in(clone, {"checkout", "-q", "-b", name});
        // File name, text and commit message all come from the branch name: "feature" gives
        // feature.txt holding "feature" and a line end, which a test can read back after the
        // checkout.
        return commit_and_push(clone, name + ".txt", name + "\n", name);
    }
    void fetch() {
        EXPECT_EQ(prints(call("_fetch", {Value("origin")})).back(), "GitAPI: Fetch ended");
    }
};

TEST_F(TrackingTest, AColleaguesBranchIsCreatedTrackedAndCheckedOut) {
    const std::string theirs = push_colleagues_branch("feature");
    fetch();

    const CallResult checkout = call("_checkout_branch", {Value("feature")});
    EXPECT_TRUE(quiet(checkout));
    EXPECT_EQ(checkout.result, Value(true));
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/feature\n");
    EXPECT_EQ(rev_parse(project(), "feature"), theirs);
    EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature\n");
    EXPECT_EQ(git({"config", "branch.feature.merge"}), "refs/heads/feature\n");
    EXPECT_EQ(read("feature.txt"), "feature\n");
    // Empty output means that index and working tree match the new HEAD; a checkout that moved
    // HEAD alone would list feature.txt as deleted.
    EXPECT_EQ(git({"status", "--porcelain"}), "");
    EXPECT_EQ(call("_get_current_branch_name").result, Value("feature"));
}

TEST_F(TrackingTest, ACheckoutThatWouldOverwriteLocalChangesCreatesNoBranch) {
    const fs::path clone = colleague("colleague-feature");
    git_in(clone, {"checkout", "-q", "-b", "feature"});
    commit_and_push(clone, ".gitignore", "theirs\n", "their ignores");
    fetch();
    write(".gitignore", "mine\n");
    const std::string head = rev_parse(project(), "HEAD");

    const CallResult checkout = call("_checkout_branch", {Value("feature")});
    EXPECT_TRUE(reported(checkout, "Could not checkout branch tree"));
    EXPECT_EQ(checkout.result, Value(false));
    // With --verify -q git reports a missing reference by status 1 and no message, so this shows
    // that the failed checkout left no branch behind.
    EXPECT_EQ(git_status({"rev-parse", "--verify", "-q", "refs/heads/feature"}).status, 1);
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(rev_parse(project(), "HEAD"), head);
    EXPECT_EQ(read(".gitignore"), "mine\n");
}

TEST_F(TrackingTest, NamesThatAreNoBranchOfExactlyOneRemoteAreStillNotFound) {
    push_colleagues_branch("feature");
    fetch();
    const std::string head = rev_parse(project(), "HEAD");
    // The remote-tracking name itself, and a name no remote has.
    for (const char* name : {"origin/feature", "nothing-like-it"}) {
        SCOPED_TRACE(name);
        const CallResult checkout = call("_checkout_branch", {Value(name)});
        EXPECT_TRUE(reported(checkout, "Could not find branch"));
        EXPECT_EQ(checkout.result, Value(false));
    }
    // Two remotes with the branch: which one is meant is the user's choice.
    git({"remote", "add", "mirror", bare().string()});
    // The mirror is the same repository as origin, so both remote-tracking names stand for the
    // same commit, and even then neither is picked.
    git({"fetch", "-q", "mirror"});
    const CallResult ambiguous = call("_checkout_branch", {Value("feature")});
    EXPECT_TRUE(reported(ambiguous, "Could not find branch"));
    EXPECT_EQ(git_status({"rev-parse", "--verify", "-q", "refs/heads/feature"}).status, 1);
    EXPECT_EQ(rev_parse(project(), "HEAD"), head);
}

TEST_F(TrackingTest, AFirstPushSetsTheUpstreamAsGitPushDashU) {
    git({"checkout", "-q", "-b", "topic"});
    const std::string mine = commit_here("topic.txt", "topic\n", "topic");
    const CallResult pushed = call("_push", {Value("origin"), Value(false)});
    EXPECT_EQ(prints(pushed).back(), "GitAPI: Push ended") << describe(pushed);
    EXPECT_TRUE(pushed.popups.empty()) << describe(pushed);
    EXPECT_EQ(git({"config", "branch.topic.remote"}), "origin\n");
    EXPECT_EQ(git({"config", "branch.topic.merge"}), "refs/heads/topic\n");
    const std::string verbose = git({"branch", "-vv", "--list", "topic"});
    EXPECT_NE(verbose.find("[origin/topic]"), std::string::npos) << verbose;
    // The 24 characters are the whole expected line with its line end. A commit not yet pushed
    // would put " [ahead 1]" before the line end, and the comparison would fail.
    EXPECT_EQ(git({"status", "-sb"}).substr(0, 24), "## topic...origin/topic\n");

    // An upstream already set is left as it is.
    git({"checkout", "-q", "-b", "other"});
    git({"branch", "-q", "--set-upstream-to=origin/main"});
    call("_push", {Value("origin"), Value(false)});
    EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "other@{upstream}"}), "origin/main\n");
}

TEST_F(TrackingTest, ARefusedPushSetsNoUpstream) {
    const fs::path clone = colleague();
    git_in(clone, {"checkout", "-q", "-b", "topic"});
    commit_and_push(clone, "theirs.txt", "theirs\n", "theirs");
    git({"checkout", "-q", "-b", "topic"});
    // Committed without fetching the colleague's topic, so the remote branch holds a commit that
    // this one lacks and the push is no fast-forward.
    commit_here("ours.txt", "ours\n", "ours");
    const CallResult pushed = call("_push", {Value("origin"), Value(false)});
    EXPECT_TRUE(reported(pushed, "Failed to push")) << describe(pushed);
    EXPECT_EQ(git_status({"config", "branch.topic.remote"}).status, 1);
}

} // namespace
} // namespace velto_test
