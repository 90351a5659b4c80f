/*
 * Checks the project's status list against lists written out by hand and against git's own view of
 * the same tree. Changes are tables of Step values, which apply() carries out in the project
 * before listed() and git_listed() are compared. One suite looks at single states, the next lists
 * before and after further changes to catch anything wrongly kept, and a third makes a change
 * while a list is being built. Where git's look could alter the index, the tests take their own
 * lists first.
 */
#include "test_support.h"

#include <algorithm>

namespace velto_test {
namespace {

// A change made with git or by hand, as data, so that cases fit in a table.
struct Step {
    // The kind decides how apply() reads args: path and content for the three writes, source and
    // target for Move, one path for Remove, git's own arguments for Git.
    enum Kind { Write, WriteKeepingTime, WriteAndRename, Move, Remove, Git } kind;
    std::vector<std::string> args;
};
Step put(const std::string& path, const std::string& content) {
    return {Step::Write, {path, content}};
}
// Other content of the same size, the file's modification time put back.
Step put_keeping_time(const std::string& path, const std::string& content) {
    // The file must exist already, since apply() reads its time before writing. The equal size is
    // up to the caller: "alpha\n" and "ALPHA\n" are both six bytes, and nothing here checks it.
    return {Step::WriteKeepingTime, {path, content}};
}
// Written beside and renamed over the file, as many editors save.
Step put_by_rename(const std::string& path, const std::string& content) {
    return {Step::WriteAndRename, {path, content}};
}
Step mv(const std::string& from, const std::string& to) {
    return {Step::Move, {from, to}};
}
Step rm(const std::string& path) {
    return {Step::Remove, {path}};
}
Step git_step(std::vector<std::string> args) {
    return {Step::Git, std::move(args)};
}

struct StatusCase {
    const char* name;
    std::vector<Step> steps;
    // In list order, which the comparison checks too: by path in byte order, the unstaged entry of
    // a path before its staged one.
    std::vector<StatusFile> expected;
};

class StatusTest : public ProjectTest {
protected:
    // The tables below count on these contents. Zeta.txt sorts before a.txt in byte order, and
    // long.txt has enough lines to stay similar when one of them changes, which rename detection
    // needs.
    std::map<std::string, std::string> files() const override {
        return {{"a.txt", "alpha\n"},
                {"b.txt", "beta\n"},
                {"dir/c.txt", "gamma\n"},
                {"Zeta.txt", "upper\n"},
                {"long.txt", "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n"}};
    }
    void apply(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            switch (step.kind) {
            case Step::Write:
                write(step.args[0], step.args[1]);
                break;
            case Step::WriteKeepingTime: {
                // Read before the write replaces it. With an equal size and this time put back,
                // only the change time or the content can give the edit away.
                const fs::file_time_type time = fs::last_write_time(project() / step.args[0]);
                write(step.args[0], step.args[1]);
                fs::last_write_time(project() / step.args[0], time);
                break;
            }
            case Step::WriteAndRename:
                // In the same folder, so the rename stays on one file system and replaces the
                // target in one go. Afterwards no .saving file is left to be listed.
                write(step.args[0] + ".saving", step.args[1]);
                fs::rename(project() / (step.args[0] + ".saving"), project() / step.args[0]);
                break;
            case Step::Move:
                fs::rename(project() / step.args[0], project() / step.args[1]);
                break;
            case Step::Remove:
                fs::remove_all(project() / step.args[0]);
                break;
            case Step::Git:
                git(step.args);
                break;
            }
        }
    }
};

TEST_F(StatusTest, CleanWorkingTreeListsNothing) {
    const CallResult result = call("_get_modified_files_data");
    EXPECT_TRUE(quiet(result));
    EXPECT_EQ(status_files(result.result), std::vector<StatusFile>{});
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StatusCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << c.name;
}

class StatusCases : public StatusTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusCases, ListsWhatGitSees) {
    apply(GetParam().steps);
    // Listed once, so that both checks speak of the same list. The table catches a mistake shared
    // with git, and git catches a wrong row in the table.
    const std::vector<StatusFile> listed_files = listed();
    EXPECT_EQ(listed_files, GetParam().expected);
    EXPECT_EQ(listed_files, git_listed());
}

