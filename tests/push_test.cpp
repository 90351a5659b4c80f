// _push to a bare repository by path: the current branch, with and without
// force, to a branch the remote has or lacks.
#include "remote_support.h"

#include <regex>

namespace velto_test {
namespace {

// Commits are made locally or by a colleague, "_push" is called with a remote name and a force
// flag, and the bare repository is then asked where its branches stand. The printed lines are
// checked along with that, since they carry the reference updates and the upload progress. The
// last two tests run tables of methods through the same checks, so they take in "_pull" and
// "_fetch" as well and show which failures the network methods have in common.
class PushTest : public RemoteTest {};

TEST_F(PushTest, ANewCommitIsPushedAndTheTrackingReferenceFollows) {
    // The old tip has to be read before the push, because the tracking line names the range from
    // it to the new commit.
    const std::string before = rev_parse(bare(), "main");
    const std::string commit = commit_here("mine.txt", "mine\n", "mine");
    const CallResult pushed = call("_push", {Value("origin"), Value(false)});
    const std::vector<std::string> lines = prints(pushed);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "GitAPI: Performing push to origin");
    EXPECT_EQ(lines.back(), "GitAPI: Push ended");
    EXPECT_TRUE(pushed.popups.empty()) << describe(pushed);
    EXPECT_THAT(texts(pushed.output), Contains("[updated] refs/heads/main")) << describe(pushed);
    EXPECT_THAT(texts(pushed.output), Contains("[updated] " + before.substr(0, 7) + "..." +
                                               commit.substr(0, 7) + " refs/remotes/origin/main"))
        << describe(pushed);
    // Every upload report as the percentage rule says, the last one complete.
    const std::regex writing(R"(Writing Objects: (\d+)% \((\d+)/(\d+)\), (\d+) bytes, done\.)");
    // A match holds iterators into the string it was made from, not a copy. The loop below
    // therefore takes each line by reference, and `lines` must outlive `last`; a copy made per
    // pass would leave it dangling.
    std::smatch last;
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, writing)) {
            // The percentage is rounded down by integer division: 1 of 3 objects gives 100 / 3 =
            // 33. A total of zero would divide by zero here.
            EXPECT_EQ(std::stoul(m[1]), std::stoul(m[2]) * 100 / std::stoul(m[3])) << line;
            last = m;
        }
    }
    // Without one matching report the checks below would compare empty groups, and the last two
    // would even agree with each other.
    ASSERT_FALSE(last.empty()) << describe(pushed);
    EXPECT_EQ(last[1], "100");
    EXPECT_EQ(last[2], last[3]);
    if (VELTO_PINNED_LIBGIT2) {
        // The pack of one small commit: libgit2 1.9.0 itself reports stack
        // garbage here for a push by path, which the pinned build mends.
        EXPECT_GT(std::stoull(last[4]), 0u) << describe(pushed);
        EXPECT_LT(std::stoull(last[4]), 4096u) << describe(pushed);
    }

    EXPECT_EQ(rev_parse(bare(), "main"), commit);
    EXPECT_EQ(rev_parse(project(), "refs/remotes/origin/main"), commit);
    EXPECT_TRUE(fsck_clean(bare()));

    // With nothing left to send the push must still run to its normal end, without a pop-up, and
    // leave the branch where it is.
    const CallResult again = call("_push", {Value("origin"), Value(false)});
    EXPECT_EQ(prints(again).back(), "GitAPI: Push ended") << describe(again);
    EXPECT_TRUE(again.popups.empty()) << describe(again);
    EXPECT_EQ(rev_parse(bare(), "main"), commit);
}

TEST_F(PushTest, ANonFastForwardNeedsForce) {
    // The remote's tip is not an ancestor of the local commit made next, so moving main there
    // would drop the colleague's commit from the branch.
    const std::string theirs = commit_and_push(colleague(), "theirs.txt", "theirs\n", "theirs");
    const std::string ours = commit_here("ours.txt", "ours\n", "ours");

    const CallResult refused = call("_push", {Value("origin"), Value(false)});
    EXPECT_TRUE(reported(refused, "Failed to push"));
    EXPECT_THAT(texts(refused.output), Not(Contains("GitAPI: Push ended")));
    // The refusal must come before any change: the remote still has the colleague's commit as its
    // tip.
    EXPECT_EQ(rev_parse(bare(), "main"), theirs);

    const CallResult forced = call("_push", {Value("origin"), Value(true)});
    EXPECT_EQ(prints(forced).back(), "GitAPI: Push ended") << describe(forced);
    EXPECT_THAT(texts(forced.output), Contains("[updated] refs/heads/main")) << describe(forced);
    EXPECT_TRUE(forced.popups.empty()) << describe(forced);
    // Force replaces the tip and merges nothing, so the colleague's commit is no longer part of
    // main.
    EXPECT_EQ(rev_parse(bare(), "main"), ours);
    EXPECT_TRUE(fsck_clean(bare()));
}

