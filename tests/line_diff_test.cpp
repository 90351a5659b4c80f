/*
 * Checks the line ranges _get_line_diff returns for a path and a text against those git finds
 * itself. The base is the staged version of the path, neither the last commit nor the file on
 * disk, so the tests move the index with git and then call the plug-in. For the expected value,
 * both sides are written to scratch files, compared by `git diff --no-index`, and the hunk headers
 * parsed into the same kind of value. Paths without a staged version must give an empty array
 * quietly, and a call must leave the repository unchanged.
 */
#include "diff_support.h"
#include "test_support.h"

#include <json.h>

namespace velto_test {
namespace {

// Compared as JSON text, so that a mismatch shows both lists of ranges in readable form.
std::string dump(const Value& value) {
    return velto_host::dump_json(velto_host::to_json(value));
}

std::string script(int lines) {
    std::string text;
    for (int i = 1; i <= lines; ++i) {
        text += "func step_" + std::to_string(i) + "():\n\tpass\n";
    }
    return text;
}

// Replaces the first occurrence only. A missing `from` fails the test but does not stop it, so the
// text is then returned unchanged; replace() would throw at npos.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

class LineDiffTest : public PluginTest {
protected:
    // Committing also stages both files, which gives player.gd its base. The file in sub makes
    // that path a folder for the test of paths without a staged version.
    void SetUp() override {
        PluginTest::SetUp();
        initialize();
        write("player.gd", script(20));
        write("sub/inner.gd", "x\n");
        git_commit_all("Scripts");
    }

    // git's ranges between the staged version and `text`, without context.
    Value git_ranges(const std::string& path, const std::string& text) {
        // `:path` names the stage 0 entry of the index, so this works only for a file that is
        // staged and not in conflict.
        write_file(root() / "staged", git({"cat-file", "blob", ":" + path}));
        write_file(root() / "edited", text);
        const CommandResult result =
            run({"git", "diff", "--no-index", "--no-color", "-U0", (root() / "staged").string(),
                 (root() / "edited").string()},
                root());
        // With --no-index, git exits with 1 when the files differ and 0 when they are equal;
        // anything higher is an error.
        EXPECT_LE(result.status, 1) << result.err;
        return parse_hunk_headers(result.out);
    }

    CallResult line_diff(const std::string& path, const std::string& text) {
        return call("_get_line_diff", {Value(path), Value(text)});
    }

    // Everything a call could have written: the index, the objects, the refs.
    std::string repository_state() {
        // The raw index bytes reveal a rewrite even if its entries stay the same, and
        // count-objects reveals a text stored as a new loose object.
        return read_file(project() / ".git/index") + git({"count-objects", "-v"}) +
               git({"for-each-ref"}) + git({"status", "--porcelain=v2", "-uall"});
    }
};

TEST_F(LineDiffTest, RangesAgreeWithGitAndNothingIsWritten) {
    const std::string staged = script(20);
    // Three edits with unchanged lines between them: step_3 renamed, both lines of step_9 removed,
    // two lines put in before step_15. They must stay three ranges, as checked after the loop.
    std::string several = replaced(staged, "func step_3():\n", "func step_three():\n");
    several = replaced(several, "func step_9():\n\tpass\n", "");
    several = replaced(several, "func step_15():\n", "# new\n# lines\nfunc step_15():\n");
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"one line changed", replaced(staged, "step_7", "step_seven")},
        {"several separate changes", several},
        {"lines added at the top", "extends Node\n\n" + staged},
        {"lines removed at the end", script(18)},
        {"last line feed removed", staged.substr(0, staged.size() - 1)},
        {"everything replaced", "other\n"},
        {"empty text", ""},
        {"a line with non-ASCII text", replaced(staged, "\tpass\n", "\tprint(\"caf\xc3\xa9\")\n")},
    };
    const std::string before = repository_state();
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const CallResult result = line_diff("player.gd", text);
        EXPECT_TRUE(quiet(result));
        EXPECT_EQ(dump(result.result), dump(git_ranges("player.gd", text)));
    }
    EXPECT_EQ(line_diff("player.gd", several).result.array().size(), 3u);
    EXPECT_EQ(repository_state(), before);
}