// Only the last line differs from long.txt: 34 of its 40 bytes stay, or 85 percent, well over the
// 50 percent git asks for by default in a rename. It must be defined above status_cases, which
// copies it while globals are initialised in order of definition.
const std::string long_renamed = "one\ntwo\nthree\nfour\nfive\nsix\nseven\nEIGHT\n";

// A staged rename with unchanged content is expected as DELETED plus NEW, but as RENAMED once the
// content differs, be it in the index or only in the working tree. In CaseSensitiveOrder names
// compare by their bytes, B (0x42), Z (0x5a), a (0x61), z (0x7a), so both capitals come first.
// That row needs a file system that tells Zeta.txt from zeta.txt.
const StatusCase status_cases[] = {
    {"ModifiedUnstaged", {put("a.txt", "changed\n")}, {{"a.txt", MODIFIED, UNSTAGED}}},
    {"ModifiedStaged",
     {put("a.txt", "changed\n"), git_step({"add", "a.txt"})},
     {{"a.txt", MODIFIED, STAGED}}},
    {"StagedThenChangedAgainUnstagedFirst",
     {put("a.txt", "changed\n"), git_step({"add", "a.txt"}), put("a.txt", "again\n")},
     {{"a.txt", MODIFIED, UNSTAGED}, {"a.txt", MODIFIED, STAGED}}},
    {"NewUntrackedInNewFoldersFileByFile",
     {put("new/deep/x.txt", "x\n"), put("new/y.txt", "y\n")},
     {{"new/deep/x.txt", NEW, UNSTAGED}, {"new/y.txt", NEW, UNSTAGED}}},
    {"NewStaged", {put("n.txt", "n\n"), git_step({"add", "n.txt"})}, {{"n.txt", NEW, STAGED}}},
    {"DeletedUnstaged", {rm("b.txt")}, {{"b.txt", DELETED, UNSTAGED}}},
    {"DeletedStaged", {git_step({"rm", "-q", "b.txt"})}, {{"b.txt", DELETED, STAGED}}},
    {"PureRenameStagedAsDeletedAndNew",
     {git_step({"mv", "a.txt", "moved.txt"})},
     {{"a.txt", DELETED, STAGED}, {"moved.txt", NEW, STAGED}}},
    {"RenameChangedInWorkingTree",
     {git_step({"mv", "a.txt", "moved.txt"}), put("moved.txt", "alpha\nmore\n")},
     {{"moved.txt", MODIFIED, UNSTAGED}, {"moved.txt", RENAMED, STAGED}}},
    {"RenameWithStagedContentChangeIsRenamed",
     {git_step({"mv", "long.txt", "longer.txt"}), put("longer.txt", long_renamed),
      git_step({"add", "longer.txt"})},
     {{"longer.txt", RENAMED, STAGED}}},
    {"IgnoredNeverListed",
     {put(".gitignore", "*.log\nbuild/\n"), git_step({"add", ".gitignore"}),
      git_step({"commit", "-q", "-m", "ignore"}), put("x.log", "log\n"),
      put("build/out.o", "obj\n")},
     {}},
    {"CaseSensitiveOrder",
     {put("Zeta.txt", "U\n"), put("zeta.txt", "lower\n"), put("a.txt", "A\n"), put("B.txt", "B\n")},
     {{"B.txt", NEW, UNSTAGED},
      {"Zeta.txt", MODIFIED, UNSTAGED},
      {"a.txt", MODIFIED, UNSTAGED},
      {"zeta.txt", NEW, UNSTAGED}}},
};

// The row's name ends the test's name, as in Status/StatusCases.ListsWhatGitSees/ModifiedStaged,
// so it must be unique in its table and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Status, StatusCases, ::testing::ValuesIn(status_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The editor asks again and again; each list must be git's for the state
// then, whatever was kept from the list before.
struct RefreshCase {
    const char* name;
    std::vector<Step> before; // then a first list
    std::vector<Step> between;
};

