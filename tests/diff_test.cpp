/*
 * Checks the plug-in's `_get_diff` against git itself: a test changes a small repository, asks the
 * plug-in for the diff of one area, and compares the answer with git's own patch text, parsed into
 * the same `Value` shape. The fixture commits a fixed set of files as `base`, and table-driven
 * tests return to it between cases. Where git's patch has another form, or the request has no diff
 * to give, the expected value or message is written out by hand.
 */
#include "diff_support.h"
#include "test_support.h"

#include <json.h>

#include <cstdint>
#include <functional>
#include <limits>

namespace velto_test {
namespace {

using velto_host::dump_json;
using velto_host::make_dictionary;
using velto_host::to_json;

constexpr int64_t commit_area = COMMIT;
constexpr int64_t staged_area = STAGED;
constexpr int64_t unstaged_area = UNSTAGED;

// Both ends are included, so `numbered_lines(1, 3)` gives three lines, each with its line feed;
// `from` greater than `to` gives an empty text.
std::string numbered_lines(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    return text;
}

// Takes the line feed off git's output. An id read with `rev-parse` is put into arguments and
// expected messages, where a trailing line feed would make it a different string.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

::testing::AssertionResult same_diff(const Value& actual, const Value& expected) {
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "plug-in: " << dump_json(to_json(actual)) << "\n"
                                         << "git:     " << dump_json(to_json(expected));
}

// Keeps the order of the diff, so a comparison with a list checks the sorting too. A deleted file
// is listed as well, since its `new_path` still holds its name.
std::vector<std::string> paths_of(const Value& diff) {
    std::vector<std::string> paths;
    for (const Value& file : diff.array()) {
        paths.push_back(file.get("new_path").as_string());
    }
    return paths;
}

class DiffTest : public PluginTest {
protected:
    // A project with text files, a file without final line feed, a file
    // diffed as text although it holds a NUL, a binary file and a folder.
    void SetUp() override {
        PluginTest::SetUp();
        initialize();
        write("script.gd", numbered_lines(1, 30));
        write("nonl.txt", "first\nlast");
        // The length is passed because a plain C string would end at the NUL: "a", NUL, "b", line
        // feed make 4 bytes and "second" with its line feed 7, so 11.
        write("data.dat", std::string("a\0b\nsecond\n", 11));
        // Without this attribute git would take the NUL as a sign of a binary file and show no
        // lines for `data.dat`.
        write(".gitattributes", "*.dat diff\n");
        write("image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
        write("sub/a.txt", "a\n");
        write("sub/b.txt", "b\n");
        write("a.gd", "a\n");
        write("b.gd", "b\n");
        // Read as a pattern, this name matches `a.gd` and `b.gd` but not itself, which lets a test
        // tell literal paths from patterns.
        write("[ab].gd", "pattern\n");
        base = git_commit_all("Base");
    }

    // The hard reset also clears the index, which a case leaves filled by `git add -A`; the clean
    // then removes untracked files and folders, ignored ones included.
    void reset() {
        git({"reset", "-q", "--hard", base});
        git({"clean", "-qfdx"});
    }

    // Pins what a user's configuration could change: two context lines, no merging of nearby hunks
    // beyond touching contexts, no renames, unquoted paths. `args` come last, so they may hold
    // revisions or `--` and a path.
    Value git_diff(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"-c",        "core.quotepath=false",   "diff",
                                         "-U2",       "--inter-hunk-context=0", "--no-renames",
                                         "--no-color"};
        argv.insert(argv.end(), args.begin(), args.end());
        return parse_git_diff(git(argv));
    }

    // An untracked file as git shows a new file: all of it added.
    Value git_diff_new_file(const std::string& path) {
        // With `--no-index` git exits with 1 when the two sides differ, so the status is checked
        // here instead of being treated as a failed command.
        const CommandResult result =
            git_status({"diff", "--no-index", "-U2", "--no-color", "/dev/null", path});
        EXPECT_EQ(result.status, 1) << result.err;
        return parse_git_diff(result.out);
    }

