// Literal paths: what the editor hands over names one file, exactly, never a
// pattern or an option; a project folder with spaces, non-ASCII letters and
// brackets, handed over with '\' and a drive letter under wine.
#include "wine_session.h"

namespace velto_wine {
namespace {

using velto_test::git_in;

// The staged paths, one per line, unquoted.
std::string staged(const fs::path& project) {
    return git_in(project, {"-c", "core.quotepath=false", "diff", "--cached", "--name-only"});
}

class LiteralPathsTest : public WineTest {
protected:
    void SetUp() override {
        VELTO_REQUIRE_TOOLS(velto_test::Tool::Git);
        for (const char* name : {"a.txt", "b.txt", "ab.txt", "[ab].txt", "with space.txt",
                                 "-dash.txt", "ünïcødé 日本.txt", "sub/deep file.txt"}) {
            velto_test::write_file(project() / name, std::string(name) + "\n");
        }
        // Opened once: the repository and its first commit are there.
        const Session opened = host(project(), {});
        ASSERT_EQ(opened.run.status, 0) << opened.describe();
    }
    fs::path project() const { return root() / "Spiel ü [1]"; }
};

TEST_F(LiteralPathsTest, EachPathNamesOneFileExactly) {
    const struct {
        std::string handed;
        std::string on_linux;   // what git then lists as staged
        std::string on_windows; // the same under wine, where they differ
    } cases[] = {
        {"with space.txt", "with space.txt", "with space.txt"},
        {"ünïcødé 日本.txt", "ünïcødé 日本.txt", "ünïcødé 日本.txt"},
        {"[ab].txt", "[ab].txt", "[ab].txt"}, // not a.txt or b.txt
        {"-dash.txt", "-dash.txt", "-dash.txt"},
        {"*.txt", "", ""}, // no such file: nothing matched as a pattern
        {"?b.txt", "", ""},
        {"sub/deep file.txt", "sub/deep file.txt", "sub/deep file.txt"},
        // '\' separates folders on Windows; on Linux it is part of a name.
        {"sub\\deep file.txt", "", "sub/deep file.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handed);
        const Session staging = host(project(), {{"_stage_file", c.handed}});
        const std::string expected = target().windows ? c.on_windows : c.on_linux;
        EXPECT_EQ(staged(project()), expected) << staging.describe();
        // A path that names nothing says so.
        EXPECT_EQ(staging.run.status, expected.empty() ? 1 : 0) << staging.describe();
        git_in(project(), {"reset", "-q"});
    }
}

TEST_F(LiteralPathsTest, TheProjectFolderInEachForm) {
    // Under wine: Z:\...\Spiel ü [1] (the road's form), Z:/..., and with a
    // lower-case drive letter and a trailing separator.
    std::vector<std::string> forms = {native(project()), native_slashes(project())};
    if (target().windows) {
        forms.push_back("z:" + native(project()).substr(2) + "\\");
    }
    for (const std::string& form : forms) {
        SCOPED_TRACE(form);
        const Session staging =
            session(form, {{"_stage_file", "a.txt"}, {"_commit", form}}, root());
        EXPECT_EQ(staging.run.status, 0) << staging.describe();
        EXPECT_EQ(git_in(project(), {"log", "-1", "--format=%s"}), form);
        EXPECT_EQ(git_in(project(), {"status", "--porcelain", "a.txt"}), "");
        velto_test::write_file(project() / "a.txt", "a.txt, again " + form + "\n");
    }
    EXPECT_TRUE(velto_test::fsck_clean(project()));
}

// GIT_DIR and GIT_WORK_TREE naming this very repository, in a folder whose
// name is outside Windows' code page: read as they are set, they agree with
// the repository that holds the project, and nothing is said about them.
TEST_F(LiteralPathsTest, VariablesNamingThisRepositoryAreReadWhole) {
    const std::pair<const char*, std::string> variables[] = {
        {"GIT_DIR", native(project() / ".git")}, {"GIT_WORK_TREE", native(project())}};
    for (const auto& [name, value] : variables) {
        ::setenv(name, value.c_str(), 1);
    }
    const Session staging = host(project(), {{"_stage_file", "a.txt"}});
    for (const auto& variable : variables) {
        ::unsetenv(variable.first);
    }
    EXPECT_EQ(staging.run.status, 0) << staging.describe();
    EXPECT_FALSE(staging.mentions("does not follow")) << staging.describe();
    EXPECT_EQ(staged(project()), "a.txt");
}

} // namespace
} // namespace velto_wine
