// The child processes hooks and filter drivers run in: no wait without a
// bound, no end of the editor when a child stops reading, no deadlock on
// full pipes, and paths quoted for the shell as git quotes them.
#include <git_process.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using velto::ChildOptions;
using velto::run_child;

ChildOptions shell(const std::string& script) {
    ChildOptions options;
    options.argv = {"/bin/sh", "-c", script};
    return options;
}

TEST(ChildProcessTest, AChildThatHangsIsStoppedAtTheBound) {
    for (const char* script : {"sleep 30", "exec >&- 2>&-; sleep 30", "cat >/dev/null; sleep 30"}) {
        SCOPED_TRACE(script);
        const velto::ChildResult result = run_child(shell(script), "input\n", 200ms);
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.error, "it did not end and was stopped");
    }
}

TEST(ChildProcessTest, AChildThatReadsNothingDoesNotEndTheCaller) {
    const std::string input(4 << 20, 'x');
    const velto::ChildResult result = run_child(shell("echo done; exit 3"), input, 10s);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.output, "done\n");
    EXPECT_TRUE(result.error.empty());
}

TEST(ChildProcessTest, LargeInputAndOutputFlowTogether) {
    std::string input;
    for (int i = 0; input.size() < (3 << 20); ++i) {
        input += std::to_string(i) + "\n";
    }
    ChildOptions options = shell("cat; echo to-stderr >&2");
    const velto::ChildResult result = run_child(options, input, 10s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, input);
    EXPECT_EQ(result.errors, "to-stderr\n");
}

TEST(ChildProcessTest, TheEnvironmentIsTheCallersWithChangesAndStderrCanJoinStdout) {
    ChildOptions options = shell("echo \"$VELTO_CHILD_TEST ${HOME-unset}\" >&2");
    options.stderr_into_stdout = true;
    options.env = {{"VELTO_CHILD_TEST", "set"}};
    options.unset = {"HOME"};
    EXPECT_EQ(run_child(options, {}, 10s).output, "set unset\n");
}

TEST(ChildProcessTest, QuotedPathsReachTheShellUnchanged) {
    for (const std::string path :
         {"plain.png", "with space.png", "it's.png", "$(touch x)`y`;z", "a'b'c", "-n"}) {
        SCOPED_TRACE(path);
        const velto::ChildResult result =
            run_child(shell("printf '%s' " + velto::shell_quote(path)), {}, 10s);
        EXPECT_EQ(result.output, path);
    }
}

TEST(ChildProcessTest, AMissingProgramIsReportedNotRun) {
    ChildOptions options;
    options.argv = {"/nonexistent/hook"};
    const velto::ChildResult result = run_child(options, {}, 1s);
    EXPECT_FALSE(result.started);
    EXPECT_NE(result.error.find("/nonexistent/hook"), std::string::npos) << result.error;
}

} // namespace
