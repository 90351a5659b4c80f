// Stage and unstage calls that come in a quick run on a large index are
// written together: what git sees once the run stops, and what every other
// method sees at once, is every change the run made.
#include "test_support.h"

#include <sys/resource.h>

#include <chrono>
#include <csignal>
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

// While a run holds the lock, git add waits or is refused, as it is while
// another git add runs: every addition either side reported is kept.
TEST_F(IndexBatchTest, AProgramStagingBesideARunLosesNoAddition) {
    constexpr int count = 150;
    write_new(count);
    for (int i = 0; i < count; ++i) {
        write("theirs" + std::to_string(i), "t\n");
    }
    auto other = git_adds_meanwhile(project(), count);
    std::vector<std::string> ours;
    for (int i = 0; i < count; ++i) {
        if (quiet(call("_stage_file", {Value(name(i))}))) {
            ours.push_back(name(i));
        }
    }
    const std::vector<std::string> theirs = other.get();
    EXPECT_TRUE(quiet(call("_get_current_branch_name"))); // has the run written
    const std::string listed_staged = "\n" + staged();
    std::vector<std::string> all = ours;
    all.insert(all.end(), theirs.begin(), theirs.end());
    for (const std::string& added : all) {
        EXPECT_NE(listed_staged.find("\n" + added + "\n"), std::string::npos)
            << added << " was lost";
    }
    EXPECT_GT(all.size(), 0u);
    EXPECT_EQ(git_status({"fsck", "--full"}).status, 0);
}

// Every index write fails (a full disk, to libgit2): whether a change was
// written at once or waited, the editor is told, and what was not written
// is not carried by a later write or shown as staged.
TEST_F(IndexBatchTest, AWriteThatFailsIsToldAndTakenBack) {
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
    std::vector<CallResult> results;
    {
        const FileSizeLimit limit(before.size() / 2); // the index no longer fits; a new file does
        for (int i = 0; i < 20; ++i) {
            results.push_back(call("_stage_file", {Value(name(i))}));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400)); // beyond any wait
        results.push_back(call("_get_modified_files_data"));
    }
    EXPECT_TRUE(reported(results.front(), "Could not write changes to disk"))
        << "the first of a run is written at once";
    int told = 0;
    for (size_t i = 1; i < results.size(); ++i) {
        if (!quiet(results[i])) {
            EXPECT_TRUE(reported(results[i], "Could not write changes to disk"))
                << describe(results[i]);
            ++told;
        }
    }
    if (!quiet(results.back())) {
        EXPECT_EQ(results.back().result.array().size(), 0u) << "refused, not run";
    }
    EXPECT_GE(told, 1) << "the changes that waited were not written";
    EXPECT_EQ(read(".git/index"), before);
    EXPECT_FALSE(fs::exists(project() / ".git/index.lock"));
    EXPECT_EQ(listed(), git_listed());
    quietly("_stage_file", name(0));
    EXPECT_EQ(staged_once_written(names(0, 1)), names(0, 1)) << "nothing of the failed run";
}

} // namespace
} // namespace velto_test
