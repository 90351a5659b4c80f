// What staging proved of its rules and configuration files once is trusted
// later only while the system's change monitor tells of no change: every
// change that could make a path name something else, or a file hold
// something else, must show, and a change beside them must not throw the
// proof away.
#include "git_change_monitor.h"
#include "temp_files.h"
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

namespace velto_test {
namespace {

using velto::ChangeMonitor;

// One change after the watch of `watched` (below the case's folder, which
// holds a/.gitignore, a/b/.gitattributes, a/other and the folder c).
struct MonitorCase {
    const char* name;
    const char* watched;
    std::function<void(const fs::path&)> change;
    bool shows;
};

void overwrite_same_size(const fs::path& file) {
    std::fstream same(file, std::ios::in | std::ios::out | std::ios::binary);
    same.write("X", 1);
}

const MonitorCase monitor_cases[] = {
    {"FileRewrittenInPlaceAtTheSameSize", "a/.gitignore",
     [](const fs::path& at) { overwrite_same_size(at / "a/.gitignore"); }, true},
    {"FileRemoved", "a/.gitignore", [](const fs::path& at) { fs::remove(at / "a/.gitignore"); },
     true},
    {"FileCreatedWhereItWasMissing", "c/.gitignore",
     [](const fs::path& at) { write_file(at / "c/.gitignore", "*\n"); }, true},
    {"FolderCreatedOnAMissingWay", "d/e/.gitignore",
     [](const fs::path& at) { fs::create_directories(at / "d/e"); }, true},
    {"FileReplacedByARename", "a/.gitignore",
     [](const fs::path& at) {
         write_file(at / "a/new", "*\n");
         fs::rename(at / "a/new", at / "a/.gitignore");
     },
     true},
    {"FolderOnTheWayReplaced", "a/b/.gitattributes",
     [](const fs::path& at) {
         fs::rename(at / "a", at / "old");
         fs::create_directories(at / "a/b");
         write_file(at / "a/b/.gitattributes", "* ident\n");
     },
     true},
    {"FileWrittenThroughAnotherName", "a/.gitignore",
     [](const fs::path& at) {
         fs::create_hard_link(at / "a/.gitignore", at / "c/link");
         std::ofstream(at / "c/link", std::ios::app) << "*\n";
     },
     true},
    {"ModeChanged", "a/.gitignore",
     [](const fs::path& at) { ::chmod((at / "a/.gitignore").c_str(), 0); }, true},
    {"OtherFileInTheFolderWritten", "a/.gitignore",
     [](const fs::path& at) { write_file(at / "a/other", "changed\n"); }, false},
    {"OtherFileCreatedInAFolderOnTheWay", "a/b/.gitattributes",
     [](const fs::path& at) { write_file(at / "a/new", "new\n"); }, false},
};

void PrintTo(const MonitorCase& c, std::ostream* out) {
    *out << c.name;
}

class ChangeMonitorTest : public ::testing::TestWithParam<MonitorCase> {};

TEST_P(ChangeMonitorTest, AChangeOnTheWatchedPathShowsAndNoOtherDoes) {
    const MonitorCase& c = GetParam();
    std::unique_ptr<ChangeMonitor> monitor = ChangeMonitor::create();
    if (monitor == nullptr) {
        GTEST_SKIP() << "no change monitor on this platform";
    }
    const TempDir temp;
    const fs::path at = temp.path();
    fs::create_directories(at / "a/b");
    fs::create_directories(at / "c");
    write_file(at / "a/.gitignore", "# none\n");
    write_file(at / "a/b/.gitattributes", "# none\n");
    write_file(at / "a/other", "other\n");

    const uint64_t watched = monitor->watch((at / c.watched).string());
    ASSERT_NE(watched, 0u);
    monitor->check();
    ASSERT_EQ(monitor->generation(), watched) << "nothing changed yet";
    EXPECT_EQ(monitor->watch((at / c.watched).string()), watched) << "watched once";

    c.change(at);
    monitor->check();
    EXPECT_EQ(monitor->generation() != watched, c.shows);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeMonitorTest, ::testing::ValuesIn(monitor_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeMonitorRefusalTest, APathThroughASymbolicLinkOrRelativeIsNotWatched) {
    std::unique_ptr<ChangeMonitor> monitor = ChangeMonitor::create();
    if (monitor == nullptr) {
        GTEST_SKIP() << "no change monitor on this platform";
    }
    const TempDir temp;
    const fs::path at = temp.path();
    fs::create_directories(at / "real");
    fs::create_directory_symlink(at / "real", at / "link");
    EXPECT_EQ(monitor->watch((at / "link/.gitignore").string()), 0u);
    EXPECT_EQ(monitor->watch("relative/.gitignore"), 0u);
    EXPECT_EQ(monitor->watch((at / "real/../real/.gitignore").string()), 0u);
    EXPECT_NE(monitor->watch((at / "real/.gitignore").string()), 0u);
}

class StageRuleChangesTest : public ProjectTest {
protected:
    // `from` replaced by `to` in the project's file `name`, in place.
    void rewrite_in_place(const std::string& name, const std::string& from, const std::string& to) {
        velto_test::rewrite_in_place((project() / name).string(), from, to);
    }
    // Stages `path` with the plug-in and with git from the same index: the
    // entries agree.
    void expect_staged_as_git_does(const std::string& path) {
        EXPECT_TRUE(quiet(call("_stage_file", {Value(path)}))) << path;
        const std::string ours = git({"ls-files", "-s", "--", path});
        git({"rm", "-q", "-f", "--cached", "--", path});
        git({"add", "--", path});
        EXPECT_EQ(ours, git({"ls-files", "-s", "--", path})) << path;
    }
    void expect_ignored(const std::string& path) {
        EXPECT_EQ(git_status({"check-ignore", "-q", path}).status, 0) << "git ignores " << path;
        EXPECT_TRUE(
            reported(call("_stage_file", {Value(path)}), "Could not add " + path + " to index"));
    }
};

// The files are older than a second when staging first proves them, so
// that their stamps prove them from then on and the monitor keeps that proof;
// each change then comes within the same second as the call before it,
// where a stamp might not show it.
TEST_F(StageRuleChangesTest, EachChangeAfterTheProofIsTakenAtTheNextCall) {
    git({"rm", "-q", ".gitattributes"});
    git({"commit", "-q", "-m", "No attributes"});
    git({"config", "filter.upper.clean", "tr a-z A-Z"});
    git({"config", "filter.upper.smudge", "cat"});
    git({"config", "core.filemode", "1"});
    write(".gitignore", "# none\n#econd.txt\n");
    write(".gitattributes", "*.txt wxyzab=upper\n");
    write("sub/kept.txt", "kept\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));

    for (const char* path : {"first.txt", "sub/first.txt", "again.txt"}) {
        write(path, "lower\n");
        expect_staged_as_git_does(path);
    }

    rewrite_in_place(".gitignore", "#econd.txt", "second.txt");
    write("second.txt", "second\n");
    expect_ignored("second.txt");

    write("sub/.gitignore", "*.txt\n");
    write("sub/second.txt", "second\n");
    expect_ignored("sub/second.txt");

    rewrite_in_place(".gitattributes", "wxyzab", "filter");
    write("third.txt", "lower\n");
    expect_staged_as_git_does("third.txt");
    EXPECT_EQ(git({"cat-file", "-p", ":third.txt"}), "LOWER\n");

    rewrite_in_place(".git/config", "filemode = 1", "filemode = 0");
    write("four.sh", "four\n");
    fs::permissions(project() / "four.sh", fs::perms::owner_exec, fs::perm_options::add);
    expect_staged_as_git_does("four.sh");
    EXPECT_EQ(git({"ls-files", "-s", "--", "four.sh"}).substr(0, 6), "100644");

    fs::remove(project() / ".gitignore");
    expect_staged_as_git_does("second.txt");
}

// A folder on the way, looked at by one call, is taken as it is at the
// next: made a nested repository, or replaced by a symbolic link.
TEST_F(StageRuleChangesTest, AFolderOnTheWayChangedSinceTheLastCallIsSeen) {
    for (const char* folder : {"nested", "linked"}) {
        write(std::string(folder) + "/one.txt", "one\n");
        write(std::string(folder) + "/two.txt", "two\n");
        expect_staged_as_git_does(std::string(folder) + "/one.txt");
    }
    git({"init", "-q", "nested"});
    EXPECT_TRUE(reported(call("_stage_file", {Value("nested/two.txt")}),
                         "Could not add nested/two.txt to index"));
    fs::rename(project() / "linked", project() / "elsewhere");
    fs::create_directory_symlink("elsewhere", project() / "linked");
    EXPECT_TRUE(reported(call("_stage_file", {Value("linked/two.txt")}),
                         "Could not add linked/two.txt to index"));
    EXPECT_EQ(git({"ls-files", "--", "nested", "linked"}), "linked/one.txt\nnested/one.txt\n");
}

} // namespace
} // namespace velto_test
