// _pull from a bare repository by path: fast-forward, merge left for the next
// _commit (clean or with conflicts), up to date, and the ways it stops.
#include "remote_support.h"

namespace velto_test {
namespace {

// Histories are built first, then "_pull" runs through call() and its effect is read back with
// plain git. commit_and_push() puts a commit on the remote by way of a colleague's clone and
// commit_here() puts one on the local branch, so the side that moved decides which way the pull
// goes. What the user is told comes from the call's prints and pop-ups, and what happened comes
// from references, index and working files. A pending merge is carried to a later "_commit" by the
// repository itself, which is why several tests go on to commit and look at the parents.
class PullTest : public RemoteTest {
protected:
    // Git keeps MERGE_HEAD from the start of a merge until the commit that concludes it, so its
    // presence tells a waiting merge from a fast-forward or a finished one.
    bool merging() { return fs::exists(project() / ".git" / "MERGE_HEAD"); }
};

TEST_F(PullTest, AColleaguesCommitIsFastForwarded) {
    const std::string commit = commit_and_push(colleague(), "news.txt", "news\n", "news");
    const CallResult pulled = call("_pull", {Value("origin")});
    const std::vector<std::string> lines = prints(pulled);
    // Stops the test here on a shorter list, because lines.size() - 2 would wrap around for fewer
    // than two lines. With exactly three lines the index is 1, the line between start and end.
    ASSERT_GE(lines.size(), 3u) << describe(pulled);
    EXPECT_EQ(lines.front(), "GitAPI: Performing pull from origin");
    EXPECT_EQ(lines[lines.size() - 2], "GitAPI: Fast Forwarded");
    EXPECT_EQ(lines.back(), "GitAPI: Pull ended");
    EXPECT_TRUE(pulled.popups.empty()) << describe(pulled);
    // Equal counts mean that the output holds nothing besides the lines prints() returns.
    EXPECT_EQ(pulled.output.size(), lines.size()) << describe(pulled);

    EXPECT_EQ(rev_parse(project(), "main"), commit);
    // HEAD must still be attached to main; on a detached HEAD symbolic-ref fails, and later
    // commits would leave the branch behind.
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(rev_parse(project(), "FETCH_HEAD"), commit);
    EXPECT_EQ(read("news.txt"), "news\n");
    // Empty output means HEAD, index and working tree agree. Had the branch moved without a
    // checkout, news.txt would show up here as deleted.
    EXPECT_EQ(git({"status", "--porcelain=v2"}), "");
    EXPECT_FALSE(merging());

    // No merge is pending: the next commit has the one parent.
    write("mine.txt", "mine\n");
    call("_stage_file", {Value("mine.txt")});
    EXPECT_TRUE(quiet(call("_commit", {Value("after the pull")})));
    EXPECT_EQ(parents(project(), "HEAD"), std::vector<std::string>{commit});
    EXPECT_TRUE(fsck_clean(project()));
}

TEST_F(PullTest, AConfigurationAgainstFastForwardsStillFastForwards) {
    // With this setting git's own merge makes a merge commit even where a fast-forward is
    // possible. The pull is expected to ignore it, so main ends on the colleague's very commit.
    git({"config", "merge.ff", "false"});
    const std::string commit = commit_and_push(colleague(), "news.txt", "news\n", "news");
    const CallResult pulled = call("_pull", {Value("origin")});
    EXPECT_THAT(texts(pulled.output), Contains("GitAPI: Fast Forwarded")) << describe(pulled);
    EXPECT_EQ(rev_parse(project(), "main"), commit);
    EXPECT_FALSE(merging());
}

TEST_F(PullTest, NothingNewOrOnlyLocalCommitsAreUpToDate) {
    const std::string pushed = rev_parse(project(), "main");
    // The order counts: the first pass needs both branches on the same commit, and the commit made
    // in the second pass stays in the repository.
    for (bool local_commit : {false, true}) {
        SCOPED_TRACE(local_commit ? "local branch ahead" : "branches equal");
        const std::string head =
            local_commit ? commit_here("ahead.txt", "ahead\n", "ahead") : pushed;
        const CallResult pulled = call("_pull", {Value("origin")});
        EXPECT_EQ(prints(pulled),
                  (std::vector<std::string>{"GitAPI: Performing pull from origin",
                                            "GitAPI: Already up to date", "GitAPI: Pull ended"}))
            << describe(pulled);
        EXPECT_TRUE(pulled.popups.empty());
        EXPECT_EQ(rev_parse(project(), "main"), head);
        // A pull sends nothing: the local commit of the second pass must not reach the bare
        // repository.
        EXPECT_EQ(rev_parse(bare(), "main"), pushed);
        EXPECT_EQ(git({"status", "--porcelain=v2"}), "");
    }
}

// Diverged branches: the merge waits in the index for the next _commit, which
// makes a commit with HEAD's commit first and the fetched one second.
TEST_F(PullTest, ACleanMergeIsCompletedByTheNextCommit) {
    const std::string theirs = commit_and_push(colleague(), "theirs.txt", "theirs\n", "theirs");
    // Each side now has one commit the other lacks, on different files, so neither a fast-forward
    // nor a conflict is possible.
    const std::string ours = commit_here("ours.txt", "ours\n", "ours");

    const CallResult pulled = call("_pull", {Value("origin")});
    EXPECT_EQ(pulled.popups,
              std::vector<std::string>{"GitAPI: Change are staged, make a merge commit."})
        << describe(pulled);
    EXPECT_EQ(prints(pulled).back(), "GitAPI: Pull ended");
    EXPECT_THAT(texts(pulled.output), Not(Contains("GitAPI: Fast Forwarded")));
    // The merge result is in the index and the working tree, but the branch stays on the local
    // commit until "_commit" runs.
    EXPECT_EQ(rev_parse(project(), "main"), ours);
    EXPECT_EQ(read("theirs.txt"), "theirs\n");
    EXPECT_TRUE(merging());
    // The comparison is with HEAD, which already has ours.txt, so the colleague's file alone
    // counts as staged.
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "theirs.txt\n");

