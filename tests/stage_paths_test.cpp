// A path names exactly one file: what the status list shows can be staged and
// unstaged by its listed name, nothing is written out of the working tree,
// and what cannot be staged says why.
#include "git_file_system.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace velto_test {
namespace {

class StagePathsTest : public ProjectTest {
protected:
    std::map<std::string, std::string> files() const override {
        return {{"a.txt", "alpha\n"}, {"sub/file.txt", "in sub\n"}, {"solo", "solo\n"}};
    }
    void quietly(const std::string& method, const std::string& path) {
        EXPECT_TRUE(quiet(call(method, {Value(path)}))) << method << " " << path;
    }
    // Stages each listed unstaged name, then unstages each listed staged one;
    // the plug-in's list agrees with git's at every step.
    void stage_and_unstage_by_listed_names() {
        const std::vector<StatusFile> before = git_listed();
        ASSERT_EQ(listed(), before);
        for (const StatusFile& file : before) {
            quietly("_stage_file", file.path);
        }
        EXPECT_EQ(listed(), git_listed());
        for (const StatusFile& file : listed()) {
            ASSERT_EQ(file.area, STAGED) << file.path;
        }
        for (const StatusFile& file : listed()) {
            quietly("_unstage_file", file.path);
        }
        EXPECT_EQ(listed(), git_listed());
        EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
        EXPECT_EQ(git_listed(), before);
    }
};

TEST_F(StagePathsTest, AFolderReplacedByAFileAndTheReverse) {
    fs::remove_all(project() / "sub");
    write("sub", "now a file\n");
    fs::remove(project() / "solo");
    write("solo/inside.txt", "now a folder\n");
    stage_and_unstage_by_listed_names();
}

TEST_F(StagePathsTest, DiscardNeverWritesThroughASymbolicLink) {
    const fs::path outside = root() / "outside";
    write_file((outside / "file.txt").string(), "outside, keep\n");
    write_file((outside / "a.txt").string(), "outside a, keep\n");
    fs::remove_all(project() / "sub");
    fs::create_symlink(outside, project() / "sub");
    fs::remove(project() / "a.txt");
    fs::create_symlink(outside / "a.txt", project() / "a.txt");

    quietly("_discard_file", "sub/file.txt");
    quietly("_discard_file", "a.txt");
    EXPECT_EQ(read_file((outside / "file.txt").string()), "outside, keep\n");
    EXPECT_EQ(read_file((outside / "a.txt").string()), "outside a, keep\n");
    EXPECT_FALSE(fs::is_symlink(project() / "sub"));
    EXPECT_FALSE(fs::is_symlink(project() / "a.txt"));
    EXPECT_EQ(read("sub/file.txt"), "in sub\n");
    EXPECT_EQ(read("a.txt"), "alpha\n");
    EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST_F(StagePathsTest, DiscardKeepsAnUntrackedFileOrFolderInTheWay) {
    fs::remove_all(project() / "sub");
    write("sub", "my notes\n");
    fs::remove(project() / "solo");
    write("solo/mine.txt", "mine\n");
    EXPECT_TRUE(reported(call("_discard_file", {Value("sub/file.txt")}), "Cannot checkout a file"));
    EXPECT_TRUE(reported(call("_discard_file", {Value("solo")}), "Cannot checkout a file"));
    EXPECT_EQ(read("sub"), "my notes\n");
    EXPECT_EQ(read("solo/mine.txt"), "mine\n");
}

TEST_F(StagePathsTest, DiscardKeepsModeAndFilters) {
    write(".gitattributes", "*.crlf text eol=crlf\n");
    write("w.crlf", "one\ntwo\n");
    write("run.sh", "#!/bin/sh\n");
    fs::permissions(project() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    git_commit_all("Filtered");
    write("w.crlf", "changed\r\n");
    write("run.sh", "changed\n");
    quietly("_discard_file", "w.crlf");
    quietly("_discard_file", "run.sh");
    EXPECT_EQ(read("w.crlf"), "one\r\ntwo\r\n");
    EXPECT_EQ(read("run.sh"), "#!/bin/sh\n");
    EXPECT_NE(fs::status(project() / "run.sh").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST_F(StagePathsTest, DiscardRestoresAFileWhoseFolderIsGoneAndATrackedLink) {
    fs::create_symlink("a.txt", project() / "to-a");
    git_commit_all("Link");
    fs::remove_all(project() / "sub");
    fs::remove(project() / "to-a");
    fs::create_symlink("solo", project() / "to-a");
    quietly("_discard_file", "sub/file.txt");
    quietly("_discard_file", "to-a");
    EXPECT_EQ(read("sub/file.txt"), "in sub\n");
    EXPECT_EQ(fs::read_symlink(project() / "to-a"), "a.txt");
    EXPECT_EQ(git({"status", "--porcelain"}), "");
}

// What git would not stage is refused with the reason, and nothing is staged.
TEST_F(StagePathsTest, WhatCannotBeStagedSaysWhy) {
    write(".gitignore", "*.log\n");
    git_commit_all("Ignore logs");
    write("debug.log", "log\n");
    write("addon/x.txt", "x\n");
    run({"git", "init", "-q"}, project() / "addon");
    ASSERT_EQ(mkfifo((project() / "pipe").c_str(), 0644), 0);
    const fs::path outside = root() / "elsewhere";
    write_file((outside / "y.txt").string(), "y\n");
    fs::create_symlink(outside, project() / "link");
    const struct {
        const char* path;
        const char* reason;
    } cases[] = {
        {"debug.log", "ignored"},        {"addon/x.txt", "nested repository"},
        {"addon", "nested repository"},  {"pipe", "neither a regular file nor a symbolic link"},
        {"link/y.txt", "symbolic link"},
    };
    for (const auto& c : cases) {
        const CallResult result = call("_stage_file", {Value(c.path)});
        EXPECT_TRUE(reported(result, std::string("Could not add ") + c.path + " to index"));
        EXPECT_NE(describe(result).find(c.reason), std::string::npos) << describe(result);
    }
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
    // The untracked nested repository is left out of the list: git add
    // would not take it whole.
    for (const StatusFile& file : listed()) {
        EXPECT_NE(file.path.rfind("addon", 0), 0u) << file.path;
    }
}

// A write that fails leaves the index in memory as it is on disk: the next
// successful write carries only its own change.
// A pipe put in a file's place after it was looked at (a race staging cannot
// close) is refused at once, never waited on nor read as an empty file.
TEST_F(StagePathsTest, APipeWhereAFileWasIsRefusedNotWaitedFor) {
    const fs::path pipe = root() / "was-a-file";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    std::string bytes = "left over";
    auto read = std::async(std::launch::async, [&] { return velto::read_file(pipe, bytes); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ::close(::open(pipe.c_str(), O_WRONLY)); // lets the blocked read end
        FAIL() << "read_file waited on a pipe";
    }
    EXPECT_TRUE(bool(read.get()));
    EXPECT_EQ(bytes, "");
    bool complete = true;
    unsigned char end[4];
    EXPECT_TRUE(bool(velto::read_file_end(pipe, end, sizeof end, complete)));
    EXPECT_FALSE(complete);
}

TEST_F(StagePathsTest, AFailedWriteIsNotCarriedByTheNextOne) {
    write("a.txt", "changed a\n");
    write("solo", "changed solo\n");
    git({"add", "solo"});
    write("new.txt", "new\n");
    write(".git/index.lock", "");
    const std::string before = read(".git/index");
    EXPECT_TRUE(reported(call("_stage_file", {Value("a.txt")}), "Could not write changes to disk"));
    EXPECT_TRUE(
        reported(call("_unstage_file", {Value("solo")}), "Could not reset solo to state at HEAD"));
    EXPECT_EQ(read(".git/index"), before);
    EXPECT_EQ(read(".git/index.lock"), "") << "another program's lock is left to it";
    fs::remove(project() / ".git/index.lock");
    quietly("_stage_file", "new.txt");
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "new.txt\nsolo\n");
}

// Another program stages files while the plug-in does: every addition that
// either side reported as done is in the index at the end.
TEST_F(StagePathsTest, StagingBesideAnotherProgramLosesNoAddition) {
    constexpr int count = 40;
    for (int i = 0; i < count; ++i) {
        write("ours" + std::to_string(i), "o\n");
        write("theirs" + std::to_string(i), "t\n");
    }
    auto other = git_adds_meanwhile(project(), count);
    std::vector<std::string> ours;
    for (int i = 0; i < count; ++i) {
        const std::string name = "ours" + std::to_string(i);
        if (quiet(call("_stage_file", {Value(name)}))) {
            ours.push_back(name);
        }
    }
    const std::vector<std::string> theirs = other.get();
    const std::string staged = "\n" + git({"diff", "--cached", "--name-only"});
    const size_t added_by_them = theirs.size();
    for (const std::string& name : theirs) {
        EXPECT_NE(staged.find("\n" + name + "\n"), std::string::npos) << name << " was lost";
    }
    for (const std::string& name : ours) {
        EXPECT_NE(staged.find("\n" + name + "\n"), std::string::npos) << name << " was lost";
    }
    EXPECT_GT(added_by_them + ours.size(), 0u);
    EXPECT_EQ(git_status({"fsck", "--full"}).status, 0);
}

TEST_F(StagePathsTest, LineDiffOfASubmoduleIsQuietlyEmpty) {
    git({"update-index", "--add", "--cacheinfo", "160000," + rev("HEAD") + ",module"});
    const CallResult result = call("_get_line_diff", {Value("module"), Value("text\n")});
    EXPECT_TRUE(quiet(result));
    EXPECT_TRUE(result.result.array().empty());
}

} // namespace
} // namespace velto_test
