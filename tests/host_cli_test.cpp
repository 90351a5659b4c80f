// velto-host as a command-line tool: exit status, its two output streams,
// terminals and colour, escaped text, live output, refused input.
#include "host_process.h"
#include "test_support.h"

#include <format.h>
#include <json.h>

#include <git2/common.h>
#include <libssh2.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>

// Most tests here start the built velto-host program as a child process and compare its exit
// status and output with expected text; two call its escaping function and its console class
// directly. A child is run in one of three ways: host_run gives it all its input at once and
// collects two separate streams, run_on_terminal gives it a pseudo-terminal where both streams
// mix, and HostProcess lets a test write input and look at output while the child lives. A test
// makes the project folder before it makes calls on it, because velto-host refuses a folder that
// does not exist. Calls come either as command-line arguments or, with "-" in their place, as one
// JSON array per input line.
extern char** environ;

namespace velto_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// This process's environment with `changes` made (nullopt removes a name).
std::vector<std::string>
environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
    // Entries named in `changes` are left out of the copy and then added once with their new
    // value, so a changed name cannot stand in the list twice. An empty value is not the same as
    // nullopt: {"NO_COLOR", ""} yields "NO_COLOR=", set but empty, while nullopt leaves no entry
    // at all. The colour test depends on that difference.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (changes.count(text.substr(0, text.find('='))) == 0) {
            env.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            env.push_back(name + "=" + *value);
        }
    }
    return env;
}

// The pointers lead into the strings of the caller's vector, so that vector must outlive the
// result and stay unchanged while it is used. The null pointer at the end is how execve finds the
// end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& text : strings) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// The program's path goes first: it is argv[0], and run_on_terminal also hands it to execve as the
// file to run.
std::vector<std::string> host_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VELTO_HOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

struct TerminalRun {
    // Stays -1 if no child could be started. Otherwise it is the exit status, or 128 plus the
    // signal number if a signal ended the child.
    int status = -1;
    std::string screen; // everything written to the terminal, both streams
};

// Runs velto-host on a pseudo-terminal of 100 columns, with this process's
// environment changed by `changes`; standard input is the terminal too unless
// `input_file` names a file to read it from.
TerminalRun run_on_terminal(const std::vector<std::string>& args, const fs::path& cwd,
                            const std::map<std::string, std::optional<std::string>>& changes,
                            const std::string& input_file = {}) {
    // The argument and environment lists are built before the fork, so the child has no memory to
    // allocate between fork and execve. The pointer lists refer to `argv` and `env`, which
    // therefore must not be changed after this.
    std::vector<std::string> argv = host_argv(args);
    std::vector<std::string> env = environment_with(changes);
    std::vector<char*> argv_pointers = pointers(argv), env_pointers = pointers(env);
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    int master = -1;
    TerminalRun run;
    // forkpty makes the new terminal the child's standard input, output and error in one step and
    // gives the parent the other end in `master`. That is why `screen` cannot tell the two output
    // streams apart.
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        return run;
    }
    if (pid == 0) {
        if (!input_file.empty()) {
            // Replaces standard input alone; output and error stay on the terminal. The file is
            // opened before chdir, so a relative name is looked up from this process's folder and
            // not from `cwd`.
            const int input = open(input_file.c_str(), O_RDONLY);
            if (input < 0 || dup2(input, 0) < 0) {
                _exit(127);
            }
        }
        if (chdir(cwd.c_str()) == 0) {
            // execve comes back only if it failed, so control then reaches _exit(127). _exit,
            // unlike exit, does not flush stream buffers or run exit handlers that the child
            // inherited from the test process.
            execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
        }
        _exit(127);
    }
    UniqueFd terminal(master);
    // The limit covers the whole run. poll waits at most a second at a time, so a silent child
    // cannot keep the loop from looking at the clock again.
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        pollfd ready{terminal.get(), POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = read(terminal.get(), buffer, sizeof buffer);
        if (n <= 0) {
            break; // EIO: the program and its terminal are gone
        }
        run.screen.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    kill(pid, SIGKILL); // a no-op unless the deadline passed
    waitpid(pid, &status, 0);
    // A child killed at the deadline is reported as 128 + 9 = 137, which no test can mistake for
    // the host's own 0, 1 or 2. A failed start shows up as 127.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Matches do not overlap, since the search goes on after the part just found: "aa" occurs once in
// "aaa". `part` must not be empty, or the position would not move on.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) {
        ++count;
    }
    return count;
}

