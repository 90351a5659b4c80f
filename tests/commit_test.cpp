/*
 * Drives the plug-in's _commit against real repositories and reads the outcome back with git:
 * parents, tree, message, author and whatever merge state is left. Most cases go through call() on
 * a project fixture, with git preparing the index or stopping a merge, cherry-pick or revert
 * beforehand. The pending-merge cases run a GitAPI object inside the test program instead, because
 * they must set its members. Refused commits are checked for their report and for a HEAD that has
 * not moved.
 */
#include "test_support.h"

#include <direct_session.h>
#include <git_api.h>

namespace velto_test {
namespace {

// Two tracked files, so a test can stage one and leave the other edited, or let two branches
// change different files.
class CommitTest : public ProjectTest {
protected:
    std::map<std::string, std::string> files() const override {
        return {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}};
    }
    std::string head_object() { return git({"cat-file", "-p", "HEAD"}); }
    // The message as git stores it: everything after the header's blank line.
    std::string message() {
        // Header lines are never empty, so the first "\n\n" ends the header and later blank lines
        // stay in the message. With an empty message the object ends right there and substr at its
        // end yields "".
        const std::string object = head_object();
        return object.substr(object.find("\n\n") + 2);
    }
};

TEST_F(CommitTest, CommitsTheIndexOnTopOfHeadAndMovesTheBranch) {
    const std::string before = rev("HEAD");
    write("a.txt", "changed\n");
    // An edit that is not staged: the commit must take b.txt from the index, where it is still
    // "beta\n", and not from the folder.
    write("b.txt", "not staged\n");
    call("_stage_file", {Value("a.txt")});
    const CallResult result = call("_commit", {Value("Faster rocket\n\nBody, no final newline")});
    EXPECT_TRUE(quiet(result));
    // _commit returns void, so the call yields an empty Value; success shows in the quiet call and
    // in the repository.
    EXPECT_EQ(result.result, Value());
    EXPECT_EQ(parents(project(), "HEAD"), std::vector<std::string>{before});
    // HEAD must still name the branch: the commit moves main and does not detach HEAD.
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(rev("main"), rev("HEAD"));
    EXPECT_THAT(head_object(), HasSubstr("\nencoding UTF-8\n"));
    EXPECT_THAT(head_object(), HasSubstr("author Test User <test@example.com>"));
    // Kept byte for byte, without the final newline that git commit would add.
    EXPECT_EQ(message(), "Faster rocket\n\nBody, no final newline");
    EXPECT_EQ(git({"show", "HEAD:a.txt"}), "changed\n");
    EXPECT_EQ(git({"show", "HEAD:b.txt"}), "beta\n");
    EXPECT_EQ(git_listed(), (std::vector<StatusFile>{{"b.txt", MODIFIED, UNSTAGED}}));
}

// Plain git commit refuses both an unchanged tree and an empty message; _commit accepts them and
// makes a commit with its parent's tree.
TEST_F(CommitTest, NothingStagedAndAnEmptyMessageStillCommit) {
    const std::string before = rev("HEAD");
    EXPECT_TRUE(quiet(call("_commit", {Value("")})));
    EXPECT_EQ(parents(project(), "HEAD"), std::vector<std::string>{before});
    EXPECT_EQ(rev("HEAD^{tree}"), rev(before + "^{tree}"));
    EXPECT_EQ(message(), "");
}

TEST_F(CommitTest, CommitsWhatGitStagedMeanwhile) {
    // Order matters: the index is read before git changes the file on disk. A commit from that
    // earlier reading would still hold "beta\n".
    listed(); // the plug-in has read the index
    write("b.txt", "staged by git\n");
    git({"add", "b.txt"});
    EXPECT_TRUE(quiet(call("_commit", {Value("Take git's staging")})));
    EXPECT_EQ(git({"show", "HEAD:b.txt"}), "staged by git\n");
    EXPECT_EQ(git_listed(), std::vector<StatusFile>{});
}

TEST_F(CommitTest, WithoutIdentityNothingIsCommitted) {
    // Removed only now, since the commit HEAD already points to needed an identity.
    git({"config", "--global", "--unset", "user.name"});
    git({"config", "--global", "--unset", "user.email"});
    const std::string before = rev("HEAD");
    EXPECT_TRUE(reported(call("_commit", {Value("nobody")}), "Could not get default signature"));
    EXPECT_EQ(rev("HEAD"), before);
}

TEST_F(CommitTest, LockedIndexRefusesTheCommit) {
    write("a.txt", "changed\n");
    // Staged before the lock appears, because staging has to write the index as well.
    call("_stage_file", {Value("a.txt")});
    const std::string before = rev("HEAD");
    const std::string index_before = read(".git/index");
    // git and libgit2 create this file to claim the index before writing it, so one that already
    // exists makes the write fail. The commit has to stop there, with HEAD and the bytes of the
    // index unchanged.
    write(".git/index.lock", "");
    EXPECT_TRUE(reported(call("_commit", {Value("locked")}), "Could not write index to disk"));
    EXPECT_EQ(rev("HEAD"), before);
    EXPECT_EQ(read(".git/index"), index_before);
}

// After SetUp, other has changed a.txt and main has changed b.txt, so the two merge without a
// conflict and main is checked out. A test that wants a conflict makes it itself.
class MergeStateTest : public CommitTest {
protected:
    // main and other both change a.txt; `theirs` is other's commit.
    void SetUp() override {
        // Has to come first: it creates the repository and the commit both branches start from.
        CommitTest::SetUp();
        git({"checkout", "-q", "-b", "other"});
        write("a.txt", "theirs\n");
        theirs = git_commit_all("theirs");
        git({"checkout", "-q", "main"});
        write("b.txt", "ours\n");
        git_commit_all("ours");
    }
    std::string theirs;
};

TEST_F(MergeStateTest, ConflictsStopTheCommitAndTheMergeStays) {
    // main and other now give b.txt different contents, "conflict\n" and "other b\n", over a base
    // of "beta\n", so the merge stops with conflict entries in the index. No tree can be written
    // from such an index, which is where _commit must give up.
    write("b.txt", "conflict\n");
    git({"commit", "-qam", "b again"});
    git({"checkout", "-q", "other"});
    write("b.txt", "other b\n");
    git_commit_all("other b");
    git({"checkout", "-q", "main"});
    const std::string before = rev("HEAD");
    EXPECT_NE(git_status({"merge", "-q", "other"}).status, 0);
    EXPECT_TRUE(reported(call("_commit", {Value("merge")}), "Could not write index to tree"));
    EXPECT_EQ(rev("HEAD"), before);
    // MERGE_HEAD must survive the refusal, or a commit after resolving would lose its second
    // parent.
    EXPECT_TRUE(fs::exists(project() / ".git/MERGE_HEAD"));
}

// The repository's merge state, not the plug-in's memory, makes a merge
// commit: a merge begun with git is concluded as git commit would, with
// HEAD first and then every commit MERGE_HEAD names.
TEST_F(MergeStateTest, AMergeBegunWithGitIsConcludedWithItsParents) {
    // main~1 is the commit before "ours", so third is a separate line of work and not a descendant
    // of main. It adds a new file and therefore merges with the others without a conflict.
    git({"checkout", "-q", "-b", "third", "main~1"});
    write("c.txt", "third\n");
    const std::string third = git_commit_all("third");
    git({"checkout", "-q", "main"});
    const std::string ours = rev("HEAD");
    // The editor's message is the message, empty too: git's MERGE_MSG is
    // only the text git would offer in its own editor.
    const struct {
        std::vector<std::string> merged;
        std::vector<std::string> parents;
        std::string message;
    } cases[] = {
        {{"other"}, {ours, theirs}, "Merge with git's parents"},
        {{"other"}, {ours, theirs}, ""},
        {{"other", "third"}, {ours, theirs, third}, "Octopus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Takes main back to the same start each turn. Otherwise other would already be merged by
        // the second case and git would have nothing to do.
        git({"reset", "-q", "--hard", ours});
        // --no-commit stops with the result in the index and the merged ids in MERGE_HEAD. For
        // other and third these are two ids, so with HEAD in front the commit has three parents.
        std::vector<std::string> merge = {"merge", "-q", "--no-commit", "--no-ff"};
        merge.insert(merge.end(), c.merged.begin(), c.merged.end());
        git(merge);
        EXPECT_TRUE(quiet(call("_commit", {Value(c.message)})));
        EXPECT_EQ(parents(project(), "HEAD"), c.parents);
        EXPECT_EQ(message(), c.message);
        EXPECT_EQ(git({"show", "HEAD:a.txt"}), "theirs\n");
        // A MERGE_HEAD left behind would turn the next commit into a merge too.
        EXPECT_FALSE(fs::exists(project() / ".git/MERGE_HEAD"));
        EXPECT_FALSE(fs::exists(project() / ".git/MERGE_MSG"));
        EXPECT_EQ(git({"status", "--porcelain=v2"}), "");
        EXPECT_EQ(git_status({"fsck", "--full"}).status, 0);
    }
}

// A single cherry-pick or revert that stopped for a conflict is concluded by
// the commit, as git commit does: the picked commit keeps its author, and
// the repository is in no operation afterwards.
TEST_F(MergeStateTest, ACommitConcludesAStoppedCherryPickOrRevert) {
    git({"checkout", "-q", "other"});
    write("a.txt", "picked\n");
    git({"commit", "-qam", "pick me", "--author", "Ann Author <ann@example.com>"});
    const std::string picked = rev("HEAD");
    git({"checkout", "-q", "main"});
    write("a.txt", "ours\n");
    const std::string reverted = git_commit_all("ours on a");
    // A second change on top of the one to be reverted, so that undoing "ours\n" no longer applies
    // and stops. Picking "theirs\n" to "picked\n" stops on this content as well.
    write("a.txt", "ours again\n");
    const std::string ours = git_commit_all("ours on a again");
    // The pick keeps Ann as its author; the revert is a new change and gets the committer's
    // identity.
    const struct {
        std::vector<std::string> command;
        const char* left_behind;
        const char* author;
    } cases[] = {
        {{"cherry-pick", picked}, "CHERRY_PICK_HEAD", "Ann Author <ann@example.com>"},
        {{"revert", "--no-edit", reverted}, "REVERT_HEAD", "Test User <test@example.com>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left_behind);
        git({"reset", "-q", "--hard", ours});
        EXPECT_NE(git_status(c.command).status, 0); // stopped for the conflict in a.txt
        ASSERT_TRUE(fs::exists(project() / ".git" / c.left_behind));
        write("a.txt", "resolved\n");
        // Staging replaces the conflict entries with the resolved file; with them still in the
        // index no tree could be written.
        call("_stage_file", {Value("a.txt")});
        EXPECT_TRUE(quiet(call("_commit", {Value("Resolved")})));
        // One parent: the picked or reverted commit is a source of changes, not an ancestor.
        EXPECT_EQ(parents(project(), "HEAD"), std::vector<std::string>{ours});
        EXPECT_THAT(head_object(), HasSubstr(std::string("\nauthor ") + c.author));
        EXPECT_THAT(head_object(), HasSubstr("\ncommitter Test User <test@example.com>"));
        EXPECT_EQ(git({"show", "HEAD:a.txt"}), "resolved\n");
        EXPECT_FALSE(fs::exists(project() / ".git" / c.left_behind));
        EXPECT_EQ(git({"status", "--porcelain=v2"}), "");
    }
}

// Without an identity the plug-in's own first commit cannot be made, which leaves HEAD on a branch
// that has no commit yet.
class UnbornCommitTest : public PluginTest {
protected:
    bool with_identity() const override { return false; }
};

TEST_F(UnbornCommitTest, WithoutAnyCommitNoRootCommitIsMade) {
    initialize(); // its first commit fails for want of an identity
    // Set after initialize() and before _commit, so the refusal below comes from the missing
    // parent and not from a missing signature.
    environment().set_identity();
    write("n.txt", "n\n");
    git({"add", "n.txt"});
    EXPECT_TRUE(reported(call("_commit", {Value("first")}), "Could not get parent ID"));
    EXPECT_NE(git_status({"rev-parse", "--verify", "-q", "HEAD"}).status, 0);
}

// The merge a pull leaves: git's merge state in the repository and, in the
// plug-in, the pending-merge note with the fetched commit. Until the pull
// exists, the note is set on a GitAPI run in this program (DirectSession),
// through the members' own pointers; nothing else differs from the editor's
// call of _commit.
template <class Tag, typename Tag::type member> struct Expose {
    // Explicit instantiation skips the access check on its arguments, so the pointer can be handed
    // out here. It works for data members too: has_merge and pull_merge_oid are read and written
    // through .* on the object.
    friend typename Tag::type pointer(Tag) { return member; }
};
struct HasMerge {
    using type = bool velto::GitAPI::*;
    friend type pointer(HasMerge);
};
struct PullMergeOid {
    using type = git_oid velto::GitAPI::*;
    friend type pointer(PullMergeOid);
};
struct Initialize {
    using type = bool (velto::GitAPI::*)(velto::String);
    friend type pointer(Initialize);
};
struct Commit {
    using type = void (velto::GitAPI::*)(velto::String);
    friend type pointer(Commit);
};
struct ShutDown {
    using type = bool (velto::GitAPI::*)();
    friend type pointer(ShutDown);
};
template struct Expose<HasMerge, &velto::GitAPI::has_merge>;
template struct Expose<PullMergeOid, &velto::GitAPI::pull_merge_oid>;
template struct Expose<Initialize, &velto::GitAPI::_initialize>;
template struct Expose<Commit, &velto::GitAPI::_commit>;
template struct Expose<ShutDown, &velto::GitAPI::_shut_down>;

class PendingMergeTest : public ::testing::Test {
protected:
    // The order counts: the environment exists before the first git command, the merge is begun
    // before the plug-in opens the project, and the API table and _owner are set before
    // _initialize runs.
    void SetUp() override {
        project_ = temp_.path() + "/project";
        environment_ = std::make_unique<IsolatedEnvironment>(temp_.path() + "/home");
        fs::create_directories(project_);
        // No branch is named here, yet main is checked out below, so that name has to come from
        // the environment's git configuration.
        git({"init", "-q"});
        write_file(fs::path(project_) / "a.txt", "alpha\n");
        write_file(fs::path(project_) / "b.txt", "beta\n");
        git({"add", "-A"});
        git({"commit", "-q", "-m", "base"});
        git({"checkout", "-q", "-b", "other"});
        write_file(fs::path(project_) / "a.txt", "theirs\n");
        git({"commit", "-qam", "theirs"});
        theirs_ = rev("HEAD");
        git({"checkout", "-q", "main"});
        write_file(fs::path(project_) / "b.txt", "ours\n");
        git({"commit", "-qam", "ours"});
        ours_ = rev("HEAD");
        // What a pull's merge leaves: the result in the index, git's merge state.
        git({"merge", "-q", "--no-commit", "--no-ff", "other"});

        session_ = std::make_unique<velto_host::DirectSession>(project_);
        velto::set_api(velto_host::DirectSession::api());
        api_ = std::make_unique<velto::GitAPI>();
        api_->_owner = session_->object();
        ASSERT_TRUE(((*api_).*pointer(Initialize{}))(project_.c_str()));
    }
    // _shut_down runs while the object, the API table and the session still exist. They go in that
    // order, and the environment last.
    void TearDown() override {
        ((*api_).*pointer(ShutDown{}))();
        api_.reset();
        velto::set_api(nullptr);
        session_.reset();
        environment_.reset();
    }
    // The note as _pull leaves it after starting a merge.
    void note_pull_merge(const std::string& fetched) {
        (*api_).*pointer(HasMerge{}) = true;
        // Parses 40 hex digits straight into the object's own pull_merge_oid; the member pointer
        // yields the member itself, not a copy.
        ASSERT_EQ(git_oid_fromstr(&((*api_).*pointer(PullMergeOid{})), fetched.c_str()), 0);
    }
    // Returns nothing, so tests judge the result by the session's output and by git.
    void commit(const std::string& message) { ((*api_).*pointer(Commit{}))(message.c_str()); }
    bool has_merge() { return (*api_).*pointer(HasMerge{}); }

    std::string git(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        const CommandResult result = run(argv, project_);
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value;
        // after a failed command the test runs on.
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
    std::string rev(const std::string& revision) {
        std::string id = git({"rev-parse", revision});
        // Drops the newline that rev-parse prints, so ids compare equal to those from parents().
        id.pop_back();
        return id;
    }

    // Declared first and so destroyed last: the folder outlives the members that work inside it.
    TempDir temp_;
    std::string project_;
    std::unique_ptr<IsolatedEnvironment> environment_;
    std::unique_ptr<velto_host::DirectSession> session_;
    std::unique_ptr<velto::GitAPI> api_;
    std::string theirs_;
    std::string ours_;
};

TEST_F(PendingMergeTest, MergeCommitHasBothParentsThenOrdinaryCommitsFollow) {
    note_pull_merge(theirs_);
    commit("Merge other");
    EXPECT_TRUE(session_->take_output().empty());
    EXPECT_TRUE(session_->take_popups().empty());
    EXPECT_EQ(parents(project_, "HEAD"), (std::vector<std::string>{ours_, theirs_}));
    EXPECT_EQ(git({"show", "HEAD:a.txt"}), "theirs\n");
    EXPECT_EQ(git({"show", "HEAD:b.txt"}), "ours\n");
    EXPECT_THAT(git({"cat-file", "-p", "HEAD"}), HasSubstr("\nencoding UTF-8\n"));
    // Both the note and MERGE_HEAD must be gone, or the ordinary commit below would not have a
    // single parent.
    EXPECT_FALSE(has_merge());
    EXPECT_FALSE(fs::exists(fs::path(project_) / ".git/MERGE_HEAD"));
    EXPECT_EQ(git({"status", "--porcelain=v2"}), "");

    const std::string merge = rev("HEAD");
    commit("After the merge");
    EXPECT_EQ(parents(project_, "HEAD"), std::vector<std::string>{merge});
}

TEST_F(PendingMergeTest, AMissingMergedCommitKeepsTheMergePending) {
    note_pull_merge(theirs_);
    // A well-formed id that names no object. The note still holds the real theirs_, so the failure
    // shows that the merged commit is looked up from MERGE_HEAD.
    const std::string missing(40, '1');
    write_file(project_ + "/.git/MERGE_HEAD", missing + "\n");
    commit("Merge nothing");
    const std::vector<OutputLine> output = session_->take_output();
    ASSERT_EQ(output.size(), 1u);
    EXPECT_THAT(output[0].text, StartsWith("GitAPI: Could not lookup commit pointed to by HEAD."));
    EXPECT_EQ(rev("HEAD"), ours_);
    // A failed merge commit clears nothing: the note, MERGE_HEAD and HEAD are all as before, so
    // the merge can still be concluded.
    EXPECT_TRUE(has_merge());
    EXPECT_EQ(read_file(project_ + "/.git/MERGE_HEAD"), missing + "\n");
}

// The note outlives what it describes: the merge aborted with git, or
// another project opened by the same object. Neither makes a merge commit.
TEST_F(PendingMergeTest, ANoteWithoutMergeStateGivesOneParent) {
    note_pull_merge(theirs_);
    // Removes MERGE_HEAD and restores a.txt to "alpha\n", while has_merge stays true and
    // pull_merge_oid still names theirs_. The commit must get ours_ as its one parent all the
    // same.
    git({"merge", "--abort"});
    commit("After the abort");
    EXPECT_TRUE(session_->take_popups().empty());
    EXPECT_EQ(parents(project_, "HEAD"), std::vector<std::string>{ours_});
    EXPECT_EQ(git({"show", "HEAD:a.txt"}), "alpha\n");
}

} // namespace
} // namespace velto_test
