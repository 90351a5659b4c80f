/*
 * Checks the commit list returned by _get_previous_commits against git's own output for the same
 * repository. The fixture builds a repository with fixed dates and starts the plug-in on it; a
 * test then shapes the history with git commands or hand-written commit objects, asks the plug-in
 * for the list and compares ids, or whole entries as JSON text. git_log turns git's output into
 * dictionaries of the plug-in's form, so that both sides can be compared directly. Dates reach git
 * through environment variables, which must be unset again before a later git command runs.
 */
#include "remote_support.h"
#include "test_support.h"

#include <json.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace velto_test {
namespace {

// Takes off the newlines at the end and nothing else, so that a hash printed by git equals a bare
// id.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Empty parts are kept: "a\n" split at the newline gives "a" and "", and an empty text gives one
// empty part. Callers therefore trim git's output first or skip empty records; otherwise the list
// would be one entry too long.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Comparing entries as text makes a failed expectation print both of them with their fields.
std::string dump(const Value& value) {
    return velto_host::dump_json(velto_host::to_json(value));
}

// The order of the list is kept, so comparing two id lists checks the order of the commits as well
// as which ones are there.
std::vector<std::string> ids_of(const Value& commits) {
    std::vector<std::string> ids;
    for (const Value& commit : commits.array()) {
        ids.push_back(commit.get("id").as_string());
    }
    return ids;
}

class HistoryTest : public PluginTest {
protected:
    // A repository whose first commit lies at the epoch, so that every later
    // commit is newer than its parents and time order is git's order.
    void SetUp() override {
        // The folder has to exist before git runs in it, and the root commit is made before the
        // plug-in starts, so a test begins with a HEAD that resolves.
        PluginTest::SetUp();
        fs::create_directories(project());
        git({"init", "-q"});
        // The "@" marks the number as seconds since the epoch; git does not take so small a number
        // for a timestamp without it.
        root = commit_at("Epoch\n", "@0 +0000");
        initialize();
    }

    // A commit with author and committer date `date` ("SECONDS +HHMM").
    std::string commit_at(const std::string& message, const std::string& date,
                          const std::string& author = "Test User <test@example.com>") {
        // git runs as a child process and inherits these variables. They are unset right after the
        // commit, or a later commit without a date of its own would silently get this one.
        setenv("GIT_AUTHOR_DATE", date.c_str(), 1);
        setenv("GIT_COMMITTER_DATE", date.c_str(), 1);
        // --allow-empty lets a test make commits without touching files. --author changes the
        // author only; the committer still comes from git's configuration.
        git({"commit", "-q", "--allow-empty", "--author", author, "-m", message});
        unsetenv("GIT_AUTHOR_DATE");
        unsetenv("GIT_COMMITTER_DATE");
        return trimmed(git({"rev-parse", "HEAD"}));
    }

    // A commit object written as given, bypassing git's checks on it.
    std::string write_commit(const std::string& parent, const std::string& header_lines,
                             const std::string& message) {
        // The tree of HEAD is reused, so the new object points to a tree that exists and only its
        // header lines can be out of order.
        const std::string tree = trimmed(git({"rev-parse", "HEAD^{tree}"}));
        // header_lines must end with its own newline: the one added here then forms the blank line
        // that separates a commit's header from its message.
        const std::string object =
            "tree " + tree + "\nparent " + parent + "\n" + header_lines + "\n" + message;
        // Only the object is stored (-w); no branch moves. The new commit stays out of the history
        // until the caller points HEAD at it with update-ref.
        const CommandResult written =
            run({"git", "hash-object", "-t", "commit", "--literally", "-w", "--stdin"}, project(),
                object);
        // An ASSERT would return without a value, which GoogleTest does not allow in a function
        // that returns one.
        EXPECT_EQ(written.status, 0) << written.err;
        return trimmed(written.out);
    }

