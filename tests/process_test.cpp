// The child processes hooks and filter drivers run in: no wait without a
// bound, no end of the editor when a child stops reading, no deadlock on
// full pipes, and paths quoted for the shell as git quotes them.
#include <git_command_line.h>
#include <git_output_lines.h>
#include <git_process.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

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

// git waits for the program it runs, not for one that program left running
// with the output inherited: the child's own status is the answer.
TEST(ChildProcessTest, AProgramLeftRunningWithTheOutputDoesNotHoldTheCaller) {
    for (const bool joined : {false, true}) {
        SCOPED_TRACE(joined);
        ChildOptions options = shell("sleep 60 & echo $!; echo bye >&2; exit 4");
        options.stderr_into_stdout = joined;
        const velto::ChildResult result = run_child(options, {}, 30s);
        kill(std::stoi(result.output), SIGKILL);
        EXPECT_EQ(result.status, 4);
        EXPECT_TRUE(result.error.empty()) << result.error;
        EXPECT_NE(result.output.find(joined ? "bye\n" : "\n"), std::string::npos);
        EXPECT_EQ(result.errors, joined ? "" : "bye\n");
    }
}

// One that keeps writing is read no further than what the child could have
// left in the pipe.
TEST(ChildProcessTest, AProgramLeftWritingIsNotReadForLong) {
    const velto::ChildResult result =
        run_child(shell("yes 'a line of what a daemon says' & exit 0"), {}, 30s);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.error.empty()) << result.error;
    EXPECT_LT(result.output.size(), velto::child_exit_drain + (size_t(1) << 20));
}

// A program that never falls silent and never ends (a credential helper
// gone wrong) is stopped at the run's total bound, whatever it wrote: the
// bound on silence alone would wait for it forever.
TEST(ChildProcessTest, TheTotalBoundStopsAProgramThatNeverFallsSilent) {
    ChildOptions options = shell("exec yes 'still talking'");
    size_t given = 0;
    options.on_output = [&](std::string_view piece) { given += piece.size(); };
    options.total_limit = 300ms;
    const velto::ChildResult result = run_child(options, {}, 30s);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.error, "it did not end and was stopped");
    EXPECT_GT(given, 0u);
}

