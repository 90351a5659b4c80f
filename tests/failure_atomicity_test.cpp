// What the editor is told failed did not happen: a method whose last step
// fails takes back what its earlier steps changed, and a success that
// libgit2 reports is checked before the editor is told.
#include "remote_support.h"

#include <git_compat.h>

namespace velto_test {
namespace {

// Index, working tree (untracked files too) and HEAD, as git sees them.
std::string snapshot(const fs::path& dir) {
    return git_in(dir, {"status", "--porcelain=v2", "-uall"}) + "\n" +
           git_in(dir, {"ls-files", "--stage"}) + "\n" + git_in(dir, {"symbolic-ref", "HEAD"}) +
           "\n" + git_in(dir, {"rev-parse", "HEAD"});
}

// Stages `content` under a name longer than a file system takes (git keeps
// it): a checkout of the commit writes the files before it, then fails.
void stage_unwritable_name(const fs::path& dir, const std::string& content) {
    const CommandResult hashed = run({"git", "hash-object", "-w", "--stdin"}, dir, content);
    ASSERT_EQ(hashed.status, 0) << hashed.err;
    const std::string blob = hashed.out.substr(0, 40);
    git_in(dir, {"update-index", "--add", "--cacheinfo",
                 "100644," + blob + "," + std::string(300, 'z')});
}

class CheckoutAtomicityTest : public ProjectTest {
protected:
    static std::string rev_of(const std::string& line) { return line.substr(0, 40); }
    std::map<std::string, std::string> files() const override {
        return {{"a.txt", "main\n"}, {"gone.txt", "only on main\n"}, {"keep.txt", "keep\n"}};
    }
};

// The checkout stops part of the way (a name the file system refuses), or
// its last step fails (HEAD locked by another program): the other branch's
// files must not stay behind to be committed on this one.
TEST_F(CheckoutAtomicityTest, ACheckoutThatFailsHalfWayRestoresTreeAndIndex) {
    const struct {
        const char* name;
        bool unwritable_file;
        const char* message;
    } cases[] = {
        {"HEAD locked", false, "Could not set head"},
        {"a file that cannot be written", true, "Could not checkout branch tree"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The branch is made without checking it out: git could not either.
        // It also holds a file the user has, ignored, with the same content.
        write("a.txt", "feature\n");
        write("build.log", "built\n");
        git({"add", "-f", "build.log"});
        write("new.txt", "only on feature\n");
        git({"rm", "-q", "gone.txt"});
        git({"add", "-A"});
        if (c.unwritable_file) {
            stage_unwritable_name(project(), "last\n");
        }
        const std::string tree = rev_of(git({"write-tree"}));
        git({"branch", "-f", "feature",
             rev_of(git({"commit-tree", tree, "-p", "HEAD", "-m", "feature work"}))});
        git({"read-tree", "HEAD"});
        git({"checkout", "-q", "--", "."});
        fs::remove(project() / "new.txt");
        write(".git/info/exclude", "build.log\n");
        write("build.log", "built\n");
        write("keep.txt", "my unsaved work\n");
        write("untracked.txt", "mine\n");
        const std::string before = snapshot(project());

        if (!c.unwritable_file) {
            write(".git/HEAD.lock", "");
        }
        const CallResult result = call("_checkout_branch", {Value("feature")});
        EXPECT_TRUE(reported(result, c.message));
        EXPECT_EQ(result.result, Value(false));
        fs::remove(project() / ".git/HEAD.lock");
        EXPECT_EQ(snapshot(project()), before);
        EXPECT_EQ(read("a.txt"), "main\n");
        EXPECT_EQ(read("gone.txt"), "only on main\n");
        EXPECT_FALSE(fs::exists(project() / "new.txt"));
        EXPECT_EQ(read("keep.txt"), "my unsaved work\n");
        EXPECT_EQ(read("untracked.txt"), "mine\n");
        EXPECT_EQ(read("build.log"), "built\n");

        // Nothing of the other branch is committed here.
        const std::string head = rev("HEAD");
        EXPECT_TRUE(quiet(call("_commit", {Value("on main")})));
        EXPECT_EQ(git({"diff", "--name-only", head, "HEAD"}), "");
        git({"checkout", "-q", "keep.txt"});
    }
}

class PullAtomicityTest : public RemoteTest {};

// The branch cannot move (its lock is held): the colleague's changes must not
// stay behind as the user's own staged changes.
TEST_F(PullAtomicityTest, AFastForwardWhoseBranchCannotMoveRestoresTreeAndIndex) {
    commit_here("shared.txt", "one\n", "shared file");
    git({"push", "-q", "origin", "main"});
    const fs::path clone = colleague();
    write_file(clone / "news.txt", "news\n");
    write_file(clone / "shared.txt", "two\n");
    commit_and_push(clone, ".gitignore", "changed by them\n", "theirs");
    const std::string head = rev_parse(project(), "main");
    write("unsaved.txt", "mine\n");
    const std::string before = snapshot(project());

    write(".git/refs/heads/main.lock", "");
    const CallResult pulled = call("_pull", {Value("origin")});
    EXPECT_TRUE(reported(pulled, "Failed to move HEAD reference"));
    EXPECT_FALSE(printed(pulled, "GitAPI: Fast Forwarded"));
    EXPECT_FALSE(printed(pulled, "GitAPI: Pull ended"));
    fs::remove(project() / ".git/refs/heads/main.lock");
    EXPECT_EQ(rev_parse(project(), "main"), head);
    EXPECT_EQ(snapshot(project()), before);
    EXPECT_EQ(read("shared.txt"), "one\n");
    EXPECT_FALSE(fs::exists(project() / "news.txt"));

    // Once the lock is gone the same pull goes through.
    const CallResult again = call("_pull", {Value("origin")});
    EXPECT_TRUE(printed(again, "GitAPI: Fast Forwarded")) << describe(again);
    EXPECT_EQ(read("news.txt"), "news\n");
    EXPECT_EQ(read("unsaved.txt"), "mine\n");
}

// The checkout of the fetched commit stops part of the way: what it wrote
// must not stay behind as the user's own changes either.
TEST_F(PullAtomicityTest, AFastForwardWhoseCheckoutStopsHalfWayRestoresTreeAndIndex) {
    commit_here("shared.txt", "one\n", "shared file");
    git({"push", "-q", "origin", "main"});
    const fs::path clone = colleague();
    write_file(clone / "shared.txt", "two\n");
    git_in(clone, {"add", "-A"});
    stage_unwritable_name(clone, "last\n");
    git_in(clone, {"commit", "-q", "-m", "theirs"});
    git_in(clone, {"push", "-q", "origin", "main"});
    const std::string head = rev_parse(project(), "main");
    write("unsaved.txt", "mine\n");
    const std::string before = snapshot(project());

    const CallResult pulled = call("_pull", {Value("origin")});
    EXPECT_TRUE(reported(pulled, "Failed to checkout HEAD reference"));
    EXPECT_FALSE(printed(pulled, "GitAPI: Pull ended"));
    EXPECT_EQ(rev_parse(project(), "main"), head);
    EXPECT_EQ(snapshot(project()), before);
    EXPECT_EQ(read("shared.txt"), "one\n");
}

class CommitAtomicityTest : public ProjectTest {
protected:
    std::map<std::string, std::string> files() const override { return {{"a.txt", "a\n"}}; }
    // Staged change whose tree exists already, then no loose object can be
    // written: every object packed, each fan-out folder a plain file. (The
    // tests run as root, for whom permissions would not stop a write.)
    void objects_unwritable() {
        write("a.txt", "changed\n");
        call("_stage_file", {Value("a.txt")});
        git({"write-tree"});
        git({"repack", "-q", "-a", "-d", "-k"});
        git({"prune-packed"});
        for (int i = 0; i < 256; ++i) {
            char name[3];
            std::snprintf(name, sizeof name, "%02x", i);
            const fs::path fan_out = project() / ".git/objects" / name;
            if (!fs::exists(fan_out)) {
                write_file(fan_out, "");
                blocked.push_back(fan_out);
            }
        }
    }
    void objects_writable() {
        for (const fs::path& file : blocked) {
            fs::remove(file);
        }
        blocked.clear();
    }
    std::vector<fs::path> blocked;
};

TEST_F(CommitAtomicityTest, ACommitTheRepositoryDidNotStoreIsReported) {
    const std::string head = rev("HEAD");
    objects_unwritable();
    const CallResult result = call("_commit", {Value("lost?")});
    EXPECT_TRUE(reported(result, "Could not create commit. The repository did not store it; check "
                                 "that .git/objects is writable and the disk is not full"));
    objects_writable();
    EXPECT_EQ(rev("HEAD"), head);
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "a.txt\n"); // still staged
    EXPECT_TRUE(fsck_clean(project()));

    EXPECT_TRUE(quiet(call("_commit", {Value("stored")})));
    EXPECT_EQ(git({"show", "HEAD:a.txt"}), "changed\n");
    EXPECT_EQ(rev("HEAD~1"), head);
}

TEST_F(CommitAtomicityTest, ACommitWhoseBranchCannotMoveIsReported) {
    const std::string head = rev("HEAD");
    write(".git/refs/heads/main.lock", "");
    const CallResult result = call("_commit", {Value("stuck")});
    EXPECT_TRUE(reported(result, "Could not create commit")) << describe(result);
    fs::remove(project() / ".git/refs/heads/main.lock");
    EXPECT_EQ(rev("HEAD"), head);
    EXPECT_TRUE(fsck_clean(project()));
}

// A shallow clone (git clone --depth 1) whose remote moved on, fetched from
// a path: libgit2 1.5 cannot look past the cut for the merge base, so the
// pull stops, says why and how to go on, and changes nothing but what the
// fetch brought; from 1.7 on libgit2 follows the history to the cut and
// fast-forwards, and the clone stays shallow (the pinned libgit2 carries a
// fix: its local transport dropped .git/shallow, leaving git a broken
// repository).
class ShallowPullTest : public PluginTest {};

TEST_F(ShallowPullTest, APullOfAShallowCloneFastForwardsOrSaysHowToGoOn) {
    const fs::path source = root() / "source";
    const fs::path bare = root() / "remote.git";
    fs::create_directories(source);
    git_in(source, {"init", "-q"});
    for (const char* name : {"one", "two", "three"}) {
        write_file(source / name, std::string(name) + "\n");
        git_in(source, {"add", "-A"});
        git_in(source, {"commit", "-q", "-m", name});
    }
    git_in(root(), {"clone", "-q", "--bare", source.string(), bare.string()});
    git_in(root(), {"clone", "-q", "--depth", "1", "file://" + bare.string(), project().string()});
    initialize();
    git_in(source, {"remote", "add", "origin", bare.string()});
    write_file(source / "four", "four\n");
    git_in(source, {"add", "-A"});
    git_in(source, {"commit", "-q", "-m", "four"});
    git_in(source, {"push", "-q", "origin", "main"});
    const std::string before = snapshot(project());

    if (libgit2_follows_shallow_history) {
        const CallResult pulled = call("_pull", {Value("origin")});
        EXPECT_TRUE(printed(pulled, "GitAPI: Fast Forwarded")) << describe(pulled);
        EXPECT_EQ(read("four"), "four\n");
        EXPECT_TRUE(fs::exists(project() / ".git/shallow"));
        EXPECT_EQ(git({"rev-list", "--count", "HEAD"}), "2\n");
        EXPECT_TRUE(fsck_clean(project()));
        return;
    }
    // libgit2 1.5.1 loses a buffer when its merge base search fails; the
    // plug-in's side of this pull is leak-checked by every other pull.
    const CallResult pulled = [&] {
        const LibraryLeaksIgnored ignored;
        return call("_pull", {Value("origin")});
    }();
    EXPECT_TRUE(reported(pulled, "Merge analysis failed. This is a shallow clone, whose history "
                                 "libgit2 cannot follow past its cut; complete it with git fetch "
                                 "--unshallow, then pull again"));
    EXPECT_FALSE(printed(pulled, "GitAPI: Pull ended"));
    EXPECT_EQ(snapshot(project()), before);

    git({"fetch", "-q", "--unshallow"});
    const CallResult again = call("_pull", {Value("origin")});
    EXPECT_TRUE(printed(again, "GitAPI: Fast Forwarded")) << describe(again);
    EXPECT_EQ(read("four"), "four\n");
}

} // namespace
} // namespace velto_test