    // git's own log, newest first: id, author, date in the plug-in's form, message.
    std::vector<Value> git_log() {
        // Messages may contain newlines, so commits are separated by NUL (-z) and fields by the
        // byte 0x1f. %e pads the day with a space, as in "Sep  8". %ad leaves out the zone, so %ai
        // is fetched as well.
        const std::string out = git({"log", "-z", "--date=format:%a %b %e %T %Y",
                                     "--format=%H%x1f%an <%ae>%x1f%ad%x1f%ai%x1f%B"});
        std::vector<Value> commits;
        for (const std::string& record : split(out, '\0')) {
            // git ends the last commit with a NUL too, which leaves an empty part behind it.
            if (record.empty()) {
                continue;
            }
            const std::vector<std::string> f = split(record, '\x1f');
            // "2020-09-13 14:26:40 +0200" ends in the zone; the plug-in writes "+02:00".
            const std::string zone = f[3].substr(f[3].size() - 5);
            const std::string date = f[2] + " " + zone.substr(0, 3) + ":" + zone.substr(3);
            commits.push_back(velto_host::make_dictionary({{"message", Value(f[4])},
                                                           {"author", Value(f[1])},
                                                           {"id", Value(f[0])},
                                                           {"date", Value(date)}}));
        }
        return commits;
    }

    // Id of the epoch commit, the oldest in the repository. The field hides the base class's
    // root() function, so tests of this fixture must write PluginTest::root() to get the folder.
    std::string root;

    Value history(int64_t max_commits) {
        // Expects a call that runs quietly. Tests whose call may report something use call()
        // directly instead.
        const CallResult result = call("_get_previous_commits", {Value(max_commits)});
        EXPECT_TRUE(quiet(result));
        return result.result;
    }
};

// Each entry is checked twice: against git_log, and against a date written out by hand, which
// would also catch a mistake in the way git_log rebuilds the date.
TEST_F(HistoryTest, AgreesWithGitLogInTheAuthorsZone) {
    struct Dated {
        const char* message;
        const char* date;
        const char* expected;
    };
    // Zones that are not whole hours and zones west of Greenwich test the sign and the minutes.
    // The last entry is 23:33:20 on 13 September in UTC but 01:33:20 on the 14th at +0200, so the
    // day has to be taken after the zone is applied.
    const std::vector<Dated> dated = {
        {"Half an hour west\n", "1000000000 -0530", "Sat Sep  8 20:16:40 2001 -05:30"},
        {"Quarter east\n\nWith a body\nof two lines.\n", "1234567890 +0545",
         "Sat Feb 14 05:16:30 2009 +05:45"},
        {"Ten west\n", "1400000000 -1000", "Tue May 13 06:53:20 2014 -10:00"},
        {"Ten and a half east\n", "1500000000 +1030", "Fri Jul 14 13:10:00 2017 +10:30"},
        {"Two east\n", "1600000000 +0200", "Sun Sep 13 14:26:40 2020 +02:00"},
        // The same day later, then past midnight: the day's text is made once.
        {"Same day\n", "1600030000 +0200", "Sun Sep 13 22:46:40 2020 +02:00"},
        {"Next day\n", "1600040000 +0200", "Mon Sep 14 01:33:20 2020 +02:00"},
    };
    for (const Dated& d : dated) {
        commit_at(d.message, d.date, "Ann Author <ann@example.com>");
    }
    const Value commits = history(100);
    const std::vector<Value> log = git_log();
    ASSERT_EQ(commits.array().size(), log.size());
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(dump(commits.array()[i]), dump(log[i]));
    }
    EXPECT_EQ(commits.array().back().get("date"), Value("Thu Jan  1 00:00:00 1970 +00:00"));
    for (size_t i = 0; i < dated.size(); ++i) {
        // The list is newest first while dated is oldest first: with seven entries, dated[0] is at
        // index 6, and the root commit follows at index 7.
        const Value& commit = commits.array()[dated.size() - 1 - i];
        EXPECT_EQ(commit.get("message").as_string(), dated[i].message);
        EXPECT_EQ(commit.get("id").as_string().size(), 40u);
        EXPECT_EQ(commit.get("date").as_string(), dated[i].expected);
    }
}

