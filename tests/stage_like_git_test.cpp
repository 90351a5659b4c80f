// Staging stores what git add stores, byte for byte: the same objects
// through the same filters, the same modes and the same file data in the
// index entries.
#include "test_support.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <tuple>

namespace velto_test {
namespace {

class StageLikeGitTest : public ProjectTest {
public:
    // For the cases' preparations.
    using ProjectTest::git;
    using ProjectTest::project;
    using ProjectTest::read;
    using ProjectTest::root;
    using ProjectTest::write;

protected:
    // The project without the attributes file that a new project gets
    // (`* text=auto` and more): no attributes at all.
    void without_attributes() {
        git({"rm", "-q", ".gitattributes"});
        git({"commit", "-q", "-m", "No attributes"});
    }
    // Every file, and the link itself rather than its target, ten seconds
    // old: git would smudge the entries of files newer than the index, and
    // the comparison is of the entries, not of the smudging.
    void age(const std::vector<std::string>& paths) {
        std::vector<std::string> touch = {"touch", "-h", "-d", "10 seconds ago", "--"};
        touch.insert(touch.end(), paths.begin(), paths.end());
        ASSERT_TRUE(run(touch, project()).ok());
    }
    std::string entries(const std::vector<std::string>& paths) {
        std::vector<std::string> args = {"ls-files", "-s", "--debug", "--"};
        args.insert(args.end(), paths.begin(), paths.end());
        return git(args);
    }
    // Stages `paths` with the plug-in, then with git add from the same
    // index without them: the entries, the status and the objects agree.
    void expect_staged_as_git_does(const std::vector<std::string>& paths) {
        age(paths);
        for (const std::string& path : paths) {
            EXPECT_TRUE(quiet(call("_stage_file", {Value(path)}))) << path;
        }
        const std::string ours = entries(paths);
        const std::string our_status = git({"status", "--porcelain=v2", "-uall"});
        std::vector<std::string> remove = {"rm", "-q", "--cached", "--"};
        remove.insert(remove.end(), paths.begin(), paths.end());
        git(remove);
        std::vector<std::string> add = {"add", "--"};
        add.insert(add.end(), paths.begin(), paths.end());
        git(add);
        EXPECT_EQ(ours, entries(paths));
        EXPECT_EQ(our_status, git({"status", "--porcelain=v2", "-uall"}));
        EXPECT_EQ(git_status({"fsck", "--full", "--no-dangling"}).status, 0);
    }
};

struct LikeGitCase {
    const char* name;
    std::function<void(StageLikeGitTest&)> prepare;
    std::vector<std::string> paths;
};

std::string binary_content(size_t size) {
    std::string bytes(size, '\0');
    uint32_t seed = 12345;
    for (char& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = char(seed >> 24);
    }
    return bytes;
}

const LikeGitCase like_git_cases[] = {
    {"NewAndModified",
     [](StageLikeGitTest& t) {
         t.write("a.txt", "changed\n");
         t.write("new/deep/n.txt", "new\n");
     },
     {"a.txt", "new/deep/n.txt"}},
    {"AutocrlfTrue",
     [](StageLikeGitTest& t) {
         t.git({"config", "core.autocrlf", "true"});
         t.write("crlf.txt", "one\r\ntwo\r\n");
         t.write("mixed.txt", "one\r\ntwo\n");
     },
     {"crlf.txt", "mixed.txt"}},
    {"AutocrlfInput",
     [](StageLikeGitTest& t) {
         t.git({"config", "core.autocrlf", "input"});
         t.write("crlf.txt", "one\r\ntwo\r\n");
     },
     {"crlf.txt"}},
    {"TextAndEolAttributes",
     [](StageLikeGitTest& t) {
         t.write(".gitattributes", "*.txt text eol=crlf\n*.raw -text\n*.bin binary\n");
         t.write("crlf.txt", "one\r\ntwo\r\n");
         t.write("keep.raw", "one\r\ntwo\r\n");
         t.write("data.bin", "one\r\ntwo\r\n");
     },
     {".gitattributes", "crlf.txt", "keep.raw", "data.bin"}},
    {"AttributesInASubfolderAndInfoAttributes",
     [](StageLikeGitTest& t) {
         t.git({"config", "core.autocrlf", "true"});
         t.write("art/.gitattributes", "*.txt -text\n");
         t.write(".git/info/attributes", "notes.md text\n");
         t.write("art/crlf.txt", "one\r\ntwo\r\n");
         t.write("notes.md", "one\r\ntwo\r\n");
     },
     {"art/.gitattributes", "art/crlf.txt", "notes.md"}},
    {"CleanFilterAndIdent",
     [](StageLikeGitTest& t) {
         t.git({"config", "filter.upper.clean", "tr a-z A-Z"});
         t.git({"config", "filter.upper.smudge", "cat"});
         t.write(".gitattributes", "*.up filter=upper\n*.id ident\n");
         t.write("shout.up", "quiet words\n");
         t.write("version.id", "$Id: old $\nbody\n");
     },
     {".gitattributes", "shout.up", "version.id"}},
    {"ExecutableAndSymbolicLinks",
     [](StageLikeGitTest& t) {
         t.write("run.sh", "#!/bin/sh\n");
         fs::permissions(t.project() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
         fs::create_symlink("a.txt", t.project() / "to-a");
         fs::create_symlink("nowhere/at/all", t.project() / "dangling");
     },
     {"run.sh", "to-a", "dangling"}},
    {"ExecutableBitNotTrusted",
     [](StageLikeGitTest& t) {
         t.git({"config", "core.fileMode", "false"});
         fs::permissions(t.project() / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
         t.write("a.txt", "changed\n");
         t.write("run.sh", "#!/bin/sh\n");
         fs::permissions(t.project() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
     },
     {"a.txt", "run.sh"}},
    {"ObjectsThatExist",
     [](StageLikeGitTest& t) {
         t.write("n.txt", "new\n");
         t.write("a.txt", "beta\n"); // b.txt's object
         t.git({"add", "n.txt"});
         t.git({"reset", "-q"});
     },
     {"n.txt", "a.txt"}},
    {"BinaryFiles",
     [](StageLikeGitTest& t) {
         t.git({"config", "core.autocrlf", "true"});
         t.write("small.png", binary_content(1 << 20));
         // Beyond what is held in memory: libgit2 streams it.
         t.write("large.psd", binary_content((64u << 20) + 1));
     },
     {"small.png", "large.psd"}},
    {"EmptyAndReadSizedFiles",
     [](StageLikeGitTest& t) {
         t.write("empty.txt", "");
         t.write("one.bin", binary_content(1));
         t.write("block.bin", binary_content(65536));
         t.write("past.bin", binary_content(65537));
     },
     {"empty.txt", "one.bin", "block.bin", "past.bin"}},
    {"CaseInsensitiveIndex",
     [](StageLikeGitTest& t) {
         t.git({"config", "core.ignorecase", "true"});
         t.write("a.txt", "changed\n");
         t.write("New.txt", "new\n");
     },
     {"a.txt", "New.txt"}},
};

// Each case with the new project's attributes file, and without any.
class StageLikeGitCaseTest : public StageLikeGitTest,
                             public ::testing::WithParamInterface<std::tuple<LikeGitCase, bool>> {
protected:
    std::map<std::string, std::string> files() const override {
        return {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}};
    }
};

TEST_P(StageLikeGitCaseTest, EntriesStatusAndObjectsAreGits) {
    const auto& [like_git, with_template] = GetParam();
    if (!with_template) {
        without_attributes();
    }
    like_git.prepare(*this);
    expect_staged_as_git_does(like_git.paths);
}

INSTANTIATE_TEST_SUITE_P(Files, StageLikeGitCaseTest,
                         ::testing::Combine(::testing::ValuesIn(like_git_cases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "WithTemplate" : "NoAttributes");
                         });

// What one call learnt of the attributes files is not trusted at the next
// unless they are as they were: each change below, made between two calls,
// gives the second file a filter (`upper`, a clean filter, or `ident`), and
// the second call stores it as git does. Each project has the new project's
// attributes file and `*.txt shout`, a macro defined nowhere yet.
struct AttributesChange {
    const char* name;
    std::function<void(StageLikeGitTest&)> prepare; // before the first call
    std::function<void(StageLikeGitTest&)> change;  // between the two
    const char* path;
    const char* stored;
};

const char* const upper_stored = "LOWER WORDS $ID: OLD $\n";
const char* const ident_stored = "lower words $Id$\n";

const AttributesChange attributes_changes[] = {
    {"RootFileRewrittenInPlace",
     [](StageLikeGitTest& t) {
         t.write(".gitattributes", t.read(".gitattributes") + "*.txt wxyzab=upper\n");
     },
     [](StageLikeGitTest& t) {
         rewrite_in_place(t.project() / ".gitattributes", "wxyzab", "filter");
     },
     "second.txt", upper_stored},
    {"MacroDefinedInTheRootFile", [](StageLikeGitTest&) {},
     [](StageLikeGitTest& t) {
         t.write(".gitattributes", "[attr]shout filter=upper\n" + t.read(".gitattributes"));
     },
     "second.txt", upper_stored},
    {"MacroDefinedInInfoAttributes", [](StageLikeGitTest&) {},
     [](StageLikeGitTest& t) { t.write(".git/info/attributes", "[attr]loud ident\n*.txt loud\n"); },
     "second.txt", ident_stored},
    {"FileCreatedInASubfolder", [](StageLikeGitTest&) {},
     [](StageLikeGitTest& t) { t.write("sub/.gitattributes", "*.txt ident\n"); }, "sub/second.txt",
     ident_stored},
    {"FileOnlyInTheIndex", [](StageLikeGitTest&) {},
     [](StageLikeGitTest& t) {
         t.write("sub/.gitattributes", "*.txt filter=upper\n");
         t.git({"add", "sub/.gitattributes"});
         fs::remove(t.project() / "sub/.gitattributes");
     },
     "sub/second.txt", upper_stored},
    {"FileNamedByCoreAttributesFile",
     [](StageLikeGitTest& t) {
         write_file(t.root() / "attributes", "*.mdx -text\n");
         t.git({"config", "core.attributesFile", (t.root() / "attributes").string()});
     },
     [](StageLikeGitTest& t) {
         rewrite_in_place(t.root() / "attributes", "*.mdx -text", "*.txt ident");
     },
     "second.txt", ident_stored},
};

void PrintTo(const AttributesChange& c, std::ostream* out) {
    *out << c.name;
}

class StageAttributesChangeTest : public StageLikeGitTest,
                                  public ::testing::WithParamInterface<AttributesChange> {};

TEST_P(StageAttributesChangeTest, TheSecondCallStoresTheFileAsGitDoes) {
    const AttributesChange& c = GetParam();
    git({"config", "filter.upper.clean", "tr a-z A-Z"});
    git({"config", "filter.upper.smudge", "cat"});
    write(".gitattributes", read(".gitattributes") + "*.txt shout\n");
    c.prepare(*this);
    write("first.txt", "lower words $Id: old $\n");
    expect_staged_as_git_does({"first.txt"});
    EXPECT_EQ(git({"cat-file", "-p", ":first.txt"}), "lower words $Id: old $\n");

    c.change(*this);
    write(c.path, "lower words $Id: old $\n");
    expect_staged_as_git_does({c.path});
    EXPECT_EQ(git({"cat-file", "-p", std::string(":") + c.path}), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Changes, StageAttributesChangeTest,
                         ::testing::ValuesIn(attributes_changes),
                         [](const auto& info) { return std::string(info.param.name); });

// The same for the ignore rules: each change below, made between two calls,
// has git ignore the second file, and the second call refuses it. Each
// project starts with ignore files that hold no rule (comments and blank
// lines only).
struct IgnoreChange {
    const char* name;
    std::function<void(StageLikeGitTest&)> change;
    const char* path;
};

const IgnoreChange ignore_changes[] = {
    {"RootFileRewrittenInPlace",
     [](StageLikeGitTest& t) {
         rewrite_in_place(t.project() / ".gitignore", "#econd.txt", "second.txt");
     },
     "second.txt"},
    {"FileCreatedInASubfolder", [](StageLikeGitTest& t) { t.write("sub/.gitignore", "*.txt\n"); },
     "sub/second.txt"},
    {"RuleInInfoExclude",
     [](StageLikeGitTest& t) { t.write(".git/info/exclude", "# local\nsecond.*\n"); },
     "second.txt"},
    {"RuleInCoreExcludesFile",
     [](StageLikeGitTest& t) {
         write_file(t.root() / "excludes", "second.txt\n");
         t.git({"config", "core.excludesFile", (t.root() / "excludes").string()});
     },
     "second.txt"},
};

void PrintTo(const IgnoreChange& c, std::ostream* out) {
    *out << c.name;
}

class StageIgnoreChangeTest : public StageLikeGitTest,
                              public ::testing::WithParamInterface<IgnoreChange> {};

TEST_P(StageIgnoreChangeTest, TheSecondCallRefusesTheFileAsIgnored) {
    const IgnoreChange& c = GetParam();
    write(".gitignore", "# nothing yet\n\n#econd.txt\n");
    write("first.txt", "one\n");
    expect_staged_as_git_does({"first.txt"});

    c.change(*this);
    write(c.path, "two\n");
    EXPECT_EQ(git_status({"check-ignore", "-q", c.path}).status, 0) << "git ignores it";
    EXPECT_TRUE(reported(call("_stage_file", {Value(c.path)}),
                         std::string("Could not add ") + c.path + " to index"));
    EXPECT_EQ(git_status({"cat-file", "-e", std::string(":") + c.path}).status, 128)
        << "not staged";
}

INSTANTIATE_TEST_SUITE_P(Changes, StageIgnoreChangeTest, ::testing::ValuesIn(ignore_changes),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing of one call is carried into the next: a file changed since it
// was staged, attributes and settings changed between two calls are all
// taken as they are at the second call.
TEST_F(StageLikeGitTest, EachCallTakesTheFilesAttributesAndSettingsAsTheyAreThen) {
    without_attributes();
    write("one.txt", "first\r\n");
    expect_staged_as_git_does({"one.txt"});
    EXPECT_EQ(git({"cat-file", "-p", ":one.txt"}), "first\r\n");

    write("one.txt", "secnd\r\n"); // the same size
    expect_staged_as_git_does({"one.txt"});

    git({"config", "core.autocrlf", "true"});
    write("two.txt", "second\r\n");
    expect_staged_as_git_does({"two.txt"});
    EXPECT_EQ(git({"cat-file", "-p", ":two.txt"}), "second\n");

    write(".gitattributes", "three.txt -text\n");
    write("three.txt", "third\r\n");
    expect_staged_as_git_does({"three.txt"});
    EXPECT_EQ(git({"cat-file", "-p", ":three.txt"}), "third\r\n");

    write(".gitattributes", "three.txt text\n");
    write("three.txt", "third!\r\n");
    expect_staged_as_git_does({"three.txt"});
    EXPECT_EQ(git({"cat-file", "-p", ":three.txt"}), "third!\n");

    write(".gitignore", "four.txt\n");
    write("four.txt", "ignored\n");
    EXPECT_TRUE(
        reported(call("_stage_file", {Value("four.txt")}), "Could not add four.txt to index"));
    write(".gitignore", "\n");
    expect_staged_as_git_does({"four.txt"});
}

// The settings are kept between calls only while their files are as they
// were: a file rewritten in place with the same size, and a file that the
// configuration includes, are taken as they are at the next call.
TEST_F(StageLikeGitTest, SettingsChangedInPlaceOrInAnIncludedFileApplyAtTheNextCall) {
    without_attributes();
    git({"config", "core.autocrlf", "input"});
    write("one.txt", "one\r\n");
    expect_staged_as_git_does({"one.txt"});
    EXPECT_EQ(git({"cat-file", "-p", ":one.txt"}), "one\n");

    const fs::path config = project() / ".git" / "config";
    std::string text = read_file(config);
    const size_t at = text.find("autocrlf = input");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 16, "autocrlf = false");
    {
        std::fstream same_file(config, std::ios::in | std::ios::out | std::ios::binary);
        same_file.write(text.data(), std::streamsize(text.size()));
    }
    write("two.txt", "two\r\n");
    expect_staged_as_git_does({"two.txt"});
    EXPECT_EQ(git({"cat-file", "-p", ":two.txt"}), "two\r\n");

    git({"config", "--unset", "core.autocrlf"});
    git({"config", "-f", ".git/extra.config", "core.autocrlf", "true"});
    git({"config", "include.path", "extra.config"});
    write("three.txt", "three\r\n");
    expect_staged_as_git_does({"three.txt"});
    EXPECT_EQ(git({"cat-file", "-p", ":three.txt"}), "three\n");

    git({"config", "-f", ".git/extra.config", "core.autocrlf", "false"});
    write("four.txt", "four\r\n");
    expect_staged_as_git_does({"four.txt"});
    EXPECT_EQ(git({"cat-file", "-p", ":four.txt"}), "four\r\n");
}

// core.safecrlf true refuses a file whose line endings a checkout would
// change, even one that staging stores as it is: as git add refuses it.
TEST_F(StageLikeGitTest, ALossyLineEndingIsRefusedAsGitRefusesIt) {
    write(".gitattributes", "*.txt text eol=crlf\n");
    git_commit_all("Attributes");
    git({"config", "core.safecrlf", "true"});
    write("lf.txt", "one\ntwo\n");
    EXPECT_TRUE(reported(call("_stage_file", {Value("lf.txt")}), "Could not add lf.txt to index"));
    EXPECT_NE(git_status({"add", "lf.txt"}).status, 0);
    EXPECT_EQ(git_status({"cat-file", "-e", ":lf.txt"}).status, 128) << "not staged";
}

} // namespace
} // namespace velto_test
