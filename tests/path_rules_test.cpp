// The pure rules of project paths, called in-process: the form a Windows
// project folder takes where it enters, and the one comparison of paths
// (byte for byte, or as git compares them under core.ignorecase).
#include <git_paths.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PathRulesTest, AWindowsFolderTakesTheFormLibgit2Uses) {
    const struct {
        const char* given;
        const char* form;
    } cases[] = {
        {"C:\\Users\\ada\\game", "C:/Users/ada/game"},
        {"c:\\Users\\ada\\game\\", "C:/Users/ada/game"},
        {"Z:\\home\\ada\\game", "Z:/home/ada/game"},
        {"z:/home/ada/game/", "Z:/home/ada/game"},
        {"C:/Users\\ada\\\\game//", "C:/Users/ada/game"},
        {"C:\\", "C:/"},
        {"c:", "C:"},
        {"\\\\server\\share\\game\\", "//server/share/game"},
        {"\\\\?\\C:\\Users\\ada", "C:/Users/ada"},
        {"\\\\?\\UNC\\server\\share\\game", "//server/share/game"},
        {"game\\levels", "game/levels"},
        {"C:\\Users\\Zoë\\Spiel", "C:/Users/Zoë/Spiel"},
        {"/home/ada/game", "/home/ada/game"},
        {"/", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(velto::windows_path_form(c.given), c.form);
        // Once in that form it stays so.
        EXPECT_EQ(velto::windows_path_form(c.form), c.form);
    }
}

TEST(PathRulesTest, PathsCompareByteForByteOrAsGitIgnoresCase) {
    const struct {
        const char* path;
        const char* folder;
        bool inside;             // path_is_inside, case kept
        bool inside_ignore_case; // the same under core.ignorecase
    } cases[] = {
        {"C:/Users/ada/game", "C:/Users/ada/game", true, true},
        {"C:/Users/ada/game/levels", "C:/Users/ada/game", true, true},
        {"C:/users/ADA/Game/levels", "C:/Users/ada/game", false, true},
        {"C:/Users/ada/gameplay", "C:/Users/ada/game", false, false},
        {"C:/Users/ada/GAMEplay", "C:/Users/ada/game", false, false},
        {"C:/Users/ada", "C:/Users/ada/game", false, false},
        // Only ASCII letters fold, as in git.
        {"/srv/ZOË/game", "/srv/zoë/game", false, false},
        {"/srv/zoË/game", "/srv/ZOË/game", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
        EXPECT_EQ(velto::path_is_inside(c.path, c.folder, false), c.inside);
        EXPECT_EQ(velto::path_is_inside(c.path, c.folder, true), c.inside_ignore_case);
    }
    EXPECT_TRUE(velto::path_starts_with("Game/player.gd", "game/", true));
    EXPECT_FALSE(velto::path_starts_with("Game/player.gd", "game/", false));
    EXPECT_FALSE(velto::path_starts_with("gam", "game/", true));
}

} // namespace
