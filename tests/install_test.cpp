// `cmake --install` gives a velto-host that finds the plug-in installed with
// it, wherever the prefix is.
#include "test_support.h"

namespace velto_test {
namespace {

class InstallTest : public PluginTest {};

TEST_F(InstallTest, TheInstalledHostLoadsTheInstalledPlugin) {
    const fs::path prefix = root() / "prefix";
    // Installs into a prefix inside the test's own root, so that nothing outside it is touched.
    const CommandResult install =
        run({VELTO_CMAKE_COMMAND, "--install", VELTO_BINARY_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    const fs::path host = prefix / "bin" / "velto-host";
    ASSERT_TRUE(fs::exists(host)) << install.out;
    std::string plugin;
    // The library folder differs between systems, such as lib and lib64, so the plug-in is
    // searched for instead of expected at a fixed path.
    for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
        if (entry.path().filename() == "libvelto-git-plugin.so") {
            plugin = entry.path().string();
        }
    }
    ASSERT_FALSE(plugin.empty()) << install.out;
    EXPECT_TRUE(fs::exists(prefix / "share" / "doc" / "velto_git_plugin" / "LICENSE"))
        << install.out;

    // The version line names the plug-in file that was loaded. Comparing it with the path found
    // above fails a host that picked up another copy, such as the one in the build tree.
    const CommandResult version = run({host.string(), "--version"});
    ASSERT_EQ(version.status, 0) << version.err;
    EXPECT_THAT(version.out,
                HasSubstr(std::string("velto-git-plugin ") + VELTO_VERSION + " (" + plugin + ")\n"))
        << version.out;

    fs::create_directories(project());
    // The project is named relative to root(), the working directory. The output is the message of
    // the first-time setup, then the result of the call, main.
    const CommandResult session =
        run({host.string(), "project", "_get_current_branch_name"}, root());
    EXPECT_EQ(session.status, 0) << session.err;
    EXPECT_EQ(session.out,
              "GitAPI: Created a Git repository in " + project().string() + "\nmain\n");
    EXPECT_EQ(git({"log", "--format=%s"}), "Initial commit\n");
}

} // namespace
} // namespace velto_test
