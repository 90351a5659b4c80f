/*
 * Checks the texts velto-host prints for diffs, line diffs, commit lists and changed files. The
 * fixture tests run the real program on a small repository and, where git has a matching command,
 * take git's own output as the reference. The later tests build result values by hand and give
 * them to the print functions in this process, which allows for missing fields, wrong types and
 * stray bytes. In both halves the comparison is with exact text, so a change of layout has to be
 * made here as well.
 */
#include "test_support.h"

#include <format.h>

#include <velto/velto_abi.h>

#include <sstream>

namespace velto_test {
namespace {

// Only text that ends in \n counts as a line: "a\nb" gives just "a". Empty lines are kept.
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
        // A header like "@@ -1,4 +1,5 @@ func x" is cut to "@@ -1,4 +1,5 @@". The search starts at
        // 3 to get past the opening "@@ ", and the + 3 keeps the closing one.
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

    // git takes both dates from the environment. They are set for this one commit and removed
    // again, so that later git commands do not inherit them. The fixed dates give the log a known
    // order and time zone.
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

    // Id of the newer commit, set by SetUp before a test body runs.
    std::string second;
};

TEST_F(HostDiffOutputTest, DiffsReadLikeGitDiff) {
    // The 2 asks for unstaged changes. git is told the context and the hunk joining explicitly, so
    // the tester's own git settings cannot change the reference. hunk_body drops the file headers,
    // which is why they are checked separately.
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
    // The +01:00 is plain text in the format, since %z would print it without the colon; it
    // matches the zone SetUp commits with. %s is the subject alone, so the body of the first
    // commit must not show up in the host's list.
    const std::string log =
        git({"log", "--format=%H %s%n    %an <%ae>, %ad", "--date=format:%a %b %e %T %Y +01:00"});
    const std::vector<std::string> expected = lines_of(log);

    const std::string out = velto_host({"_get_previous_commits", "9"});
    const std::vector<std::string> shown = lines_of(out);
    // Stops the test on a mismatch, because the loop and the panel check below index into both
    // lists.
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
    // The callers pass -1 as the line number on the side where the line does not exist: new_line
    // for a removed line, old_line for an added one.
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
        // Without colour the four codes are empty, so one expected text serves both rounds. The
        // reset stands before the line end, the context line gets no code, and "same", which has
        // no \n of its own, is still ended with one.
        const std::string red = color ? "\033[31m" : "", green = color ? "\033[32m" : "",
                          cyan = color ? "\033[36m" : "", reset = color ? "\033[0m" : "";
        EXPECT_THAT(out.str(), HasSubstr(cyan + "@@ -1,2 +1,2 @@" + reset + "\n" + red + "-old" +
                                         reset + "\n" + green + "+new" + reset + "\n same\n"))
            << out.str();
    }
}

// A dictionary built entry by entry, in this order.
class Entries {
public:
    // Returns the object itself so that calls can be chained. The order of the chain is the order
    // of insertion, which lets the tests below put fields in an unusual order.
    Entries& operator()(const char* key, Value value) {
        dictionary_.set(Value(key), std::move(value));
        return *this;
    }
    // Implicit on purpose of use: a finished chain can stand wherever a Value is expected, as in
    // the lists given to array_of.
    operator Value() const { return dictionary_; }

private:
    Value dictionary_ = empty_dictionary();
};

Value array_of(std::vector<Value> elements) {
    velto_host::Array array;
    for (Value& element : elements) {
        array.push_back(std::move(element));
    }
    return Value(std::move(array));
}

