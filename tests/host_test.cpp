// The editor stand-in itself: loading, project files, the command line.
#include "test_support.h"

#include <host_state.h>
#include <json.h>

#include <nlohmann/json.hpp>

#include <sstream>

namespace velto_test {
namespace {

using json = nlohmann::ordered_json;

// Every case resolves against a real directory tree, because the answer depends on links on disk
// as well as on the text. No target such as `.gitignore` or `scenes/main.tscn` is created, so a
// path that doesn't exist yet must still resolve.
TEST(ProjectFiles, ResPathsStayInsideTheProject) {
    TempDir dir;
    const fs::path project = fs::path(dir.path()) / "game";
    fs::create_directories(project / "scenes");
    fs::create_directories(fs::path(dir.path()) / "outside");
    // A relative link target counts from the directory that holds the link, so this one leads to
    // the existing `outside` folder beside `game`.
    fs::create_symlink("../outside", project / "escape");
    // The target itself is missing, so an existence check that follows links would find nothing
    // here; the link must still be recognised as leading out.
    fs::create_symlink("../outside/missing", project / "dangling");
    // Seen from `scenes`, this points at `game/nowhere`, which is inside the project but absent.
    // The case below expects a path through such a broken link to be refused too.
    fs::create_symlink("../nowhere", project / "scenes" / "gone");
    // Resolved paths come back in canonical form even though `project` is passed as it stands, so
    // the expected values must start from the canonical root in case the temporary directory is
    // itself reached through a link.
    const fs::path root = fs::canonical(project);
    const struct {
        const char* path;
        const char* inside; // nullptr: refused
    } cases[] = {
        {"res://.gitignore", ".gitignore"},
        {"res://scenes/main.tscn", "scenes/main.tscn"},
        {"res://scenes/../.gitattributes", ".gitattributes"},
        {"res://../outside/x", nullptr},
        {"res://scenes/../../outside/x", nullptr},
        {"res:///etc/passwd", nullptr},
        {"res://", nullptr},
        {"res://escape/x", nullptr},
        {"res://dangling", nullptr},
        {"res://scenes/gone/x", nullptr},
        {"/etc/passwd", nullptr},
        {"user://settings.cfg", nullptr},
    };
    for (const auto& c : cases) {
        const fs::path resolved = velto_host::resolve_project_path(project, c.path);
        if (c.inside) {
            EXPECT_EQ(resolved, root / c.inside) << c.path;
        } else {
            EXPECT_TRUE(resolved.empty()) << c.path << " -> " << resolved;
        }
    }
}

TEST(PluginLoading, WhatIsNoPluginIsRefusedWithAReason) {
    TempDir dir;
    const std::string text_file = dir / "not-a-library.so";
    write_file(text_file, "hello\n");
    // A missing file and a file that is no library fail with the same message. `error` is new in
    // each pass, so text from the first can't satisfy the second.
    for (const std::string& path : {std::string("/nonexistent/libnothing.so"), text_file}) {
        std::string error;
        EXPECT_EQ(velto_host::PluginHost::load(path, dir.path(), error), nullptr);
        EXPECT_THAT(error, HasSubstr("cannot load"));
    }
    // A real library that has no entry points.
    const CommandResult libc = run({"sh", "-c", "ldd /bin/sh | awk '/libc.so/ {print $3}'"});
    // The third field of the `ldd` line is the library's path; the cut drops the newline `awk`
    // adds.
    std::string libc_path = libc.out.substr(0, libc.out.find('\n'));
    std::string error;
    EXPECT_EQ(velto_host::PluginHost::load(libc_path, dir.path(), error), nullptr);
    EXPECT_THAT(error, HasSubstr("no Velto plug-in"));
}

// The type comes from the argument's own spelling, so quoting decides between a number and text:
// `123` is an integer, `"123"` with its quotes is a string.
TEST(HostArguments, JsonScalarsAreJsonAndAnythingElseIsText) {
    using velto_host::parse_argument;
    EXPECT_EQ(parse_argument("123"), Value(int64_t{123}));
    EXPECT_EQ(parse_argument("-7"), Value(int64_t{-7}));
    EXPECT_EQ(parse_argument("1.5"), Value(1.5));
    EXPECT_EQ(parse_argument("true"), Value(true));
    EXPECT_EQ(parse_argument("null"), Value());
    EXPECT_EQ(parse_argument("\"123\""), Value("123"));
    EXPECT_EQ(parse_argument("player.gd"), Value("player.gd"));
    // Arrays and objects are valid JSON but not scalars, so they stay text exactly as typed,
    // spaces included.
    EXPECT_EQ(parse_argument("[1, 2]"), Value("[1, 2]"));
    EXPECT_EQ(parse_argument("{\"a\": 1}"), Value("{\"a\": 1}"));
    EXPECT_EQ(parse_argument(""), Value(""));
    // A leading number isn't enough; the whole argument has to parse.
    EXPECT_EQ(parse_argument("12abc"), Value("12abc"));
}

TEST(HostJson, BytesThatAreNotUtf8ShowAsReplacementCharacters) {
    // The byte 0xff can't occur in UTF-8, and nlohmann's default dump throws on it. The expected
    // output holds EF BF BD, the UTF-8 form of U+FFFD, in its place.
    const Value text(std::string("level\xff.tscn"));
    EXPECT_EQ(velto_host::dump_json(velto_host::to_json(text)), "\"level\xef\xbf\xbd.tscn\"");
}

// velto-host as a person or a script runs it.
class HostCommandTest : public PluginTest {
protected:
    // The working directory is `root()`, so tests can name the project by the relative path
    // `project`.
    CommandResult host_run(const std::vector<std::string>& args, const std::string& input = {}) {
        std::vector<std::string> argv = {VELTO_HOST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, root(), input);
    }
    // `json::parse` throws on anything that isn't JSON, so a stray line on standard output fails
    // the test. The ordered JSON type keeps keys as printed, which lets whole lines be compared by
    // their dump.
    static std::vector<json> json_lines(const std::string& out) {
        std::vector<json> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(json::parse(line));
        }
        return lines;
    }
};

TEST_F(HostCommandTest, HelpAndUsageErrors) {
    const CommandResult help = host_run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("velto-host [OPTIONS] PROJECT_DIR [METHOD [ARG...]]"));
    EXPECT_THAT(help.out, HasSubstr("Example"));
    // In turn: no arguments, an unknown option, an option without its value, and an extra argument
    // after `-`.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--bogus", "p"}, {"--plugin"}, {"p", "-", "extra"}}) {
        const CommandResult bad = host_run(args);
        EXPECT_EQ(bad.status, 2) << bad.err;
        EXPECT_THAT(bad.err, HasSubstr("velto-host: "));
        EXPECT_TRUE(bad.out.empty());
    }
    fs::create_directories(root() / "p");
    const CommandResult no_library = host_run({"--plugin", "/nonexistent.so", "p"});
    EXPECT_EQ(no_library.status, 2);
    EXPECT_THAT(no_library.err, HasSubstr("cannot load /nonexistent.so"));
    EXPECT_FALSE(fs::exists(root() / "p" / ".git")) << "nothing is done without a plug-in";
}