// The author's "name <email>" is put together in a room of 256 bytes when it
// fits: texts on both sides of that bound, and one far past it, as git has them.
TEST_F(HistoryTest, AuthorsOfEveryLengthAsGitLogHasThem) {
    const std::string email = "e@example.com"; // "name <email>" is 16 bytes more than the name
    int64_t when = 1600000000;
    for (const size_t ident : {size_t(255), size_t(256), size_t(257), size_t(1000)}) {
        // For 256 the name is "A" and 239 times "n", 240 bytes in all; with the 16 bytes of the
        // e-mail part that makes 256.
        const std::string name = "A" + std::string(ident - email.size() - 4, 'n');
        // A minute between commits keeps their order unambiguous.
        when += 60;
        commit_at("By an author of " + std::to_string(ident) + " bytes\n",
                  std::to_string(when) + " +0200", name + " <" + email + ">");
    }
    const Value commits = history(100);
    const std::vector<Value> log = git_log();
    ASSERT_EQ(commits.array().size(), log.size());
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(dump(commits.array()[i]), dump(log[i]));
    }
    // Newest first, the authors are 1000, 257, 256 and 255 bytes long, so index 2 is the one of
    // exactly 256 bytes.
    EXPECT_EQ(commits.array()[0].get("author").as_string().size(), 1000u);
    EXPECT_EQ(commits.array()[2].get("author").as_string().size(), 256u);
}

// max_commits is the highest index shown rather than a count: 0 shows one commit and 9 shows ten.
// A negative value shows none.
TEST_F(HistoryTest, CounterAdmitsOneMoreThanMaxCommits) {
    for (int i = 1; i <= 11; ++i) {
        commit_at("Commit " + std::to_string(i), std::to_string(1500000000 + i * 60) + " +0000");
    }
    std::vector<std::string> all = split(trimmed(git({"log", "--format=%H"})), '\n');
    ASSERT_EQ(all.size(), 12u); // the root and eleven more
    // 11 is the first value that reaches the root; anything above it is capped at the 12 commits
    // there are. The largest int64_t has no successor in its type, so a limit computed as
    // max_commits + 1 would overflow there.
    const std::vector<std::pair<int64_t, size_t>> cases = {
        {0, 1},    {9, 10},
        {11, 12},  {12, 12},
        {100, 12}, {std::numeric_limits<int64_t>::max(), 12},
        {-1, 0},   {std::numeric_limits<int64_t>::min(), 0},
    };
    for (const auto& [max_commits, count] : cases) {
        SCOPED_TRACE(max_commits);
        EXPECT_EQ(ids_of(history(max_commits)),
                  std::vector<std::string>(all.begin(), all.begin() + count));
    }
}

// The commits of both branches alternate in time, so git's order is merge, Side two, Main two,
// Side one, Main one, root. A walk along first parents would miss both side commits, and one
// branch after the other would give the wrong order.
TEST_F(HistoryTest, SecondParentCommitsComeInTimeOrder) {
    commit_at("Main one", "1500000100 +0000");
    git({"checkout", "-q", "-b", "side"});
    const std::string side_one = commit_at("Side one", "1500000200 +0000");
    git({"checkout", "-q", "main"});
    commit_at("Main two", "1500000300 +0000");
    // The commit is made on side, then main is checked out again, because the merge below goes
    // into the current branch.
    const std::string side_two = [&] {
        git({"checkout", "-q", "side"});
        const std::string id = commit_at("Side two", "1500000400 +0000");
        git({"checkout", "-q", "main"});
        return id;
    }();
    // git merge creates its commit itself, so the dates that commit_at would set are set by hand
    // here.
    setenv("GIT_COMMITTER_DATE", "1500000500 +0000", 1);
    setenv("GIT_AUTHOR_DATE", "1500000500 +0000", 1);
    git({"merge", "-q", "--no-ff", "-m", "Merge side", "side"});
    unsetenv("GIT_COMMITTER_DATE");
    unsetenv("GIT_AUTHOR_DATE");

    const std::vector<std::string> ids = ids_of(history(100));
    EXPECT_EQ(ids, split(trimmed(git({"log", "--format=%H"})), '\n'));
    EXPECT_THAT(ids, Contains(side_one));
    EXPECT_THAT(ids, Contains(side_two));
}