// Each layout, text for text: escapes wherever a text lies (control bytes,
// bytes that are not UTF-8, C1 controls; UTF-8 kept), fields missing, of
// another type or in another order, empty results, and a line far longer
// than the block the layout is written in.
TEST(HostLayouts, ShowEveryTextEscapedWhereverItLies) {
    const std::string id = "0123456789abcdef0123456789abcdef01234567";
    // One text of 300001 bytes with a single control byte after the first 200000, so the escape
    // has to be right deep inside a very long line.
    const std::string huge = std::string(200000, 'x') + "\x1b" + std::string(100000, 'y');
    // The second commit has its fields in reverse, a number as date and a message that is just a
    // line end, which leaves an empty subject: "x \n    , 5\n". The third has no fields at all and
    // still takes up two lines. A tab in a message is kept as it is.
    const Value commits = array_of({
        Entries()("id", Value(id))("message",
                                   Value("subject \x1b[2J \xff\xfe caf\xc3\xa9\tend\n\nbody"))(
            "author", Value("Zo\xc3\xab \xc2\x9b <z@x>"))("date",
                                                          Value("Mon Jan 1 00:00:00 2024 +00:00")),
        Entries()("date", Value(5))("author", Value(""))("message", Value("\n"))("id", Value("x")),
        Entries(),
        Entries()("id", Value(id))("message", Value(huge))("author", Value("a"))("date",
                                                                                 Value("d")),
    });
    // The count 1 on the new side is left out, giving "@@ -1,2 +1 @@". The "=" status is not
    // printed, and one line end stands between " 7" and the no-newline mark although the mark's
    // content begins with one.
    const Value hunk = Entries()("old_start", Value(1))("old_lines", Value(2))(
        "new_start", Value(1))("new_lines", Value(1))(
        "lines",
        array_of({
            Entries()("content", Value(huge + "\n"))("status", Value("+")),
            Entries()("status", Value("-"))("content", Value("\xff\xc3\n")),
            Entries()("status", Value(" "))("content", Value(7)),
            Entries()("status", Value("="))("content", Value("\n\\ No newline at end of file\n")),
        }));
    const Value diff = array_of({
        Entries()("old_path", Value("o\x01.gd"))("new_path",
                                                 Value("n\xc3\xa9.gd"))("hunks", array_of({hunk})),
        Entries()("new_path", Value("bin.dat"))("old_path", Value("bin.dat"))("hunks",
                                                                              array_of({})),
    });
    // Staged files are printed first although an unstaged one leads the list. The unknown change
    // type 99 is shown by its number, and the entry that is no dictionary and the one with area 5
    // come last as JSON, so neither is lost.
    const Value files = array_of({
        Entries()("area", Value(int64_t(VELTO_TREE_AREA_UNSTAGED)))(
            "change_type", Value(int64_t(VELTO_CHANGE_TYPE_MODIFIED)))("path", Value("a\x1b.gd")),
        Entries()("path", Value(7))("change_type",
                                    Value(99))("area", Value(int64_t(VELTO_TREE_AREA_STAGED))),
        Value("not a file"),
        Entries()("area", Value(5))("path", Value("x")),
        Entries()("area", Value(int64_t(VELTO_TREE_AREA_STAGED)))(
            "change_type", Value(int64_t(VELTO_CHANGE_TYPE_TYPECHANGE)))("path", Value(huge)),
    });
    // The ranges come from start and count: 3 new lines from 5 are "5-7", as 5 + 3 - 1 = 7, and 2
    // old lines from 6 are "6-7". A single line is named without a range.
    const Value hunks = array_of({
        Entries()("old_start", Value(2))("old_lines", Value(1))("new_start", Value(2))("new_lines",
                                                                                       Value(1)),
        Entries()("new_lines", Value(3))("new_start", Value(5))("old_lines", Value(0))("old_start",
                                                                                       Value(4)),
        Entries()("old_start", Value(6))("old_lines", Value(2))("new_start", Value(6))("new_lines",
                                                                                       Value(0)),
    });
    const std::string huge_shown = std::string(200000, 'x') + "\\x1b" + std::string(100000, 'y');
    const struct {
        const char* method;
        Value result;
        std::string shown;
    } cases[] = {
        {"_get_previous_commits", commits,
         id +
             " subject \\x1b[2J \\xff\\xfe caf\xc3\xa9\tend\n"
             "    Zo\xc3\xab \\u009b <z@x>, Mon Jan 1 00:00:00 2024 +00:00\n"
             "x \n    , 5\n"
             " \n    , \n" +
             id + " " + huge_shown + "\n    a, d\n"},
        {"_get_diff", diff,
         "diff --git a/o\\x01.gd b/n\xc3\xa9.gd\n--- a/o\\x01.gd\n+++ b/n\xc3\xa9.gd\n"
         "@@ -1,2 +1 @@\n+" +
             huge_shown +
             "\n-\\xff\\xc3\n 7\n\\ No newline at end of file\n"
             "diff --git a/bin.dat b/bin.dat\n"
             "(no text to show: a binary file or a change of mode only)\n"},
        {"_get_modified_files_data", files,
         "Staged changes:\n  change 99:   7\n  type change: " + huge_shown +
             "\nUnstaged changes:\n  modified:    a\\x1b.gd\n"
             "\"not a file\"\n{\"area\":5,\"path\":\"x\"}\n"},
        {"_get_line_diff", hunks,
         "@@ -2 +2 @@  changed line 2\n@@ -4,0 +5,3 @@  added lines 5-7\n"
         "@@ -6,2 +6,0 @@  removed old lines 6-7\n"},
        {"_get_remotes", array_of({Value("origin\x1b"), Value(5), Value("\xe2\x82")}),
         "origin\\x1b\n5\n\\xe2\\x82\n"},
        {"_get_previous_commits", array_of({}), ""},
        {"_get_diff", array_of({}), ""},
        {"_get_line_diff", array_of({}), ""},
        {"_get_modified_files_data", array_of({}),
         "Staged changes:\n  (none)\nUnstaged changes:\n  (none)\n"},
    };
    // The method name selects the layout. An empty result prints nothing for commits, diffs and
    // line diffs, but the list of changed files keeps both headings with "(none)" below them.
    for (const auto& c : cases) {
        std::ostringstream out;
        velto_host::print_result(out, c.method, c.result, velto_host::Style{});
        EXPECT_EQ(out.str(), c.shown) << c.method;
    }
}

