// Hooks as git runs them: hooks that log how they were called and refuse on
// demand, around commit, checkout, discard, pull and push.
#include "remote_support.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

namespace velto_test {
namespace {

// Tests install hooks, call the plug-in and then compare two records: the log the hooks write
// themselves, which shows how they were called, and the output and pop-ups of the plug-in, which
// show what the user gets to see.
class HooksTest : public RemoteTest {
protected:
    std::string log_path() const { return (root() / "hooks.log").string(); }

    // A hook that logs its name, arguments, folder and standard input (and
    // the message file it is given), says something, and ends with `status`.
    void hook(const std::string& name, int status = 0, const fs::path& folder = {}) {
        // Without a folder the hook goes where git looks by default. Installing a hook of the same
        // name again replaces the earlier one.
        const fs::path dir = folder.empty() ? project() / ".git/hooks" : folder;
        // The part in braces goes to the log, while the greeting goes to standard output, where
        // the plug-in has to pick it up. The extra echo ends the line of a message file that has
        // no final newline. The last sed reads standard input to its end, so the hook would hang
        // if its caller never closed it.
        write_file((dir / name).string(),
                   "#!/bin/sh\n"
                   "{ echo \"" +
                       name +
                       " [$*] in $(pwd)\"\n"
                       "  [ -n \"$GIT_INDEX_FILE\" ] && echo \"  index $GIT_INDEX_FILE\"\n"
                       "  [ -f \"$1\" ] && { sed 's/^/  message: /' \"$1\"; echo; }\n"
                       "  sed 's/^/  input: /'\n"
                       "} >> '" +
                       log_path() +
                       "'\n"
                       "echo \"" +
                       name +
                       " says hello\"\n"
                       "exit " +
                       std::to_string(status) + "\n",
                   0755);
    }
    // Reading also empties the log, which the tests rely on: each comparison covers only the hooks
    // run since the last one.
    std::vector<std::string> take_log() { return take_lines(log_path()); }
    // The end of a hook's first log line; it holds only if the hook ran at the top of the working
    // tree.
    std::string in_project() const { return " in " + project().string(); }
};

TEST_F(HooksTest, ARefusingPreCommitStopsTheCommitAndIsShown) {
    hook("pre-commit", 1);
    // Kept to show at the end that the refused commit did not move HEAD.
    const std::string head = rev_parse(project(), "HEAD");
    write("a.txt", "a\n");
    EXPECT_TRUE(quiet(call("_stage_file", {Value("a.txt")})));

    const CallResult commit = call("_commit", {Value("refused")});
    EXPECT_TRUE(reported(commit, "Could not create commit")) << describe(commit);
    EXPECT_TRUE(printed(commit, "pre-commit says hello")) << describe(commit);
    EXPECT_NE(describe(commit).find("pre-commit hook refused"), std::string::npos)
        << describe(commit);
    EXPECT_EQ(rev_parse(project(), "HEAD"), head);
    const std::string index = (project() / ".git/index").string();
    // The brackets are empty because pre-commit gets no arguments. GIT_INDEX_FILE is expected as a
    // full path.
    EXPECT_EQ(take_log(),
              (std::vector<std::string>{"pre-commit []" + in_project(), "  index " + index}));
}

TEST_F(HooksTest, MessageHooksSeeAndRewriteTheMessageAndPostCommitRunsAfter) {
    hook("pre-commit");
    hook("prepare-commit-msg");
    // Appends to the message file and prints nothing, so it is missing from the expected output.
    // The file holds "feature" without a newline, so the first "\n" ends that line and the second
    // makes the blank line before the trailer.
    write_file((project() / ".git/hooks/commit-msg").string(),
               "#!/bin/sh\nprintf '\\n\\nSigned-off-by: Hook\\n' >> \"$1\"\n", 0755);
    hook("post-commit");
    const std::string before = rev_parse(project(), "HEAD");

    const CallResult commit = call("_commit", {Value("feature")});
    EXPECT_TRUE(commit.popups.empty()) << describe(commit);
    EXPECT_EQ(prints(commit),
              (std::vector<std::string>{"pre-commit says hello", "prepare-commit-msg says hello",
                                        "post-commit says hello"}));
    // The trailer is in the commit only if the message file is read again after the hooks have
    // run.
    EXPECT_EQ(git_in(project(), {"log", "-1", "--format=%B"}), "feature\n\nSigned-off-by: Hook");
    // Exactly one commit was added, on top of the old HEAD.
    EXPECT_EQ(rev_parse(project(), "HEAD^"), before);
    const std::string message_file = (project() / ".git/COMMIT_EDITMSG").string();
    const std::string index = (project() / ".git/index").string();
    // prepare-commit-msg gets the path of the message file and the word "message", git's name for
    // a message given on the command line. It runs before commit-msg, so it still sees the plain
    // "feature".
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "pre-commit []" + in_project(),
                              "  index " + index,
                              "prepare-commit-msg [" + message_file + " message]" + in_project(),
                              "  index " + index,
                              "  message: feature",
                              "post-commit []" + in_project(),
                              "  index " + index,
                          }));
}

