// Stage and unstage calls that come in a quick run on a large index are
// written together: what git sees once the run stops, and what every other
// method sees at once, is every change the run made.
#include "host_process.h"
#include "test_support.h"

#include <json.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>
#include <sstream>
#include <thread>

namespace velto_test {
namespace {

constexpr int tracked_files = 1200; // above the size from which writes are shared

class IndexBatchTest : public ProjectTest {
protected:
    std::map<std::string, std::string> files() const override {
        std::map<std::string, std::string> tree;
        for (int i = 0; i < tracked_files; ++i) {
            tree["assets/" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt"] =
                std::to_string(i) + "\n";
        }
        return tree;
    }

    static std::string name(int i) { return "new/n" + std::to_string(i) + ".txt"; }

    void write_new(int count) {
        for (int i = 0; i < count; ++i) {
            write(name(i), "n" + std::to_string(i) + "\n");
        }
    }

    // The names of new files `from` to `to`, one line each, as git lists them.
    static std::string names(int from, int to) {
        std::vector<std::string> sorted;
        for (int i = from; i < to; ++i) {
            sorted.push_back(name(i));
        }
        std::sort(sorted.begin(), sorted.end());
        std::string lines;
        for (const std::string& line : sorted) {
            lines += line + "\n";
        }
        return lines;
    }

    std::string staged() { return git({"diff", "--cached", "--name-only"}); }

    // What git shows as staged once it equals `expected`, or after a bound
    // far beyond the plug-in's wait; then the lock must be gone as well.
    std::string staged_once_written(const std::string& expected) {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string now = staged();
        while (now != expected && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = staged();
        }
        while (fs::exists(project() / ".git/index.lock") &&
               std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return now;
    }

    void quietly(const std::string& method, const std::string& path) {
        const CallResult result = call(method, {Value(path)});
        EXPECT_TRUE(quiet(result)) << method << " " << path << ": " << describe(result);
    }
};

TEST_F(IndexBatchTest, ARunOfStageAndUnstageCallsIsOnDiskOnceItStops) {
    write_new(300);
    for (int i = 0; i < 300; ++i) {
        quietly("_stage_file", name(i));
    }
    for (int i = 100; i < 300; ++i) {
        quietly("_unstage_file", name(i));
    }
    quietly("_stage_file", "assets/0/f0.txt"); // unchanged: nothing to stage
    EXPECT_EQ(staged_once_written(names(0, 100)), names(0, 100));
    EXPECT_FALSE(fs::exists(project() / ".git/index.lock"));
    EXPECT_EQ(git_status({"fsck", "--full"}).status, 0);
    EXPECT_EQ(git_listed(), listed());
}

// The editor's next step after staging (a refresh, a commit, a diff) sees
// every file of the run, and so does every program it starts, such as a
// hook; git sees them as soon as the call returns.
TEST_F(IndexBatchTest, TheMethodAfterARunSeesItWritten) {
    write_new(200);
    const fs::path saw = root() / "hook-saw";
    write(".git/hooks/pre-commit",
          "#!/bin/sh\ngit diff --cached --name-only > '" + saw.string() + "'\n");
    fs::permissions(project() / ".git/hooks/pre-commit", fs::perms::owner_all);
    for (int i = 0; i < 200; ++i) {
        quietly("_stage_file", name(i));
    }
    const CallResult commit = call("_commit", {Value("Two hundred new files")});
    EXPECT_TRUE(quiet(commit)) << describe(commit);
    EXPECT_EQ(read_file(saw.string()), names(0, 200));
    EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), names(0, 200));
    EXPECT_EQ(staged(), "");

