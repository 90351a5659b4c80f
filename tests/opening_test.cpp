// Opening a project changes nothing of the user's: the repository that holds
// the folder is opened as it is, found as git finds it, and a repository is
// created only where there is none.
#include "test_support.h"

#include <host_state.h>

#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace velto_test {
namespace {

// The folder's path follows this prefix with nothing after it, so a test can compare the whole
// printed line and not just its start.
const std::string created_prefix = "GitAPI: Created a Git repository in ";

// A failed git command is recorded with EXPECT and the test goes on, because ASSERT needs a
// function that returns void. The output comes back untrimmed, so callers compare against text
// such as "1\n" or "new.txt\n".
std::string git_in(const fs::path& folder, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-C", folder.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult result = run(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// Every entry below `folder`, with its kind, so that "nothing was made or
// changed" can be checked.
std::string tree_of(const fs::path& folder) {
    std::string listing;
    // The iterator does not descend into folders reached through a symbolic link, so the listing
    // stays below `folder`. Only names and kinds are recorded: a file rewritten in place gives the
    // same listing, and tests that care about content read it separately.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // The link test has to come first, because is_directory follows links: a link to a folder
        // would otherwise be listed as " dir". Paths are relative, so a listing does not depend on
        // where the folder lies.
        listing += entry.path().lexically_relative(folder).string() +
                   (entry.is_symlink()     ? " link"
                    : entry.is_directory() ? " dir"
                                           : " file") +
                   "\n";
    }
    return listing;
}

class OpeningTest : public PluginTest {
protected:
    // Takes the folder explicitly, since many tests open something other than project(). Nothing
    // is asserted here: callers expect success in some cases and refusal in others.
    CallResult open(const fs::path& folder) {
        return call("_initialize", {Value(folder.string())});
    }
};

TEST_F(OpeningTest, AnExistingRepositoryKeepsItsConfigurationByteForByte) {
    fs::create_directories(project());
    git({"init", "-q"});
    // These three settings differ from what git init picks on a filesystem with execute bits and
    // links, so initializing the folder again instead of opening it could show up in the byte
    // comparison below.
    git({"config", "core.filemode", "false"});
    git({"config", "core.logallrefupdates", "false"});
    git({"config", "core.symlinks", "false"});
    write("tool.sh", "#!/bin/sh\n");
    fs::permissions(project() / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
    git_commit_all("Tool");
    // Read after the last git command that could touch it and just before the plug-in opens the
    // folder, so a difference can only come from the opening.
    const std::string config = read(".git/config");

    const CallResult init = open(project());
    EXPECT_TRUE(quiet(init)) << "nothing created, nothing to say";
    EXPECT_EQ(read(".git/config"), config);
    fs::permissions(project() / "tool.sh", fs::perms::owner_exec, fs::perm_options::remove);
    EXPECT_EQ(status_files(call("_get_modified_files_data").result), std::vector<StatusFile>{})
        << "core.filemode=false still holds";
}

TEST_F(OpeningTest, ALinkedWorktreeAndASeparateGitDirOpen) {
    fs::create_directories(project());
    git({"init", "-q"});
    write("a.txt", "a\n");
    git_commit_all("A");
    const fs::path worktree = root() / "linked";
    // In a linked worktree .git is a file that points into the main repository, not a folder. The
    // separate git dir below gives the same layout by another route, so code that looks for a .git
    // folder would miss both.
    git({"worktree", "add", "-q", "-b", "side", worktree.string()});
    const fs::path separate = root() / "separate";
    run({"git", "init", "-q", "--separate-git-dir", (root() / "separate.git").string(),
         separate.string()});
    write_file((separate / "s.txt").string(), "s\n");
    git_in(separate, {"add", "s.txt"});
    git_in(separate, {"commit", "-q", "-m", "S"});

    for (const fs::path& folder : {worktree, separate}) {
        // The listing includes the .git entry with its kind, so replacing the pointer file with a
        // new repository folder would change " file" to " dir" and fail the comparison.
        const std::string before = tree_of(folder);
        const CallResult init = open(folder);
        EXPECT_EQ(init.result, Value(true)) << folder << describe(init);
        EXPECT_TRUE(quiet(init)) << folder;
        EXPECT_EQ(tree_of(folder), before) << folder;
        write_file((folder / "new.txt").string(), "new\n");
        EXPECT_TRUE(quiet(call("_stage_file", {Value("new.txt")})));
        // Git reads the index that belongs to this folder, which proves that the plug-in staged
        // into it and not into the main repository's index.
        EXPECT_EQ(git_in(folder, {"diff", "--cached", "--name-only"}), "new.txt\n") << folder;
        // The same plug-in object opens the next folder, so each round has to close what it
        // opened.
        EXPECT_EQ(call("_shut_down").result, Value(true));
    }
    // The one commit is "A", made before the worktree was added. A second would mean that opening
    // the worktree had committed something; staging alone adds none.
    EXPECT_EQ(git_in(worktree, {"rev-list", "--count", "HEAD"}), "1\n");
}

// Folders that hold no working tree for a project: refused with the reason,
// and nothing is made inside them.
TEST_F(OpeningTest, FoldersWithoutAWorkingTreeAreRefusedAndGetNothingInside) {
    const fs::path bare = root() / "bare.git";
    run({"git", "init", "-q", "--bare", bare.string()});
    fs::create_directories(project());
    git({"init", "-q"});
    // Each case pairs a folder with a fragment its refusal must contain. The subfolders named refs
    // check that the refusal also holds deeper inside a repository's own data, not just at its
    // top.
    const struct {
        fs::path folder;
        const char* reason;
    } cases[] = {
        {bare, "bare repository"},
        {bare / "refs", "bare repository"},
        {project() / ".git", ".git folder"},
        {project() / ".git" / "refs", ".git folder"},
    };
    for (const auto& c : cases) {
        // Listed from root() rather than from the case's folder, so that something created beside
        // the refused folder is noticed as well.
        const std::string before = tree_of(root());
        const CallResult init = open(c.folder);
        EXPECT_EQ(init.result, Value(false)) << c.folder;
        EXPECT_TRUE(reported(init, "Could not initialize repository")) << c.folder;
        EXPECT_NE(describe(init).find(c.reason), std::string::npos) << describe(init);
        EXPECT_EQ(tree_of(root()), before) << c.folder;
        // Shutting down must succeed even though the opening was refused, and it leaves the
        // plug-in ready for the next case.
        EXPECT_EQ(call("_shut_down").result, Value(true)) << "libgit2 was started";
    }
    // The NUL is added as a one-character string because a plain literal would end at it. The text
    // before the NUL is project(), which is a valid repository by now, so a path cut short there
    // would open successfully instead of being refused.
    const CallResult nul =
        call("_initialize", {Value(project().string() + std::string(1, '\0') + "x")});
    EXPECT_EQ(nul.result, Value(false));
    EXPECT_TRUE(reported(nul, "Could not initialize repository"));
    EXPECT_EQ(call("_shut_down").result, Value(true));
}

// A studio repository with the game in one folder of it.
class EnclosingTest : public PluginTest {
protected:
    // Builds a repository whose top is studio_ and opens only its subfolder game_. Each test
    // therefore starts with the plug-in already initialized, a clean tree and one commit that
    // covers files inside and outside the game.
    void SetUp() override {
        PluginTest::SetUp();
        studio_ = project().parent_path() / "studio";
        game_ = studio_ / "game";
        fs::create_directories(studio_);
        git_in(studio_, {"init", "-q"});
        for (const auto& [path, text] :
             std::map<std::string, std::string>{{"game/player.gd", "extends Node\nvar speed = 1\n"},
                                                {"game/levels/one.tscn", "one\n"},
                                                {"docs/guide.md", "guide\n"},
                                                {"tools/build.sh", "build\n"}}) {
            // Only studio_ has been created at this point; the nested folders, game_ among them,
            // come into being as the files are written.
            write_file((studio_ / path).string(), text);
        }
        git_in(studio_, {"add", "-A"});
        git_in(studio_, {"commit", "-q", "-m", "Studio"});
        // Kept with git's trailing newline, so it can be compared directly with a later rev-parse
        // through the same helper.
        head_ = git_in(studio_, {"rev-parse", "HEAD"});
        const CallResult init = call("_initialize", {Value(game_.string())});
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // project that did not open.
        ASSERT_EQ(init.result, Value(true)) << describe(init);
        EXPECT_TRUE(quiet(init));
    }
    // Covers the whole studio repository, not just the game. With -uall, files in a new folder are
    // listed one by one instead of being folded into the folder's name.
    std::string studio_status() { return git_in(studio_, {"status", "--porcelain", "-uall"}); }
    // Also requires the listing to be free of messages, so each use checks that files outside the
    // project are passed over silently.
    std::vector<StatusFile> listed() {
        const CallResult result = call("_get_modified_files_data");
        EXPECT_TRUE(quiet(result));
        return status_files(result.result);
    }
    fs::path studio_, game_;
    std::string head_;
};

TEST_F(EnclosingTest, TheStudioRepositoryIsUsedAndLeftAsItWas) {
    EXPECT_FALSE(fs::exists(game_ / ".git"));
    EXPECT_FALSE(fs::exists(game_ / ".gitignore")) << "the repository has commits";
    EXPECT_EQ(git_in(studio_, {"rev-parse", "HEAD"}), head_);
    EXPECT_EQ(studio_status(), "");
}

TEST_F(EnclosingTest, PathsAreTheProjectsAndOnlyItsFilesAreListed) {
    // Two changes inside the game and two outside it, one of the latter staged: the listing has to
    // leave out outside files whether they are modified in the index or merely untracked.
    write_file((game_ / "player.gd").string(), "extends Node\nvar speed = 2\n");
    write_file((game_ / "levels/two.tscn").string(), "two\n");
    write_file((studio_ / "docs/guide.md").string(), "changed\n");
    write_file((studio_ / "notes.txt").string(), "outside\n");
    git_in(studio_, {"add", "docs/guide.md"});
    // Paths lose the game/ prefix: the repository's game/levels/two.tscn is listed as
    // levels/two.tscn.
    EXPECT_EQ(listed(), (std::vector<StatusFile>{{"levels/two.tscn", NEW, UNSTAGED},
                                                 {"player.gd", MODIFIED, UNSTAGED}}));

    EXPECT_TRUE(quiet(call("_stage_file", {Value("player.gd")})));
    EXPECT_TRUE(quiet(call("_stage_file", {Value("levels/two.tscn")})));
    // Git names paths from the top of the repository, so the prefix must have been put back:
    // player.gd was staged as game/player.gd. The guide staged earlier by the user stays staged.
    EXPECT_EQ(git_in(studio_, {"diff", "--cached", "--name-only"}),
              "docs/guide.md\ngame/levels/two.tscn\ngame/player.gd\n");
    EXPECT_EQ(listed(), (std::vector<StatusFile>{{"levels/two.tscn", NEW, STAGED},
                                                 {"player.gd", MODIFIED, STAGED}}));

    // The file diffs name the project's paths.
    for (const int64_t area : {int64_t(STAGED)}) {
        const Value diff = call("_get_diff", {Value("player.gd"), Value(area)}).result;
        ASSERT_EQ(diff.array().size(), 1u);
        EXPECT_EQ(diff.array()[0].get("new_path"), Value("player.gd"));
    }
    // The index now holds speed = 2 and the working file speed = 3, so there is an unstaged
    // difference to show beside the staged one.
    write_file((game_ / "player.gd").string(), "extends Node\nvar speed = 3\n");
    const Value unstaged = call("_get_diff", {Value("player.gd"), Value(int64_t(UNSTAGED))}).result;
    ASSERT_EQ(unstaged.array().size(), 1u);
    EXPECT_EQ(unstaged.array()[0].get("new_path"), Value("player.gd"));
    // The text passed in lacks the "var speed" line, which is one place of difference and so one
    // entry in the result.
    EXPECT_EQ(
        call("_get_line_diff", {Value("player.gd"), Value("extends Node\n")}).result.array().size(),
        1u);

    EXPECT_TRUE(quiet(call("_unstage_file", {Value("levels/two.tscn")})));
    // Discarding brings back the staged version, not the committed one. The three versions differ
    // on purpose: HEAD has speed = 1, the index 2 and the working file 3, and the check below
    // expects 2.
    EXPECT_TRUE(quiet(call("_discard_file", {Value("player.gd")})));
    EXPECT_EQ(read_file((game_ / "player.gd").string()), "extends Node\nvar speed = 2\n");
    EXPECT_EQ(git_in(studio_, {"diff", "--cached", "--name-only"}),
              "docs/guide.md\ngame/player.gd\n");
    EXPECT_EQ(read_file((studio_ / "docs/guide.md").string()), "changed\n");
}

TEST_F(EnclosingTest, ACommitShowsOnlyTheProjectsFilesByTheirProjectPaths) {
    write_file((game_ / "player.gd").string(), "extends Node\nvar speed = 5\n");
    write_file((studio_ / "docs/guide.md").string(), "changed\n");
    // The commit touches both player.gd and the guide, so the single entry expected below shows
    // that the diff was narrowed to the project.
    git_in(studio_, {"commit", "-q", "-a", "-m", "Both"});
    const Value diff = call("_get_diff", {Value("HEAD"), Value(COMMIT)}).result;
    ASSERT_EQ(diff.array().size(), 1u);
    EXPECT_EQ(diff.array()[0].get("new_path"), Value("player.gd"));
    EXPECT_EQ(diff.array()[0].get("old_path"), Value("player.gd"));
}

TEST_F(EnclosingTest, PathsThatLeaveTheProjectAreRefused) {
    // The guide is modified first so that either call would leave a trace: staging it would turn "
    // M" into "M " in the status, and discarding it would bring back "guide\n".
    write_file((studio_ / "docs/guide.md").string(), "changed\n");
    // The second path starts inside the project and leaves it only once resolved:
    // levels/../../docs becomes ../docs. A check of the first component alone would let it
    // through.
    for (const std::string path : {"../docs/guide.md", "levels/../../docs/guide.md"}) {
        EXPECT_TRUE(
            reported(call("_stage_file", {Value(path)}), "Could not add " + path + " to index"));
        EXPECT_TRUE(reported(call("_discard_file", {Value(path)}), "Cannot checkout a file"));
    }
    EXPECT_EQ(studio_status(), " M docs/guide.md\n");
    EXPECT_EQ(read_file((studio_ / "docs/guide.md").string()), "changed\n");
}

TEST_F(OpeningTest, ADamagedRepositoryIsReportedAndNeverRecreated) {
    struct Case {
        const char* name;
        const char* damage; // shell, in the project folder
    };
    const Case cases[] = {
        {"HEAD file gone", "rm .git/HEAD"},
        {"branch to a missing commit",
         "echo 0123456789012345678901234567890123456789 > .git/refs/heads/main"},
        {".git file leading nowhere", "rm -rf .git && echo 'gitdir: /nowhere' > .git"},
        {"detached at a missing commit",
         "echo 0123456789012345678901234567890123456789 > .git/HEAD"},
    };
    for (const Case& c : cases) {
        // Each damage is applied to a fresh repository with one commit, so the cases do not build
        // on one another.
        fs::remove_all(project());
        fs::create_directories(project());
        git({"init", "-q"});
        write("a.txt", "a\n");
        git_commit_all("A");
        run({"sh", "-c", c.damage}, project());
        // Taken after the damage, so a repair would show: a recreated HEAD adds an entry, and a
        // new repository in place of the stray .git file changes its kind.
        const std::string before = tree_of(project());
        const CallResult init = open(project());
        EXPECT_EQ(init.result, Value(false)) << c.name;
        EXPECT_TRUE(reported(init, "Could not initialize repository")) << c.name;
        // The word sets this refusal apart from the others that share the same heading, and shows
        // that the damaged repository was not taken for a missing one.
        EXPECT_NE(describe(init).find("damaged"), std::string::npos) << describe(init);
        EXPECT_EQ(tree_of(project()), before) << c.name;
        EXPECT_EQ(call("_shut_down").result, Value(true));
    }
}

TEST_F(OpeningTest, TemplatesNeverFollowALinkAndGoIntoTheFolderBeingOpened) {
    const fs::path outside = root() / "outside";
    fs::create_directories(outside);
    const fs::path other = root() / "other";
    fs::create_directories(other);
    // fs::exists follows links and answers false for this one, so code that relied on it would go
    // on to write the template. As the folder outside/ exists, that write would create
    // outside/ignore.
    fs::create_symlink(outside / "ignore", other / ".gitignore"); // dangling
    fs::create_directories(project());

    const CallResult init = open(other);
    // The created message is the entire output, so leaving the link alone is not reported as an
    // error.
    EXPECT_EQ(texts(init.output), std::vector<std::string>{created_prefix + other.string()});
    EXPECT_FALSE(fs::exists(outside / "ignore")) << "nothing written through the link";
    EXPECT_TRUE(fs::is_symlink(other / ".gitignore"));
    // The other template has no link in its way and is written as usual, so the link blocks its
    // own file and not the rest of the setup.
    EXPECT_TRUE(fs::is_regular_file(other / ".gitattributes"));
    EXPECT_FALSE(fs::exists(project() / ".gitattributes")) << "the host's project is another";
    EXPECT_FALSE(fs::exists(project() / ".gitignore"));
    EXPECT_EQ(git_in(other, {"log", "--format=%s"}), "Initial commit\n");

    // The host's own check of project paths refuses the dangling link too.
    EXPECT_TRUE(velto_host::resolve_project_path(other, "res://.gitignore").empty());
}

// A repository that another user owns (a shared or mounted checkout) is
// refused as git refuses it, and safe.directory in the user's own
// configuration lets it in as it lets git in.
class OwnershipTest : public OpeningTest {
protected:
    void SetUp() override {
        OpeningTest::SetUp();
        // Skipping in SetUp also skips the test body, so the uid and paths set below can be relied
        // on in each test that runs.
        if (geteuid() != 0) {
            GTEST_SKIP() << "giving a repository to another user needs root";
        }
        // Stops at the first uid from 54321 upwards without an account, so the repository's owner
        // is not one of the machine's users.
        for (other_uid_ = 54321; getpwuid(other_uid_) != nullptr; ++other_uid_) {
        }
        // Resolved first, because safe.directory values are compared with the repository's real
        // path. It lies in the home folder so that one case can name it as "~/shared studio".
        studio_ = fs::canonical(environment().home()) / "shared studio";
        game_ = studio_ / "game";
        fs::create_directories(game_);
        git_in(studio_, {"init", "-q"});
        write_file((game_ / "player.gd").string(), "extends Node\n");
        git_in(studio_, {"add", "-A"});
        git_in(studio_, {"commit", "-q", "-m", "Studio"});
        // Has to come last: once the folder belongs to someone else, git would refuse the add and
        // the commit above.
        give_away(studio_);
    }
    void give_away(const fs::path& folder) {
        ASSERT_EQ(run({"chown", "-R", std::to_string(other_uid_), folder.string()}).status, 0);
    }
    // What git status says in `folder`: its status and its complaint.
    CommandResult git_status_in(const fs::path& folder) {
        // Uses run and not git_in, since a refusal is an expected answer here and must not fail
        // the test.
        return run({"git", "-C", folder.string(), "status", "--porcelain"});
    }
    uid_t other_uid_ = 0;
    fs::path studio_, game_;
};

TEST_F(OwnershipTest, AnotherUsersRepositoryIsRefusedInGitsWordsAndGetsNothing) {
    for (const fs::path& folder : {game_, studio_}) {
        const CommandResult git = git_status_in(folder);
        ASSERT_NE(git.status, 0) << folder;
        // git's two lines that matter: the refusal, and what to add.
        std::vector<std::string> says;
        std::istringstream lines(git.err);
        for (std::string line; std::getline(lines, line);) {
            // Only git's wording is kept, without its own decoration: 7 characters for "fatal: "
            // and 1 for the tab. The plug-in may then put the same sentences under a heading of
            // its own.
            if (line.rfind("fatal: ", 0) == 0) {
                says.push_back(line.substr(7));
            } else if (line.rfind("\tgit config ", 0) == 0) {
                says.push_back(line.substr(1));
            }
        }
        // Makes sure that git refused because of the ownership, and with both lines, before its
        // words are used as the standard for the plug-in.
        ASSERT_EQ(says.size(), 2u) << git.err;
        ASSERT_EQ(says[0].rfind("detected dubious ownership", 0), 0u) << git.err;

        const std::string before = tree_of(root());
        const CallResult init = open(folder);
        EXPECT_EQ(init.result, Value(false)) << folder;
        EXPECT_TRUE(reported(init, "Could not initialize repository")) << describe(init);
        for (const std::string& line : says) {
            EXPECT_NE(describe(init).find(line), std::string::npos) << "git says:\n"
                                                                    << line << "\nthe plug-in:\n"
                                                                    << describe(init);
        }
        EXPECT_EQ(tree_of(root()), before) << "no repository, template or commit for " << folder;
        EXPECT_EQ(call("_shut_down").result, Value(true));
    }
    // The setting given on the command line lets this one git call read the repository without
    // changing any configuration. A single "Studio" shows that no commit was added.
    EXPECT_EQ(git_in(studio_, {"-c", "safe.directory=*", "log", "--format=%s"}), "Studio\n");
}

TEST_F(OwnershipTest, SafeDirectoryIsHonouredAsGitHonoursIt) {
    const std::string top = studio_.string();
    // The expected answer is checked against git first, and the plug-in is then compared with what
    // git did, so a git that behaves differently is reported as such.
    const struct {
        const char* name;
        std::vector<std::string> global; // safe.directory values in ~/.gitconfig, in order
        std::string local;               // one in the repository's own configuration
        const char* sudo_uid;            // SUDO_UID: "owner" for the repository's owner
        bool safe;
    } cases[] = {
        {"the repository's top", {top}, "", nullptr, true},
        {"any", {"*"}, "", nullptr, true},
        {"in the home folder", {"~/shared studio"}, "", nullptr, true},
        {"an empty value forgets what came before", {top, "*", ""}, "", nullptr, false},
        {"and a later one counts again", {"*", "", top}, "", nullptr, true},
        {"the project folder is not the repository", {game_.string()}, "", nullptr, false},
        {"a final slash does not match", {top + "/"}, "", nullptr, false},
        {"another folder", {fs::canonical(root()).string()}, "", nullptr, false},
        {"the repository cannot vouch for itself", {}, "*", nullptr, false},
        {"sudo names the owner", {}, "", "owner", true},
        {"sudo names another user", {}, "", "1", false},
    };
    for (const auto& c : cases) {
        const std::string global = (environment().home() / ".gitconfig").string();
        // Clears the values of the previous case. Its status is ignored because git config fails
        // when there is nothing to unset, as in the first round.
        run({"git", "config", "--file", global, "--unset-all", "safe.directory"});
        // Order matters, since an empty value resets the list: {top, "*", ""} leaves nothing and
        // is refused, while {"*", "", top} leaves just top and is accepted.
        for (const std::string& value : c.global) {
            git_in(studio_, {"config", "--file", global, "--add", "safe.directory", value});
        }
        run({"git", "config", "--file", (studio_ / ".git/config").string(), "--unset-all",
             "safe.directory"});
        if (!c.local.empty()) {
            run({"git", "config", "--file", (studio_ / ".git/config").string(), "safe.directory",
                 c.local});
        }
        // Git run as root also accepts a repository owned by the user in SUDO_UID. "owner" stands
        // for other_uid_, which is known only at run time. The variable has to stay set for both
        // git and the plug-in below.
        if (c.sudo_uid != nullptr) {
            const std::string uid =
                std::string(c.sudo_uid) == "owner" ? std::to_string(other_uid_) : c.sudo_uid;
            ::setenv("SUDO_UID", uid.c_str(), 1);
        }
        const bool git_opens = git_status_in(game_).status == 0;
        EXPECT_EQ(git_opens, c.safe) << c.name << ": git says otherwise";
        const CallResult init = open(game_);
        ::unsetenv("SUDO_UID");
        EXPECT_EQ(init.result, Value(git_opens)) << c.name << "\n" << describe(init);
        if (git_opens) {
            EXPECT_TRUE(quiet(init)) << c.name;
            EXPECT_FALSE(fs::exists(game_ / ".git")) << c.name;
        } else {
            EXPECT_NE(describe(init).find("detected dubious ownership"), std::string::npos)
                << c.name;
        }
        EXPECT_EQ(call("_shut_down").result, Value(true));
    }
}

// GIT_DIR and GIT_WORK_TREE in the editor's environment (inherited from a
// hook, or from a terminal set up for a checkout kept elsewhere): the
// project's repository is the one that holds its folder, and none is made
// beside the one they name.
class RepositoryVariablesTest : public OpeningTest {
protected:
    // Leaves two candidates: elsewhere_ with a commit, and project() with a player.gd of different
    // content but no repository yet. Tests that need one in the project create it themselves.
    void SetUp() override {
        OpeningTest::SetUp();
        elsewhere_ = root() / "elsewhere";
        fs::create_directories(elsewhere_);
        git_in(elsewhere_, {"init", "-q"});
        write_file((elsewhere_ / "player.gd").string(), "extends Node\n");
        git_in(elsewhere_, {"add", "-A"});
        git_in(elsewhere_, {"commit", "-q", "-m", "Elsewhere"});
        fs::create_directories(project());
        write("player.gd", "extends Node\nvar speed = 2\n");
    }
    // Sets the variables for the process (and so for git run from it).
    void set(const std::map<std::string, std::string>& variables) {
        // Goes through both names on each call and unsets those not given, so set({}) restores a
        // clean environment and no case inherits a variable from the one before.
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE"}) {
            const auto found = variables.find(name);
            if (found != variables.end()) {
                ::setenv(name, found->second.c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    fs::path elsewhere_;
};

TEST_F(RepositoryVariablesTest, NoRepositoryIsMadeBesideTheOneTheyName) {
    const std::string dir = (elsewhere_ / ".git").string();
    const std::string tree = project().string();
    // git_finds_one tells whether git status works in the project under these variables.
    // GIT_WORK_TREE alone names no repository, so git still searches for one and finds none. The
    // plug-in must refuse in all four cases, even where git succeeds.
    const struct {
        const char* name;
        std::map<std::string, std::string> variables;
        bool git_finds_one;
    } cases[] = {
        {"both", {{"GIT_DIR", dir}, {"GIT_WORK_TREE", tree}}, true},
        {"GIT_DIR alone", {{"GIT_DIR", dir}}, true},
        {"GIT_WORK_TREE alone", {{"GIT_WORK_TREE", tree}}, false},
        {"GIT_DIR naming nothing", {{"GIT_DIR", (root() / "nothing").string()}}, false},
    };
    for (const auto& c : cases) {
        const std::string before = tree_of(root());
        set(c.variables);
        EXPECT_EQ(run({"git", "status", "--porcelain"}, project()).status == 0, c.git_finds_one)
            << c.name << ": git says otherwise";
        // The variables are cleared right after this call, before the checks, so that later git
        // commands in the test run without them.
        const CallResult init = open(project());
        set({});
        EXPECT_EQ(init.result, Value(false)) << c.name;
        EXPECT_TRUE(reported(init, "Could not initialize repository")) << c.name;
        const std::string said = describe(init);
        for (const auto& [name, value] : c.variables) {
            // Each variable must be quoted with its value in the form GIT_DIR='path', so the user
            // can see which setting is in the way.
            EXPECT_NE(said.find(name + "='" + value + "'"), std::string::npos) << said;
        }
        EXPECT_NE(said.find("creates none while GIT_DIR or GIT_WORK_TREE is set"),
                  std::string::npos)
            << said;
        EXPECT_EQ(tree_of(root()), before) << c.name << ": nothing made";
        EXPECT_EQ(call("_shut_down").result, Value(true));
    }
    EXPECT_EQ(git_in(elsewhere_, {"status", "--porcelain"}), "");
}

TEST_F(RepositoryVariablesTest, TheRepositoryThatHoldsTheProjectIsOpenedAndTheyAreNamed) {
    git({"init", "-q"});
    git_commit_all("Own");
    // Leaves one uncommitted change against the project's own commit (speed = 2 became 3), which
    // gives the listing a known answer.
    write("player.gd", "extends Node\nvar speed = 3\n");
    const std::string own = (project() / ".git").string();
    const std::string tree = project().string();
    // The last two cases name the repository that would be found anyway, once by full path and
    // once relative to the project, so there is nothing to warn about.
    const struct {
        const char* name;
        std::map<std::string, std::string> variables;
        bool named; // a note that they are not followed
    } cases[] = {
        {"another repository", {{"GIT_DIR", (elsewhere_ / ".git").string()}}, true},
        {"another repository for this folder",
         {{"GIT_DIR", (elsewhere_ / ".git").string()}, {"GIT_WORK_TREE", tree}},
         true},
        {"another working tree", {{"GIT_WORK_TREE", elsewhere_.string()}}, true},
        {"this repository", {{"GIT_DIR", own}, {"GIT_WORK_TREE", tree}}, false},
        {"this repository, relative to the project", {{"GIT_DIR", ".git"}}, false},
    };
    const std::vector<StatusFile> own_status = {{"player.gd", MODIFIED, UNSTAGED}};
    for (const auto& c : cases) {
        set(c.variables);
        const CallResult init = open(project());
        // Asked while the variables are still set, because they must not redirect later calls any
        // more than the opening itself.
        const CallResult listed = call("_get_modified_files_data");
        set({});
        EXPECT_EQ(init.result, Value(true)) << c.name << describe(init);
        if (c.named) {
            // Must be fatal, as the lines below read output[0].
            ASSERT_EQ(init.output.size(), 1u) << c.name << describe(init);
            EXPECT_EQ(init.output[0].kind, velto_host::OutputLine::Kind::Warning);
            EXPECT_EQ(init.output[0].text.rfind("GitAPI: The editor's environment sets ", 0), 0u);
            EXPECT_NE(init.output[0].text.find("does not follow"), std::string::npos);
            EXPECT_NE(init.output[0].text.find(own), std::string::npos) << init.output[0].text;
        } else {
            EXPECT_TRUE(quiet(init)) << c.name << describe(init);
        }
        EXPECT_EQ(status_files(listed.result), own_status) << c.name;
        EXPECT_EQ(call("_shut_down").result, Value(true));
    }
    EXPECT_EQ(git_in(elsewhere_, {"status", "--porcelain"}), "");
    // Run after the variables are cleared, so it reads the project's repository: the only commit
    // is the test's own.
    EXPECT_EQ(git({"log", "--format=%s"}), "Own\n");
}

TEST_F(RepositoryVariablesTest, AFilterThatRunsGitFindsTheProjectsRepository) {
    git({"init", "-q"});
    const fs::path seen = root() / "seen";
    // The filter notes which repository a git started from it finds, and then cat passes the
    // content through unchanged. As a child process it would inherit GIT_DIR, and rev-parse would
    // then answer with the other repository.
    git({"config", "filter.probe.clean",
         "git rev-parse --absolute-git-dir >" + seen.string() + "; cat"});
    write(".gitattributes", "*.gd filter=probe\n");
    git_commit_all("Own");
    write("player.gd", "extends Node\nvar speed = 4\n");
    // Committing above already ran the filter and wrote this file. Removing it means that what is
    // read later comes from the plug-in's own calls.
    fs::remove(seen);
    set({{"GIT_DIR", (elsewhere_ / ".git").string()}, {"GIT_WORK_TREE", elsewhere_.string()}});
    open(project());
    // Staging a *.gd file runs the clean filter, which is what writes the file checked below.
    const CallResult staged = call("_stage_file", {Value("player.gd")});
    const CallResult listed = call("_get_modified_files_data");
    set({});
    EXPECT_TRUE(quiet(staged)) << describe(staged);
    EXPECT_EQ(read_file(seen.string()), (project() / ".git").string() + "\n");
    EXPECT_EQ(status_files(listed.result),
              (std::vector<StatusFile>{{"player.gd", MODIFIED, STAGED}}));
    EXPECT_EQ(call("_shut_down").result, Value(true));
}

} // namespace
} // namespace velto_test