class HostCliTest : public PluginTest {
protected:
    // The child runs in root(), which lets the tests name the project by the relative path
    // "project" and lets messages be compared with that short name.
    CommandResult host_run(const std::vector<std::string>& args, const std::string& input = {}) {
        return run(host_argv(args), root(), input);
    }
    // A bare repository with `commits` commits on main, made by git.
    std::string make_remote(int commits) {
        const std::string remote = (root() / "remote.git").string();
        run({"git", "init", "-q", "--bare", remote});
        const std::string work = (root() / "seed").string();
        run({"git", "clone", "-q", remote, work});
        // A commit adds one file with content of its own, so it brings three new objects: a blob,
        // a tree and the commit. Six commits give a fetch 18 objects to report progress on.
        for (int i = 0; i < commits; ++i) {
            write_file(work + "/file" + std::to_string(i) + ".txt",
                       std::string(2000, static_cast<char>('a' + i % 26)) + "\n");
            run({"git", "-C", work, "add", "-A"});
            run({"git", "-C", work, "commit", "-q", "-m", "commit " + std::to_string(i)});
        }
        // HEAD:main pushes whatever branch the clone is on to main, so the result does not depend
        // on the default branch name in git's settings.
        run({"git", "-C", work, "push", "-q", "origin", "HEAD:main"});
        return remote;
    }
};