TEST_F(HooksTest, HooksAreFoundWhereGitFindsThem) {
    // core.hooksPath, relative to the working tree, replaces .git/hooks.
    hook("pre-commit", 1);
    git({"config", "core.hooksPath", "tools/hooks"});
    // This one succeeds while the one in .git/hooks refuses, so the commit goes through only if
    // the configured folder is used.
    hook("pre-commit", 0, project() / "tools/hooks");
    EXPECT_TRUE(call("_commit", {Value("by the configured hooks")}).popups.empty());
    EXPECT_EQ(take_log().at(0), "pre-commit []" + in_project());

    // A hook that is not executable is skipped, with git's hint.
    chmod((project() / "tools/hooks/pre-commit").c_str(), 0644);
    const CallResult commit = call("_commit", {Value("unhooked")});
    EXPECT_TRUE(commit.popups.empty()) << describe(commit);
    // A single line of output, the hint: the hook's greeting must not appear, and the commit is
    // made all the same.
    ASSERT_EQ(commit.output.size(), 1u) << describe(commit);
    EXPECT_EQ(commit.output[0].kind, OutputLine::Kind::Warning);
    EXPECT_EQ(commit.output[0].text,
              "hint: The 'pre-commit' hook was ignored because it's not set as executable.");
    EXPECT_TRUE(take_log().empty());
    EXPECT_EQ(git_in(project(), {"log", "-1", "--format=%s"}), "unhooked");
}

TEST_F(HooksTest, PostCheckoutFollowsABranchCheckoutAndADiscard) {
    hook("post-checkout");
    const std::string main = rev_parse(project(), "HEAD");
    git({"checkout", "-q", "-b", "other"});
    const std::string other = commit_here("other.txt", "other\n", "other");
    git({"checkout", "-q", "main"});
    // The hook was in place before the checkouts above, so git itself ran it and filled the log;
    // those lines are dropped here.
    take_log();

    const CallResult checkout = call("_checkout_branch", {Value("other")});
    EXPECT_EQ(checkout.result, Value(true));
    EXPECT_EQ(prints(checkout), std::vector<std::string>{"post-checkout says hello"});
    write("other.txt", "scribbled\n");
    EXPECT_TRUE(call("_discard_file", {Value("other.txt")}).popups.empty());
    // The arguments are the old HEAD, the new HEAD and a flag, 1 for a branch checkout and 0 for a
    // checkout of files. A discard does not move HEAD, so both ids are the same there.
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "post-checkout [" + main + " " + other + " 1]" + in_project(),
                              "post-checkout [" + other + " " + other + " 0]" + in_project(),
                          }));
}