    write_new(50);
    for (int i = 0; i < 50; ++i) {
        write(name(i), "changed\n");
        quietly("_stage_file", name(i));
    }
    const std::vector<StatusFile> listing = listed();
    EXPECT_EQ(staged(), names(0, 50)) << "written when the listing returned";
    EXPECT_EQ(listing, git_listed());
}

TEST_F(IndexBatchTest, ARunIsWrittenWhenTheSessionEnds) {
    write_new(100);
    for (int i = 0; i < 100; ++i) {
        quietly("_stage_file", name(i));
    }
    EXPECT_TRUE(call("_shut_down").result.as_bool());
    EXPECT_EQ(staged(), names(0, 100));
    EXPECT_TRUE(call("_initialize", {Value(project().string())}).result.as_bool());

    // velto-host, as the editor, ends with its last call.
    std::string calls;
    for (int i = 0; i < 100; ++i) {
        calls += "[\"_unstage_file\", \"" + name(i) + "\"]\n";
    }
    const CommandResult host = run({VELTO_HOST_PATH, project().string(), "-"}, root(), calls);
    EXPECT_EQ(host.status, 0) << host.err;
    EXPECT_EQ(staged(), "");
    EXPECT_FALSE(fs::exists(project() / ".git/index.lock"));
}

// A small project's first changes of a run are on disk as each call
// returns; a long run of them (a whole new tree staged file by file) shares
// its writes as on a large index, and is on disk once it stops.
class SmallIndexBatchTest : public IndexBatchTest {
protected:
    std::map<std::string, std::string> files() const override { return {{"a.txt", "a\n"}}; }
};

TEST_F(SmallIndexBatchTest, TheFirstChangesAreWrittenAtOnceALongRunOnceItStops) {
    constexpr int count = 300;
    write_new(count);
    for (int i = 0; i < 3; ++i) {
        quietly("_stage_file", name(i));
        EXPECT_EQ(staged(), names(0, i + 1)) << "written before the call returned";
    }
    for (int i = 3; i < count; ++i) {
        quietly("_stage_file", name(i));
    }
    EXPECT_EQ(staged_once_written(names(0, count)), names(0, count));
    EXPECT_FALSE(fs::exists(project() / ".git/index.lock"));
    EXPECT_EQ(git_status({"fsck", "--full"}).status, 0);
    for (int i = 0; i < count; ++i) {
        quietly("_unstage_file", name(i));
    }
    const std::vector<StatusFile> listing = listed();
    EXPECT_EQ(listing, git_listed()) << "the list after a run sees it written";
    EXPECT_EQ(staged(), "");
}

// No lock is kept between writes: a git add or a git commit in a terminal
// while a run goes on succeeds (at worst after waiting out one write of the
// plug-in, as beside another git), and every addition either side made is
// kept.
TEST_F(IndexBatchTest, GitAddAndCommitInATerminalDuringARunSucceedAndLoseNothing) {
    constexpr int count = 150;
    write_new(count);
    for (int i = 0; i < count; ++i) {
        write("theirs" + std::to_string(i), "t\n");
    }
    // Each command tried again after 10 ms while the index is locked,
    // for at most half a second; the lines name what failed.
    auto terminal = std::async(std::launch::async, [this] {
        const std::string retried = "n=0; until git \"$@\" 2>/dev/null; do n=$((n+1)); "
                                    "[ $n -ge 50 ] && echo \"failed: $*\" && break; "
                                    "sleep 0.01; done";
        return run({"sh", "-c",
                    "g() { " + retried + "; }; for i in $(seq 0 " + std::to_string(count - 1) +
                        "); do g add theirs$i; [ $i = 75 ] && g commit -q -m theirs; done; :"},
                   project());
    });
    std::vector<std::string> ours;
    for (int i = 0; i < count; ++i) {
        if (quiet(call("_stage_file", {Value(name(i))}))) {
            ours.push_back(name(i));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const CommandResult terminal_run = terminal.get();
    EXPECT_EQ(terminal_run.out, "") << "git waited on the plug-in for longer than a write";
    EXPECT_EQ(ours.size(), size_t(count));
    EXPECT_TRUE(quiet(call("_get_current_branch_name"))); // has the run written
    EXPECT_EQ(git({"log", "-1", "--format=%s"}), "theirs\n");
    const std::string in_index = "\n" + git({"ls-files"});
    for (int i = 0; i < count; ++i) {
        for (const std::string& added : {name(i), "theirs" + std::to_string(i)}) {
            EXPECT_NE(in_index.find("\n" + added + "\n"), std::string::npos)
                << added << " was lost";
        }
    }
    EXPECT_FALSE(fs::exists(project() / ".git/index.lock"));
    EXPECT_EQ(git_status({"fsck", "--full"}).status, 0);
}

// The editor ends in the middle of a run, however it ends: git finds no
// lock of the plug-in's and a sound index, and what any status list showed
// as staged is staged. (What no list showed yet may be lost.)
TEST_F(IndexBatchTest, ARunKilledBySignalLeavesNoLockAndKeepsWhatTheListShowed) {
    constexpr int calls = 2000;
    constexpr int list_every = 100;
    write_new(calls);
    std::string input;
    for (int i = 0; i < calls; ++i) {
        input += "[\"_stage_file\", \"" + name(i) + "\"]\n";
        if (i % list_every == list_every - 1) {
            input += "[\"_get_modified_files_data\"]\n";
        }
    }
    // A crash dumps no core here.
    rlimit saved_core{};
    getrlimit(RLIMIT_CORE, &saved_core);
    rlimit no_core = saved_core;
    no_core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &no_core);

    const int signals[] = {SIGTERM, SIGINT, SIGKILL, SIGSEGV, SIGABRT};
    int round = 0;
    for (const int signal : signals) {
        SCOPED_TRACE(strsignal(signal));
        git({"reset", "-q"});
        HostProcess host({"--json", project().string(), "-"}, root());
        host.feed(input);
        // Somewhere in the middle, at another place in each round.
        const size_t answered = size_t(500 + 300 * round++);
        ASSERT_TRUE(host.wait_for_lines(answered, std::chrono::seconds(60))) << host.err();
        host.signal(signal);
        // (A sanitizer's build reports a crash and exits with 1 instead.)
        EXPECT_NE(host.finish(), 0);
        EXPECT_LT(std::count(host.out().begin(), host.out().end(), '\n'),
                  calls + calls / list_every)
            << "killed before the run was done";

        std::set<std::string> shown_staged;
        size_t lists = 0;
        std::istringstream records(host.out());
        for (std::string line; std::getline(records, line);) {
            const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_discarded() || record["method"] != "_get_modified_files_data") {
                continue; // the last line may be cut off
            }
            ++lists;
            for (const nlohmann::json& file : record["result"]) {
                if (file["area"] == 1) {
                    shown_staged.insert(file["path"].get<std::string>());
                }
            }
        }
        EXPECT_GE(lists, 4u);
        EXPECT_GE(shown_staged.size(), size_t(4 * list_every));

        EXPECT_FALSE(fs::exists(project() / ".git/index.lock"));
        write("after.txt", "after\n");
        const CommandResult add = git_status({"add", "after.txt"});
        EXPECT_EQ(add.status, 0) << add.err;
        EXPECT_EQ(git_status({"status", "--porcelain"}).status, 0);
        EXPECT_EQ(git_status({"fsck", "--full"}).status, 0);
        const std::string staged_now = "\n" + staged();
        for (const std::string& path : shown_staged) {
            EXPECT_NE(staged_now.find("\n" + path + "\n"), std::string::npos)
                << path << " was shown as staged and is lost";
        }
    }
    setrlimit(RLIMIT_CORE, &saved_core);
}

// Every index write fails (a full disk, to libgit2). A change written at
// once is told by its own call; changes whose write waited are told by the
// next call, which names their files and still does its own work. Nothing
// that was not written is carried by a later write or shown as staged.
TEST_F(IndexBatchTest, AWriteThatFailsLateIsToldByTheNextCallWhichStillRuns) {
    write_new(20);
    const std::string before = read(".git/index");
    struct FileSizeLimit {
        rlimit saved{};
        void (*handler)(int) = SIG_DFL;
        explicit FileSizeLimit(rlim_t bytes) {
            handler = std::signal(SIGXFSZ, SIG_IGN);
            getrlimit(RLIMIT_FSIZE, &saved);
            rlimit limited = saved;
            limited.rlim_cur = bytes;
            setrlimit(RLIMIT_FSIZE, &limited);
        }
        ~FileSizeLimit() {
            setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, handler);
        }
    };
    // The write that fails is the timer's, or the one the list itself asks
    // for.
    for (const bool timer_first : {true, false}) {
        SCOPED_TRACE(timer_first ? "written by the timer" : "written for the list");
        std::vector<CallResult> results;
        CallResult list;
        {
            const FileSizeLimit limit(before.size() / 2); // the index no longer fits; a file does
            for (int i = 0; i < 20; ++i) {
                results.push_back(call("_stage_file", {Value(name(i))}));
            }
            if (timer_first) {
                std::this_thread::sleep_for(std::chrono::milliseconds(400)); // beyond any wait
            }
            list = call("_get_modified_files_data");
        }
        EXPECT_TRUE(reported(results.front(), "Could not write changes to disk"))
            << "the first of a run is written at once";
        // A call that came too late for the run (a loaded machine) writes and
        // tells at once; every other one waits quietly, and the list tells
        // what waited. Either way each path that was not staged is named.
        std::string told = describe(list);
        for (size_t i = 1; i < results.size(); ++i) {
            EXPECT_TRUE(quiet(results[i]) ||
                        reported(results[i], "Could not write changes to disk"))
                << describe(results[i]);
            told += describe(results[i]);
        }
        if (quiet(results.back())) {
            EXPECT_TRUE(reported(list, "Could not write changes to disk")) << describe(list);
        }
        for (int i = 1; i < 20; ++i) {
            EXPECT_NE(told.find("'" + name(i) + "'"), std::string::npos) << name(i) << " unnamed";
        }
        EXPECT_EQ(status_files(list.result), git_listed()) << "the list still comes";
        EXPECT_EQ(status_files(list.result).size(), 20u);
        EXPECT_EQ(read(".git/index"), before);
        EXPECT_FALSE(fs::exists(project() / ".git/index.lock"));
        EXPECT_TRUE(quiet(call("_get_modified_files_data"))) << "told once";
    }
    quietly("_stage_file", name(0));
    EXPECT_EQ(staged_once_written(names(0, 1)), names(0, 1)) << "nothing of the failed runs";
}

} // namespace
} // namespace velto_test