    // Also expects that the plug-in reported nothing. Tests that expect a message use `call`
    // directly.
    Value diff(const std::string& identifier, int64_t area) {
        const CallResult result = call("_get_diff", {Value(identifier), Value(area)});
        EXPECT_TRUE(quiet(result));
        return result.result;
    }

    std::string base;
};

struct WorkingTreeCase {
    const char* name;
    const char* identifier;
    std::function<void()> change;
    bool untracked = false; // git diff does not show it: compare with a new-file diff
};

TEST_F(DiffTest, UnstagedAndStagedAreasAgreeWithGit) {
    // Returns a change to run later, so the inner lambda holds its own copy of `numbers`; the
    // parameter is gone by then. All 30 lines are rewritten, with 12 becoming "edited 12" for
    // `{12}`.
    const auto edit_lines = [this](std::vector<int> numbers) {
        return [this, numbers] {
            std::string text;
            for (int i = 1; i <= 30; ++i) {
                const bool edited = std::find(numbers.begin(), numbers.end(), i) != numbers.end();
                text += (edited ? "edited " : "line ") + std::to_string(i) + "\n";
            }
            write("script.gd", text);
        };
    };
    const std::vector<WorkingTreeCase> cases = {
        {"one changed line", "script.gd", edit_lines({12})},
        {"two changes far apart: two hunks", "script.gd", edit_lines({5, 20})},
        {"changes four lines apart: contexts touch", "script.gd", edit_lines({5, 10})},
        {"changes five lines apart", "script.gd", edit_lines({5, 11})},
        {"lines added at the top, removed at the end", "script.gd",
         [this] { write("script.gd", "new 1\nnew 2\n" + numbered_lines(1, 26)); }},
        {"last line without line feed changed", "nonl.txt",
         [this] { write("nonl.txt", "first\nLAST"); }},
        {"line feed added to the last line", "nonl.txt",
         [this] { write("nonl.txt", "first\nlast\n"); }},
        {"NUL byte in a line", "data.dat",
         [this] { write("data.dat", std::string("a\0bc\nsecond\n", 12)); }},
        {"binary file: no hunks", "image.png",
         [this] { write("image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDX", 16)); }},
        {"deleted file", "script.gd", [this] { fs::remove(project() / "script.gd"); }},
        {"emptied file", "script.gd", [this] { write("script.gd", ""); }},
        {"a folder: the files in it", "sub",
         [this] {
             write("sub/a.txt", "A\n");
             write("sub/b.txt", "B\n");
         }},
        {"pattern taken literally", "[ab].gd",
         [this] {
             // All three files change, so a plug-in that expanded the pattern would list `a.gd`
             // and `b.gd` instead of the one file asked for.
             write("a.gd", "changed\n");
             write("b.gd", "changed\n");
             write("[ab].gd", "changed\n");
         }},
        {"pattern that names no file", "*.gd",
         [this] {
             // No file has this literal name, so the expected diff is empty although files
             // matching the pattern did change.
             write("a.gd", "changed\n");
             write("b.gd", "changed\n");
         }},
        {"no change", "script.gd", [this] { write("nonl.txt", "other"); }},
        {"untracked file", "notes.txt", [this] { write("notes.txt", "one\ntwo\n"); }, true},
        {"untracked file in a new folder", "levels/one/map.txt",
         [this] { write("levels/one/map.txt", "tiles\n"); }, true},
    };
    for (const WorkingTreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.change();
        // Turns off wildcards on git's side; a folder such as `sub` still selects the files below
        // it.
        const std::string literal = std::string(":(literal)") + c.identifier;
        // Must be taken before `git add -A`, which empties the unstaged side.
        const Value unstaged =
            c.untracked ? git_diff_new_file(c.identifier) : git_diff({"--", literal});
        EXPECT_TRUE(same_diff(diff(c.identifier, unstaged_area), unstaged));

        git({"add", "-A"});
        // Index and working tree are now equal, so the same change has to move entirely to the
        // staged area. New files are in the index too, and a plain `--cached` diff shows them.
        EXPECT_TRUE(same_diff(diff(c.identifier, unstaged_area), Value(velto_host::Array{})));
        EXPECT_TRUE(
            same_diff(diff(c.identifier, staged_area), git_diff({"--cached", "--", literal})));
    }
}

TEST_F(DiffTest, ContentKeepsLineFeedsAndNumbersMarkTheMissingSide) {
    write("nonl.txt", "FIRST\nlast");
    const Value result = diff("nonl.txt", unstaged_area);
    ASSERT_EQ(result.array().size(), 1u);
    const Value lines = result.array()[0].get("hunks").array()[0].get("lines");
    ASSERT_EQ(lines.array().size(), 4u) << dump_json(to_json(result));
    EXPECT_EQ(lines.array()[0], make_dictionary({{"new_line", Value(-1)},
                                                 {"old_line", Value(1)},
                                                 {"content", Value("first\n")},
                                                 {"status", Value("-")}}));
    EXPECT_EQ(lines.array()[1], make_dictionary({{"new_line", Value(1)},
                                                 {"old_line", Value(-1)},
                                                 {"content", Value("FIRST\n")},
                                                 {"status", Value("+")}}));
    EXPECT_EQ(lines.array()[2].get("content"), Value("last"));
    EXPECT_EQ(lines.array()[2].get("status"), Value(" "));
    // The fourth entry is no line of the file: it marks that the text ends without a line feed in
    // both versions.
    EXPECT_EQ(lines.array()[3].get("status"), Value("="));
}

// Git's patch shows a type change as a deletion followed by a creation, two entries for one path.
// The plug-in is to give one entry without hunks, so the expected value is written out.
TEST_F(DiffTest, TypeChangeIsOneFileOfItsOwn) {
    fs::remove(project() / "script.gd");
    fs::create_symlink("nonl.txt", project() / "script.gd");
    // Makes sure git itself sees a regular file turned into a symbolic link (mode 120000) before
    // the plug-in is asked.
    ASSERT_THAT(git({"status", "--porcelain=v2"}), HasSubstr(".T N... 100644 100644 120000"));

    const Value result = diff("script.gd", unstaged_area);
    EXPECT_EQ(result,
              Value(velto_host::Array{make_dictionary({{"new_path", Value("script.gd")},
                                                       {"old_path", Value("script.gd")},
                                                       {"hunks", Value(velto_host::Array{})}})}));
}

TEST_F(DiffTest, StagedAreaWithoutCommitReports) {
    // HEAD now names a branch without a commit while the index keeps its files, so there is staged
    // content but no tree to compare it with.
    git({"symbolic-ref", "HEAD", "refs/heads/unborn"});
    write("script.gd", "changed\n");
    git({"add", "script.gd"});

    const CallResult staged = call("_get_diff", {Value("script.gd"), Value(staged_area)});
    EXPECT_TRUE(reported(staged, "Could not get HEAD^{tree} object"));
    EXPECT_EQ(staged.result, Value(velto_host::Array{}));
}

TEST_F(DiffTest, CommitAreaAgreesWithGit) {
    // A commit that touches several files, one moved: no path filter, no renames.
    write("script.gd", numbered_lines(1, 10) + "middle\n" + numbered_lines(11, 30));
    write("nonl.txt", "first\nlast\n");
    write("added/new.txt", "new\n");
    fs::rename(project() / "sub/a.txt", project() / "sub/moved.txt");
    fs::remove(project() / "b.gd");
    const std::string several = git_commit_all("Several files");

    // A merge: only what the merged side brought, against the first parent.
    git({"checkout", "-q", "-b", "side"});
    // The side branch touches only `sub/b.txt` and main only `a.gd`, so the merge has no conflict,
    // and its diff against the first parent holds `sub/b.txt` alone.
    write("sub/b.txt", "from side\n");
    git_commit_all("Side change");
    git({"checkout", "-q", "main"});
    write("a.gd", "from main\n");
    git_commit_all("Main change");
    git({"merge", "-q", "--no-ff", "-m", "Merge side", "side"});
    const std::string merge = trimmed(git({"rev-parse", "HEAD"}));
    git({"tag", "light", several});
    // Annotated tags, one of them of another tag: each names its commit.
    git({"tag", "-a", "-m", "Annotated", "annotated", several});
    git({"tag", "-a", "-m", "Nested", "nested", "annotated"});

    // Each identifier is paired with the revision git is asked about. The last one is the id of
    // the tag object itself, which differs from the id of the commit it names.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {several, several},
        {merge, merge},
        {"light", several},
        {"annotated", several},
        {"nested", several},
        {"HEAD~1", "HEAD~1"},
        {trimmed(git({"rev-parse", "annotated"})), several}};
    for (const auto& [identifier, revision] : cases) {
        SCOPED_TRACE(identifier);
        EXPECT_TRUE(same_diff(diff(identifier, commit_area), git_diff({revision + "^", revision})));
    }
    // The moved file appears twice, as the removed `sub/a.txt` and the added `sub/moved.txt`.
    EXPECT_EQ(paths_of(diff(several, commit_area)),
              (std::vector<std::string>{"added/new.txt", "b.gd", "nonl.txt", "script.gd",
                                        "sub/a.txt", "sub/moved.txt"}));
    EXPECT_EQ(paths_of(diff(merge, commit_area)), std::vector<std::string>{"sub/b.txt"});
}