TEST_F(HostCommandTest, JsonModeReportsEveryCallOfTheSession) {
    fs::create_directories(project());
    const CommandResult result = host_run({"--json", "project", "_get_vcs_name"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<json> lines = json_lines(result.out);
    ASSERT_EQ(lines.size(), 3u) << result.out;
    // The folder had no repository: the one line that says one was made.
    ASSERT_EQ(lines[0]["output"].size(), 1u) << result.out;
    EXPECT_EQ(lines[0]["output"][0]["kind"], "print");
    // Searching backwards from position 0 can only match at the start, so this checks a prefix and
    // leaves out the varying temporary path.
    EXPECT_EQ(lines[0]["output"][0]["text"].get<std::string>().rfind(
                  "GitAPI: Created a Git repository in /", 0),
              0u)
        << result.out;
    EXPECT_EQ(lines[0]["popups"].size(), 0u);
    EXPECT_EQ(lines[1].dump(),
              R"({"method":"_get_vcs_name","result":"Git","output":[],"popups":[]})");
    EXPECT_EQ(lines[2].dump(), R"({"method":"_shut_down","result":true,"output":[],"popups":[]})");
    EXPECT_EQ(git({"log", "--format=%s"}), "Initial commit\n") << "the path was made absolute";
}

TEST_F(HostCommandTest, OutputLinesCarryTheirOriginInJson) {
    fs::create_directories(project());
    const CommandResult result =
        host_run({"--json", "--no-init", "project", "_initialize", "\"\""});
    // Status 1 marks a call that reported an error, as opposed to 2 for a command line that can't
    // be used.
    ASSERT_EQ(result.status, 1) << result.err;
    const std::vector<json> lines = json_lines(result.out);
    // With `--no-init` there is neither a start-up record nor a `_shut_down` record, only the call
    // itself.
    ASSERT_EQ(lines.size(), 1u) << result.out;
    const json& line = lines[0]["output"][0];
    EXPECT_EQ(line["kind"], "error");
    EXPECT_EQ(line["text"], "Condition 'project_path == \"\"' is true.");
    EXPECT_EQ(line["function"], "_initialize");
    EXPECT_THAT(line["file"].get<std::string>(), HasSubstr("git_api.cpp"));
    EXPECT_GT(line["line"].get<int>(), 0);
    EXPECT_EQ(lines[0]["result"], false);
}

TEST_F(HostCommandTest, StandardInputRunsOneSessionAndSkipsBadLines) {
    const std::string input = "[\"_get_vcs_name\"]\n"
                              "not json\n"
                              "\n"
                              "{\"method\": \"_get_vcs_name\"}\n"
                              "[\"_no_such_method\"]\n"
                              "[\"_initialize\"]\n"
                              "[\"_get_vcs_name\", 1, [2], {\"x\": null}]\n";
    fs::create_directories(project());
    const CommandResult result = host_run({"--json", "project", "-"}, input);
    // Bad lines don't stop the session, but they still decide the exit status.
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr("line 2: not JSON"));
    EXPECT_THAT(result.err, HasSubstr("line 4: not an array"));
    EXPECT_THAT(result.err, HasSubstr("unknown method _no_such_method"));
    const std::vector<json> lines = json_lines(result.out);
    ASSERT_EQ(lines.size(), 5u) << result.out;
    EXPECT_EQ(lines[1]["result"], "Git");
    EXPECT_EQ(lines[2]["method"], "_initialize");
    // A call refused before it runs gives null, unlike the false that `_initialize` returns when
    // it rejects its argument.
    EXPECT_EQ(lines[2]["result"], nullptr) << "refused for its missing argument";
    // Surplus arguments of any JSON kind don't prevent the call.
    EXPECT_EQ(lines[3]["result"], "Git");
    EXPECT_EQ(lines[4]["method"], "_shut_down");
}

TEST_F(HostCommandTest, ReadableOutputShowsLinesAndPopUps) {
    fs::create_directories(root() / "project");
    write("README", "x\n");
    const CommandResult result = host_run({"--no-init", "project", "_initialize", "\"\""});
    EXPECT_EQ(result.status, 1) << result.err;
    // The match stops at the bracket, before the source position, which may change.
    EXPECT_THAT(
        result.err,
        HasSubstr("ERROR: Condition 'project_path == \"\"' is true.\n   at: _initialize ("));
    EXPECT_EQ(result.out, "false\n") << "the result alone on standard output";

    // The plug-in's message and pop-up, on standard error.
    const CommandResult refused = host_run({"project", "_stage_file", "no-such-file"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("ERROR: GitAPI: Could not add no-such-file to index."));
    EXPECT_THAT(refused.err, HasSubstr("[pop-up] Could not add no-such-file to index."));
    // The earlier run used `--no-init`, so the repository is first created here. That notice is a
    // plain print and goes to standard output, while the error and the pop-up go to standard
    // error.
    EXPECT_EQ(refused.out, "GitAPI: Created a Git repository in " + project().string() + "\n")
        << "only the first run's line on standard output";
}

} // namespace
} // namespace velto_test
