/*
 * Drives the plug-in's stage, unstage and discard calls on real repositories, then checks the
 * outcome against git's own listing and the text left on disk. A case prepares changes with write
 * and git, makes the call through quietly when it must pass without a message or through reported
 * when it must fail with one, and reads the state back. The order of writes and adds matters: a
 * write after an add is what makes the index and the working tree differ. The pattern and bad path
 * cases reuse the same helpers and run once per table entry.
 */
#include "remote_support.h"
#include "test_support.h"

namespace velto_test {
namespace {

class StageTest : public ProjectTest {
protected:
    std::map<std::string, std::string> files() const override {
        return {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}};
    }
    // Calls `method` on `path` and expects it to pass without a word.
    void quietly(const std::string& method, const std::string& path) {
        const CallResult result = call(method, {Value(path)});
        EXPECT_TRUE(quiet(result)) << method << " " << path;
    }
    std::string index_blob(const std::string& path) { return git({"rev-parse", ":" + path}); }
};

TEST_F(StageTest, StagingMovesModifiedAndDeletedFilesToTheStagedArea) {
    write("a.txt", "changed\n");
    fs::remove(project() / "b.txt");
    quietly("_stage_file", "a.txt");
    // b.txt is already gone from disk, so staging it has to take its entry out of the index
    // instead of adding content.
    quietly("_stage_file", "b.txt");
    const std::vector<StatusFile> expected = {{"a.txt", MODIFIED, STAGED},
                                              {"b.txt", DELETED, STAGED}};
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(git_listed(), expected);
}

TEST_F(StageTest, StagingANewFileInANewFolder) {
    write("new/deep/n.txt", "n\n");
    quietly("_stage_file", "new/deep/n.txt");
    // The new file is listed by its full path, not as the folder new/.
    EXPECT_EQ(git_listed(), (std::vector<StatusFile>{{"new/deep/n.txt", NEW, STAGED}}));
}

TEST_F(StageTest, UnstagingANewFileMakesItUntrackedAgain) {
    write("n.txt", "n\n");
    git({"add", "n.txt"});
    quietly("_unstage_file", "n.txt");
    // HEAD has no n.txt, so going back to HEAD means dropping the index entry; the file itself
    // must stay.
    EXPECT_EQ(git_listed(), (std::vector<StatusFile>{{"n.txt", NEW, UNSTAGED}}));
    EXPECT_EQ(read("n.txt"), "n\n");
}

TEST_F(StageTest, UnstagingKeepsTheWorkingTreeFile) {
    write("a.txt", "staged\n");
    git({"add", "a.txt"});
    write("a.txt", "unstaged\n");
    // Three versions exist here: "alpha" in HEAD, "staged" in the index and "unstaged" on disk.
    // Only the index goes back to HEAD, so one unstaged entry is left and the disk text stays.
    quietly("_unstage_file", "a.txt");
    EXPECT_EQ(git_listed(), (std::vector<StatusFile>{{"a.txt", MODIFIED, UNSTAGED}}));
    EXPECT_EQ(read("a.txt"), "unstaged\n");
}

TEST_F(StageTest, UnstagingAStagedDeletion) {
    git({"rm", "-q", "b.txt"});
    quietly("_unstage_file", "b.txt");
    // git rm took away both the index entry and the file. Unstaging brings back the entry alone,
    // so the deletion is still listed, now as unstaged.
    EXPECT_EQ(git_listed(), (std::vector<StatusFile>{{"b.txt", DELETED, UNSTAGED}}));
}

TEST_F(StageTest, DiscardRestoresTheIndexVersionAndKeepsStagedChanges) {
    write("a.txt", "staged\n");
    git({"add", "a.txt"});
    write("a.txt", "unstaged\n");
    write("b.txt", "lost on purpose\n");
    // a.txt must come back as the index has it, "staged", not as HEAD has it, "alpha". b.txt has
    // nothing staged, so its index version is still "beta".
    quietly("_discard_file", "a.txt");
    quietly("_discard_file", "b.txt");
    EXPECT_EQ(read("a.txt"), "staged\n");
    EXPECT_EQ(read("b.txt"), "beta\n");
    EXPECT_EQ(git_listed(), (std::vector<StatusFile>{{"a.txt", MODIFIED, STAGED}}));
}

TEST_F(StageTest, DiscardingAnUntrackedFileLeavesIt) {
    write("n.txt", "n\n");
    // An untracked file has no index version to go back to, so the call passes quietly and must
    // not delete the only copy.
    quietly("_discard_file", "n.txt");
    EXPECT_EQ(read("n.txt"), "n\n");
}

// Names a user can give a file; each is one file, never a pattern, a
// comment, a name to trim or an escape.
const std::string pattern_names[] = {"level[1].tscn", "star*.txt", "what?.txt", "!bang.txt",
                                     "#scratch#",     "a ",        "tab\t",     "back\\slash",
                                     "line\nfeed",    "end\r"};
// The files that such a name would match if it were read specially.
const std::string pattern_victims[] = {"level1.tscn", "starry.txt", "whatx.txt", "bang.txt",
                                       "secret.txt",  "a",          "tab",       "backslash",
                                       "line",        "end"};

// The parameter is a position in both tables, so entry i of one belongs with entry i of the other:
// position 1 pairs star*.txt with starry.txt. A name added to one table needs its partner at the
// same place in the other.
class PatternTest : public StageTest, public ::testing::WithParamInterface<size_t> {
protected:
    std::map<std::string, std::string> files() const override {
        return {{pattern_names[GetParam()], "named\n"}, {pattern_victims[GetParam()], "other\n"}};
    }
    const std::string& name() const { return pattern_names[GetParam()]; }
    const std::string& victim() const { return pattern_victims[GetParam()]; }
    // The named file and the other one, in the order git lists them.
    std::vector<StatusFile> both(int64_t named_area, int64_t other_area) const {
        std::vector<StatusFile> files = {{name(), MODIFIED, named_area},
                                         {victim(), MODIFIED, other_area}};
        // The lists are compared in order, and names sort by byte. '1' comes before '[', so
        // level1.tscn precedes level[1].tscn and the two are swapped; '*' comes before 'r', so
        // star*.txt stays ahead of starry.txt.
        if (victim() < name()) {
            std::swap(files[0], files[1]);
        }
        return files;
    }
};

TEST_P(PatternTest, StageUnstageAndDiscardTouchOnlyTheNamedFile) {
    write(name(), "named changed\n");
    write(victim(), "other changed\n");
    // The file diff and the line diff read the name as the same one file.
    const Value diff = call("_get_diff", {Value(name()), Value(int64_t(UNSTAGED))}).result;
    // Both files have changed, so a name read as a pattern could bring in the other file's diff.
    // The check is an assertion because the next line reads the first element.
    ASSERT_EQ(diff.array().size(), 1u);
    EXPECT_EQ(diff.array()[0].get("new_path"), Value(name()));
    EXPECT_EQ(call("_get_line_diff", {Value(name()), Value("named\nmore\n")}).result.array().size(),
              1u);
    quietly("_stage_file", name());
    EXPECT_EQ(git_listed(), both(STAGED, UNSTAGED));
    // With the other file staged as well, an unstage that reached too far would show as a change
    // of its area.
    git({"add", "--", victim()});
    quietly("_unstage_file", name());
    EXPECT_EQ(git_listed(), both(UNSTAGED, STAGED));
    // The other file's index version is "other changed", so a discard that touched it would
    // replace this text. The named file's index version is "named" again since the unstage.
    write(victim(), "other unsaved\n");
    quietly("_discard_file", name());
    EXPECT_EQ(read(name()), "named\n");
    EXPECT_EQ(read(victim()), "other unsaved\n");
}

INSTANTIATE_TEST_SUITE_P(Names, PatternTest, ::testing::Range<size_t>(0, std::size(pattern_names)));

TEST_F(StageTest, NamesWithSpacesNonAsciiAndNonUtf8RoundTrip) {
    // The second name is valid UTF-8; the third holds the byte 0xff, which no UTF-8 text contains.
    // A conversion that replaced it would name a different file.
    const std::vector<std::string> names = {" my level .tscn", "caf\xc3\xa9.txt", "raw\xff.txt"};
    for (const std::string& name : names) {
        write(name, "new\n");
    }
    // Staged by the names the plug-in listed.
    for (const StatusFile& file : listed()) {
        quietly("_stage_file", file.path);
    }
    // With -z git prints each name raw and ends it with a NUL, where it would otherwise quote
    // unusual bytes. The expected order is by first byte: space, 'c', 'r'.
    EXPECT_EQ(git({"diff", "--cached", "--name-only", "-z"}),
              names[0] + '\0' + names[1] + '\0' + names[2] + '\0');
    call("_commit", {Value("three names")});
    EXPECT_EQ(git_listed(), std::vector<StatusFile>{});
    for (const std::string& name : names) {
        write(name, "changed\n");
    }
    for (const StatusFile& file : listed()) {
        quietly("_discard_file", file.path);
    }
    for (const std::string& name : names) {
        EXPECT_EQ(read(name), "new\n") << name;
    }
}

// Input that names no single file of the working tree: each method refuses
// it with its own message, and the project keeps every change.
struct BadPath {
    const char* name;
    std::string path;
    bool unstage_refuses; // a path that is neither here nor in the index may be unstaged (a no-op)
};

class BadPathTest : public StageTest, public ::testing::WithParamInterface<BadPath> {};

TEST_P(BadPathTest, RefusedWithTheMethodsMessageAndNothingLost) {
    write("dir/d.txt", "d\n");
    git({"add", "dir/d.txt"});
    write("a.txt", "staged\n");
    git({"add", "a.txt"});
    // Both files now hold an unsaved text over a different staged one, so a refused path that
    // still reached a file or the whole folder would change the listing or the text on disk.
    write("a.txt", "unsaved\n");
    write("dir/d.txt", "unsaved d\n");
    TempDir outside;
    const std::vector<StatusFile> before = git_listed();
    const std::string path = GetParam().path;

    EXPECT_TRUE(
        reported(call("_stage_file", {Value(path)}), "Could not add " + path + " to index"));
    // The call is made for every path, even where its answer is not checked, because the listing
    // and texts below must hold in that case too.
    const CallResult unstage = call("_unstage_file", {Value(path)});
    if (GetParam().unstage_refuses) {
        EXPECT_TRUE(reported(unstage, "Could not reset " + path + " to state at HEAD"));
    }
    EXPECT_TRUE(reported(call("_discard_file", {Value(path)}), "Cannot checkout a file"));

    EXPECT_EQ(git_listed(), before);
    EXPECT_EQ(read("a.txt"), "unsaved\n");
    EXPECT_EQ(read("dir/d.txt"), "unsaved d\n");
}

// The length 11 counts "a.txt", the NUL and "other" (5 + 1 + 5); without it the string would end
// at the NUL. "./a.txt" does lead to an existing file, yet it is refused because it is not the
// plain form of the name.
const BadPath bad_paths[] = {
    {"Empty", "", true},
    {"Missing", "missing.txt", false},
    {"Folder", "dir", true},
    {"FolderWithSlash", "dir/", true},
    {"Outside", "../outside", true},
    {"DotSegment", "./a.txt", true},
    {"Absolute", "/etc/passwd", true},
    // The C copy of the name would end at the NUL and name a.txt.
    {"NulByte", std::string("a.txt\0other", 11), true},
    {"InsideGitFolder", ".git/config", true},
    {"InsideGitFolderOfAnyCase", "dir/.GIT/config", true},
};

INSTANTIATE_TEST_SUITE_P(Paths, BadPathTest, ::testing::ValuesIn(bad_paths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StageTest, LockedIndexRefusesTheStageAndKeepsTheIndex) {
    write("a.txt", "changed\n");
    const std::string index_before = read(".git/index");
    // Git takes an existing index.lock to mean that another process is writing the index, so an
    // empty file is enough to hold the lock.
    write(".git/index.lock", "");
    EXPECT_TRUE(reported(call("_stage_file", {Value("a.txt")}), "Could not write changes to disk"));
    EXPECT_EQ(read(".git/index"), index_before);
    fs::remove(project() / ".git/index.lock");
    EXPECT_EQ(git_listed(), (std::vector<StatusFile>{{"a.txt", MODIFIED, UNSTAGED}}));
}

// A file the user cannot read is refused as git add refuses it, and never
// staged as an empty file. Run by velto-host as a user who cannot read it
// (nobody, when the tests run as root, who reads every file).
TEST(UnreadableFileTest, IsRefusedAndNeverStagedEmpty) {
    TempDir dir;
    const IsolatedEnvironment isolated(fs::path(dir.path()) / "tests-home");
    const fs::path home = fs::path(dir.path()) / "home";
    const fs::path project = home / "game";
    fs::create_directories(project);
    write_file((project / "kept.txt").string(), "kept\n");
    write_file((project / "secret.txt").string(), "secret\n");
    git_in(project, {"init", "-q"});
    git_in(project, {"add", "kept.txt"});
    git_in(project,
           {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "base"});
    std::vector<std::string> argv = {VELTO_HOST_PATH, "--json", project.string(), "_stage_file",
                                     "secret.txt"};
    if (geteuid() == 0) {
        // The other user needs only the execute bit here, to pass through this folder to the home
        // below it.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
        ASSERT_EQ(run({"chown", "-R", "65534:65534", home.string()}).status, 0);
        // This has to follow the recursive chown, which would otherwise leave secret.txt owned by
        // the user who must not read it.
        ASSERT_EQ(run({"chown", "0:0", (project / "secret.txt").string()}).status, 0);
        argv.insert(argv.begin(),
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    fs::permissions(project / "secret.txt", fs::perms::none);
    const CommandResult staged = run(argv, project.string(), base_env(home.string()));
    fs::permissions(project / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(staged.out.find("Could not add secret.txt to index"), std::string::npos)
        << staged.out << staged.err;
    EXPECT_NE(staged.out.find("Permission denied"), std::string::npos) << staged.out;
    // After the chown the repository belongs to another user than the root running this command,
    // and git refuses such a repository unless safe.directory allows it. Empty output means there
    // is no entry at all, not even an empty file's.
    EXPECT_EQ(git_in(project, {"-c", "safe.directory=*", "ls-files", "--", "secret.txt"}), "");
}

TEST_F(StageTest, StagingKeepsWhatGitStagedMeanwhile) {
    listed(); // the plug-in has read the index
    write("b.txt", "staged by git\n");
    git({"add", "b.txt"});
    write("a.txt", "staged by the plug-in\n");
    // Git rewrote the index after the plug-in read it. Writing back the earlier state plus a.txt
    // would lose the staged b.txt.
    quietly("_stage_file", "a.txt");
    EXPECT_EQ(git_listed(),
              (std::vector<StatusFile>{{"a.txt", MODIFIED, STAGED}, {"b.txt", MODIFIED, STAGED}}));
}

TEST_F(StageTest, UnstagingKeepsWhatGitStagedMeanwhile) {
    write("a.txt", "a\n");
    git({"add", "a.txt"});
    listed();
    write("b.txt", "staged by git\n");
    git({"add", "b.txt"});
    // Only a.txt may go back to HEAD; an index written from the state listed earlier would drop
    // b.txt's staged change.
    quietly("_unstage_file", "a.txt");
    EXPECT_EQ(git_listed(), (std::vector<StatusFile>{{"a.txt", MODIFIED, UNSTAGED},
                                                     {"b.txt", MODIFIED, STAGED}}));
}

// No identity, so the first commit fails and HEAD stays unborn.
class UnbornTest : public PluginTest {
protected:
    bool with_identity() const override { return false; }
};

TEST_F(UnbornTest, UnstageInARepositoryWithoutCommitsReports) {
    initialize();
    write("n.txt", "n\n");
    git({"add", "n.txt"});
    // Unstaging takes the entry from HEAD, and an unborn HEAD has no commit to take it from. The
    // call reports that and leaves n.txt staged.
    EXPECT_TRUE(reported(call("_unstage_file", {Value("n.txt")}), "Could not get repository HEAD"));
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "n.txt\n");
}

} // namespace
} // namespace velto_test
