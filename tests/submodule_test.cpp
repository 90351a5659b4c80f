// Submodules in the status list and in a commit: what a commit carries, the
// list showed first, as git status shows it.
#include "test_support.h"

#include <json.h>

#include <functional>
#include <sstream>

namespace velto_test {
namespace {

class SubmoduleTest : public ProjectTest {
protected:
    // The base must come first, as the project has to exist. Each upstream needs a commit before
    // it can be added, since a submodule is pinned to one. The closing commit leaves an empty list
    // for the tests to start from; other_ stays unused until a case adds it.
    void SetUp() override {
        ProjectTest::SetUp();
        for (TempDir* upstream : {&addon_, &other_}) {
            run({"git", "init", "-q", upstream->path()});
            write_file((fs::path(upstream->path()) / "addon.gd").string(), "addon\n");
            run({"git", "-C", upstream->path(), "add", "addon.gd"});
            run({"git", "-C", upstream->path(), "commit", "-q", "-m", "addon"});
        }
        add_submodule(addon_, "addons/addon");
        git({"commit", "-q", "-m", "addon"});
    }
    void add_submodule(const TempDir& upstream, const std::string& path) {
        // Stages the new pointer and .gitmodules but commits neither: SetUp() commits them itself,
        // while the case that adds other_ expects them staged.
        git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", upstream.path(), path});
    }
    // git in the checked-out submodule.
    void in_addon(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"git", "-C", (project() / "addons/addon").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // A failed ASSERT only leaves this helper; the test that called it goes on.
        ASSERT_EQ(run(argv).status, 0);
    }
    std::string rev_in_addon(const std::string& revision) {
        // Cuts off the newline after the 40 hex digits of the id.
        return run({"git", "-C", (project() / "addons/addon").string(), "rev-parse", revision})
            .out.substr(0, 40);
    }
    // An empty commit moves the submodule's HEAD but changes no file, so the pointer is the only
    // thing that differs.
    void move_addon_on() { in_addon({"commit", "-q", "--allow-empty", "-m", "moved on"}); }
    TempDir addon_, other_;
};

TEST_F(SubmoduleTest, ListedAsGitStatusListsIt) {
    const struct {
        const char* name;
        std::function<void()> change;
        std::vector<StatusFile> expected;
    } cases[] = {
        {"new commits, not staged",
         [&] { move_addon_on(); },
         {{"addons/addon", MODIFIED, UNSTAGED}}},
        {"new commits, staged",
         [&] {
             move_addon_on();
             git({"add", "addons/addon"});
         },
         {{"addons/addon", MODIFIED, STAGED}}},
        {"new commits, staged, in a submodule set to be ignored",
         [&] {
             // The setting hides changes in the working tree, but a staged pointer goes into the
             // next commit, so it still has to be listed.
             git({"config", "submodule.addons/addon.ignore", "all"});
             move_addon_on();
             git({"add", "addons/addon"});
         },
         {{"addons/addon", MODIFIED, STAGED}}},
        {"changed files inside",
         [&] { write("addons/addon/addon.gd", "changed\n"); },
         {{"addons/addon", MODIFIED, UNSTAGED}}},
        {"a new file inside",
         [&] { write("addons/addon/new.gd", "new\n"); },
         {{"addons/addon", MODIFIED, UNSTAGED}}},
        {"not checked out",
         [&] {
             // Empties the submodule's folder but leaves its index entry, which git counts as no
             // change.
             git({"submodule", "-q", "deinit", "-f", "addons/addon"});
         },
         {}},
        {"another one added",
         [&] { add_submodule(other_, "addons/other"); },
         {{".gitmodules", MODIFIED, STAGED}, {"addons/other", NEW, STAGED}}},
        {"removed",
         [&] {
             // git rm also takes the submodule's section out of .gitmodules and stages that, hence
             // two entries.
             git({"rm", "-q", "addons/addon"});
         },
         {{".gitmodules", MODIFIED, STAGED}, {"addons/addon", DELETED, STAGED}}},
    };
    const std::string head = rev("HEAD");
    for (const auto& c : cases) {
        c.change();
        EXPECT_EQ(listed(), c.expected) << c.name;
        EXPECT_EQ(git_listed(), c.expected) << c.name << ": git lists otherwise";
        // Fails when the key is not set, as in every case but one, so its status is not looked at.
        git_status({"config", "--unset-all", "submodule.addons/addon.ignore"});
        git({"reset", "-q", "--hard", head});
        // Comes after the reset, when the index names the pinned commit again; this checks that
        // commit out, and --init registers the submodule anew after deinit.
        git({"-c", "protocol.file.allow=always", "submodule", "-q", "update", "--init",
             "--checkout", "--force"});
        // The doubled f makes git remove untracked folders that are repositories themselves, such
        // as addons/other after its case.
        run({"git", "clean", "-qffdx"}, project());
        run({"git", "-C", (project() / "addons/addon").string(), "clean", "-qfdx"});
        // Stops one case's leftovers from being blamed on the next.
        EXPECT_EQ(listed(), std::vector<StatusFile>{}) << c.name << ": not undone";
    }
}

TEST_F(SubmoduleTest, ACommitCarriesOnlyWhatTheListShowed) {
    move_addon_on();
    git({"add", "addons/addon"});
    write("readme.txt", "my change\n");
    EXPECT_TRUE(quiet(call("_stage_file", {Value("readme.txt")})));
    const std::vector<StatusFile> shown = listed();
    EXPECT_EQ(shown, (std::vector<StatusFile>{{"addons/addon", MODIFIED, STAGED},
                                              {"readme.txt", MODIFIED, STAGED}}));

    // Its diff shows the commits, as git diff --cached does.
    const CallResult diff = call("_get_diff", {Value("addons/addon"), Value(STAGED)});
    EXPECT_TRUE(quiet(diff));
    ASSERT_EQ(diff.result.array().size(), 1u);
    const std::string text = velto_host::to_json(diff.result).dump();
    // Both ids must be read before the commit below, after which HEAD:addons/addon is the new one
    // too.
    for (const std::string& line : {"Subproject commit " + rev("HEAD:addons/addon"),
                                    "Subproject commit " + rev_in_addon("HEAD")}) {
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }

    EXPECT_TRUE(quiet(call("_commit", {Value("only my change")})));
    std::vector<StatusFile> committed;
    std::istringstream changed(git({"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD"}));
    for (std::string path; std::getline(changed, path);) {
        // diff-tree gives names only; status and area are filled in to match, as both entries
        // shown are staged modifications.
        committed.push_back({path, MODIFIED, STAGED});
    }
    EXPECT_EQ(committed, shown) << "the commit holds exactly what the list showed staged";
    EXPECT_EQ(listed(), std::vector<StatusFile>{});

    // Unstaging and staging the pointer work on what the list shows.
    move_addon_on();
    EXPECT_EQ(listed(), (std::vector<StatusFile>{{"addons/addon", MODIFIED, UNSTAGED}}));
    EXPECT_TRUE(quiet(call("_stage_file", {Value("addons/addon")})));
    EXPECT_EQ(listed(), (std::vector<StatusFile>{{"addons/addon", MODIFIED, STAGED}}));
    EXPECT_TRUE(quiet(call("_unstage_file", {Value("addons/addon")})));
    EXPECT_EQ(listed(), (std::vector<StatusFile>{{"addons/addon", MODIFIED, UNSTAGED}}));
    EXPECT_EQ(listed(), git_listed());
}

} // namespace
} // namespace velto_test