TEST_F(HistoryTest, NoCommitReports) {
    // HEAD now names a branch that does not exist, as in a new repository, although the earlier
    // commit is still stored.
    git({"symbolic-ref", "HEAD", "refs/heads/unborn"});
    const CallResult result = call("_get_previous_commits", {Value(10)});
    EXPECT_TRUE(reported(result, "Could not push head to revwalk"));
    // The failure still yields an empty array, so a caller can loop over the result.
    EXPECT_EQ(result.result, Value(velto_host::Array{}));
}

// Dates too far away for a calendar date are expected as "@SECONDS +HH:MM". 99999999999999999
// seconds are about 3.2 billion years, more than a signed 32-bit year can hold; the other case is
// the largest int64_t.
TEST_F(HistoryTest, TimeBeyondTheCalendarKeepsItsSecondsAndZone) {
    const std::string base = commit_at("Ordinary", "1500000000 +0000");
    // Only the author times are extreme. The committer times, which decide git's order, stay
    // ordinary and rise by 100 seconds from commit to commit.
    const std::string far = write_commit(base,
                                         "author Far <far@example.com> 99999999999999999 +0200\n"
                                         "committer Far <far@example.com> 1500000100 +0000\n",
                                         "Far future\n");
    const std::string edge =
        write_commit(far,
                     "author Edge <edge@example.com> 9223372036854775807 -0130\n"
                     "committer Edge <edge@example.com> 1500000200 +0000\n",
                     "Last second\n");
    git({"update-ref", "HEAD", edge});

    // A limit of 2 admits three commits, which leaves out the root.
    const Value commits = history(2);
    ASSERT_EQ(ids_of(commits), (std::vector<std::string>{edge, far, base})) << dump(commits);
    EXPECT_EQ(commits.array()[0].get("date"), Value("@9223372036854775807 -01:30"));
    EXPECT_EQ(commits.array()[0].get("author"), Value("Edge <edge@example.com>"));
    EXPECT_EQ(commits.array()[1].get("date"), Value("@99999999999999999 +02:00"));
    EXPECT_EQ(commits.array()[2].get("date"), Value("Fri Jul 14 02:40:00 2017 +00:00"));
}