    EXPECT_TRUE(quiet(call("_commit", {Value("merge theirs")})));
    EXPECT_EQ(parents(project(), "HEAD"), (std::vector<std::string>{ours, theirs}));
    // Reads the raw commit object, where the two parent lines must follow each other in this
    // order; first-parent history then stays on the local branch.
    const std::string merge = git({"cat-file", "-p", "HEAD"});
    EXPECT_THAT(merge, HasSubstr("parent " + ours + "\nparent " + theirs + "\n"));
    EXPECT_FALSE(merging());
    EXPECT_EQ(git({"status", "--porcelain=v2"}), "");
    EXPECT_EQ(git({"ls-tree", "--name-only", "HEAD"}),
              ".gitattributes\n.gitignore\nours.txt\ntheirs.txt\n");

    // The note is cleared: the commit after it has one parent again.
    const std::string merged = rev_parse(project(), "HEAD");
    // Nothing was staged since the merge, so this commit repeats its parent's tree, and "_commit"
    // still makes it.
    EXPECT_TRUE(quiet(call("_commit", {Value("after the merge")})));
    EXPECT_EQ(parents(project(), "HEAD"), std::vector<std::string>{merged});
    EXPECT_TRUE(fsck_clean(project()));
}

TEST_F(PullTest, AConflictLeavesMarkersAndWaitsForTheResolvedCommit) {
    commit_here("shared.txt", "one\ntwo\nthree\n", "shared file");
    // The shared file has to be on the remote before the colleague changes it. Both sides then
    // edit line two of a common base, which gives a content conflict in that one line.
    git({"push", "-q", "origin", "main"});
    const fs::path clone = colleague();
    const std::string theirs =
        commit_and_push(clone, "shared.txt", "one\nTHEIRS\nthree\n", "theirs");
    const std::string ours = commit_here("shared.txt", "one\nOURS\nthree\n", "ours");

    const CallResult pulled = call("_pull", {Value("origin")});
    EXPECT_EQ(pulled.popups,
              std::vector<std::string>{
                  "GitAPI: Index has conflicts, Solve conflicts and make a merge commit."})
        << describe(pulled);
    EXPECT_EQ(prints(pulled).back(), "GitAPI: Pull ended");
    const std::string conflicted = read("shared.txt");
    EXPECT_THAT(conflicted, HasSubstr("<<<<<<< "));
    EXPECT_THAT(conflicted, HasSubstr("\nOURS\n=======\nTHEIRS\n>>>>>>> "));
    // Such a line would open a section with the base text, as in the diff3 style; the plain
    // two-sided style is wanted.
    EXPECT_THAT(conflicted, Not(HasSubstr("|||||||")));
    // The filter U lists unmerged paths, so the conflict must be recorded in the index and not
    // just written into the file.
    EXPECT_EQ(git({"diff", "--name-only", "--diff-filter=U"}), "shared.txt\n");
    EXPECT_EQ(rev_parse(project(), "main"), ours);

    // Unresolved, the commit is refused and the merge stays pending.
    EXPECT_TRUE(reported(call("_commit", {Value("too early")}), "Could not write index to tree"));
    EXPECT_EQ(rev_parse(project(), "main"), ours);

    write("shared.txt", "one\nBOTH\nthree\n");
    // Staging replaces the conflict entries of the path with one ordinary entry, after which the
    // index can be written as a tree.
    call("_stage_file", {Value("shared.txt")});
    EXPECT_TRUE(quiet(call("_commit", {Value("resolved")})));
    EXPECT_EQ(parents(project(), "HEAD"), (std::vector<std::string>{ours, theirs}));
    EXPECT_EQ(git({"show", "HEAD:shared.txt"}), "one\nBOTH\nthree\n");
    EXPECT_FALSE(merging());
    EXPECT_EQ(git({"status", "--porcelain=v2"}), "");
    EXPECT_TRUE(fsck_clean(project()));
}

TEST_F(PullTest, LocalChangesInTheWayStopTheFastForwardBranchUnmoved) {
    commit_here("shared.txt", "one\n", "shared file");
    git({"push", "-q", "origin", "main"});
    const std::string head = rev_parse(project(), "main");
    // The incoming commit changes the same tracked file that is edited but unstaged here, so a
    // checkout would have to overwrite the user's text.
    commit_and_push(colleague(), "shared.txt", "two\n", "theirs");
    write("shared.txt", "my unsaved work\n");

    const CallResult pulled = call("_pull", {Value("origin")});
    EXPECT_TRUE(reported(pulled, "Failed to checkout HEAD reference"));
    EXPECT_THAT(texts(pulled.output), Not(Contains("GitAPI: Pull ended")));
    EXPECT_THAT(texts(pulled.output), Not(Contains("GitAPI: Fast Forwarded")));
    // A branch that moved although the checkout was refused would make the next commit undo the
    // colleague's work.
    EXPECT_EQ(rev_parse(project(), "main"), head);
    EXPECT_EQ(read("shared.txt"), "my unsaved work\n");
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
}

TEST_F(PullTest, ABranchTheRemoteLacksIsNamedInAPopUpOnly) {
    git({"checkout", "-q", "-b", "topic"});
    const std::string head = rev_parse(project(), "HEAD");
    const CallResult pulled = call("_pull", {Value("origin")});
    EXPECT_EQ(pulled.popups,
              std::vector<std::string>{"GitAPI: Could not find remote branch HEAD for topic. "
                                       "Try pushing the branch first."});
    EXPECT_EQ(prints(pulled), std::vector<std::string>{"GitAPI: Performing pull from origin"});
    // Failures that go through the usual report add a second output entry; this one must leave the
    // start line alone there.
    EXPECT_EQ(pulled.output.size(), 1u) << describe(pulled);
    EXPECT_EQ(rev_parse(project(), "HEAD"), head);
    EXPECT_FALSE(merging());
}

} // namespace
} // namespace velto_test
