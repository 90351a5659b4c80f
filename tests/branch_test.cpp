/*
 * Checks the plug-in's listing, naming, creating and checking out of branches against real
 * repositories. A test prepares its state with git itself, makes the plug-in call, then compares
 * the result, the messages and what git says of the references and files. quiet() stands for a
 * call that reported nothing, reported() for one that gave the expected error. Refusals are also
 * checked for leaving references, HEAD or files as they were. The last fixture covers a repository
 * without commits.
 */
#include "test_support.h"

namespace velto_test {
namespace {

// The project starts with a.txt holding "main\n"; tests put other text in it on other branches, so
// its content tells which tree is checked out.
class BranchTest : public ProjectTest {
protected:
    std::map<std::string, std::string> files() const override { return {{"a.txt", "main\n"}}; }
    std::vector<std::string> branch_list() {
        const CallResult result = call("_get_branch_list");
        // Not fatal: a message fails the test, yet the names are still returned and compared.
        EXPECT_TRUE(quiet(result));
        std::vector<std::string> names;
        for (const Value& name : result.result.array()) {
            names.push_back(name.string());
        }
        return names;
    }
    // git's local branches in its own order, the current one first.
    std::vector<std::string> git_branches() {
        // The format puts "*" before the current branch and a blank before the others, so the name
        // starts at index 1.
        const std::string out = git({"branch", "--list", "--format=%(HEAD)%(refname:short)"});
        // The first place is kept for the current branch, because git sorts by name and the star
        // can be on any line.
        std::vector<std::string> names = {""};
        for (size_t start = 0; start < out.size();) {
            const size_t end = out.find('\n', start);
            const std::string line = out.substr(start, end - start);
            if (line[0] == '*') {
                names[0] = line.substr(1);
            } else {
                names.push_back(line.substr(1));
            }
            // Relies on git ending each line with a newline, so that end is a real position here.
            start = end + 1;
        }
        return names;
    }
    CallResult checkout(const std::string& name) { return call("_checkout_branch", {Value(name)}); }
};

TEST_F(BranchTest, SingleBranchListsOnlyItself) {
    EXPECT_EQ(branch_list(), std::vector<std::string>{"main"});
    const CallResult name = call("_get_current_branch_name");
    EXPECT_EQ(name.result, Value("main"));
    EXPECT_TRUE(quiet(name));
}

TEST_F(BranchTest, CurrentBranchComesFirstWhereverItSorts) {
    for (const char* name : {"alpha", "zulu", "feature/x"}) {
        git({"branch", name});
    }
    git({"checkout", "-q", "feature/x"});
    // By name alone feature/x would stand between alpha and main.
    const std::vector<std::string> expected = {"feature/x", "alpha", "main", "zulu"};
    EXPECT_EQ(branch_list(), expected);
    EXPECT_EQ(branch_list(), git_branches());
    EXPECT_EQ(call("_get_current_branch_name").result, Value("feature/x"));
}

TEST_F(BranchTest, DetachedHeadHasNoCurrentBranch) {
    git({"branch", "other"});
    git({"checkout", "-q", "--detach"});
    // The first place belongs to the current branch even when there is none; it is then "", and
    // main follows as an ordinary branch.
    EXPECT_EQ(branch_list(), (std::vector<std::string>{"", "main", "other"}));
    const CallResult name = call("_get_current_branch_name");
    EXPECT_TRUE(reported(name, "Could not get branch name from current branch reference"));
    EXPECT_EQ(name.result, Value(""));
}

TEST_F(BranchTest, CreateBranchAtHeadWithoutSwitching) {
    EXPECT_TRUE(quiet(call("_create_branch", {Value("feature")})));
    EXPECT_EQ(rev("feature"), rev("HEAD"));
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(call("_get_current_branch_name").result, Value("main"));
}

TEST_F(BranchTest, CreateNeverMovesAnExistingBranch) {
    git({"branch", "feature"});
    // main moves on by a commit after this, so a create that overwrote feature would give it a
    // different id.
    const std::string old = rev("feature");
    write("a.txt", "later\n");
    git_commit_all("later");
    EXPECT_TRUE(
        reported(call("_create_branch", {Value("feature")}), "Could not create branch from HEAD"));
    EXPECT_EQ(rev("feature"), old);
}

TEST_F(BranchTest, NamesGitRefusesAreRefused) {
    const std::string before = git({"for-each-ref"});
    for (const char* name : {"a..b", "", "-x", "HEAD", "bad name", "end.lock", "x~1"}) {
        EXPECT_TRUE(
            reported(call("_create_branch", {Value(name)}), "Could not create branch from HEAD"))
            << name;
        // Holds the list to git's own judgement: each name here must be one that git refuses too.
        EXPECT_NE(run({"git", "check-ref-format", "--branch", name}).status, 0) << name;
    }
    EXPECT_EQ(git({"for-each-ref"}), before);
}

// libgit2 would make "etc/passwd" of "/etc/passwd" and "a/b" of "a//b"; git
// refuses both. Each refusal says why, and no reference changes.
TEST_F(BranchTest, NamesGitWouldChangeOrReadAsSomethingElseAreRefused) {
    // These references give the names below something to collide with: a lightweight tag, an
    // annotated one and a remote-tracking branch. The symbolic origin/HEAD makes plain "origin"
    // resolve as well, to refs/remotes/origin/main.
    git({"tag", "v1"});
    git({"tag", "-a", "-m", "annotated", "v2"});
    git({"update-ref", "refs/remotes/origin/main", "HEAD"});
    git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    const std::string short_id = rev("HEAD").substr(0, 7);
    const std::string before = git({"for-each-ref"});
    const std::string invalid = " is not a valid branch name";
    const std::string own = " reads as a reference of its own, not a branch";
    // name is a std::string so that "main\0x" can be given with its length of 6; as a C string it
    // would end at "main".
    const struct {
        std::string name;
        std::string reason;
    } cases[] = {
        {"/etc/passwd", invalid},
        {"a//b", invalid},
        {"a/", invalid},
        {"@", own},
        {"-x", invalid},
        {"HEAD", invalid},
        {std::string("main\0x", 6), invalid},
        {"FETCH_HEAD", own},
        {"ORIG_HEAD", own},
        {"MERGE_HEAD", own},
        {"refs/heads/main", own},
        {"refs/tags/v1", own},
        {"origin/main", " already reads as refs/remotes/origin/main"},
        {"origin", " already reads as refs/remotes/origin/main"},
        {"v1", " already reads as refs/tags/v1"},
        {"v2", " already reads as refs/tags/v2"},
        {short_id, " reads as an object id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(reported(call("_create_branch", {Value(c.name)}),
                             "Could not create branch from HEAD. \"" + c.name + "\"" + c.reason));
    }
    // Compared before the accepted names below add branches of their own.
    EXPECT_EQ(git({"for-each-ref"}), before);
    for (const char* name : {"/etc/passwd", "a//b", "a/"}) {
        EXPECT_NE(run({"git", "check-ref-format", "--branch", name}, project()).status, 0) << name;
    }
    // What git takes, the plug-in takes too.
    for (const char* name : {"feature/x", "fix-1", "origin/topic", "HEADS", "Head"}) {
        // These are close to refused names: "origin/topic" matches no remote-tracking branch, and
        // "HEADS" and "Head" are not "HEAD".
        EXPECT_TRUE(quiet(call("_create_branch", {Value(name)}))) << name;
        // The full reference name leaves no room for a tag or remote branch to answer instead.
        EXPECT_EQ(rev(std::string("refs/heads/") + name), rev("HEAD")) << name;
    }
}

// Leaving a detached HEAD whose commit no reference holds, git warns and
// names it; the checkout itself goes through.
TEST_F(BranchTest, CheckoutFromADetachedHeadNamesTheCommitsLeftBehind) {
    git({"checkout", "-q", "--detach"});
    write("a.txt", "detached work\n");
    git_commit_all("Detached work");
    // The id of the newer commit, from which the older one is reached too.
    const std::string lost = git_commit_all("More detached work");
    const CallResult result = checkout("main");
    EXPECT_EQ(result.result, Value(true));
    ASSERT_EQ(result.popups.size(), 1u) << describe(result);
    const std::string& warning = result.popups[0];
    // rfind() with position 0 tests for a prefix. The newest commit is listed first, under its
    // seven-digit id.
    EXPECT_EQ(warning.rfind("GitAPI: Leaving 2 commits behind, not connected to any branch: " +
                                lost.substr(0, 7) + " More detached work; ",
                            0),
              0u)
        << warning;
    // A branch at the newest commit would hold both, so the advice names that one only.
    EXPECT_NE(warning.find("git branch <new-branch-name> " + lost.substr(0, 7)), std::string::npos)
        << warning;
    // The popup and the output line carry the same text, as a warning and not an error, since the
    // checkout succeeded.
    ASSERT_EQ(result.output.size(), 1u);
    EXPECT_EQ(result.output[0].kind, OutputLine::Kind::Warning);
    EXPECT_EQ(result.output[0].text, warning);
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(read("a.txt"), "main\n");

    // Commits a branch or tag still holds are not left behind.
    git({"checkout", "-q", lost});
    // A tag on the newest commit keeps both reachable, so leaving them gives no warning.
    git({"tag", "kept"});
    EXPECT_TRUE(quiet(checkout("main")));
    // Detached at main's own commit there is nothing to leave behind.
    git({"checkout", "-q", "--detach", "main"});
    EXPECT_TRUE(quiet(checkout("main")));
}

TEST_F(BranchTest, CheckoutSwitchesTreeAndHead) {
    git({"checkout", "-q", "-b", "feature"});
    write("a.txt", "feature\n");
    write("f.txt", "only here\n");
    git_commit_all("feature work");
    git({"checkout", "-q", "main"});
    const CallResult result = checkout("feature");
    EXPECT_EQ(result.result, Value(true));
    EXPECT_TRUE(quiet(result));
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/feature\n");
    EXPECT_EQ(read("a.txt"), "feature\n");
    EXPECT_EQ(read("f.txt"), "only here\n");
    // Nothing listed means that index and files both match the new HEAD.
    EXPECT_EQ(git_listed(), std::vector<StatusFile>{});
    EXPECT_EQ(checkout("main").result, Value(true));
    // f.txt is tracked on feature only, so going back must remove it.
    EXPECT_FALSE(fs::exists(project() / "f.txt"));
    EXPECT_EQ(checkout("main").result, Value(true)); // the current branch
}

// A tag of the same name, or a name that reads as a commit id, must not
// bring another commit's tree onto the branch.
TEST_F(BranchTest, CheckoutTakesTheBranchsTreeNotATagOrIdOfTheSameName) {
    const std::string base = rev("HEAD");
    write("a.txt", "newer\n");
    const std::string newer = git_commit_all("newer");
    // The tag points at base ("main\n") and the branch at newer ("newer\n"). git looks among tags
    // before branches when given a short name, so a lookup by name alone would bring the older
    // tree.
    git({"tag", "release", base});
    git({"branch", "release", newer});
    // A branch named after the abbreviated id of the base commit.
    const std::string short_id = base.substr(0, 7);
    git({"branch", short_id, newer});
    // side starts at base, so a checkout that took the tag's or the id's tree would leave a.txt at
    // "main\n" and fail below.
    git({"checkout", "-q", "-b", "side", base});

    for (const std::string& name : {std::string("release"), short_id}) {
        git({"checkout", "-q", "side"});
        ASSERT_EQ(read("a.txt"), "main\n");
        EXPECT_EQ(checkout(name).result, Value(true)) << name;
        EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/" + name + "\n");
        EXPECT_EQ(read("a.txt"), "newer\n") << name;
        // HEAD on the branch with another commit's files would show up here as changes.
        EXPECT_EQ(git_listed(), std::vector<StatusFile>{}) << name;
    }
}

TEST_F(BranchTest, CheckoutRefusesToOverwriteLocalChanges) {
    git({"checkout", "-q", "-b", "feature"});
    write("a.txt", "feature\n");
    git_commit_all("feature work");
    git({"checkout", "-q", "main"});
    // a.txt differs between the two branches, so switching would have to overwrite this text.
    write("a.txt", "unsaved\n");
    const CallResult result = checkout("feature");
    EXPECT_TRUE(reported(result, "Could not checkout branch tree"));
    EXPECT_EQ(result.result, Value(false));
    EXPECT_EQ(read("a.txt"), "unsaved\n");
    // A refused checkout must not move HEAD, or the untouched files would show as changes against
    // feature.
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
}

TEST_F(BranchTest, CheckoutOfNoLocalBranchIsRefused) {
    git({"tag", "v1"});
    git({"update-ref", "refs/remotes/origin/main", "HEAD"});
    // "v1" and "origin/main" do resolve to a commit, yet neither is a local branch; "mian" and ""
    // resolve to nothing.
    for (const char* name : {"v1", "origin/main", "mian", ""}) {
        const CallResult result = checkout(name);
        EXPECT_TRUE(reported(result, "Could not find branch")) << name;
        EXPECT_EQ(result.result, Value(false));
    }
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
}

// Nothing is committed here: HEAD names a branch that does not exist yet.
class UnbornBranchTest : public PluginTest {
protected:
    bool with_identity() const override { return false; }
};

TEST_F(UnbornBranchTest, RepositoryWithoutCommits) {
    initialize();
    const CallResult list = call("_get_branch_list");
    // One empty name rather than an empty array: the place of the current branch is there even
    // without any branch.
    EXPECT_EQ(list.result, Value(velto_host::Array{Value("")}));
    EXPECT_TRUE(quiet(list));
    const CallResult name = call("_get_current_branch_name");
    EXPECT_TRUE(reported(name, "Could not get repository HEAD"));
    EXPECT_EQ(name.result, Value(""));
    // A new branch needs a commit to point at, so creating one fails while HEAD has none.
    EXPECT_TRUE(reported(call("_create_branch", {Value("x")}), "Could not get HEAD commit ID"));
}

} // namespace
} // namespace velto_test