TEST_F(HostCliTest, AProjectDirThatIsNoFolderIsAUsageErrorAndNothingIsMade) {
    const CommandResult missing = host_run({"no-such-project", "_get_vcs_name"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "velto-host: no-such-project: no such folder\n");
    EXPECT_EQ(missing.out, "");
    EXPECT_FALSE(fs::exists(root() / "no-such-project"));

    // The other way a project path can be wrong: it exists but is a file. This run names no call,
    // so the check is shown to cover the panel too, and reading the file back shows that it was
    // left as it was.
    write_file((root() / "a-file").string(), "x\n");
    const CommandResult file = host_run({"a-file"});
    EXPECT_EQ(file.status, 2);
    EXPECT_EQ(file.err, "velto-host: a-file is not a folder\n");
    EXPECT_EQ(read_file((root() / "a-file").string()), "x\n");
}

// The table fixes three statuses: 0 when what was asked for succeeded, 1 when a call was made and
// failed, 2 when the command line or an input line could not be used. The cases run in order on
// one project folder, so a case meets whatever the ones before it left there.
TEST_F(HostCliTest, ExitStatusSaysWhetherEveryCallSucceeded) {
    fs::create_directories(project());
    const struct {
        std::vector<std::string> args;
        std::string input;
        int status;
    } cases[] = {
        {{"project", "_get_vcs_name"}, "", 0},
        {{"project"}, "", 0},                                     // the panel
        {{"project", "_stage_file", "no-such-file"}, "", 1},      // error and pop-up
        {{"--no-init", "project", "_initialize", "\"\""}, "", 1}, // error, no pop-up
        {{"project", "_push", "origin", "\"yes\""}, "", 1},       // refused argument
        {{"project", "_no_such_method"}, "", 2},
        {{"project", "-"}, "[\"_get_vcs_name\"]\nnot json\n", 2},
        {{"project", "-"}, "[\"_stage_file\", \"x\"]\n[\"_nope\"]\n", 2}, // 2 outweighs 1
        {{"--plugin", "/nonexistent.so", "project"}, "", 2},
        {{"--bogus", "project"}, "", 2},
        {{"--color=sometimes", "project"}, "", 2},
        {{}, "", 2},
        {{"--help"}, "", 0},
        {{"--version"}, "", 0},
    };
    for (const auto& c : cases) {
        const CommandResult result = host_run(c.args, c.input);
        EXPECT_EQ(result.status, c.status) << ::testing::PrintToString(c.args) << "\n"
                                           << result.out << result.err;
    }
}

// A call typed on the command line that cannot be what was meant is refused
// before the plug-in opens anything, as a malformed input line is.
TEST_F(HostCliTest, TooFewArgumentsOrANumberThatIsNoneAreUsageErrors) {
    fs::create_directories(project());
    const std::string try_help = "\nTry 'velto-host --help'.\n";
    // Refused calls must stay ahead of the ones that run. They are checked for leaving no .git
    // folder behind, and a call that runs creates a repository in this shared project. The table
    // also shows that 1.5 is refused and not rounded, while "3" in JSON quotes is taken as a
    // number.
    const struct {
        std::vector<std::string> call;
        std::string said; // empty: the call runs
    } cases[] = {
        {{"_get_previous_commits", "abc"},
         "_get_previous_commits: MAX_COMMITS must be a whole number, not abc"},
        {{"_get_diff", "file.txt", "abc"}, "_get_diff: AREA must be a whole number, not abc"},
        {{"_get_diff", "file.txt", "1.5"}, "_get_diff: AREA must be a whole number, not 1.5"},
        {{"_get_diff", "file.txt"}, "_get_diff takes IDENTIFIER AREA; 1 argument given"},
        {{"_commit"}, "_commit takes MESSAGE; 0 arguments given"},
        {{"_push", "origin"}, "_push takes REMOTE FORCE; 1 argument given"},
        {{"_get_previous_commits", "3"}, ""},
        {{"_get_previous_commits", "\"3\""}, ""},
        {{"_get_diff", "file.txt", "-1"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"project"};
        args.insert(args.end(), c.call.begin(), c.call.end());
        const CommandResult result = host_run(args);
        // These calls have to be accepted, not to succeed: in a project without commits or
        // file.txt a status of 1 would be a fair answer, so only 2 is ruled out.
        if (c.said.empty()) {
            EXPECT_NE(result.status, 2) << ::testing::PrintToString(c.call) << result.err;
            continue;
        }
        EXPECT_EQ(result.status, 2) << ::testing::PrintToString(c.call);
        EXPECT_EQ(result.err, "velto-host: " + c.said + try_help);
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists(project() / ".git")) << ::testing::PrintToString(c.call);
    }
}

TEST_F(HostCliTest, ResultsGoToStandardOutputErrorsAndPopUpsToStandardError) {
    fs::create_directories(project());
    const CommandResult fetch = host_run({"project", "_fetch", "nowhere"});
    // The results and the error come from the same failed call, and the two streams are checked
    // apart: the notices printed before the failure are on standard output, while the error, its
    // source position and the pop-up are on standard error.
    EXPECT_EQ(fetch.status, 1);
    // A folder with no repository gets one, and the user is told first.
    EXPECT_EQ(fetch.out, "GitAPI: Created a Git repository in " + project().string() +
                             "\nGitAPI: Performing fetch from nowhere\n");
    EXPECT_THAT(fetch.err, StartsWith("ERROR: GitAPI: Could not lookup remote")) << fetch.err;
    EXPECT_THAT(fetch.err, HasSubstr("\n   at: _fetch (")) << fetch.err;
    EXPECT_THAT(fetch.err, HasSubstr("\n[pop-up] Could not lookup remote")) << fetch.err;

    // --json keeps everything on standard output, one record per call.
    const CommandResult json = host_run({"--json", "project", "_fetch", "nowhere"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    std::istringstream lines(json.out);
    std::vector<std::string> methods;
    // parse throws on text that is not JSON, so this loop also proves that a record takes exactly
    // one line and that no plain text is mixed in.
    for (std::string line; std::getline(lines, line);) {
        methods.push_back(nlohmann::json::parse(line)["method"]);
    }
    // One call was asked for, yet three records come out: without --no-init the host also makes
    // and records the _initialize before it and the _shut_down after it.
    EXPECT_EQ(methods, (std::vector<std::string>{"_initialize", "_fetch", "_shut_down"}));
}

TEST_F(HostCliTest, ColourOnlyOnATerminalAndNeitherWithNoColorNorADumbTerminal) {
    fs::create_directories(project());
    const std::vector<std::string> failing = {"project", "_stage_file", "no-such-file"};
    // Cases that are not about NO_COLOR remove it, so a setting in the tester's own shell cannot
    // decide the outcome. An empty NO_COLOR counts as not set, and --color=always outweighs both
    // NO_COLOR and a dumb terminal.
    const struct {
        std::map<std::string, std::optional<std::string>> env;
        std::vector<std::string> options;
        bool colour;
    } cases[] = {
        {{{"TERM", "xterm"}, {"NO_COLOR", std::nullopt}}, {}, true},
        {{{"TERM", "xterm"}, {"NO_COLOR", "1"}}, {}, false},
        {{{"TERM", "xterm"}, {"NO_COLOR", ""}}, {}, true},
        {{{"TERM", "dumb"}, {"NO_COLOR", std::nullopt}}, {}, false},
        {{{"TERM", "xterm"}, {"NO_COLOR", std::nullopt}}, {"--color=never"}, false},
        {{{"TERM", "dumb"}, {"NO_COLOR", "1"}}, {"--color=always"}, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), failing.begin(), failing.end());
        const TerminalRun run = run_on_terminal(args, root(), c.env);
        EXPECT_EQ(run.status, 1) << run.screen;
        EXPECT_THAT(run.screen, HasSubstr("ERROR: GitAPI: Could not add no-such-file"))
            << run.screen;
        // \033[31m is the terminal code for red. Comparing the search result with `colour` checks
        // both directions: the code must be there when colour is due and missing when it is not.
        EXPECT_EQ(run.screen.find("\033[31m") != std::string::npos, c.colour)
            << ::testing::PrintToString(args) << " TERM=" << c.env.at("TERM").value_or("") << "\n"
            << run.screen;
    }
    // A pipe gets no colour.
    const CommandResult piped = host_run(failing);
    EXPECT_THAT(piped.err, Not(HasSubstr("\033"))) << piped.err;
}

TEST_F(HostCliTest, ProgressIsRedrawnOnATerminalAndKeptLineByLineInAPipe) {
    fs::create_directories(project());
    const std::string remote = make_remote(6);
    // Two calls in one run: the first names the remote, the second fetches from it. The same text
    // is used for the pipe and for the terminal, so the runs differ only in where the output goes.
    const std::string input =
        "[\"_create_remote\", \"origin\", \"" + remote + "\"]\n[\"_fetch\", \"origin\"]\n";

    const CommandResult piped = host_run({"project", "-"}, input);
    ASSERT_EQ(piped.status, 0) << piped.out << piped.err;
    // The line feed in the pattern makes sure that a progress line starts a line of its own. More
    // than two of them shows that the earlier states were kept and not just the last one.
    EXPECT_GT(occurrences(piped.out, "\nReceived "), 2u) << piped.out;
    EXPECT_THAT(piped.out, Not(HasSubstr("\r"))) << "a pipe keeps every line";

    // On a terminal each progress line is drawn over the one before. (The
    // second fetch finds nothing new; a fresh project fetches again.)
    fs::remove_all(project());
    fs::create_directories(project());
    // The calls are read from a file and not typed into the terminal, because a terminal echoes
    // its input and the echo would end up in `screen`.
    write_file((root() / "calls").string(), input);
    const TerminalRun terminal =
        run_on_terminal({"project", "-"}, root(), {{"TERM", "xterm"}}, (root() / "calls").string());
    ASSERT_EQ(terminal.status, 0) << terminal.screen;
    // \033[K clears the rest of the line and \r goes back to its start, so this pattern is the end
    // of one progress line followed directly by the next drawn over it. More than one match means
    // at least two such redraws.
    EXPECT_GT(occurrences(terminal.screen, "\033[K\rReceived "), 1u) << terminal.screen;
    EXPECT_EQ(occurrences(terminal.screen, "\nReceived "), 0u) << terminal.screen;
    // The host ends the run with \n, but the terminal driver turns that into \r\n on its way out,
    // so the pattern has to contain both.
    EXPECT_THAT(terminal.screen, HasSubstr("\033[K\r\n* [new] "))
        << "the run ends before the next line:\n"
        << terminal.screen;
}

TEST_F(HostCliTest, ControlCharactersInNamesAndServerTextAreShownEscaped) {
    initialize();
    // In a terminal the first sequence in this name would set the window title and the second
    // would clear the screen. The expected text has both spelled out as \x1b and \x07, and the tab
    // in the next name as a backslash and a t.
    write("evil\033]0;owned\007\033[2J.txt", "x\n");
    write("tab\there.txt", "x\n");
    const CommandResult status = host_run({"project", "_get_modified_files_data"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_THAT(status.out, HasSubstr("evil\\x1b]0;owned\\x07\\x1b[2J.txt\n")) << status.out;
    EXPECT_THAT(status.out, HasSubstr("tab\\there.txt\n")) << status.out;
    EXPECT_THAT(status.out, Not(HasSubstr("\033")));

    // What a server sends comes back as "remote: " lines.
    VELTO_REQUIRE_TOOLS(Tool::GitDaemon);
    GitDaemon daemon;
    const std::string bare = daemon.make_bare_repo("game");
    // git passes what a pre-receive hook writes to standard error on to the client that pushes,
    // which is how the test gets its own bytes into server text. The shell's printf turns \033 and
    // \007 into control bytes and \302\233 into the UTF-8 form of U+009B. Mode 0755 is needed
    // because git skips a hook that is not executable.
    write_file(bare + "/hooks/pre-receive",
               "#!/bin/sh\nprintf 'checked \\033[2J\\033]0;owned\\007 \\302\\233 fine\\n' >&2\n",
               0755);
    const std::string input = "[\"_create_remote\", \"origin\", \"" + daemon.url("game") +
                              "\"]\n[\"_push\", \"origin\", false]\n";
    const CommandResult push = host_run({"project", "-"}, input);
    ASSERT_EQ(push.status, 0) << push.out << push.err << daemon.log();
    EXPECT_THAT(push.out, HasSubstr("remote: checked \\x1b[2J\\x1b]0;owned\\x07 \\u009b fine\n"))
        << push.out;
    EXPECT_THAT(push.out, Not(HasSubstr("\033"))) << push.out;
}

TEST(HostEscaping, ControlCharactersAndStrayBytesBecomeEscapes) {
    const struct {
        const char* text;
        bool keep_tabs;
        const char* shown;
    } cases[] = {
        {"plain/path.txt", false, "plain/path.txt"},
        {"caf\xc3\xa9 \xe2\x9c\x93", false, "caf\xc3\xa9 \xe2\x9c\x93"}, // UTF-8 stays
        {"a\tb", false, "a\\tb"},
        {"a\tb", true, "a\tb"},
        {"line\r\nnext", true, "line\\r\\nnext"},
        {"\033[31mred\x7f", false, "\\x1b[31mred\\x7f"},
        {"csi \xc2\x9b"
         "2J",
         false, "csi \\u009b2J"},                        // C1 control, as UTF-8
        {"latin1 \x9b\xff", false, "latin1 \\x9b\\xff"}, // not UTF-8
        {"cut \xe2\x9c", false, "cut \\xe2\\x9c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(velto_host::escape_control(c.text, c.keep_tabs), c.shown) << c.text;
    }
    // Long texts are scanned sixteen bytes at a time, the last sixteen
    // overlapping the ones before: every byte, at every place in a chunk, is
    // escaped as it is alone.
    for (int byte = 0; byte < 256; ++byte) {
        const std::string alone = velto_host::escape_control(std::string(1, char(byte)));
        for (size_t at = 0; at < 34; ++at) {
            const std::string before(at, 'a'), after(11, 'z');
            EXPECT_EQ(velto_host::escape_control(before + char(byte) + after),
                      before + alone + after)
                << byte << " at " << at;
        }
    }
}

TEST(HostConsole, ARunOfProgressLinesOfOneKindIsDrawnOverInPlace) {
    const auto line = [](OutputLine::Kind kind, const std::string& text) {
        OutputLine result;
        result.kind = kind;
        result.text = text;
        return result;
    };
    using Kind = OutputLine::Kind;
    for (bool terminal : {true, false}) {
        // The streams are declared outside the block because the console writes its last line end
        // when it is destroyed. The texts are compared after that, and the streams must still
        // exist then.
        std::ostringstream out, err;
        {
            velto_host::ConsoleOptions options;
            options.redraw = terminal;
            velto_host::Console console(out, err, options);
            console.line(line(Kind::Print, "GitAPI: Performing push to origin"));
            console.line(line(Kind::Print, "Writing Objects: 50% (1/2), 4 bytes, done."));
            console.line(line(Kind::Print, "Writing Objects: 100% (2/2), 8 bytes, done."));
            // "remote: Resolving deltas" and "Resolving deltas" count as different kinds, so the
            // first is not drawn over by the second. A run is closed with \n before another one
            // starts, which leaves its final state on the screen.
            console.line(line(Kind::Print, "remote: Resolving deltas: 100% (1/1)"));
            console.line(line(Kind::Warning, "careful"));
            console.line(line(Kind::Print, "Resolving deltas 0/1"));
            console.line(line(Kind::Print, "Resolving deltas 1/1"));
        } // the end of the console ends the last run
        if (terminal) {
            EXPECT_EQ(out.str(), "GitAPI: Performing push to origin\n"
                                 "\rWriting Objects: 50% (1/2), 4 bytes, done.\033[K"
                                 "\rWriting Objects: 100% (2/2), 8 bytes, done.\033[K\n"
                                 "\rremote: Resolving deltas: 100% (1/1)\033[K\n"
                                 "\rResolving deltas 0/1\033[K"
                                 "\rResolving deltas 1/1\033[K\n");
        } else {
            EXPECT_EQ(out.str(), "GitAPI: Performing push to origin\n"
                                 "Writing Objects: 50% (1/2), 4 bytes, done.\n"
                                 "Writing Objects: 100% (2/2), 8 bytes, done.\n"
                                 "remote: Resolving deltas: 100% (1/1)\n"
                                 "Resolving deltas 0/1\n"
                                 "Resolving deltas 1/1\n");
        }
        EXPECT_EQ(err.str(), "WARNING: careful\n");
    }

    // A line wider than the terminal would wrap, and \r redraw only its end.
    std::ostringstream out, err;
    velto_host::ConsoleOptions narrow;
    narrow.redraw = true;
    // With 12 columns the text is cut to 11 characters, "Received 1/", which leaves the last
    // column free.
    narrow.width = 12;
    velto_host::Console console(out, err, narrow);
    console.line(line(Kind::Print, "Received 1/100 objects (0) in 10 bytes"));
    console.finish();
    EXPECT_EQ(out.str(), "\rReceived 1/\033[K\n");
}

TEST_F(HostCliTest, OutputLinesAppearWhileTheCallRuns) {
    // A server that takes the connection and never answers holds the fetch.
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.get(), 4), 0);
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "git://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";

    fs::create_directories(project());
    HostProcess host({"project", "-"}, root());
    host.write_input("[\"_create_remote\", \"origin\", \"" + url +
                     "\"]\n[\"_fetch\", \"origin\"]\n");
    // The line must arrive while the fetch is stuck. If the host held its output back until the
    // call returned, this wait would run out after 20 seconds.
    EXPECT_TRUE(host.wait_for_output("GitAPI: Performing fetch from origin\n", 20s))
        << host.out() << host.err();
    EXPECT_TRUE(host.running()) << "the fetch still waits for the server";
    // Closing the listening socket resets the connection that was not accepted, which makes the
    // fetch fail. It must come after the running() check and before finish(), which expects the
    // status 1 of a failed call.
    listener.reset(); // the waiting connection is reset
    EXPECT_EQ(host.finish(), 1) << host.out() << host.err();
    EXPECT_THAT(host.err(), HasSubstr("ERROR: GitAPI: ")) << host.err();
}

TEST_F(HostCliTest, InputLinesAreReadWholeHoweverLongAndHoweverTheyArrive) {
    fs::create_directories(project());
    const std::string call = "[\"_get_vcs_name\"]";
    const std::string record =
        "{\"method\":\"_get_vcs_name\",\"result\":\"Git\",\"output\":[],\"popups\":[]}\n";
    // Longer than any block it is read in; blanks are JSON's own.
    const std::string wide = "[\"_get_vcs_name\"" + std::string(300000, ' ') + "]";
    const std::string input = wide + "\n\r\n" + call + "\r\n" + std::string(200000, ' ') + "x\n" +
                              call; // the last line without its end
    const CommandResult file = host_run({"--json", "--no-init", "project", "-"}, input);
    EXPECT_EQ(file.status, 2);
    EXPECT_THAT(file.err, StartsWith("velto-host: line 4: not JSON (")) << file.err;
    EXPECT_EQ(file.out, record + record + record);

    // From a pipe in pieces: a line runs as soon as its end has come.
    HostProcess host({"--json", "--no-init", "project", "-"}, root());
    host.write_input(wide.substr(0, 100000));
    // This write ends the first line and begins the second in the middle of a method name. The
    // first record must come now, with the second line still incomplete, and the rest of the name
    // then completes the second call.
    host.write_input(wide.substr(100000) + "\n[\"_get_vcs");
    EXPECT_TRUE(host.wait_for_output(record, 20s)) << host.out() << host.err();
    host.write_input("_name\"]\n");
    EXPECT_TRUE(host.wait_for_output(record + record, 20s)) << host.out() << host.err();
    EXPECT_EQ(host.finish(), 0) << host.err();
    EXPECT_EQ(host.out(), record + record);
}

TEST_F(HostCliTest, DeepInputIsRefusedWithItsLineNumberAndTheRestRuns) {
    fs::create_directories(project());
    // The outer array is one level and the brackets inside add levels - 1, so nested(32) is
    // exactly 32 deep.
    const auto nested = [](int levels) {
        return "[\"_get_vcs_name\", " + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "]\n";
    };
    const std::string input = nested(velto_host::max_input_depth) + nested(100000) +
                              "[\"_get_vcs_name\"]\n" + nested(velto_host::max_input_depth + 1);
    const CommandResult result = host_run({"--json", "--no-init", "project", "-"}, input);
    EXPECT_EQ(result.status, 2);
    const std::string refused = " levels\n";
    EXPECT_EQ(result.err, "velto-host: line 2: nested deeper than 32" + refused +
                              "velto-host: line 4: nested deeper than 32" + refused);
    EXPECT_EQ(result.out, "{\"method\":\"_get_vcs_name\",\"result\":\"Git\",\"output\":[],"
                          "\"popups\":[]}\n"
                          "{\"method\":\"_get_vcs_name\",\"result\":\"Git\",\"output\":[],"
                          "\"popups\":[]}\n");
}

TEST_F(HostCliTest, AnUnknownMethodGetsTheClosestName) {
    fs::create_directories(project());
    // The first three names are near enough to a method to get a suggestion: a missing letter, a
    // missing underscore, a similar ending. "status" is not, so the user is sent to the help text
    // instead.
    const struct {
        const char* name;
        const char* said;
    } cases[] = {
        {"_comit", "unknown method _comit; did you mean _commit?"},
        {"commit", "unknown method commit; did you mean _commit?"},
        {"_get_branches", "unknown method _get_branches; did you mean _get_branch_list?"},
        {"status", "unknown method status; 'velto-host --help' lists the methods"},
    };
    for (const auto& c : cases) {
        const CommandResult result = host_run({"--no-init", "project", c.name});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, std::string("velto-host: ") + c.said + "\n");
    }
    // The same mistake in an input line also gets its line number, as there may be many calls in
    // one input.
    const CommandResult line = host_run({"--no-init", "project", "-"}, "[\"_pul\", \"origin\"]\n");
    EXPECT_EQ(line.err, "velto-host: line 1: unknown method _pul; did you mean _pull?\n");
}

TEST_F(HostCliTest, HelpListsEveryMethodWithItsArgumentsAndTheExitStatus) {
    const CommandResult help = host_run({"--help"});
    ASSERT_EQ(help.status, 0);
    // The names come from the plug-in loaded in this process and not from a list in the test, so a
    // new method without a help entry fails here without a change to the test.
    for (const std::string& name : host().method_names()) {
        EXPECT_THAT(help.out, HasSubstr("\n  " + name)) << name;
    }
    for (const char* text :
         {"_get_diff IDENTIFIER AREA", "0 commit", "1 staged", "2 unstaged", "_push REMOTE FORCE",
          "_get_line_diff FILE_PATH TEXT", "Exit status:", "NO_COLOR", "--color"}) {
        EXPECT_THAT(help.out, HasSubstr(text)) << text;
    }
}

TEST_F(HostCliTest, VersionNamesHostPluginLibgit2AndLibssh2) {
    const CommandResult version = host_run({"--version"});
    ASSERT_EQ(version.status, 0) << version.err;
    int major = 0, minor = 0, revision = 0;
    // Asks the library this test runs with, so the test follows an upgrade without an edit.
    // libssh2_version(0) sets no minimum version and so returns the version text whatever it is.
    git_libgit2_version(&major, &minor, &revision);
    const std::string libgit2 =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision);
    EXPECT_EQ(version.out, std::string("velto-host ") + VELTO_VERSION + "\n" + "velto-git-plugin " +
                               VELTO_VERSION + " (" + VELTO_PLUGIN_PATH + ")\n" + "libgit2 " +
                               libgit2 + "\n" + "libssh2 " + libssh2_version(0) + "\n");
    // A build with pinned libraries must show these exact versions; other builds are compared only
    // with the libraries in use.
    if (VELTO_PINNED_LIBGIT2) {
        EXPECT_THAT(version.out, HasSubstr("\nlibgit2 1.9.0\nlibssh2 1.11.1\n"));
    }
}

} // namespace
} // namespace velto_test