void PrintTo(const RefreshCase& c, std::ostream* out) {
    *out << c.name;
}

class RefreshCases : public StatusTest, public ::testing::WithParamInterface<RefreshCase> {};

// Lists both before and after git has looked, around each set of steps. What is kept is thus
// tested against an index left alone and against one that git may have refreshed.
TEST_P(RefreshCases, EveryListIsWhatGitSeesThen) {
    apply(GetParam().before);
    const std::vector<StatusFile> first = listed();
    EXPECT_EQ(first, git_listed());
    EXPECT_EQ(listed(), first); // git status may have written the index
    apply(GetParam().between);
    // Twice before git looks, which writes what it learnt into the index.
    const std::vector<StatusFile> then = listed();
    const std::vector<StatusFile> again = listed();
    // Kept in variables because C++ does not fix which argument of EXPECT_EQ runs first; written
    // inline, git could look before the lists were made.
    const std::vector<StatusFile> git_then = git_listed();
    EXPECT_EQ(then, git_then);
    EXPECT_EQ(again, git_then);
    EXPECT_EQ(listed(), git_listed());
}

// Many rows take away the easy signs of a change. "first\n" and "other\n" are both six bytes and
// written close to the index, so size and time may say nothing; "*.tmp\n" and "*.log\n" are
// equally long, with the time put back. In NamesSharingLongBeginnings the new name ending in
// 10.txt sorts between 1.txt.bak and 2.txt, since '.' (0x2e) comes before '0' (0x30), and the name
// before it is removed in the same refresh.
const RefreshCase refresh_cases[] = {
    {"NothingChanged", {put("a.txt", "changed\n")}, {}},
    {"FileChangedSameSizeTimePutBack", {}, {put_keeping_time("a.txt", "ALPHA\n")}},
    {"ChangedFileChangedBackSameSize",
     {put("a.txt", "ALPHA\n")},
     {put_keeping_time("a.txt", "alpha\n")}},
    {"ChangedInTheSecondOfTheIndex",
     {},
     {put("a.txt", "first\n"), git_step({"add", "a.txt"}), put("a.txt", "other\n")}},
    {"AFewFilesChangedOthersBack",
     {put("a.txt", "changed\n"), put("dir/c.txt", "changed\n")},
     {put("a.txt", "alpha\n"), put("b.txt", "changed\n"), put("long.txt", "short\n")}},
    {"FolderGainsUntrackedFile", {}, {put("dir/new.txt", "new\n")}},
    {"UntrackedFolderGainsFile", {put("new/x.txt", "x\n")}, {put("new/deep/y.txt", "y\n")}},
    {"FileRemoved", {}, {rm("dir/c.txt")}},
    {"FileSavedByRename", {}, {put_by_rename("dir/c.txt", "changed\n")}},
    {"UntrackedFileSavedByRename",
     {put("dir/new.txt", "new\n")},
     {put_by_rename("dir/new.txt", "newer\n"), put_by_rename("a.txt", "changed\n")}},
    {"FileRenamedInItsFolder", {}, {mv("dir/c.txt", "dir/d.txt")}},
    {"FileBecomesFolder", {}, {rm("b.txt"), put("b.txt/inner.txt", "x\n")}},
    {"FolderBecomesFile", {}, {rm("dir/c.txt"), rm("dir"), put("dir", "now a file\n")}},
    {"UntrackedFileRemoved", {put("dir/new.txt", "new\n")}, {rm("dir/new.txt")}},
    {"IgnoreFileChangedInPlace",
     {put(".gitignore", "*.tmp\n"), git_step({"add", ".gitignore"}),
      git_step({"commit", "-q", "-m", "ignore"}), put("x.log", "log\n"), put("dir/y.log", "y\n")},
     {put_keeping_time(".gitignore", "*.log\n")}},
    {"InnerIgnoreFileAdded",
     {put("dir/y.log", "y\n"), put("dir/deeper/z.log", "z\n")},
     {put("dir/.gitignore", "*.log\n")}},
    {"RepositoryExcludeChanged", {put("x.log", "log\n")}, {put(".git/info/exclude", "*.log\n")}},
    {"Staged", {put("a.txt", "changed\n")}, {git_step({"add", "a.txt"})}},
    {"Committed", {put("a.txt", "changed\n")}, {git_step({"commit", "-q", "-am", "more"})}},
    {"RenameStagedThenFileChanged",
     {git_step({"mv", "a.txt", "moved.txt"})},
     {put("dir/c.txt", "changed\n"), put("b.txt", "changed\n")}},
    {"StagedThenChangedBack",
     {put("a.txt", "changed\n"), git_step({"add", "a.txt"})},
     {put("a.txt", "alpha\n")}},
    // The index or HEAD moved since the list before.
    {"StagedOneOfTwo",
     {put("a.txt", "changed\n"), put("b.txt", "changed\n")},
     {git_step({"add", "a.txt"})}},
    {"StagedThenModifiedAgain",
     {put("a.txt", "changed\n")},
     {git_step({"add", "a.txt"}), put("a.txt", "changed again\n")}},
    {"NewFileStaged", {put("dir/new.txt", "new\n")}, {git_step({"add", "dir/new.txt"})}},
    {"Unstaged",
     {put("a.txt", "changed\n"), put("n.txt", "n\n"), git_step({"add", "a.txt", "n.txt"})},
     {git_step({"reset", "-q", "--", "a.txt", "n.txt"})}},
    {"RemovedFromIndexKeptOnDisk", {}, {git_step({"rm", "-q", "--cached", "dir/c.txt"})}},
    // The same object, another mode: only the entry's mode tells.
    {"ModeStagedOnly", {}, {git_step({"update-index", "--chmod=+x", "dir/c.txt"})}},
    {"RemovedWithGit", {}, {git_step({"rm", "-q", "b.txt"})}},
    {"StagedRenameBeside",
     {put("a.txt", "changed\n"), git_step({"add", "a.txt"})},
     {git_step({"mv", "long.txt", "dir/long.txt"})}},
    {"CommittedWithUntrackedLeft",
     {put("a.txt", "changed\n"), put("dir/new.txt", "new\n")},
     {git_step({"commit", "-q", "-am", "more"})}},
    {"CommitAmended",
     {put("a.txt", "changed\n"), git_step({"commit", "-q", "-am", "more"})},
     {put("b.txt", "changed\n"), git_step({"commit", "-q", "--amend", "-am", "more and b"})}},
    {"OtherBranchCheckedOut",
     {git_step({"checkout", "-q", "-b", "other"}), put("a.txt", "other\n"),
      put("more/d.txt", "d\n"), git_step({"add", "-A"}), git_step({"commit", "-q", "-m", "other"}),
      git_step({"checkout", "-q", "-"}), put("dir/new.txt", "new\n")},
     {git_step({"checkout", "-q", "other"})}},
    {"ResetMixedOneBack",
     {put("a.txt", "changed\n"), put("more/d.txt", "d\n"), git_step({"add", "-A"}),
      git_step({"commit", "-q", "-m", "more"})},
     {git_step({"reset", "-q", "HEAD~1"})}},
    {"ResetSoftOneBack",
     {put("a.txt", "changed\n"), git_step({"commit", "-q", "-am", "more"})},
     {git_step({"reset", "-q", "--soft", "HEAD~1"})}},
    {"ResetHardOneBack",
     {put("a.txt", "changed\n"), put("more/d.txt", "d\n"), git_step({"add", "-A"}),
      git_step({"commit", "-q", "-m", "more"}), put("b.txt", "changed\n")},
     {git_step({"reset", "-q", "--hard", "HEAD~1"})}},
    // Names that came or went.
    {"NewFileInNewFolders", {}, {put("new/deep/x.txt", "x\n"), put("new/y.txt", "y\n")}},
    {"NewIgnoredFile",
     {put(".gitignore", "*.log\n"), git_step({"add", ".gitignore"}),
      git_step({"commit", "-q", "-m", "ignore"})},
     {put("dir/x.log", "log\n"), put("logs/y.log", "y\n")}},
    {"NewFolderWithItsIgnoreFile",
     {},
     {put("new/.gitignore", "*.log\n"), put("new/x.log", "x\n"), put("new/y.txt", "y\n")}},
    {"NewIgnoreFileIgnoresUntracked", {put("x.tmp", "x\n")}, {put(".gitignore", "*.tmp\n")}},
    {"UntrackedFolderRemoved",
     {put("new/deep/x.txt", "x\n"), put("new/y.txt", "y\n")},
     {rm("new")}},
    // A folder's names are kept by what each shares with the one before:
    // long shared beginnings, a name that begins another, one between two.
    {"NamesSharingLongBeginnings",
     {put("dir/" + std::string(200, 'n') + "1.txt", "1\n"),
      put("dir/" + std::string(200, 'n') + "1.txt.bak", "b\n"),
      put("dir/" + std::string(200, 'n') + "2.txt", "2\n")},
     {put("dir/" + std::string(200, 'n') + "10.txt", "10\n"),
      rm("dir/" + std::string(200, 'n') + "1.txt.bak"),
      put_by_rename("dir/" + std::string(200, 'n') + "2.txt", "two\n"),
      put("dir/" + std::string(130, 'n') + "/x.txt", "x\n")}},
    {"TrackedFolderRemoved",
     {put("dir/deep/d.txt", "d\n"), git_step({"add", "-A"}), git_step({"commit", "-q", "-m", "d"})},
     {rm("dir")}},
};

