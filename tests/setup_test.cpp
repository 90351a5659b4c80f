// The README's two set-up commands, run in a fresh clone on what looks like a
// fresh machine: stand-ins for dpkg-query (nothing installed), apt-get, sudo,
// cmake and ctest log their calls, so the install step is seen to come first
// without installing or building anything.
#include "test_support.h"

#include <unistd.h>

#include <sstream>

namespace velto_test {
namespace {

// The set-up commands are read out of the README and run in a clone whose PATH starts with a
// directory of small shell scripts. Those scripts append their name and arguments to one log file,
// and the order of its lines is what the test judges. SetUp() makes the clone and the scripts,
// fake_sudo() must choose a kind of sudo before a run without root, and run_command() empties the
// log before it starts. The expected package names come from the clone's own scripts/deps.sh, so a
// changed package list needs no change here.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string trimmed(const std::string& text) {
    // For "  a b " the first index is 2 and the last 4, so three characters are kept. Text of
    // blanks alone gives npos, which has to be caught because substr() throws for a start beyond
    // the end.
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The commands of the first sh block under "## Set-up", comments dropped.
std::vector<std::string> setup_commands(const std::string& readme) {
    std::vector<std::string> commands;
    const std::vector<std::string> lines = lines_of(readme);
    auto line = std::find(lines.begin(), lines.end(), "## Set-up");
    // The search goes on from the heading, so a block higher up in the README is not taken.
    line = std::find(line, lines.end(), "```sh");
    for (++line; line < lines.end() && *line != "```"; ++line) {
        // "scripts/demo.sh  # try it" is cut at index 16, and trimmed() removes the space left at
        // the end. Without a comment find() gives npos and the whole line is kept.
        const std::string command = trimmed(line->substr(0, line->find(" #")));
        if (!command.empty()) {
            commands.push_back(command);
        }
    }
    return commands;
}

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Env env = base_env(home_.path());
        // Outside a checkout, such as in an unpacked source archive, there is nothing to clone, so
        // the test is skipped and not failed.
        if (!velto_test::run({"git", "-C", VELTO_SOURCE_DIR, "rev-parse"}, ".", env).ok()) {
            GTEST_SKIP() << VELTO_SOURCE_DIR << " is no git checkout to clone";
        }
        // Others (the user "nobody" below) must reach the clone and the log.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        // A clone holds committed files, so uncommitted edits in the source directory are not what
        // is tested.
        const RunResult clone =
            velto_test::run({"git", "clone", "-q", VELTO_SOURCE_DIR, clone_}, ".", env);
        ASSERT_TRUE(clone.ok()) << clone.err;
        fs::create_directories(fakes_);
        const std::string logged = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + log_ + "\n";
        // This one writes no log line, so asking about packages does not shift the positions the
        // test checks.
        write_file(fakes_ + "/dpkg-query", "#!/bin/sh\nexit 1\n", 0755); // nothing is installed
        for (const char* tool : {"apt-get", "cmake", "ctest"}) {
            write_file(fakes_ + "/" + tool, logged + "exit 0\n", 0755);
        }
    }

    // sudo that works without a password, or none that does.
    void fake_sudo(bool works) {
        write_file(fakes_ + "/sudo",
                   "#!/bin/sh\nif [ \"$1\" = -n ] && [ \"$2\" = true ]; then exit " +
                       std::string(works ? "0" : "1") + "; fi\necho \"sudo $*\" >> " + log_ +
                       "\nexec \"$@\"\n",
                   0755);
    }