TEST_F(PushTest, ABranchTheRemoteLacksIsCreatedUnderItsName) {
    // The new branch exists in the project alone, so the push must create it on the remote under
    // the same name.
    git({"checkout", "-q", "-b", "topic"});
    const std::string commit = commit_here("topic.txt", "topic\n", "topic");
    const std::string main = rev_parse(bare(), "main");
    const CallResult pushed = call("_push", {Value("origin"), Value(false)});
    EXPECT_THAT(texts(pushed.output), Contains("[updated] refs/heads/topic")) << describe(pushed);
    // There is no earlier tracking reference, so the line has one short hash where an update shows
    // a range of two.
    EXPECT_THAT(texts(pushed.output),
                Contains("* [new] " + commit.substr(0, 7) + " refs/remotes/origin/topic"))
        << describe(pushed);
    EXPECT_EQ(prints(pushed).back(), "GitAPI: Push ended");
    EXPECT_EQ(rev_parse(bare(), "topic"), commit);
    EXPECT_EQ(rev_parse(bare(), "main"), main);
}

// Without a branch to name, pull and push try "refs/heads/" alone, which
// libgit2 refuses; nothing moves.
TEST_F(PushTest, ADetachedHeadIsReportedAndNothingMoves) {
    // HEAD now names a commit directly, so there is a valid commit but no branch to take a name
    // from.
    git({"checkout", "-q", "--detach"});
    const std::string main = rev_parse(bare(), "main");
    // Force shows up as the leading plus of the refspec, which is why "_push" is tried with both
    // flags.
    const struct {
        const char* method;
        std::vector<Value> args;
        const char* start;
        const char* failure;
        const char* refused_refspec; // libgit2's words, naming the refspec tried
    } cases[] = {
        {"_push",
         {Value("origin"), Value(false)},
         "GitAPI: Performing push to origin",
         "Failed to push",
         "invalid refspec refs/heads/"},
        {"_push",
         {Value("origin"), Value(true)},
         "GitAPI: Performing push to origin",
         "Failed to push",
         "invalid refspec +refs/heads/"},
        {"_pull",
         {Value("origin")},
         "GitAPI: Performing pull from origin",
         "Could not fetch data from remote",
         "'refs/heads/' is not a valid refspec"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused_refspec);
        const CallResult result = call(c.method, c.args);
        EXPECT_EQ(prints(result), std::vector<std::string>{c.start});
        EXPECT_TRUE(reported(result, "Could not get branch name from current branch reference"));
        EXPECT_TRUE(reported(result, c.failure));
        // The missing branch name does not end the method, so two reports arrive: that one and the
        // refused operation. Two are required before popups[1] is read.
        ASSERT_EQ(result.popups.size(), 2u) << describe(result);
        EXPECT_THAT(result.popups[1], HasSubstr(c.refused_refspec)) << describe(result);
    }
    EXPECT_EQ(rev_parse(bare(), "main"), main);
}

// The opening steps are shared: each method names itself in its start line
// and in its reports.
TEST_F(PushTest, EveryNetworkMethodOpensTheSameWay) {
    // This remote is configured but no repository lies at its path, so its lookup succeeds and the
    // connection fails. "nope" is never created and already fails at the lookup.
    call("_create_remote", {Value("missing"), Value((root() / "missing.git").string())});
    const struct {
        const char* method;
        const char* start;
        // Arguments that follow the remote's name: the force flag for "_push", none for the
        // others.
        std::vector<Value> extra;
    } methods[] = {
        {"_fetch", "GitAPI: Performing fetch from ", {}},
        {"_pull", "GitAPI: Performing pull from ", {}},
        {"_push", "GitAPI: Performing push to ", {Value(true)}},
    };
    for (const auto& m : methods) {
        for (const std::string remote : {"nope", "missing"}) {
            SCOPED_TRACE(std::string(m.method) + " " + remote);
            std::vector<Value> args = {Value(remote)};
            args.insert(args.end(), m.extra.begin(), m.extra.end());
            const CallResult result = call(m.method, args);
            EXPECT_EQ(prints(result), std::vector<std::string>{m.start + remote});
            // The start line and one report, so the method must stop at the first failing step.
            ASSERT_EQ(result.output.size(), 2u) << describe(result);
            // The report must carry the name of the method the user called, although the failing
            // step is shared.
            EXPECT_EQ(result.output[1].function, m.method);
            EXPECT_TRUE(reported(result, remote == "nope"
                                             ? "Could not lookup remote \"nope\""
                                             : "Could not connect to remote \"missing\". Are your "
                                               "credentials correct? Try using a PAT token (in "
                                               "case you are using Github) as your password"));
        }
    }
}

} // namespace
} // namespace velto_test
