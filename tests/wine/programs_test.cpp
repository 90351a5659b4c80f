// Programs the repository names, started by the plug-in: hooks that accept
// and refuse a commit, a script hook where no shell can be found, and a
// clean/smudge filter driver on stage and checkout. Under wine the hook and
// the filter are Windows programs (tests/wine/programs/).
#include "wine_session.h"

namespace velto_wine {
namespace {

using velto_test::git_in;

class ProgramsTest : public WineTest {
protected:
    void SetUp() override {
        VELTO_REQUIRE_TOOLS(velto_test::Tool::Git);
        velto_test::write_file(project() / "level.txt", "level\n");
        const Session opened = host(project(), {});
        ASSERT_EQ(opened.run.status, 0) << opened.describe();
    }
    fs::path project() const { return root() / "game"; }
    // Installs the program `name` as the hook `hook` (hook.exe on Windows,
    // as Git for Windows finds it).
    void install_hook(const std::string& hook, const std::string& name) {
        const fs::path path =
            project() / ".git/hooks" / (hook + program(name).extension().string());
        fs::copy_file(program(name), path, fs::copy_options::overwrite_existing);
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    }
    std::string subject() { return git_in(project(), {"log", "-1", "--format=%s"}); }
};

TEST_F(ProgramsTest, HookProgramsAcceptAndRefuseACommit) {
    install_hook("pre-commit", "velto_test_hook");
    install_hook("commit-msg", "velto_test_hook");
    const struct {
        bool marker; // "do-not-commit" in the working tree's root: pre-commit refuses
        std::string message;
        std::string said; // the hook's line, shown either way
        bool committed;
    } cases[] = {
        {false, "Add the level", "velto_test_hook: commit-msg accepts", true},
        {false, "WIP: the level", "velto_test_hook: no WIP commits", false},
        {true, "Add the level again", "velto_test_hook: do-not-commit is there", false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string before = subject();
        if (c.marker) {
            velto_test::write_file(project() / "do-not-commit", "");
        }
        velto_test::write_file(project() / "level.txt", "level " + std::to_string(++round) + "\n");
        const Session commit =
            host(project(), {{"_stage_file", "level.txt"}, {"_commit", c.message}});
        EXPECT_EQ(commit.run.status, c.committed ? 0 : 1) << commit.describe();
        EXPECT_TRUE(commit.mentions(c.said)) << commit.describe();
        EXPECT_EQ(subject(), c.committed ? c.message : before);
        fs::remove(project() / "do-not-commit");
    }
    EXPECT_TRUE(velto_test::fsck_clean(project()));
}

TEST_F(ProgramsTest, AScriptHookNeedsAShell) {
    velto_test::write_file((project() / ".git/hooks/pre-commit").string(),
                           "#!/bin/sh\necho script hook ran\n", 0755);
    const std::string before = subject();
    const Session commit = host(project(), {{"_stage_file", "level.txt"}, {"_commit", "Script"}});
    if (!target().windows) {
        EXPECT_EQ(commit.run.status, 0) << commit.describe();
        EXPECT_TRUE(commit.mentions("script hook ran")) << commit.describe();
        EXPECT_EQ(subject(), "Script");
        return;
    }
    // wine's PATH holds no sh: the commit is refused and the message says why.
    EXPECT_EQ(commit.run.status, 1) << commit.describe();
    EXPECT_TRUE(commit.mentions("no sh.exe was found")) << commit.describe();
    EXPECT_EQ(subject(), before);
}

TEST_F(ProgramsTest, AFilterDriverOnStageAndCheckout) {
    // A program's path alone, as git starts it without a shell (a blank
    // or an argument would need sh, which wine lacks).
    const std::string filter = native_slashes(program("velto_test_filter"));
    git_in(project(), {"config", "filter.rot13.clean", filter});
    git_in(project(), {"config", "filter.rot13.smudge", filter});
    git_in(project(), {"config", "filter.rot13.required", "true"});
    velto_test::write_file(project() / ".gitattributes", "*.secret filter=rot13\n");
    velto_test::write_file(project() / "notes.secret", "Hello World\n");
    // git's own checks run the Linux build of the same filter.
    const fs::path linux_filter = target().linux_programs / "velto_test_filter";
    const auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", "filter.rot13.clean=" + linux_filter.string(), "-c",
                                   "filter.rot13.smudge=" + linux_filter.string()});
        return git_in(project(), args);
    };

    const Session stage = host(project(), {{"_stage_file", ".gitattributes"},
                                           {"_stage_file", "notes.secret"},
                                           {"_commit", "Secret notes"}});
    ASSERT_EQ(stage.run.status, 0) << stage.describe();
    EXPECT_EQ(git({"cat-file", "blob", "HEAD:notes.secret"}), "Uryyb Jbeyq");
    EXPECT_EQ(git({"status", "--porcelain", "notes.secret"}), "");

    // Checked out again through the smudge side.
    velto_test::write_file(project() / "notes.secret", "scribbled over\n");
    const Session discard = host(project(), {{"_discard_file", "notes.secret"}});
    EXPECT_EQ(discard.run.status, 0) << discard.describe();
    EXPECT_EQ(velto_test::read_file((project() / "notes.secret").string()), "Hello World\n");
    EXPECT_EQ(git({"status", "--porcelain", "notes.secret"}), "");
}

} // namespace
} // namespace velto_wine