// More paths than a refresh looks at one by one.
TEST_F(StatusTest, ManyFilesStagedBetweenRefreshes) {
    for (int i = 0; i < 300; ++i) {
        write("many/" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
    }
    EXPECT_EQ(listed(), git_listed());
    // From here on the working files stay as they are. The list has to go from NEW unstaged to NEW
    // staged to nothing on the movement of the index and HEAD alone.
    git({"add", "many"});
    EXPECT_EQ(listed(), git_listed());
    git({"commit", "-q", "-m", "many"});
    EXPECT_EQ(listed(), git_listed());
    EXPECT_EQ(listed(), std::vector<StatusFile>{});
}

TEST_F(StatusTest, ExcludesFileConfiguredBetweenRefreshes) {
    write("x.log", "log\n");
    // Inside .git, so the file itself is not listed as untracked. Until the configuration names
    // it, its pattern has no effect and x.log is still listed.
    write(".git/ignored-here", "*.log\n");
    EXPECT_EQ(listed(), git_listed());
    git({"config", "core.excludesFile", (project() / ".git/ignored-here").string()});
    EXPECT_EQ(listed(), std::vector<StatusFile>{});
    EXPECT_EQ(listed(), git_listed());
}

INSTANTIATE_TEST_SUITE_P(Status, RefreshCases, ::testing::ValuesIn(refresh_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A change made while the first list is being made, after libgit2 looked
// at what it changes: a clean driver run for "m.txt", late in the walk, runs
// `action` in the project folder once. The lists after are git's.
struct DuringListCase {
    const char* name;
    const char* action; // shell; "$TIME" is a file to keep a time on
    // Without m.txt, which the test appends at the end, so each path here must sort before it.
    std::vector<StatusFile> expected_then;
};

void PrintTo(const DuringListCase& c, std::ostream* out) {
    *out << c.name;
}

class DuringFirstList : public StatusTest, public ::testing::WithParamInterface<DuringListCase> {};

TEST_P(DuringFirstList, ChangeShowsNext) {
    const std::string done = (root() / "probe-done").string();
    write(".gitattributes", "m.txt filter=probe\n");
    write("m.txt", "m\n");
    // Committed before the driver is configured: git passes content through for a filter that has
    // no command, so the driver's one action is left for the list to set off.
    git_commit_all("probe");
    // The first run makes the marker and then runs the action; later runs find the marker and skip
    // both. The marker comes first, so the action cannot run twice even if it fails. The closing
    // cat hands the content on, without which m.txt would seem empty.
    git({"config", "filter.probe.clean",
         "if [ ! -e '" + done + "' ]; then : > '" + done + "'; TIME='" +
             (root() / "time").string() + "'; " + GetParam().action + "; fi; cat"});
    // Of the same size and later: the list must read it through the driver.
    write("m.txt", "M\n");
    fs::last_write_time(project() / "m.txt",
                        fs::last_write_time(project() / "m.txt") + std::chrono::seconds(5));
    const std::vector<StatusFile> first = listed();
    // Without the driver's run the change was never made, and the checks below would prove
    // nothing.
    ASSERT_TRUE(fs::exists(done)) << "the driver did not run within the list";
    EXPECT_NE(std::find(first.begin(), first.end(), StatusFile{"m.txt", MODIFIED, UNSTAGED}),
              first.end());
    std::vector<StatusFile> expected = GetParam().expected_then;
    expected.push_back({"m.txt", MODIFIED, UNSTAGED});
    // Nothing changes between the first list and this one, so it is right only if what happened
    // during the first is noticed.
    const std::vector<StatusFile> then = listed();
    EXPECT_EQ(then, expected);
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(git_listed(), expected);
}

// FileChangedInPlace saves the time of a.txt on "$TIME", writes six bytes over six and puts the
// time back. In IgnoreFileAdded the pattern also matches dir/c.txt, but ignore rules do not touch
// tracked files, so just the new .gitignore is listed.
const DuringListCase during_list_cases[] = {
    // Only the change time tells.
    {"FileChangedInPlace",
     "touch -r a.txt \"$TIME\"; printf 'ALPHA\\n' > a.txt; touch -r \"$TIME\" a.txt",
     {{"a.txt", MODIFIED, UNSTAGED}}},
    {"FileRemoved", "rm b.txt", {{"b.txt", DELETED, UNSTAGED}}},
    {"FileAddedToFolder", "echo late > dir/late.txt", {{"dir/late.txt", NEW, UNSTAGED}}},
    {"IgnoreFileAdded", "echo '*.txt' > dir/.gitignore", {{"dir/.gitignore", NEW, UNSTAGED}}},
};

INSTANTIATE_TEST_SUITE_P(Status, DuringFirstList, ::testing::ValuesIn(during_list_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A project of many folders, listed a level at a time by several threads,
// and of many paths, some sharing long beginnings: names that come and go in
// any of them, and folders that come and go, show in the next list.
TEST_F(StatusTest, ManyFoldersRefreshed) {
    for (int i = 0; i < 60; ++i) {
        write("f" + std::to_string(i) + "/x.txt", "x\n");
        write("f" + std::to_string(i) + "/deep/y.txt", "y\n");
    }
    const std::string long_folder = std::string(150, 'l') + "/";
    for (int i = 0; i < 40; ++i) {
        write(long_folder + std::to_string(i) + ".txt", std::to_string(i) + "\n");
    }
    git_commit_all("folders");
    EXPECT_EQ(listed(), std::vector<StatusFile>{});
    // The rounds build on one another, so their order matters: the fourth takes back what the
    // first did to f7 and f33. In the last, 5.txt leaves the index but stays on disk, while 38.txt
    // leaves the disk but stays in the index.
    const std::vector<Step> rounds[] = {
        {put("f7/new.txt", "n\n"), rm("f33/x.txt")},
        {put("f59/deep/deeper/z.txt", "z\n"), rm("f12/deep")},
        {mv("f40", "g40"), put("f0/deep/y.txt", "changed\n")},
        {rm("f7/new.txt"), put("f33/x.txt", "x\n")},
        {put(long_folder + "17.txt", "changed\n"), git_step({"add", long_folder + "17.txt"}),
         put(long_folder + "33.txt", "changed\n")},
        {git_step({"rm", "-q", "--cached", long_folder + "5.txt"}), rm(long_folder + "38.txt")},
    };
    for (const std::vector<Step>& steps : rounds) {
        apply(steps);
        const std::vector<StatusFile> then = listed();
        EXPECT_EQ(then, git_listed());
        EXPECT_EQ(listed(), then);
    }
}

TEST_F(StatusTest, TypeChangeInEachArea) {
    fs::remove(project() / "b.txt");
    // The path must be free, as create_symlink fails on an existing one. A relative target is read
    // from the link's own folder, hence ../a.txt for the one in dir.
    fs::create_symlink("a.txt", project() / "b.txt");
    fs::remove(project() / "dir/c.txt");
    fs::create_symlink("../a.txt", project() / "dir/c.txt");
    git({"add", "dir/c.txt"});
    const std::vector<StatusFile> expected = {{"b.txt", TYPECHANGE, UNSTAGED},
                                              {"dir/c.txt", TYPECHANGE, STAGED}};
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(listed(), git_listed());
}

TEST_F(StatusTest, ConflictIsUnmergedUnstagedOnly) {
    git({"checkout", "-q", "-b", "other"});
    write("a.txt", "theirs\n");
    git_commit_all("theirs");
    git({"checkout", "-q", "main"});
    write("a.txt", "ours\n");
    git_commit_all("ours");
    EXPECT_NE(git_status({"merge", "-q", "other"}).status, 0);
    // The index now holds three entries for a.txt, the base and the two sides; the list must fold
    // them into one.
    const std::vector<StatusFile> expected = {{"a.txt", UNMERGED, UNSTAGED}};
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(listed(), git_listed());
}

TEST_F(StatusTest, SubmoduleWithNewCommitsAndNewFilesListedOnce) {
    TempDir other;
    run({"git", "init", "-q", other.path()});
    run({"git", "-C", other.path(), "commit", "-q", "--allow-empty", "-m", "sub"});
    // Git refuses by default to clone a submodule from a local path; the setting allows it for
    // this command only.
    git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", other.path(), "sub"});
    git({"commit", "-q", "-m", "submodule"});
    run({"git", "-C", (project() / "sub").string(), "commit", "-q", "--allow-empty", "-m",
         "moved on"});
    // A second reason for sub to count as modified, after the commit above moved its HEAD off the
    // pinned one. Both together must still give one entry.
    write("sub/inner.txt", "inside\n");
    EXPECT_EQ(listed(), (std::vector<StatusFile>{{"sub", MODIFIED, UNSTAGED}}));
    EXPECT_EQ(listed(), git_listed());
}

TEST_F(StatusTest, NonUtf8AndSpacedNamesAsBytes) {
    // The first name is valid UTF-8, the second is not, as 0xff and 0xfe occur in no UTF-8 text.
    // Trimming would lose the third one's leading space.
    const std::vector<std::string> names = {"caf\xc3\xa9 menu.txt", "raw\xff\xfe.txt",
                                            " lead and trail .txt"};
    for (const std::string& name : names) {
        write(name, "x\n");
    }
    std::vector<StatusFile> expected;
    // In byte order the space (0x20) comes before c (0x63) and r (0x72).
    for (const std::string& name : {names[2], names[0], names[1]}) {
        expected.push_back({name, NEW, UNSTAGED});
    }
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(listed(), git_listed());
}

TEST_F(StatusTest, UnreadableStatusReportsAndListsNothing) {
    // HEAD's branch names a blob, which has no tree to compare with.
    const std::string blob = git({"hash-object", "-w", "a.txt"});
    // Overwrites the branch file, so that HEAD still resolves, but to the wrong kind of object.
    write(".git/refs/heads/main", blob);
    const CallResult result = call("_get_modified_files_data");
    EXPECT_TRUE(reported(result, "Could not get status information from repository"));
    EXPECT_EQ(result.result, Value(velto_host::Array{}));
}

} // namespace
} // namespace velto_test
