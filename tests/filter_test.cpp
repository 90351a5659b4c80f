// Filter drivers as git runs them: a driver written for the tests upper-cases
// what goes into the repository and lower-cases what comes out, and notes
// each start, so that the count of processes per call shows too.
#include "test_support.h"

#include <chrono>
#include <fstream>
#include <sstream>

namespace velto_test {
namespace {

// The long-running process protocol, version 2, in Perl (which git itself
// needs): clean upper-cases, smudge lower-cases, a path containing "fail"
// is answered with status=error. Each start appends a line to argv[0].
const char* const process_filter = R"PERL(
use strict; use warnings;
binmode STDIN; binmode STDOUT; $| = 1;
open(my $log, '>>', $ARGV[0]) or die; print $log "start\n"; close $log;
sub packet {
    my $got = read(STDIN, my $head, 4);
    exit 0 if !$got;
    my $length = hex($head);
    return (1, '') if $length == 0;
    my $data = '';
    while (length($data) < $length - 4) {
        my $r = read(STDIN, my $chunk, $length - 4 - length($data));
        exit 1 if !$r;
        $data .= $chunk;
    }
    return (0, $data);
}
sub lines {
    my @lines;
    while (1) { my ($flush, $d) = packet(); last if $flush; $d =~ s/\n$//; push @lines, $d; }
    return @lines;
}
sub put { my $d = shift; printf STDOUT "%04x%s", length($d) + 4, $d; }
sub flush { print STDOUT "0000"; }
lines(); put("git-filter-server\n"); put("version=2\n"); flush();
lines(); put("capability=clean\n"); put("capability=smudge\n"); flush();
while (1) {
    my %request = map { split(/=/, $_, 2) } lines();
    my $content = '';
    while (1) { my ($flush, $d) = packet(); last if $flush; $content .= $d; }
    if ($request{pathname} =~ /fail/) { put("status=error\n"); flush(); next; }
    my $out = $request{command} eq 'clean' ? uc($content) : lc($content);
    put("status=success\n"); flush();
    for (my $i = 0; $i < length($out); $i += 65516) { put(substr($out, $i, 65516)); }
    flush(); flush();
}
)PERL";

class FilterTest : public ProjectTest {
protected:
    void SetUp() override {
        ProjectTest::SetUp();
        write_file((root() / "upper.pl").string(), process_filter);
        write(".gitattributes", "*.up filter=upper\n");
        git_commit_all("filter attributes");
    }