TEST(ChildProcessTest, OutputGivenToASinkIsNotKept) {
    ChildOptions options = shell("head -c 8388608 /dev/zero; echo err >&2");
    size_t given = 0;
    std::string errors;
    options.on_output = [&](std::string_view piece) { given += piece.size(); };
    options.on_errors = [&](std::string_view piece) { errors += piece; };
    const velto::ChildResult result = run_child(options, {}, 10s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(given, size_t(8) << 20);
    EXPECT_EQ(errors, "err\n");
    EXPECT_TRUE(result.output.empty());
    EXPECT_TRUE(result.errors.empty());
}

struct LinesCase {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
};

TEST(OutputLinesTest, TextInPiecesBecomesBoundedLines) {
    const std::vector<LinesCase> cases = {
        {"plain", {"a\nb\n"}, {"a", "b"}},
        {"split anywhere", {"fir", "st\nsec", "ond\n"}, {"first", "second"}},
        {"crlf, also split", {"a\r\nb\r", "\nc\r\n"}, {"a", "b", "c"}},
        {"empty lines stay", {"\n\r\n\n"}, {"", "", ""}},
        {"progress redraws", {"1/3\r2/3\r", "3/3 ok\n"}, {"1/3", "2/3", "3/3 ok"}},
        {"an empty redraw is no line", {"\r\r\rx\r"}, {"x"}},
        {"a last line without end", {"no end"}, {"no end"}},
        {"overlong", {"abcde", "fghij\nk\n"}, {"abcdef... [line cut: 4 more bytes]", "k"}},
        {"never half a character",
         {"a\xc3\xa9\xc3\xa9\xc3\xa9\n"},
         {"a\xc3\xa9\xc3\xa9... [line cut: 2 more bytes]"}},
    };
    for (const LinesCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        velto::OutputLines splitter([&](std::string_view line) { lines.emplace_back(line); }, 6);
        for (const std::string& piece : c.pieces) {
            splitter.feed(piece);
        }
        splitter.finish();
        EXPECT_EQ(lines, c.lines);
    }
    EXPECT_EQ(velto::shortened("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9...");
    EXPECT_EQ(velto::shortened("short", 5), "short");
}

// The command line split back as the MSVC runtime documents it: blanks end
// an argument outside quotes, backslashes are literal unless a quote follows
// them (2n+1 backslashes and a quote: n and a literal quote; 2n: n, and the
// quote opens or closes).
std::vector<std::string> split_as_msvc(const std::string& line) {
    std::vector<std::string> args;
    std::string current;
    bool in_argument = false;
    bool quoted = false;
    for (size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (!quoted && (c == ' ' || c == '\t')) {
            if (in_argument) {
                args.push_back(current);
                current.clear();
                in_argument = false;
            }
            ++i;
            continue;
        }
        in_argument = true;
        if (c == '\\') {
            size_t count = 0;
            for (; i < line.size() && line[i] == '\\'; ++i) {
                ++count;
            }
            const bool before_quote = i < line.size() && line[i] == '"';
            current.append(before_quote ? count / 2 : count, '\\');
            if (before_quote && count % 2 == 1) {
                current += '"';
                ++i;
            }
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
        } else {
            current += c;
        }
        ++i;
    }
    if (in_argument) {
        args.push_back(current);
    }
    return args;
}

TEST(WindowsCommandLineTest, ArgumentsComeBackAsTheyWere) {
    const std::vector<std::string> argv = {
        "C:/Program Files/Git/usr/bin/sh.exe",
        "-c",
        "git lfs filter-process",
        "",
        "say \"hi\"",
        "C:\\dir\\",
        "C:\\dir with space\\",
        "a\\\\\"b",
        "\\\\server\\share",
        "tab\there",
        "\xc3\xa9t\xc3\xa9",
    };
    EXPECT_EQ(split_as_msvc(velto::windows_command_line(argv, velto::ArgumentRules::msvc)), argv);
    // Quoted too where sh's runtime would expand a pattern, else left bare.
    EXPECT_EQ(velto::windows_command_line({"sh.exe", "*.psd", "~/x", "{a,b}", "it's", "plain/path"},
                                          velto::ArgumentRules::msvc),
              "sh.exe \"*.psd\" \"~/x\" \"{a,b}\" \"it's\" plain/path");
    // For Git for Windows' sh, each backslash and quote escaped, as it quotes them.
    EXPECT_EQ(velto::windows_command_line(
                  {R"(C:\Git\usr\bin\sh.exe)", "-c", R"(sed 's/\\/\//g' "$1")", "", "*", "a/b"},
                  velto::ArgumentRules::msys2),
              R"("C:\\Git\\usr\\bin\\sh.exe" -c "sed 's/\\\\/\\//g' \"$1\"" "" "*" a/b)");
}

TEST(WindowsCommandLineTest, TheInterpreterOfAScriptAsGitForWindowsReadsIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"#!/bin/sh\necho\n", "sh"},
        {"#!/bin/sh -e\n", "sh"},
        {"#!/usr/bin/env bash\n", "env"},
        {"#!C:\\Git\\usr\\bin\\bash.exe\r\n", "bash.exe"},
        {"#!sh\n", ""},
        {"echo no line\n", ""},
        {"#!/bin/sh", ""},
        {"#!/" + std::string(100, 'x') + "\n", ""},
        {"", ""},
    };
    for (const auto& [start, interpreter] : cases) {
        EXPECT_EQ(velto::script_interpreter(start), interpreter) << start;
    }
}

TEST(WindowsCommandLineTest, OnlyACommandOfOneWordStartsWithoutTheShell) {
    for (const char* direct : {"git-lfs", "C:/tools/filter.exe", "my-filter_2.exe"}) {
        EXPECT_FALSE(velto::needs_shell(direct)) << direct;
    }
    for (const char* shell : {"git-lfs filter-process", "tr a b", "x=1", "a|b", "$HOME/f", "f %f",
                              "'quoted'", "C:\\tools\\filter.exe", ""}) {
        EXPECT_TRUE(velto::needs_shell(shell)) << shell;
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
