// Git LFS through its own filter and hooks, as `git lfs install` sets them
// up, between the editor and a colleague who uses git, over a bare remote
// reached by path (git-lfs moves the objects to such a remote itself).
#include "remote_support.h"

#include <chrono>

namespace velto_test {
namespace {

// Bytes no text filter would leave alone, and big enough to matter.
std::string image_bytes(unsigned seed, size_t size = 120 * 1024) {
    std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8);
    unsigned state = seed;
    while (bytes.size() < size) {
        state = state * 1103515245u + 12345u;
        bytes += char(state >> 16);
    }
    return bytes;
}

// Equal bytes, or what the file holds instead: its size and first line.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << actual.size() << " bytes in place of " << expected.size() << ", starting "
           << actual.substr(0, actual.find('\n'));
}

class LfsTest : public RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        git_in(root(), {"lfs", "install"}); // the driver, in the test's HOME
        git({"lfs", "install"});            // and the hooks of the project
    }

    fs::path lfs_colleague() {
        const fs::path clone = colleague();
        git_in(clone, {"lfs", "install"});
        return clone;
    }

    // Everything git and git-lfs can check in `dir`.
    void expect_sound(const fs::path& dir, const std::vector<std::string>& lfs_files) {
        SCOPED_TRACE(dir.string());
        const CommandResult fsck = run({"git", "lfs", "fsck"}, dir);
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
        EXPECT_EQ(fsck.out.find("should have been a pointer"), std::string::npos) << fsck.out;
        const std::string listed_lfs = git_in(dir, {"lfs", "ls-files", "-n"});
        for (const std::string& file : lfs_files) {
            EXPECT_NE(listed_lfs.find(file), std::string::npos) << listed_lfs;
            const std::string pointer = git_in(dir, {"cat-file", "-p", "HEAD:" + file});
            EXPECT_EQ(pointer.rfind("version https://git-lfs.github.com/spec/v1", 0), 0u)
                << pointer.substr(0, 80);
        }
        EXPECT_EQ(git_in(dir, {"status", "--porcelain"}), "");
    }

    void expect_listed_nothing() {
        const CallResult status = call("_get_modified_files_data");
        EXPECT_TRUE(quiet(status));
        EXPECT_TRUE(status_files(status.result).empty()) << describe(status);
    }
};

TEST_F(LfsTest, TheEditorsImageReachesAColleagueAndTheirsComesBack) {
    git({"lfs", "track", "*.png"});
    const std::string hero = image_bytes(1);
    write("art/hero.png", hero);
    for (const char* path : {".gitattributes", "art/hero.png"}) {
        EXPECT_TRUE(quiet(call("_stage_file", {Value(path)})));
    }
    EXPECT_TRUE(quiet(call("_commit", {Value("hero")})));
    const CallResult pushed = call("_push", {Value("origin"), Value(false)});
    EXPECT_EQ(prints(pushed).back(), "GitAPI: Push ended") << describe(pushed);
    EXPECT_TRUE(pushed.popups.empty()) << describe(pushed);
    // git-lfs's upload progress, as it shows on a terminal, one line a redraw.
    EXPECT_THAT(prints(pushed), Contains(StartsWith("Uploading LFS objects:   0% (0/1), ")))
        << describe(pushed);
    EXPECT_THAT(prints(pushed), Contains(StartsWith("Uploading LFS objects: 100% (1/1), ")))
        << describe(pushed);
    expect_sound(project(), {"art/hero.png"});
    expect_listed_nothing();
    // A newer time alone is no change.
    fs::last_write_time(project() / "art/hero.png",
                        fs::last_write_time(project() / "art/hero.png") + std::chrono::seconds(5));
    expect_listed_nothing();

    const fs::path clone = lfs_colleague();
    EXPECT_TRUE(same_bytes(read_file((clone / "art/hero.png").string()), hero));
    expect_sound(clone, {"art/hero.png"});

    // Their commit brings a pattern of its own along: the pull reads it
    // before it writes the files, as git does.
    const std::string villain = image_bytes(2);
    const std::string roar = image_bytes(4, 40 * 1024);
    write_file((clone / "art/villain.png").string(), villain);
    git_in(clone, {"lfs", "track", "*.wav"});
    write_file((clone / "audio/roar.wav").string(), roar);
    git_in(clone, {"add", "-A"});
    git_in(clone, {"commit", "-q", "-m", "villain"});
    git_in(clone, {"push", "-q", "origin", "main"});

    const CallResult pulled = call("_pull", {Value("origin")});
    EXPECT_TRUE(printed(pulled, "GitAPI: Fast Forwarded")) << describe(pulled);
    EXPECT_TRUE(pulled.popups.empty()) << describe(pulled);
    EXPECT_TRUE(same_bytes(read("art/villain.png"), villain));
    EXPECT_TRUE(same_bytes(read("audio/roar.wav"), roar));
    expect_sound(project(), {"art/hero.png", "art/villain.png", "audio/roar.wav"});
    expect_listed_nothing();

    // A damaged image is restored from the LFS store.
    write("art/villain.png", "scribbled over");
    EXPECT_TRUE(quiet(call("_discard_file", {Value("art/villain.png")})));
    EXPECT_TRUE(same_bytes(read("art/villain.png"), villain));
    expect_listed_nothing();
}

TEST_F(LfsTest, AColleaguesBranchWithImagesIsCheckedOutSmudged) {
    const fs::path clone = lfs_colleague();
    git_in(clone, {"checkout", "-q", "-b", "level-2"});
    git_in(clone, {"lfs", "track", "*.png"});
    const std::string map = image_bytes(3);
    write_file((clone / "maps/level.png").string(), map);
    git_in(clone, {"add", "-A"});
    git_in(clone, {"commit", "-q", "-m", "level 2"});
    git_in(clone, {"push", "-q", "origin", "level-2"});

    EXPECT_EQ(prints(call("_fetch", {Value("origin")})).back(), "GitAPI: Fetch ended");
    const CallResult checkout = call("_checkout_branch", {Value("level-2")});
    EXPECT_TRUE(quiet(checkout));
    EXPECT_EQ(checkout.result, Value(true));
    EXPECT_TRUE(same_bytes(read("maps/level.png"), map));
    expect_sound(project(), {"maps/level.png"});
    expect_listed_nothing();
}

TEST_F(LfsTest, AMergingPullWritesTheImagesItsAttributesBringSmudged) {
    const fs::path clone = lfs_colleague();
    git_in(clone, {"lfs", "track", "*.png"});
    const std::string sky = image_bytes(5);
    write_file((clone / "art/sky.png").string(), sky);
    git_in(clone, {"add", "-A"});
    git_in(clone, {"commit", "-q", "-m", "sky"});
    git_in(clone, {"push", "-q", "origin", "main"});
    commit_here("notes.txt", "ours\n", "ours");

    const CallResult pulled = call("_pull", {Value("origin")});
    EXPECT_EQ(pulled.popups,
              std::vector<std::string>{"GitAPI: Change are staged, make a merge commit."})
        << describe(pulled);
    EXPECT_TRUE(same_bytes(read("art/sky.png"), sky));
    EXPECT_TRUE(quiet(call("_commit", {Value("merge")})));
    expect_sound(project(), {"art/sky.png"});
    expect_listed_nothing();
}

} // namespace
} // namespace velto_test