// A commit libgit2 will not parse, anywhere in the history, hides nothing:
// every commit is listed in git's order, the broken one with what it holds.
TEST_F(HistoryTest, AMalformedCommitKeepsEveryCommitAndShowsWhatIsKnown) {
    // A signature libgit2 cannot parse stops its own walk, which then leaks
    // what it parsed (libgit2 1.5.1); the case without an author line, whose
    // walk goes through, is leak-checked.
    struct Broken {
        const char* what;
        // Everything between the parent line and the blank line, each line with its newline, as
        // write_commit needs it.
        const char* header_lines;
        // What the plug-in must show for the author; empty when the commit has no author line.
        const char* author;
        const char* date;
        bool walk_stops;
    };
    const std::vector<Broken> cases = {
        {"no author line", "committer C <c@example.com> 1500000100 +0000\n", "", "", false},
        {"author without e-mail or time",
         "author Broken\ncommitter C <c@example.com> 1500000100 +0000\n", "Broken", "", true},
        {"author without e-mail",
         "author Broken 1500000100 +0100\ncommitter C <c@example.com> 1500000100 +0000\n", "Broken",
         "Fri Jul 14 03:41:40 2017 +01:00", true},
        {"committer without e-mail or time",
         "author A <a@example.com> 1500000100 +0000\ncommitter Broken\n", "A <a@example.com>",
         "Fri Jul 14 02:41:40 2017 +00:00", true},
    };
    const std::string good = commit_at("Good", "1500000000 +0000");
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds its own broken and top commit on the same good one, so the cases do not
        // affect each other.
        const std::string broken = write_commit(good, c.header_lines, "Broken\n");
        // A sound commit on top puts the broken one in the middle, so the list has to get past it
        // to reach good and root.
        const std::string top = write_commit(
            broken,
            "author T <t@example.com> 1500000200 +0000\ncommitter T <t@example.com> 1500000200 "
            "+0000\n",
            "Top\n");
        git({"update-ref", "HEAD", top});

        // Lives until the end of the iteration and so covers both calls to the plug-in below.
        const LibraryLeaksIgnored ignored(c.walk_stops);
        const CallResult result = call("_get_previous_commits", {Value(10)});
        EXPECT_TRUE(result.popups.empty()) << describe(result);
        const std::vector<std::string> ids = ids_of(result.result);
        // In a straight line of commits a parent comes up only after its child, so even a
        // committer without a time cannot change the order.
        ASSERT_EQ(ids, (std::vector<std::string>{top, broken, good, root}));
        EXPECT_EQ(ids, split(trimmed(git({"log", "--format=%H"})), '\n'));
        const Value& entry = result.result.array()[1];
        EXPECT_EQ(entry.get("message").as_string(), "Broken\n");
        EXPECT_EQ(entry.get("author").as_string(), c.author);
        EXPECT_EQ(entry.get("date").as_string(), c.date);
        EXPECT_EQ(result.result.array()[0].get("author"), Value("T <t@example.com>"));
        // Here the list ends exactly at the broken commit, which must count as an entry like any
        // other.
        EXPECT_EQ(ids_of(call("_get_previous_commits", {Value(1)}).result),
                  (std::vector<std::string>{top, broken}));
    }
}

TEST_F(HistoryTest, AShallowCloneShowsTheHistoryThatIsThere) {
    for (int i = 1; i <= 5; ++i) {
        commit_at("Commit " + std::to_string(i), std::to_string(1500000000 + i * 60) + " +0000");
    }
    // The plug-in closes the repository before its folder is moved away; the rename also frees the
    // path for the clone.
    call("_shut_down");
    const fs::path source = PluginTest::root() / "source";
    fs::rename(project(), source);
    const CommandResult cloned = run(
        {"git", "clone", "-q", "--depth", "3", "file://" + source.string(), project().string()});
    ASSERT_EQ(cloned.status, 0) << cloned.err;
    ASSERT_EQ(trimmed(git({"rev-parse", "--is-shallow-repository"})), "true");
    initialize();
    // libgit2's own walk stops at the missing parent and leaks (1.5.1).
    const LibraryLeaksIgnored ignored;

    const std::vector<std::string> shown = ids_of(history(100));
    EXPECT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown, split(trimmed(git({"log", "--format=%H"})), '\n'));
    EXPECT_EQ(ids_of(history(0)), std::vector<std::string>{shown.front()});
}

