#include "test_support.h"

#include <format.h>

#include <sstream>

namespace velto_test {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// The hunk headers (without git's function context) and the lines in them.
std::vector<std::string> hunk_body(const std::string& diff) {
    std::vector<std::string> body;
    for (const std::string& line : lines_of(diff)) {
        if (line.rfind("@@ ", 0) == 0) {
            body.push_back(line.substr(0, line.find(" @@", 3) + 3));
        } else if (!line.empty() && std::string(" +-\\").find(line[0]) != std::string::npos &&
                   line.rfind("+++ ", 0) != 0 && line.rfind("--- ", 0) != 0) {
            body.push_back(line);
        }
    }
    return body;
}

class HostDiffOutputTest : public PluginTest {
protected:
    // Two commits a minute apart, then an unstaged change.
    void SetUp() override {
        PluginTest::SetUp();
        fs::create_directories(project());
        git({"init", "-q"});
        std::string text;
        for (int i = 1; i <= 20; ++i) {
            text += "line " + std::to_string(i) + "\n";
        }
        write("level.gd", text + "end");
        commit_at("Level\n\nWith a body.", "1500000000 +0100");
        write("level.gd", "first\n" + text.substr(0, text.size() - 8) + "END");
        second = commit_at("Second commit", "1500000060 +0100");
        write("level.gd", text + "end\n");
        initialize();
    }

    std::string commit_at(const std::string& message, const std::string& date) {
        setenv("GIT_AUTHOR_DATE", date.c_str(), 1);
        setenv("GIT_COMMITTER_DATE", date.c_str(), 1);
        const std::string id = git_commit_all(message);
        unsetenv("GIT_AUTHOR_DATE");
        unsetenv("GIT_COMMITTER_DATE");
        return id;
    }

    // velto-host as a person runs it; standard output is a pipe here.
    std::string velto_host(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {VELTO_HOST_PATH, project().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const CommandResult result = run(argv);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(result.out, Not(HasSubstr("\033"))) << "colours on a pipe";
        return result.out;
    }

    std::string second;
};

TEST_F(HostDiffOutputTest, DiffsReadLikeGitDiff) {
    const std::string unstaged = velto_host({"_get_diff", "level.gd", "2"});
    EXPECT_EQ(hunk_body(unstaged), hunk_body(git({"diff", "-U2", "--inter-hunk-context=0",
                                                  "--no-color", "--", "level.gd"})));
    EXPECT_THAT(unstaged,
                HasSubstr("diff --git a/level.gd b/level.gd\n--- a/level.gd\n+++ b/level.gd\n"));

    const std::string commit = velto_host({"_get_diff", second, "0"});
    EXPECT_EQ(hunk_body(commit), hunk_body(git({"diff", "-U2", "--inter-hunk-context=0",
                                                "--no-color", second + "^", second})));
}

TEST_F(HostDiffOutputTest, LineDiffShowsEachChangedRange) {
    write("level.gd", "a\nb\nc\nd\ne\nf\ng\n");
    git({"add", "level.gd"});
    const std::string out = velto_host({"_get_line_diff", "level.gd", "a\nB\nc\nd\nnew\ne\n"});
    EXPECT_EQ(out, "@@ -2 +2 @@  changed line 2\n"
                   "@@ -4,0 +5 @@  added line 5\n"
                   "@@ -6,2 +6,0 @@  removed old lines 6-7\n");
}

TEST_F(HostDiffOutputTest, HistoryAndPanelReadLikeACompactLog) {
    const std::string log =
        git({"log", "--format=%H %s%n    %an <%ae>, %ad", "--date=format:%a %b %e %T %Y +01:00"});
    const std::vector<std::string> expected = lines_of(log);

    const std::string out = velto_host({"_get_previous_commits", "9"});
    const std::vector<std::string> shown = lines_of(out);
    ASSERT_EQ(shown.size(), expected.size()) << out;
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i], expected[i]);
    }

    const std::string panel = velto_host({});
    EXPECT_THAT(panel, HasSubstr("Last commits:\n" + shown[0] + "\n" + shown[1] + "\n"));
}

Value empty_dictionary() {
    return Value{velto_host::Dictionary{}};
}

// Built entry by entry: GCC 12 misreads initializer lists of values under ASan.
TEST(DiffLayout, ColoursAddedAndRemovedLinesOnATerminal) {
    const auto line = [](int64_t new_line, int64_t old_line, const char* content,
                         const char* status) {
        Value result = empty_dictionary();
        result.set(Value("new_line"), Value(new_line));
        result.set(Value("old_line"), Value(old_line));
        result.set(Value("content"), Value(content));
        result.set(Value("status"), Value(status));
        return result;
    };
    Value hunk = empty_dictionary();
    for (const char* key : {"old_start", "new_start"}) {
        hunk.set(Value(key), Value(1));
    }
    for (const char* key : {"old_lines", "new_lines"}) {
        hunk.set(Value(key), Value(2));
    }
    hunk.set(Value("lines"),
             Value(velto_host::Array{line(-1, 1, "old\n", "-"), line(1, -1, "new\n", "+"),
                                     line(2, 2, "same", " ")}));
    Value file = empty_dictionary();
    file.set(Value("new_path"), Value("a.gd"));
    file.set(Value("old_path"), Value("a.gd"));
    file.set(Value("hunks"), Value(velto_host::Array{hunk}));
    const Value diff(velto_host::Array{file});
    for (const bool color : {true, false}) {
        std::ostringstream out;
        velto_host::print_diff(out, diff, velto_host::Style{color});
        const std::string red = color ? "\033[31m" : "", green = color ? "\033[32m" : "",
                          cyan = color ? "\033[36m" : "", reset = color ? "\033[0m" : "";
        EXPECT_THAT(out.str(), HasSubstr(cyan + "@@ -1,2 +1,2 @@" + reset + "\n" + red + "-old" +
                                         reset + "\n" + green + "+new" + reset + "\n same\n"))
            << out.str();
    }
}

} // namespace
} // namespace velto_test
