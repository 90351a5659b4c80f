// A merge waiting for its commit lives in the repository: across restarts of
// the editor, around what the user does with git meanwhile, and into no
// other project. Every check is git's own.
#include "remote_support.h"

namespace velto_test {
namespace {

class MergeAcrossSessionsTest : public RemoteTest {
protected:
    // Diverged: the colleague's commit on the remote, one of ours here.
    void SetUp() override {
        RemoteTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        theirs = commit_and_push(colleague(), "theirs.txt", "theirs\n", "theirs");
        ours = commit_here("ours.txt", "ours\n", "ours");
    }
    bool merging() { return fs::exists(project() / ".git/MERGE_HEAD"); }
    void pull_and_merge() {
        const CallResult pulled = call("_pull", {Value("origin")});
        ASSERT_EQ(pulled.popups,
                  std::vector<std::string>{"GitAPI: Change are staged, make a merge commit."})
            << describe(pulled);
        ASSERT_TRUE(merging());
    }
    // Everything the merge commit must leave: a clean tree, no merge state,
    // a sound repository, and a push the remote takes.
    void expect_merged_and_pushable() {
        EXPECT_EQ(parents(project(), "HEAD"), (std::vector<std::string>{ours, theirs}));
        EXPECT_EQ(git({"show", "HEAD:theirs.txt"}), "theirs\n");
        EXPECT_EQ(git({"show", "HEAD:ours.txt"}), "ours\n");
        EXPECT_FALSE(merging());
        EXPECT_EQ(git({"status", "--porcelain=v2"}), "");
        EXPECT_TRUE(fsck_clean(project()));
        const CallResult pushed = call("_push", {Value("origin"), Value(false)});
        EXPECT_EQ(prints(pushed).back(), "GitAPI: Push ended") << describe(pushed);
        EXPECT_EQ(rev_parse(bare(), "main"), rev_parse(project(), "HEAD"));
    }
    std::string theirs;
    std::string ours;
};

TEST_F(MergeAcrossSessionsTest, TheEditorRestartsBetweenThePullAndTheCommit) {
    pull_and_merge();
    call("_shut_down");
    reload_host();
    initialize();
    EXPECT_TRUE(quiet(call("_commit", {Value("Merge after a restart")})));
    expect_merged_and_pushable();
}

// The editor stand-in run twice, as a user would from a terminal.
TEST_F(MergeAcrossSessionsTest, TwoVeltoHostRunsPullThenCommit) {
    const CommandResult pull =
        run({VELTO_HOST_PATH, project().string(), "-"}, root(), "[\"_pull\", \"origin\"]\n");
    // The pop-up that asks for the merge commit makes the run's status 1.
    ASSERT_EQ(pull.status, 1) << pull.err;
    EXPECT_THAT(pull.err, ::testing::HasSubstr("GitAPI: Change are staged, make a merge commit."));
    EXPECT_TRUE(merging());
    const CommandResult commit = run({VELTO_HOST_PATH, project().string(), "-"}, root(),
                                     "[\"_commit\", \"Merge in a second run\"]\n");
    ASSERT_EQ(commit.status, 0) << commit.err;
    EXPECT_THAT(commit.err, ::testing::Not(::testing::HasSubstr("ERROR"))) << commit.err;
    expect_merged_and_pushable();
}

// The user aborts the merge with git: nothing of theirs is in the tree, so
// the commit has one parent and the next pull merges their work again.
TEST_F(MergeAcrossSessionsTest, AMergeAbortedWithGitInTheMiddleOfASession) {
    pull_and_merge();
    git({"merge", "--abort"});
    write("mine.txt", "mine\n");
    call("_stage_file", {Value("mine.txt")});
    EXPECT_TRUE(quiet(call("_commit", {Value("After the abort")})));
    EXPECT_EQ(parents(project(), "HEAD"), std::vector<std::string>{ours});
    EXPECT_FALSE(fs::exists(project() / "theirs.txt"));
    ours = rev_parse(project(), "HEAD");

    pull_and_merge();
    EXPECT_TRUE(quiet(call("_commit", {Value("Merge again")})));
    expect_merged_and_pushable();
}

// The same object opens another project: its commits merge nothing of the
// first one's.
TEST_F(MergeAcrossSessionsTest, AnotherProjectOpenedAfterwardsCommitsNoMerge) {
    pull_and_merge();
    const fs::path other = root() / "other";
    fs::create_directories(other);
    git_in(other, {"init", "-q"});
    write_file(other / "o.txt", "o\n");
    git_in(other, {"add", "-A"});
    git_in(other, {"commit", "-q", "-m", "other base"});
    const std::string base = rev_parse(other, "HEAD");
    call("_shut_down");
    ASSERT_EQ(call("_initialize", {Value(other.string())}).result, Value(true));

    EXPECT_TRUE(quiet(call("_commit", {Value("Other project")})));
    EXPECT_EQ(git_in(other, {"rev-parse", "HEAD^@"}), base);
    EXPECT_TRUE(fsck_clean(other));
    EXPECT_TRUE(merging()); // the first project's merge is still there for it
}

// As git switch: while the merge waits, no other branch is checked out, so
// that its commit cannot land there.
TEST_F(MergeAcrossSessionsTest, NoOtherBranchIsCheckedOutWhileTheMergeWaits) {
    git({"branch", "other", "main~1"});
    pull_and_merge();
    const std::string index = git({"ls-files", "--stage"});
    const CallResult result = call("_checkout_branch", {Value("other")});
    EXPECT_TRUE(reported(result, "Could not checkout branch tree. A merge is in progress "
                                 "(MERGE_HEAD exists). Commit it, or abort it with git, first"));
    EXPECT_EQ(result.result, Value(false));
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(git({"ls-files", "--stage"}), index);
    EXPECT_EQ(read(".git/MERGE_HEAD"), theirs + "\n");
}

// A merge begun with git is the user's: a pull, whether the remote has
// nothing new or a fast-forward, refuses to go over it and leaves it whole.
TEST_F(MergeAcrossSessionsTest, AMergeBegunWithGitIsLeftWholeByAPull) {
    git({"fetch", "-q", "origin"});
    git({"reset", "-q", "--hard", "origin/main"}); // nothing new on the remote
    ours = theirs;
    git({"checkout", "-q", "-b", "side", "main~1"});
    const std::string side = commit_here("side.txt", "side\n", "side");
    git({"checkout", "-q", "main"});
    for (const bool remote_ahead : {false, true}) {
        SCOPED_TRACE(remote_ahead ? "fast-forward" : "nothing new");
        git({"reset", "-q", "--hard", ours});
        if (remote_ahead) {
            commit_and_push(colleague("ahead"), "ahead.txt", "ahead\n", "ahead");
        }
        git({"merge", "-q", "--no-commit", "--no-ff", "side"});
        const std::string index = git({"ls-files", "--stage"});
        const std::string merge_head = read(".git/MERGE_HEAD");

        const CallResult pulled = call("_pull", {Value("origin")});
        EXPECT_TRUE(reported(pulled, "Could not pull from remote \"origin\". A merge is in "
                                     "progress (MERGE_HEAD exists). Commit it, or abort it with "
                                     "git, first"));
        EXPECT_FALSE(printed(pulled, "GitAPI: Pull ended"));
        EXPECT_EQ(read(".git/MERGE_HEAD"), merge_head);
        EXPECT_EQ(git({"ls-files", "--stage"}), index);
        EXPECT_EQ(rev_parse(project(), "main"), ours);

        EXPECT_TRUE(quiet(call("_commit", {Value("Merge side")})));
        EXPECT_EQ(parents(project(), "HEAD"), (std::vector<std::string>{ours, side}));
        EXPECT_FALSE(merging());
        EXPECT_EQ(git({"status", "--porcelain=v2"}), "");
    }
}

// Conflicts git left in the index without a merge (a stash that did not
// apply cleanly) are the user's to resolve first, as git pull says.
TEST_F(MergeAcrossSessionsTest, AnIndexWithConflictsIsLeftWholeByAPull) {
    write("ours.txt", "stashed\n");
    git({"stash", "-q"});
    commit_here("ours.txt", "committed\n", "ours again");
    EXPECT_NE(git_status({"stash", "pop", "-q"}).status, 0);
    const std::string index = git({"ls-files", "--stage"});
    const std::string conflicted = read("ours.txt");
    const std::string head = rev_parse(project(), "HEAD");

    const CallResult pulled = call("_pull", {Value("origin")});
    EXPECT_TRUE(reported(pulled, "Could not pull from remote \"origin\". The index has unresolved "
                                 "conflicts. Resolve and commit them first"));
    EXPECT_EQ(git({"ls-files", "--stage"}), index);
    EXPECT_EQ(read("ours.txt"), conflicted);
    EXPECT_EQ(rev_parse(project(), "HEAD"), head);
    EXPECT_FALSE(merging());
}

// What a pull did not start it does not end: a bisect under way keeps its
// log through a fast-forward and through a pull with nothing new.
TEST_F(MergeAcrossSessionsTest, ABisectUnderWayKeepsItsLogThroughAPull) {
    git({"reset", "-q", "--hard", "origin/main"});
    git({"bisect", "start"});
    const std::string log = git({"bisect", "log"});
    for (const char* outcome : {"GitAPI: Fast Forwarded", "GitAPI: Already up to date"}) {
        SCOPED_TRACE(outcome);
        const CallResult pulled = call("_pull", {Value("origin")});
        EXPECT_TRUE(printed(pulled, outcome)) << describe(pulled);
        EXPECT_EQ(prints(pulled).back(), "GitAPI: Pull ended");
        EXPECT_EQ(git({"bisect", "log"}), log);
    }
    EXPECT_EQ(rev_parse(project(), "main"), theirs);
}

} // namespace
} // namespace velto_test