    // Runs `command` in the clone as root, or as the user nobody; what the
    // stand-ins logged is in log().
    RunResult run_command(const std::string& command, bool as_root) {
        Env env = base_env(home_.path());
        env["PATH"] = fakes_ + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
        std::vector<std::string> argv = {"bash", "-c", command};
        // Changing the user takes root. When the tests themselves run without root, the command
        // runs as the current user whatever as_root says.
        if (geteuid() == 0 && !as_root) {
            argv.insert(argv.begin(),
                        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        }
        // Each run starts with an empty log, so positions count from that run's first call. The
        // file is made here and opened to all users because the command may run as another one.
        write_file(log_, "");
        fs::permissions(log_, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::group_write |
                                  fs::perms::others_read | fs::perms::others_write);
        return velto_test::run(argv, clone_, env, std::chrono::seconds(60));
    }

    std::vector<std::string> log() { return lines_of(read_file(log_)); }

    // A package group of scripts/deps.sh, as one line.
    std::string packages(const std::string& groups) {
        std::string list;
        // "build test" becomes "${build_packages[*]} ${test_packages[*]} ". The loop ends when the
        // last word reaches the end of the text, so the names must not be followed by a blank.
        for (std::istringstream in(groups); in.good();) {
            std::string group;
            in >> group;
            list += "${" + group + "_packages[*]} ";
        }
        const RunResult listed =
            velto_test::run({"bash", "-c", "source scripts/deps.sh && echo " + list}, clone_,
                            base_env(home_.path()));
        return trimmed(listed.out.substr(0, listed.out.find('\n')));
    }

    TempDir home_;
    // Must stay above the three paths below, whose initialisers use it; members are initialised in
    // the order of declaration.
    TempDir dir_;
    const std::string clone_ = dir_ / "clone";
    const std::string fakes_ = dir_ / "fakes";
    const std::string log_ = dir_ / "calls.log";
};

TEST_F(SetupTest, EachReadmeCommandInstallsWhatIsMissingFirst) {
    const std::vector<std::string> commands = setup_commands(read_file(clone_ + "/README.md"));
    // An exact match is needed before going on, since groups.at() below throws for a command it
    // does not know.
    ASSERT_EQ(commands, (std::vector<std::string>{"scripts/demo.sh", "scripts/test.sh"}));
    const std::map<std::string, std::string> groups = {{"scripts/demo.sh", "build"},
                                                       {"scripts/test.sh", "build test"}};
    for (const std::string& command : commands) {
        const std::string missing = packages(groups.at(command));
        // An empty list would let the searches for the package names below succeed with nothing to
        // find.
        ASSERT_FALSE(missing.empty());

        // As root: apt-get itself, then the build.
        if (geteuid() == 0) {
            const RunResult root = run_command(command, true);
            const std::vector<std::string> calls = log();
            ASSERT_GE(calls.size(), 4u) << command << "\n" << root.out << root.err;
            EXPECT_EQ(calls[0], "apt-get update -q");
            EXPECT_EQ(calls[1], "apt-get install -y -q --no-install-recommends " + missing);
            EXPECT_THAT(calls[2], StartsWith("cmake --preset default")) << calls[2];
            EXPECT_THAT(calls[3], StartsWith("cmake --build --preset default")) << calls[3];
            EXPECT_THAT(root.out, HasSubstr("Installing Debian packages: " + missing)) << root.out;
            // The tests run after the build, so this script has one call more than the four
            // checked above.
            if (command == "scripts/test.sh") {
                ASSERT_EQ(calls.size(), 5u);
                EXPECT_THAT(calls[4], StartsWith("ctest --preset default")) << calls[4];
                EXPECT_EQ(root.status, 0) << root.err;
            }
        }

        // Without root, through sudo.
        fake_sudo(true);
        const RunResult with_sudo = run_command(command, false);
        const std::vector<std::string> sudo_calls = log();
        // Each call through sudo leaves two lines, its own and that of apt-get. Update takes 0 and
        // 1, install takes 2 and 3, so the first cmake call is at index 4.
        ASSERT_GE(sudo_calls.size(), 5u) << command << "\n" << with_sudo.out << with_sudo.err;
        // The variable is set by env behind sudo, because sudo commonly drops the caller's
        // environment.
        EXPECT_EQ(sudo_calls[0], "sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q");
        EXPECT_EQ(sudo_calls[1], "apt-get update -q");
        EXPECT_EQ(sudo_calls[2], "sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "
                                 "--no-install-recommends " +
                                     missing);
        EXPECT_THAT(sudo_calls[4], StartsWith("cmake --preset default")) << sudo_calls[4];

        // Without root or sudo: the packages are named, nothing else is done.
        fake_sudo(false);
        const RunResult refused = run_command(command, false);
        EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
        EXPECT_THAT(refused.err, HasSubstr("Missing Debian packages: " + missing)) << refused.err;
        EXPECT_THAT(refused.err, HasSubstr("Install them with: sudo apt-get install " + missing))
            << refused.err;
        // The question to sudo leaves no line, so an empty log means that neither an installation
        // nor a build was started.
        EXPECT_TRUE(log().empty()) << read_file(log_);
    }
}

} // namespace
} // namespace velto_test
