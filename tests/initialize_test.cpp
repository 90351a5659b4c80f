// Opening the project's repository, its first-time setup, and shutting down.
#include "test_support.h"

namespace velto_test {
namespace {

// Compared byte for byte with the .gitignore an _initialize leaves, so a changed space or line
// feed here fails those tests even where git would read both alike.
const std::string ignore_template =
    "# Velto-specific ignores\n"
    ".import/\n"
    "export.cfg\n"
    "export_presets.cfg\n"
    "\n"
    "# Imported translations (automatically generated from CSV files)\n"
    "*.translation\n"
    "\n"
    "# Mono-specific ignores\n"
    ".mono/\n"
    "data_*/\n";

// For an attribute set by several matching lines the last one counts, so `* text=auto` has to stay
// first. Below it, a.sln gets text and eol from its own line, while main.tscn is left with text:
// auto.
const std::string attributes_template =
    "# Set the default behavior, in case people don't have core.autocrlf set.\n"
    "* text=auto\n"
    "\n"
    "# Explicitly declare text files you want to always be normalized and converted\n"
    "# to native line endings on checkout.\n"
    "*.cpp text\n"
    "*.c text\n"
    "*.h text\n"
    "*.vt text\n"
    "*.cs text\n"
    "\n"
    "# Declare files that will always have CRLF line endings on checkout.\n"
    "*.sln text eol=crlf\n"
    "\n"
    "# Denote all files that are truly binary and should not be modified.\n"
    "*.png binary\n"
    "*.jpg binary\n";

// The id git gives a tree without entries under SHA-1. A first commit with this tree holds no
// files.
const std::string empty_tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// Expected when user.name and user.email are missing. The failed first commit must then report
// this alone, without initial_commit_popup repeating it.
const std::string signature_message =
    "Unable to create a commit signature. Perhaps 'user.name' and 'user.email' are not set. Set "
    "default user name and user email by `git config` and initialize again";
// Follows the pop-up of the actual error when the first commit fails although a signature could be
// made.
const std::string initial_commit_popup =
    "GitAPI: Initial commit could not be created. Commit functionality will not work.";

class InitializeTest : public PluginTest {
protected:
    // The raw commit object: header lines, a blank line, then the message as stored. Unlike `git
    // log`, this shows an encoding header and whether a line feed ends the message.
    std::string head_commit() { return git({"cat-file", "-p", "HEAD"}); }
    // The one line of an _initialize that made the repository.
    std::vector<std::string> created() const {
        return {"GitAPI: Created a Git repository in " + project().string()};
    }
};

// The templates do what they are for, as git itself reads them.
TEST_F(InitializeTest, GitAppliesTheTemplatesToTheProjectsFiles) {
    initialize();
    // check-ignore prints back the paths that are ignored, in the order given, so the expected
    // output is the argument list itself. The paths need not exist: .mono/temp and data_game/x.dll
    // match through their parent folders.
    EXPECT_EQ(git({"check-ignore", ".import/icon.png.import", "export.cfg", "export_presets.cfg",
                   "fr.translation", ".mono/temp", "data_game/x.dll"}),
              ".import/icon.png.import\nexport.cfg\nexport_presets.cfg\nfr.translation\n"
              ".mono/temp\ndata_game/x.dll\n");
    // Status 1 means that no path matched; a fatal error gives 128, so a broken call cannot pass
    // for this result.
    EXPECT_EQ(git_status({"check-ignore", "main.tscn", "player.gd"}).status, 1) << "none ignored";
    // `binary` is a macro built into git that also unsets text, which is why b.png reads text:
    // unset although the first line of the template gives auto to every path.
    EXPECT_EQ(git({"check-attr", "text", "eol", "binary", "--", "main.tscn", "a.sln", "b.png"}),
              "main.tscn: text: auto\n"
              "main.tscn: eol: unspecified\n"
              "main.tscn: binary: unspecified\n"
              "a.sln: text: set\n"
              "a.sln: eol: crlf\n"
              "a.sln: binary: unspecified\n"
              "b.png: text: unset\n"
              "b.png: eol: unspecified\n"
              "b.png: binary: set\n");
}

TEST_F(InitializeTest, NewFolderGetsRepositoryTemplatesAndInitialCommit) {
    const CallResult init = initialize();
    EXPECT_EQ(texts(init.output), created());
    EXPECT_EQ(init.output[0].kind, OutputLine::Kind::Print);
    EXPECT_TRUE(init.popups.empty()) << describe(init);
    EXPECT_EQ(read(".gitignore"), ignore_template);
    EXPECT_EQ(read(".gitattributes"), attributes_template);
    EXPECT_EQ(git({"rev-parse", "--is-bare-repository"}), "false\n");
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    // The parent field %P is empty for a root commit, hence the two bars side by side. The tree is
    // the empty one because nothing was staged.
    EXPECT_EQ(git({"log", "--format=%s|%P|%T|%an <%ae>"}),
              "Initial commit||" + empty_tree + "|Test User <test@example.com>\n");
    const std::string commit = head_commit();
    EXPECT_THAT(commit, Not(HasSubstr("encoding")));
    // The message has 14 characters; the 15th from the end is the line feed of the blank line that
    // closes the headers. A line feed after the message would shift the window and fail the
    // comparison.
    EXPECT_EQ(commit.substr(commit.size() - 15), "\nInitial commit") << "no line feed after it";
    // The templates are left for the user to commit.
    EXPECT_EQ(git({"status", "--porcelain"}), "?? .gitattributes\n?? .gitignore\n");
}

// One existing commit is enough for _initialize to leave the project alone: no templates, no
// further commit, and nothing printed.
TEST_F(InitializeTest, RepositoryWithCommitsIsOpenedAsItIs) {
    fs::create_directories(project());
    git({"init", "-q"});
    write("player.gd", "extends Node\n");
    const std::string before = git_commit_all("Player");
    const CallResult init = initialize();
    EXPECT_TRUE(quiet(init));
    EXPECT_FALSE(fs::exists(project() / ".gitignore"));
    EXPECT_FALSE(fs::exists(project() / ".gitattributes"));
    EXPECT_EQ(git({"rev-parse", "HEAD"}), before + "\n");
    EXPECT_EQ(git({"rev-list", "--count", "HEAD"}), "1\n");
}

TEST_F(InitializeTest, ExistingIgnoreFileIsKeptByteForByte) {
    fs::create_directories(project());
    git({"init", "-q"});
    // The CRLF and the missing final line feed would not survive a rewrite that normalizes text.
    // The two templates are handled separately: .gitattributes is still written when only
    // .gitignore exists.
    const std::string own = "*.tmp\r\nno final newline";
    write(".gitignore", own);
    initialize();
    EXPECT_EQ(read(".gitignore"), own);
    EXPECT_EQ(read(".gitattributes"), attributes_template);
    EXPECT_EQ(git({"log", "--format=%s"}), "Initial commit\n");
}

// A fresh `git init` leaves HEAD on a branch without commits. The first commit is then made from
// the index as it stands, so the staged scene goes in, while notes.txt and the new templates stay
// untracked.
TEST_F(InitializeTest, StagedFilesOfAnUnbornRepositoryMakeTheFirstCommit) {
    fs::create_directories(project());
    git({"init", "-q"});
    write("scenes/main.tscn", "[gd_scene]\n");
    write("notes.txt", "not staged\n");
    git({"add", "scenes/main.tscn"});
    initialize();
    EXPECT_EQ(git({"ls-tree", "-r", "--name-only", "HEAD"}), "scenes/main.tscn\n");
    EXPECT_EQ(git({"status", "--porcelain"}), "?? .gitattributes\n?? .gitignore\n?? notes.txt\n");
}

TEST_F(InitializeTest, EmptyProjectPathIsRefusedWithoutStartingLibgit2) {
    const CallResult init = call("_initialize", {Value("")});
    EXPECT_EQ(init.result, Value(false));
    // An assertion that stops the test, since the lines after it read output[0].
    ASSERT_EQ(init.output.size(), 1u) << describe(init);
    EXPECT_EQ(init.output[0].kind, OutputLine::Kind::Error);
    EXPECT_EQ(init.output[0].text, "Condition 'project_path == \"\"' is true.");
    EXPECT_EQ(init.output[0].function, "_initialize");
    EXPECT_THAT(init.output[0].file, HasSubstr("git_api.cpp"));
    EXPECT_TRUE(init.popups.empty());
    // libgit2 was not started: the next start is the only one (no warning).
    EXPECT_EQ(texts(initialize().output), created());
}

// One start balanced by one stop: the result is true and nothing is printed.
TEST_F(InitializeTest, ShutDownReleasesAndReportsACleanStop) {
    initialize();
    const CallResult down = call("_shut_down");
    EXPECT_EQ(down.result, Value(true));
    EXPECT_TRUE(quiet(down));
}

// libgit2 counts its starts and stops. Two calls of _initialize bring the count to 2, so the first
// _shut_down leaves 1 and returns false with an error, and the second reaches 0 and returns true.
TEST_F(InitializeTest, SecondInitializeWarnsAndOneShutDownIsNotClean) {
    initialize();
    const CallResult again = initialize();
    ASSERT_EQ(again.output.size(), 1u) << describe(again);
    EXPECT_EQ(again.output[0].kind, OutputLine::Kind::Warning);
    EXPECT_EQ(again.output[0].text, "Multiple libgit2 instances are running");
    EXPECT_EQ(again.output[0].function, "_initialize");
    EXPECT_EQ(git({"rev-list", "--count", "HEAD"}), "1\n") << "no second initial commit";

    const CallResult first = call("_shut_down");
    EXPECT_EQ(first.result, Value(false));
    EXPECT_TRUE(reported(first, "Could not shutdown Git Plugin"));
    const CallResult second = call("_shut_down");
    EXPECT_EQ(second.result, Value(true));
    EXPECT_TRUE(quiet(second));
}

// Runs without user.name and user.email, so that no commit signature can be made until a test
// calls environment().set_identity().
class InitializeWithoutIdentityTest : public InitializeTest {
protected:
    bool with_identity() const override { return false; }
};

// A missing identity does not make _initialize fail: it returns true with the repository and
// templates in place, and only the commit is lacking. A later _initialize finds HEAD still without
// a commit and makes it.
TEST_F(InitializeWithoutIdentityTest, SignatureFailureIsReportedAndRepairedByASecondStart) {
    const CallResult init = initialize();
    EXPECT_EQ(init.result, Value(true));
    EXPECT_TRUE(reported(init, signature_message));
    // Said once: one error line and its pop-up, no second pop-up repeating it.
    EXPECT_EQ(init.popups.size(), 1u) << describe(init);
    ASSERT_EQ(init.output.size(), 2u) << describe(init);
    EXPECT_EQ(init.output[0].text, created()[0]);
    EXPECT_EQ(read(".gitignore"), ignore_template);
    EXPECT_EQ(read(".gitattributes"), attributes_template);
    // With --verify and -q, rev-parse fails silently when HEAD names no commit, which proves that
    // the first commit is still to be made.
    EXPECT_NE(git_status({"rev-parse", "--verify", "-q", "HEAD"}).status, 0);

    // Changed between the two starts, to show that the second one makes the missing commit without
    // writing the template over the user's file.
    write(".gitignore", "mine\n");
    environment().set_identity();
    const CallResult again = initialize();
    EXPECT_TRUE(again.popups.empty()) << describe(again);
    // Only the warning is left, as libgit2 still runs from the first start. There is no "Created"
    // line, because the repository already exists.
    ASSERT_EQ(again.output.size(), 1u) << describe(again);
    EXPECT_EQ(again.output[0].text, "Multiple libgit2 instances are running");
    EXPECT_EQ(git({"log", "--format=%s"}), "Initial commit\n");
    EXPECT_EQ(read(".gitignore"), "mine\n");
}

// With an identity, a first commit that fails for another reason still says
// that commits will not work.
TEST_F(InitializeTest, InitialCommitFailingOtherwiseAddsTheSecondPopUp) {
    fs::create_directories(project());
    git({"init", "-q"});
    // git and libgit2 create this file exclusively before they write the index, so one that is
    // already there makes the write fail. The identity is set, which rules out the signature
    // error.
    write(".git/index.lock", "");
    const CallResult init = initialize();
    EXPECT_TRUE(reported(init, "Could not write index to disk"));
    // The first pop-up belongs to the index error, the second to its consequence for commits.
    ASSERT_EQ(init.popups.size(), 2u) << describe(init);
    EXPECT_EQ(init.popups[1], initial_commit_popup);
}

TEST_F(InitializeTest, ProjectPathsGitWouldTake) {
    const std::vector<std::string> folders = {"with spaces/and more",
                                              "d\xc3\xa9j\xc3\xa0 vu \xe6\x97\xa5\xe6\x9c\xac",
                                              "missing/parents/of/the/project"};
    for (const std::string& folder : folders) {
        const fs::path path = root() / folder;
        // Called directly, as the folder differs each round. The _shut_down that ends a round is
        // needed: without it libgit2's count would be 2 in the next one, and _shut_down would
        // return false there.
        const CallResult init = call("_initialize", {Value(path.string())});
        EXPECT_EQ(init.result, Value(true)) << folder << describe(init);
        const CommandResult log = run({"git", "log", "--format=%s"}, path);
        EXPECT_EQ(log.out, "Initial commit\n") << folder;
        EXPECT_EQ(call("_shut_down").result, Value(true));
    }
}

// Unlike the empty path, this one is refused only after libgit2 has started, so a _shut_down is
// still due. The file itself must keep its content.
TEST_F(InitializeTest, ProjectPathThatIsAFileIsRefused) {
    write_file((root() / "game.txt").string(), "not a folder\n");
    const CallResult init = call("_initialize", {Value((root() / "game.txt").string())});
    EXPECT_EQ(init.result, Value(false));
    EXPECT_TRUE(reported(init, "Could not initialize repository"));
    EXPECT_EQ(read_file((root() / "game.txt").string()), "not a folder\n");
    // libgit2 was started; balance it as the editor would.
    EXPECT_EQ(call("_shut_down").result, Value(true));
}

// The editor may drop the object without shutting down; the repository is
// released with it (a leak here fails the sanitizer build).
TEST_F(InitializeTest, ObjectDestroyedWithoutShutDownReleasesItsRepository) {
    initialize();
    reload_host();
    // Answered with no _initialize since the reload.
    EXPECT_EQ(call("_get_vcs_name").result, Value("Git"));
}

} // namespace
} // namespace velto_test