// Texts are scanned sixteen bytes at a time, the last sixteen overlapping
// the ones before: every byte, wherever it lies in a text of any length, is
// shown as it is alone, in every field of a commit.
TEST(HostLayouts, EveryByteAtEveryPlaceIsShownAsItIsAlone) {
    for (int byte = 0; byte < 256; ++byte) {
        const std::string alone = velto_host::escape_control(std::string(1, char(byte)), true);
        // The lengths lie below, at and above multiples of sixteen. At 17 the last sixteen bytes
        // begin at 1, so the bytes 1 to 15 are scanned twice and must still be shown once.
        for (const size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 40u}) {
            for (size_t at = 0; at < length; ++at) {
                const std::string before(at, 'a'), after(length - at - 1, 'z');
                const std::string text = before + char(byte) + after;
                const Value commits = array_of({Entries()("id", Value(text))(
                    "message", Value(text))("author", Value(text))("date", Value(text))});
                std::ostringstream out;
                velto_host::print_commits(out, commits, velto_host::Style{});
                // The message is shown up to its first line end, so with '\n' at place 3 the
                // subject is just "aaa". In the id, the author and the date the same byte is
                // escaped and the rest of the text follows.
                const std::string shown = before + (byte == '\n' ? "" : alone + after);
                // `alone` was made with tabs kept, as a message shows them; the other three fields
                // show a tab as a backslash and a t, so it is replaced here.
                const std::string escaped = before + (byte == '\t' ? "\\t" : alone) + after;
                // The loops make 256 times 185 = 47360 comparisons, so the test stops at the first
                // mismatch and does not report thousands.
                ASSERT_EQ(out.str(),
                          escaped + " " + shown + "\n    " + escaped + ", " + escaped + "\n")
                    << byte << " at " << at << " of " << length;
            }
        }
    }
}

} // namespace
} // namespace velto_test