// Each call shows the history as it is then, whatever changed in between.
TEST_F(HistoryTest, EachCallFollowsWhatGitChangedSinceTheLast) {
    // Asks git anew at each use, so the expected list follows the changes made in between.
    auto git_ids = [&] { return split(trimmed(git({"log", "--format=%H"})), '\n'); };
    commit_at("One", "1500000000 +0000");
    const std::string two = commit_at("Two", "1500000100 +0000");
    EXPECT_EQ(ids_of(history(100)), git_ids());
    // Nothing has changed since the call before, so a second call must give the same list again.
    EXPECT_EQ(ids_of(history(100)), git_ids());

    commit_at("Three", "1500000200 +0000");
    EXPECT_EQ(ids_of(history(100)), git_ids());
    EXPECT_EQ(ids_of(history(0)).front(), trimmed(git({"rev-parse", "HEAD"})));

    // Two and Three are still stored but no longer reachable from HEAD; the list has to shrink to
    // One and the root.
    git({"reset", "-q", "--hard", "HEAD~2"});
    EXPECT_EQ(ids_of(history(100)), git_ids());

    // HEAD moves to another branch that starts at Two, so a commit dropped by the reset comes back
    // into the list.
    git({"checkout", "-q", "-b", "side", two});
    commit_at("Side", "1500000300 +0000");
    EXPECT_EQ(ids_of(history(100)), git_ids());
    git({"checkout", "-q", "main"});
    EXPECT_EQ(ids_of(history(100)), git_ids());
}

// A call shows only the first commits of the walk; the next call that shows
// more, or a fresh one after HEAD moved or the repository was opened again,
// still shows git's order up to its count.
TEST_F(HistoryTest, EveryLengthOfAHistoryShownInPartsIsGits) {
    commit_at("Main one", "1500000100 +0000");
    git({"checkout", "-q", "-b", "side"});
    commit_at("Side one", "1500000200 +0000");
    git({"checkout", "-q", "main"});
    commit_at("Main two", "1500000300 +0000");
    git({"checkout", "-q", "side"});
    commit_at("Side two", "1500000400 +0000");
    git({"checkout", "-q", "main"});
    setenv("GIT_COMMITTER_DATE", "1500000500 +0000", 1);
    setenv("GIT_AUTHOR_DATE", "1500000500 +0000", 1);
    git({"merge", "-q", "--no-ff", "-m", "Merge side", "side"});
    unsetenv("GIT_COMMITTER_DATE");
    unsetenv("GIT_AUTHOR_DATE");

    enum class Before { nothing, reopen, reinitialize, commit };
    const int64_t all = std::numeric_limits<int64_t>::max();
    // The limits go up and down on purpose: 0, 2, 1 shows one, three and two of the six commits,
    // so a call may need more or less than the one before. The commit steps add a seventh and an
    // eighth commit.
    const std::vector<std::pair<Before, int64_t>> steps = {
        {Before::nothing, 0},   {Before::nothing, 2}, {Before::nothing, 1},
        {Before::reopen, 0},    {Before::nothing, 3}, {Before::reinitialize, 1},
        {Before::nothing, 4},   {Before::commit, 2},  {Before::nothing, -1},
        {Before::nothing, all}, {Before::nothing, 0}, {Before::commit, all},
    };
    int round = 0;
    for (const auto& [before, max_commits] : steps) {
        SCOPED_TRACE("step " + std::to_string(++round));
        if (before == Before::reopen) {
            EXPECT_TRUE(quiet(call("_shut_down")));
            initialize();
        } else if (before == Before::reinitialize) {
            initialize(); // a second _initialize replaces the open repository
        } else if (before == Before::commit) {
            // The round number keeps the dates rising: round 8 gives 1500001080, later than the
            // merge at 1500000500.
            commit_at("Round " + std::to_string(round),
                      std::to_string(1500000600 + round * 60) + " +0000");
        }
        std::vector<std::string> expected = split(trimmed(git({"log", "--format=%H"})), '\n');
        // The cast comes before the addition, so the largest int64_t plus one still fits in
        // size_t; the minimum then cuts it to the number of commits.
        expected.resize(
            std::min<size_t>(expected.size(), max_commits < 0 ? 0 : size_t(max_commits) + 1));
        EXPECT_EQ(ids_of(history(max_commits)), expected);
    }
}

} // namespace
} // namespace velto_test