TEST_F(DiffTest, CommitAreaReportsWhatIsNotACommitWithAParent) {
    git({"tag", "-a", "-m", "Of a tree", "tree-tag", "HEAD^{tree}"});
    const std::string root = trimmed(git({"rev-list", "--max-parents=0", "HEAD"}));
    const std::string tree = trimmed(git({"rev-parse", "HEAD^{tree}"}));
    const std::string blob = trimmed(git({"rev-parse", "HEAD:script.gd"}));
    // Taken after the tag is made, so the comparison at the end shows that the refused requests
    // changed no ref, index entry or file.
    const std::string before = git({"for-each-ref"}) + git({"status", "--porcelain=v2"});

    // Two kinds of failure: a tree, a blob or a tag of a tree resolves but is no commit, while the
    // names from `HEAD~999` on resolve to nothing. The root commit resolves but has no parent to
    // compare with.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {root, "Could not get parent commit of " + root},
        {tree, "Could not get commit " + tree},
        {blob, "Could not get commit " + blob},
        {"tree-tag", "Could not get commit tree-tag"},
        {"HEAD~999", "Could not get object at HEAD~999"},
        {"..", "Could not get object at .."},
        {":/no-such-message", "Could not get object at :/no-such-message"},
        {"-x", "Could not get object at -x"},
        {"", "Could not get object at "},
    };
    for (const auto& [identifier, message] : cases) {
        SCOPED_TRACE(identifier);
        const CallResult result = call("_get_diff", {Value(identifier), Value(commit_area)});
        EXPECT_TRUE(reported(result, message));
        EXPECT_EQ(result.result, Value(velto_host::Array{}));
    }
    EXPECT_EQ(git({"for-each-ref"}) + git({"status", "--porcelain=v2"}), before);
}

TEST_F(DiffTest, AreaOutsideTheThreeMakesNoDiff) {
    // A changed file: any of the three areas would list it, or report.
    write("script.gd", "changed\n");
    // The extremes catch narrowing: the low 32 bits of the smallest `int64_t` are all zero, so an
    // area cut to 32 bits would arrive as 0.
    for (const int64_t area : {int64_t(-1), int64_t(3), std::numeric_limits<int64_t>::max(),
                               std::numeric_limits<int64_t>::min()}) {
        SCOPED_TRACE(area);
        const CallResult result = call("_get_diff", {Value("script.gd"), Value(area)});
        EXPECT_TRUE(quiet(result));
        EXPECT_EQ(result.result, Value(velto_host::Array{}));
    }
}

} // namespace
} // namespace velto_test