TEST_F(LineDiffTest, NonAsciiIsComparedToTheLastByte) {
    // Each text has two characters of two bytes, and the byte that differs is among the last two,
    // which a length counted in characters would leave out.
    write("menu.gd", "title = \"Men\xc3\xbc\"\nlabel = \"caf\xc3\xa9\"");
    git_commit_all("Menu");
    // U+00E9 and U+00E8 differ only in the last byte of the text.
    const std::string text = "title = \"Men\xc3\xbc\"\nlabel = \"caf\xc3\xa8\"";
    const CallResult result = line_diff("menu.gd", text);
    EXPECT_TRUE(quiet(result));
    EXPECT_EQ(dump(result.result), dump(git_ranges("menu.gd", text)));
    EXPECT_EQ(result.result.array().size(), 1u);
}

TEST_F(LineDiffTest, BaseIsTheStagedVersionReadAfresh) {
    const std::string committed = script(20);
    const std::string staged = replaced(committed, "step_5", "step_five");
    // A first call, so that the index is loaded before git changes it.
    EXPECT_EQ(line_diff("player.gd", committed).result, Value(velto_host::Array{}));

    write("player.gd", staged);
    git({"add", "player.gd"});
    // Now the commit, the index and the disk hold three different texts, so the two calls below
    // can tell which one is the base.
    write("player.gd", replaced(staged, "step_6", "step_six")); // unstaged, not the base

    const CallResult same = line_diff("player.gd", staged);
    EXPECT_TRUE(quiet(same));
    EXPECT_EQ(same.result, Value(velto_host::Array{}));
    // The committed text differs from the staged one in the line of step_5 alone, the ninth, hence
    // one range. Were the commit the base, there would be none.
    const CallResult against = line_diff("player.gd", committed);
    EXPECT_TRUE(quiet(against));
    EXPECT_EQ(dump(against.result), dump(git_ranges("player.gd", committed)));
    EXPECT_EQ(against.result.array().size(), 1u);
}

TEST_F(LineDiffTest, FilesWithoutAStagedVersionGiveNothing) {
    // A conflict leaves only stages 1 to 3 for the file.
    git({"checkout", "-q", "-b", "other"});
    // Both branches rewrite the whole file from the same commit, so the merge has to conflict.
    write("player.gd", "ours\n");
    git_commit_all("Other side");
    git({"checkout", "-q", "main"});
    write("player.gd", "theirs\n");
    git_commit_all("Main side");
    EXPECT_NE(git_status({"merge", "-q", "other"}).status, 0);
    ASSERT_THAT(git({"ls-files", "-u"}), HasSubstr("player.gd"));
    write("untracked.gd", "new\n");

    for (const char* path : {"untracked.gd", "player.gd", "sub", "missing.gd", ""}) {
        SCOPED_TRACE(path);
        const CallResult result = line_diff(path, "anything\n");
        EXPECT_TRUE(quiet(result));
        EXPECT_EQ(result.result, Value(velto_host::Array{}));
    }
}

TEST_F(LineDiffTest, NoCommitReportsEvenForAStagedFile) {
    // HEAD now names a branch without commits while the index stays as it was. new.gd thus has a
    // staged version, and the call still reports the missing head and returns an empty array.
    git({"symbolic-ref", "HEAD", "refs/heads/unborn"});
    write("new.gd", "staged\n");
    git({"add", "new.gd"});
    const CallResult result = line_diff("new.gd", "changed\n");
    EXPECT_TRUE(reported(result, "Failed to load repository head"));
    EXPECT_EQ(result.result, Value(velto_host::Array{}));
}

TEST_F(LineDiffTest, MegabytesOfText) {
    std::string big;
    for (int i = 0; i < 150000; ++i) {
        big += "var value_" + std::to_string(i) + " = " + std::to_string(i * 7) + "\n";
    }
    ASSERT_GT(big.size(), 3u << 20);
    write("big.gd", big);
    git_commit_all("Big");
    std::string edited = replaced(big, "var value_100 =", "var value_hundred =");
    // The whole line goes, line feed included; its value is 60000 * 7. With the renamed line
    // before it and the one added at the end, that makes three ranges far apart.
    edited = replaced(edited, "var value_60000 = 420000\n", "");
    edited += "var tail = 0\n";
    const CallResult result = line_diff("big.gd", edited);
    EXPECT_TRUE(quiet(result));
    EXPECT_EQ(dump(result.result), dump(git_ranges("big.gd", edited)));
    EXPECT_EQ(result.result.array().size(), 3u);
}

} // namespace
} // namespace velto_test
