// The road of the demo session, in two editor sessions: a new project
// opened, its changes listed, staged, diffed and committed, a branch, the
// line diff, the history, a remote on git daemon, a push; then a colleague's
// commit made with git, a local commit, a pull that merges, the merge
// committed and pushed again. Checked with git after each session.
#include "wine_session.h"

namespace velto_wine {
namespace {

using velto_test::git_in;
using velto_test::rev_parse;

// The paths of _get_modified_files_data's result.
std::vector<std::string> listed_paths(const json& record) {
    std::vector<std::string> paths;
    for (const json& file : record["result"]) {
        paths.push_back(file.value("path", ""));
    }
    return paths;
}

class RoadTest : public WineTest {};

TEST_F(RoadTest, TheDemoSessionCheckedWithGit) {
    VELTO_REQUIRE_TOOLS(velto_test::Tool::Git, velto_test::Tool::GitDaemon);
    velto_test::GitDaemon daemon;
    const std::string bare = daemon.make_bare_repo("game");
    const fs::path game = root() / "game";
    velto_test::write_file(game / "player.vt", "extends Node\n\nvar speed = 10\n");

    const Session first =
        host(game, {{"_get_modified_files_data"},
                    {"_stage_file", "player.vt"},
                    {"_stage_file", ".gitignore"},
                    {"_stage_file", ".gitattributes"},
                    {"_get_diff", "player.vt", 1},
                    {"_commit", "Add the player"},
                    {"_create_branch", "feature"},
                    {"_get_branch_list"},
                    {"_get_line_diff", "player.vt", "extends Node\n\nvar speed = 11\n"},
                    {"_get_previous_commits", 10},
                    {"_create_remote", "origin", daemon.url("game")},
                    {"_push", "origin", false},
                    {"_get_current_branch_name"}});
    ASSERT_EQ(first.run.status, 0) << first.describe();
    EXPECT_EQ(listed_paths(first.call("_get_modified_files_data")),
              (std::vector<std::string>{".gitattributes", ".gitignore", "player.vt"}));
    EXPECT_NE(first.call("_get_diff").dump().find("var speed = 10"), std::string::npos)
        << first.describe();
    EXPECT_EQ(first.call("_get_branch_list")["result"], json({"main", "feature"}));
    EXPECT_FALSE(first.call("_get_line_diff")["result"].empty()) << first.describe();
    const json& history = first.call("_get_previous_commits")["result"];
    // The new project's first commit, then the player.
    ASSERT_EQ(history.size(), 2u) << first.describe();
    EXPECT_EQ(history[0].value("message", ""), "Add the player");
    EXPECT_EQ(history[1].value("message", ""), "Initial commit");
    EXPECT_EQ(first.call("_get_current_branch_name")["result"], "main");

    // What git finds: one commit of the three files, the branch, the push.
    const std::string head = rev_parse(game, "HEAD");
    EXPECT_EQ(history[0].value("id", ""), head);
    EXPECT_EQ(rev_parse(game, "HEAD^"), history[1].value("id", ""));
    EXPECT_EQ(git_in(game, {"ls-tree", "--name-only", "HEAD"}),
              ".gitattributes\n.gitignore\nplayer.vt");
    EXPECT_EQ(git_in(game, {"show", "HEAD:player.vt"}), "extends Node\n\nvar speed = 10");
    EXPECT_EQ(rev_parse(game, "feature"), head);
    EXPECT_EQ(rev_parse(bare, "main"), head);
    EXPECT_EQ(git_in(game, {"status", "--porcelain"}), "");

    // A colleague pushes a level with git; meanwhile the player gets faster.
    git_in(root(), {"clone", "-q", daemon.url("game"), "colleague"});
    velto_test::write_file(root() / "colleague/level1.txt", "level one\n");
    git_in(root() / "colleague", {"add", "level1.txt"});
    git_in(root() / "colleague", {"commit", "-q", "-m", "Add the first level"});
    git_in(root() / "colleague", {"push", "-q", "origin", "main"});
    const std::string theirs = rev_parse(root() / "colleague", "HEAD");
    velto_test::write_file(game / "player.vt", "extends Node\n\nvar speed = 25\n");

    const Session second = host(game, {{"_stage_file", "player.vt"},
                                       {"_commit", "Faster player"},
                                       {"_pull", "origin"},
                                       {"_commit", "Merge the colleague's level"},
                                       {"_push", "origin", false}});
    // The pull leaves a merge to commit, and says so in a pop-up.
    EXPECT_EQ(second.run.status, 1) << second.describe();
    EXPECT_FALSE(second.call("_pull")["popups"].empty()) << second.describe();
    for (const json& record : second.records) {
        if (record["method"] != "_pull") {
            EXPECT_EQ(record["popups"], json::array()) << second.describe();
        }
    }
    const std::string merge = rev_parse(game, "HEAD");
    EXPECT_EQ(rev_parse(bare, "main"), merge);
    EXPECT_EQ(rev_parse(game, "HEAD^2"), theirs);
    EXPECT_EQ(git_in(game, {"log", "-1", "--format=%s", "HEAD^1"}), "Faster player");
    EXPECT_EQ(rev_parse(game, "HEAD^1^"), head);
    // Checked out with the platform's line ends (the project's "* text=auto").
    EXPECT_EQ(velto_test::read_file((game / "level1.txt").string()),
              target().windows ? "level one\r\n" : "level one\n");
    EXPECT_EQ(git_in(game, {"status", "--porcelain"}), "");
    EXPECT_TRUE(velto_test::fsck_clean(bare));
    EXPECT_TRUE(velto_test::fsck_clean(game));
}

} // namespace
} // namespace velto_wine