TEST_F(HooksTest, PostMergeFollowsAPull) {
    hook("post-merge");
    // The new commit comes from another clone and the project has none of its own, so the pull can
    // fast-forward.
    commit_and_push(colleague(), "theirs.txt", "theirs\n", "theirs");
    const CallResult pulled = call("_pull", {Value("origin")});
    EXPECT_TRUE(printed(pulled, "GitAPI: Fast Forwarded")) << describe(pulled);
    EXPECT_TRUE(printed(pulled, "post-merge says hello")) << describe(pulled);
    // The argument 0 tells the hook that the merge was not a squash.
    EXPECT_EQ(take_log(), std::vector<std::string>{"post-merge [0]" + in_project()});
}

TEST_F(HooksTest, PrePushGetsGitsLinesAndCanRefuse) {
    // The remote's id before the push is needed twice: it must survive the refusal, and the hook
    // gets it as the last field of its input.
    const std::string remote_before = rev_parse(bare(), "main");
    const std::string mine = commit_here("mine.txt", "mine\n", "mine");
    hook("pre-push", 1);
    const CallResult refused = call("_push", {Value("origin"), Value(false)});
    EXPECT_TRUE(reported(refused, "Failed to push")) << describe(refused);
    EXPECT_TRUE(printed(refused, "pre-push says hello")) << describe(refused);
    EXPECT_FALSE(printed(refused, "GitAPI: Push ended"));
    EXPECT_EQ(rev_parse(bare(), "main"), remote_before);
    // The arguments are the remote's name and its URL. Each line of input holds the local ref, its
    // id, the remote ref and the id the remote has now.
    const std::vector<std::string> expected = {
        "pre-push [origin " + bare().string() + "]" + in_project(),
        "  input: refs/heads/main " + mine + " refs/heads/main " + remote_before,
    };
    EXPECT_EQ(take_log(), expected);

    hook("pre-push", 0);
    const CallResult pushed = call("_push", {Value("origin"), Value(false)});
    EXPECT_EQ(prints(pushed).back(), "GitAPI: Push ended") << describe(pushed);
    EXPECT_EQ(rev_parse(bare(), "main"), mine);
    // The refused push left the remote as it was, so the second attempt hands the hook exactly the
    // same arguments and line.
    EXPECT_EQ(take_log(), expected);

    // Nothing left to send: git still runs the hook, with no line.
    call("_push", {Value("origin"), Value(false)});
    EXPECT_EQ(take_log(),
              std::vector<std::string>{"pre-push [origin " + bare().string() + "]" + in_project()});
}

// A watcher or daemon started by a hook keeps the output it inherited open;
// git waits for the hook, and so does the plug-in.
TEST_F(HooksTest, AProgramAHookLeavesRunningDoesNotHoldTheCommit) {
    const std::string pid_file = (root() / "watcher.pid").string();
    // sleep inherits the hook's output and keeps it open after the hook has exited. Reading that
    // output to its end would hold the commit for up to 300 seconds.
    write_file((project() / ".git/hooks/pre-commit").string(),
               "#!/bin/sh\nsleep 300 &\necho $! > '" + pid_file +
                   "'\necho started a watcher\nexit 0\n",
               0755);
    write("a.txt", "a\n");
    EXPECT_TRUE(quiet(call("_stage_file", {Value("a.txt")})));
    const CallResult commit = call("_commit", {Value("with a watcher")});
    // The watcher outlives the hook, so the test ends it by the process id that the hook wrote
    // down.
    kill(std::stoi(read_file(pid_file)), SIGKILL);
    EXPECT_TRUE(commit.popups.empty()) << describe(commit);
    EXPECT_EQ(prints(commit), std::vector<std::string>{"started a watcher"});
    EXPECT_EQ(git_in(project(), {"log", "-1", "--format=%s"}), "with a watcher");
}