    std::string log_path() const { return (root() / "filter.log").string(); }
    // The lines the filters logged since the last call, which are then cleared.
    std::vector<std::string> take_log() { return take_lines(log_path()); }
    void use_commands() {
        git({"config", "filter.upper.clean",
             "echo clean %f >> '" + log_path() + "'; echo noise >&2; tr a-z A-Z"});
        git({"config", "filter.upper.smudge",
             "echo smudge %f >> '" + log_path() + "'; tr A-Z a-z"});
    }
    void use_process() {
        git({"config", "filter.upper.process",
             "perl '" + (root() / "upper.pl").string() + "' '" + log_path() + "'"});
    }
    std::string staged(const std::string& path) { return git({"cat-file", "-p", ":" + path}); }
    // A later modification time, so that the status list has to read the file.
    void touch(const std::string& path) {
        fs::last_write_time(project() / path,
                            fs::last_write_time(project() / path) + std::chrono::seconds(5));
    }
    // The unstaged diff of `path` as its lines, each after its status.
    std::vector<std::string> diff_lines(const char* path) {
        std::vector<std::string> lines;
        const CallResult diff = call("_get_diff", {Value(path), Value(UNSTAGED)});
        for (const Value& file : diff.result.array()) {
            const Value hunks = file.get("hunks");
            for (const Value& hunk : hunks.array()) {
                const Value hunk_lines = hunk.get("lines");
                for (const Value& line : hunk_lines.array()) {
                    lines.push_back(line.get("status").as_string() +
                                    line.get("content").as_string());
                }
            }
        }
        return lines;
    }
};

TEST_F(FilterTest, CommandsCleanAtStageAndSmudgeAtDiscardWithThePathQuoted) {
    use_commands();
    const std::string name = "it's a note.up";
    write(name, "hello\n");
    take_log();

    EXPECT_TRUE(quiet(call("_stage_file", {Value(name)})));
    EXPECT_EQ(staged(name), "HELLO\n");
    EXPECT_EQ(take_log(), std::vector<std::string>{"clean " + name});
    // The working file cleans to what is staged: only the new file is listed.
    EXPECT_EQ(listed(), git_listed());
    EXPECT_EQ(listed(), (std::vector<StatusFile>{{name, NEW, STAGED}}));

    write(name, "changed\n");
    take_log();
    EXPECT_TRUE(quiet(call("_discard_file", {Value(name)})));
    EXPECT_EQ(read(name), "hello\n");
    EXPECT_EQ(take_log(), std::vector<std::string>{"smudge " + name});
}

TEST_F(FilterTest, TheProcessStartsOncePerCallAndOnlyWhenAFileIsFiltered) {
    use_process();
    write("a.up", "alpha\n");
    write("b.up", "beta\n");
    write("c.up", "gamma\n");
    git_commit_all("three filtered files");
    git({"status", "--porcelain"}); // git refreshes the index: nothing left to hash
    take_log();

    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(take_log().empty()) << "no file to read, no process";
    EXPECT_EQ(git({"cat-file", "-p", "HEAD:b.up"}), "BETA\n");

    for (const char* path : {"a.up", "b.up", "c.up"}) {
        touch(path);
    }
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(take_log().size(), 1u) << "three files read through one process";
    EXPECT_EQ(git_listed(), std::vector<StatusFile>{});
    take_log(); // git's own

    write("b.up", "changed\n");
    write("d.up", "delta\n");
    EXPECT_TRUE(quiet(call("_stage_file", {Value("d.up")})));
    EXPECT_EQ(staged("d.up"), "DELTA\n");
    EXPECT_EQ(take_log().size(), 1u);
    EXPECT_TRUE(quiet(call("_discard_file", {Value("b.up")})));
    EXPECT_EQ(read("b.up"), "beta\n");
    EXPECT_EQ(take_log().size(), 1u);
    EXPECT_EQ(listed(), git_listed());
    take_log();

    EXPECT_TRUE(quiet(call("_get_branch_list")));
    EXPECT_TRUE(take_log().empty());
}

// A driver that fails: with `required` the call fails and nothing is
// staged; without, the content goes in unfiltered, with a warning.
TEST_F(FilterTest, AFailingDriverFailsTheCallOnlyWhenRequired) {
    struct Case {
        const char* name;
        bool process;
        bool required;
    };
    for (const Case& c :
         {Case{"process, required", true, true}, Case{"process, not required", true, false},
          Case{"command, required", false, true}, Case{"command, not required", false, false}}) {
        SCOPED_TRACE(c.name);
        git_status({"config", "--remove-section", "filter.upper"});
        git({"config", "filter.upper.required", c.required ? "true" : "false"});
        if (c.process) {
            use_process();
        } else {
            git({"config", "filter.upper.clean", "echo broken >&2; exit 3"});
        }
        write("fail.up", "content\n");
        const CallResult staged_call = call("_stage_file", {Value("fail.up")});
        if (c.required) {
            EXPECT_TRUE(reported(staged_call, "Could not add fail.up to index"));
            EXPECT_NE(describe(staged_call).find("fail.up"), std::string::npos);
            if (!c.process) {
                EXPECT_NE(describe(staged_call).find("exited with status 3 (broken)"),
                          std::string::npos)
                    << describe(staged_call);
            }
            EXPECT_EQ(git_status({"cat-file", "-e", ":fail.up"}).status, 128) << "not staged";
        } else {
            EXPECT_TRUE(staged_call.popups.empty()) << describe(staged_call);
            ASSERT_FALSE(staged_call.output.empty());
            EXPECT_EQ(staged_call.output.front().kind, OutputLine::Kind::Warning);
            EXPECT_EQ(staged("fail.up"), "content\n");
            git({"rm", "-q", "--cached", "fail.up"});
        }
    }
}

// A checkout whose driver takes its time (git-lfs downloading) shows how far
// it got, as git's delayed progress: nothing in the first two seconds, then
// a line at most once a second and a last one. A quick one stays quiet.
TEST_F(FilterTest, ASlowCheckoutThroughADriverShowsProgress) {
    git({"checkout", "-q", "-b", "art"});
    for (const char* path : {"a.up", "b.up", "c.up", "d.up"}) {
        write(path, "image\n");
    }
    git_commit_all("four filtered files");
    git({"checkout", "-q", "main"});
    git({"config", "filter.upper.smudge", "tr A-Z a-z"});
    const CallResult quick = call("_checkout_branch", {Value("art")});
    EXPECT_TRUE(quiet(quick)) << describe(quick);
    EXPECT_EQ(quick.result, Value(true));
    EXPECT_TRUE(call("_checkout_branch", {Value("main")}).popups.empty());

    git({"config", "filter.upper.smudge", "sleep 1; tr A-Z a-z"});
    const CallResult slow = call("_checkout_branch", {Value("art")});
    EXPECT_EQ(slow.result, Value(true)) << describe(slow);
    EXPECT_TRUE(slow.popups.empty()) << describe(slow);
    const std::vector<std::string> lines = texts(slow.output);
    ASSERT_GE(lines.size(), 2u) << describe(slow);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_THAT(lines[i],
                    testing::MatchesRegex("Filtering content: [1-4] files?, [0-9]+ bytes"));
    }
    EXPECT_EQ(lines.back(), "Filtering content: 4 files, 24 bytes, done.");
    EXPECT_EQ(read("d.up"), "image\n");
}

// The unstaged diff compares the working file as it would be staged, as
// `git diff` does; a file without the attribute is read as it is.
TEST_F(FilterTest, TheUnstagedDiffComparesTheFileAsItWouldBeStaged) {
    use_commands();
    write("a.up", "alpha\n");
    write("plain.txt", "one\n");
    git_commit_all("a filtered and a plain file");
    write("a.up", "alpha\nbeta\n");
    write("plain.txt", "one\ntwo\n");
    take_log();

    EXPECT_EQ(diff_lines("a.up"), (std::vector<std::string>{" ALPHA\n", "+BETA\n"}));
    EXPECT_NE(git({"diff", "--", "a.up"}).find("\n+BETA\n"), std::string::npos);
    EXPECT_FALSE(take_log().empty());
    EXPECT_EQ(diff_lines("plain.txt"), (std::vector<std::string>{" one\n", "+two\n"}));
    EXPECT_TRUE(take_log().empty()) << "no driver for a file without the attribute";
}

// Without any driver configured the unstaged diff skips the attribute
// lookup; a driver configured between two calls (the editor stays open) is
// honoured by the next one, as by `git diff`.
TEST_F(FilterTest, ADriverConfiguredBetweenTwoDiffsFiltersTheNext) {
    write("a.up", "alpha\n");
    git_commit_all("a file committed before any driver");
    write("a.up", "alpha\nbeta\n");

    EXPECT_EQ(diff_lines("a.up"), (std::vector<std::string>{" alpha\n", "+beta\n"}));
    use_commands();
    EXPECT_EQ(diff_lines("a.up"), (std::vector<std::string>{"-alpha\n", "+ALPHA\n", "+BETA\n"}));
    EXPECT_NE(git({"diff", "--", "a.up"}).find("\n-alpha\n+ALPHA\n+BETA\n"), std::string::npos);
    EXPECT_FALSE(take_log().empty());

    git({"config", "--unset-all", "filter.upper.clean"});
    git({"config", "--unset-all", "filter.upper.smudge"});
    EXPECT_EQ(diff_lines("a.up"), (std::vector<std::string>{" alpha\n", "+beta\n"}));
    EXPECT_TRUE(take_log().empty()) << "no driver left to run";
}

TEST_F(FilterTest, AnAttributeWithoutADriverChangesNothing) {
    write("plain.up", "as it is\n");
    EXPECT_TRUE(quiet(call("_stage_file", {Value("plain.up")})));
    EXPECT_EQ(staged("plain.up"), "as it is\n");
    write("plain.up", "edited\n");
    EXPECT_TRUE(quiet(call("_discard_file", {Value("plain.up")})));
    EXPECT_EQ(read("plain.up"), "as it is\n");
    EXPECT_EQ(listed(), git_listed());
    EXPECT_FALSE(fs::exists(log_path()));
}

} // namespace
} // namespace velto_test
