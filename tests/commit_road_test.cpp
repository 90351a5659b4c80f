// The road of a commit, as the editor walks it: the panel lists the changes,
// the user stages them and commits, the panels refresh, and the new commit
// is opened from the history. Checked at each step with git itself.
#include "test_support.h"

namespace velto_test {
namespace {

class CommitRoadTest : public ProjectTest {
protected:
    std::map<std::string, std::string> files() const override {
        return {{"player.vt", "speed = 10\n"}, {"level.txt", "one\n"}};
    }
    std::vector<std::string> diff_paths(const Value& diff) {
        std::vector<std::string> paths;
        for (const Value& file : diff.array()) {
            paths.push_back(file.get("new_path").as_string());
        }
        return paths;
    }
};

TEST_F(CommitRoadTest, StageCommitRefreshAndOpenTheCommit) {
    const std::string parent = rev("HEAD");
    write("player.vt", "speed = 20\n");
    write("enemy.vt", "speed = 5\n");
    write("level.txt", "one, edited but not staged\n");
    EXPECT_EQ(listed(), git_listed());

    for (const char* path : {"player.vt", "enemy.vt"}) {
        EXPECT_TRUE(quiet(call("_stage_file", {Value(path)}))) << path;
    }
    EXPECT_EQ(listed(), git_listed());
    EXPECT_EQ(listed(), (std::vector<StatusFile>{{"enemy.vt", NEW, STAGED},
                                                 {"level.txt", MODIFIED, UNSTAGED},
                                                 {"player.vt", MODIFIED, STAGED}}));

    EXPECT_TRUE(quiet(call("_commit", {Value("Faster player, first enemy")})));
    const std::string object = git({"cat-file", "-p", "HEAD"});
    EXPECT_NE(object.find("\nparent " + parent + "\n"), std::string::npos) << object;
    EXPECT_EQ(object.find("\nparent ", object.find("\nparent ") + 1), std::string::npos) << object;
    EXPECT_EQ(git({"status", "--porcelain=v2"}), "1 .M N... 100644 100644 100644 " +
                                                     rev("HEAD:level.txt") + " " +
                                                     rev("HEAD:level.txt") + " level.txt\n");
    EXPECT_EQ(git_status({"fsck", "--full"}).status, 0);

    // The panels refresh.
    EXPECT_EQ(listed(), (std::vector<StatusFile>{{"level.txt", MODIFIED, UNSTAGED}}));
    const CallResult history = call("_get_previous_commits", {Value(10)});
    EXPECT_TRUE(quiet(history));
    ASSERT_GE(history.result.array().size(), 2u);
    const Value& newest = history.result.array()[0];
    EXPECT_EQ(newest.get("id"), Value(rev("HEAD")));
    EXPECT_EQ(newest.get("message"), Value("Faster player, first enemy"));
    bool parent_listed = false;
    for (const Value& commit : history.result.array()) {
        parent_listed = parent_listed || commit.get("id") == Value(parent);
    }
    EXPECT_TRUE(parent_listed);

    // The commit opened from the history shows what it changed.
    const CallResult diff = call("_get_diff", {newest.get("id"), Value(COMMIT)});
    EXPECT_TRUE(quiet(diff));
    EXPECT_EQ(diff_paths(diff.result), (std::vector<std::string>{"enemy.vt", "player.vt"}));
}

} // namespace
} // namespace velto_test