// Progress that redraws its line (git-lfs uploading) comes as lines of its
// own, tabs expanded and other control characters shown; a refusal quotes
// the hook's last lines.
TEST_F(HooksTest, ARefusingHooksLastWordsReachThePopUp) {
    commit_here("mine.txt", "mine\n", "mine");
    // Six numbered lines and one with a tab go to standard output, then three pieces separated by
    // carriage returns go to standard error, ten lines in all.
    write_file(
        (project() / ".git/hooks/pre-push").string(),
        "#!/bin/sh\nfor i in 1 2 3 4 5 6; do echo \"line $i\"; done\nprintf 'tab\\there\\n'\n"
        "printf 'Uploading 1/2\\rUploading 2/2\\r\\033[31mno LFS server\\033[0m\\n' >&2\n"
        "exit 2\n",
        0755);
    const CallResult refused = call("_push", {Value("origin"), Value(false)});
    EXPECT_TRUE(reported(refused, "Failed to push")) << describe(refused);
    // Each carriage return ends a line. The tab after three characters becomes five spaces, up to
    // column 8, and the escape byte is written out as \x1b. The lines from both streams come in
    // the order they were written.
    EXPECT_EQ(
        prints(refused),
        (std::vector<std::string>{"GitAPI: Performing push to origin", "line 1", "line 2", "line 3",
                                  "line 4", "line 5", "line 6", "tab     here", "Uploading 1/2",
                                  "Uploading 2/2", "\\x1b[31mno LFS server\\x1b[0m"}));
    ASSERT_EQ(refused.popups.size(), 1u) << describe(refused);
    EXPECT_THAT(
        refused.popups[0],
        HasSubstr("the pre-push hook refused the push (exit status 2): line 6 / tab     here / "
                  "Uploading 1/2 / Uploading 2/2 / \\x1b[31mno LFS server\\x1b[0m"));
}

// 100 MB of output, as a build log may be: the plug-in keeps a bounded part.
// Measured on velto-host's peak memory against the same commit with a quiet
// hook.
TEST_F(HooksTest, HookOutputIsStreamedNotHeld) {
    int commits = 0;
    // Runs the commit in a velto-host process of its own, so that each peak belongs to one commit
    // alone.
    const auto commit_peak_kb = [&](const std::string& hook_body) {
        write_file((project() / ".git/hooks/pre-commit").string(), "#!/bin/sh\n" + hook_body, 0755);
        // A new number each time gives every commit a real change to record.
        write("a.txt", std::to_string(++commits) + "\n");
        git({"add", "a.txt"});
        const CommandResult run_result = run(
            {VELTO_HOST_PATH, project().string(), "_commit", "commit " + std::to_string(commits)},
            project());
        EXPECT_EQ(run_result.status, 0) << run_result.out << run_result.err;
        return std::pair(run_result.max_rss_kb, run_result.out);
    };
    // The quiet run comes first and is the baseline; the loud one is therefore "commit 2", the
    // subject checked below.
    const long quiet_kb = commit_peak_kb("exit 0\n").first;
    // 100 lines of 1 MiB each.
    const auto [loud_kb, out] =
        commit_peak_kb("head -c 104857600 /dev/zero | tr '\\0' x | fold -w 1048576\n");
    // Of a line of 1048576 bytes, 1044480 are cut, so 4096 are kept.
    EXPECT_THAT(out, HasSubstr("... [line cut: 1044480 more bytes]"));
    EXPECT_EQ(git_in(project(), {"log", "-1", "--format=%s"}), "commit 2");
    // Holding all the output would add about 100 MiB; the limit is 16 MiB above the quiet run. It
    // is not applied where peak memory says nothing useful.
    EXPECT_TRUE(!peak_memory_is_meaningful || loud_kb - quiet_kb < 16 * 1024)
        << quiet_kb << " KiB quiet, " << loud_kb << " KiB";
    std::cout << "[ figures  ] velto-host peak: " << quiet_kb << " KiB with a quiet hook, "
              << loud_kb << " KiB with 100 MB of hook output\n";
}

} // namespace
} // namespace velto_test
