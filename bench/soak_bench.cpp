// An editor left open for a day: every network-free method called 10,000
// times and 1,000 fetches from a git daemon on the loopback, with the
// resident memory before and after each run. libgit2's own remote listing
// runs the same count as the baseline: it is what the plug-in avoids.
#include "bench_support.h"

#include <plugin_host.h>
#include <value.h>

#include <git2.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velto_bench::resident_kib;
using velto_host::PluginHost;
using velto_host::Value;

// Runs a shell command and ends the program unless it succeeds. A chain joined with && stops at
// its first failure, so later steps never run on a half-made repository.
void must(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

struct Row {
    std::string name;
    int calls;
    long before;
    long after;
};

void print(const Row& row) {
    // The last column scales growth to 1,000 calls so that runs of different length compare: 256
    // KiB over 10,000 calls is 256 * 1000.0 / 10000 = 25.60.
    std::printf("%-34s %6d calls  %8ld KiB -> %8ld KiB  %+7ld KiB  %+8.2f KiB per 1,000\n",
                row.name.c_str(), row.calls, row.before, row.after, row.after - row.before,
                (row.after - row.before) * 1000.0 / row.calls);
}

Row soak(const std::string& name, int calls, const std::function<void()>& body) {
    body(); // first use: caches, lazily loaded libraries
    // Read after the first call, so one-time allocations do not count as growth. `body` therefore
    // runs calls + 1 times in all.
    const long before = resident_kib();
    for (int i = 0; i < calls; ++i) {
        body();
    }
    // The second reading is taken while the row is built, before print can allocate anything.
    Row row{name, calls, before, resident_kib()};
    print(row);
    return row;
}

// git daemon on a free port, serving `root`; stopped by the destructor.
class Daemon {
public:
    Daemon(const fs::path& root, int port) {
        const std::string base = "--base-path=" + root.string();
        const std::string listen = "--port=" + std::to_string(port);
        std::vector<std::string> args = {
            "git",  "daemon", "--reuseaddr", "--export-all", "--listen=127.0.0.1",
            listen, base,     root.string()};
        std::vector<char*> argv;
        // `argv` points into the strings of `args`, so `args` must not change from here until the
        // daemon is spawned.
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "git", nullptr, nullptr, argv.data(), environ) != 0) {
            std::fprintf(stderr, "cannot start git daemon\n");
            std::exit(1);
        }
        // A successful spawn says only that the process exists; the pause gives it time to listen
        // before the first fetch.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~Daemon() {
        kill(pid_, SIGTERM);
        // Waiting after the signal reaps the child, so the daemon is gone and leaves no zombie
        // when the destructor returns.
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

} // namespace

int main(int argc, char** argv) {
    // Calls per method (fetches: a tenth of it); 10,000 unless given.
    const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    // "fetch" as the second argument runs the fetch row alone.
    const bool only_fetch = argc > 2 && std::string(argv[2]) == "fetch";
    char pattern[] = "/tmp/velto-soak-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    fs::create_directories(root / "home");
    // Set before the first git command and before the plug-in is loaded, so both read the
    // configuration written below. Its defaultBranch gives the first commit the branch `main` that
    // is pushed and named in later calls.
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("no_proxy", "*", 1);
    std::ofstream(root / "home/.gitconfig")
        << "[user]\n\tname = Soak\n\temail = soak@example.com\n[init]\n\tdefaultBranch = main\n";
    const fs::path project = root / "project";
    const std::string dir = project.string();
    fs::create_directories(project);
    std::ofstream(project / "a.txt") << "one\ntwo\nthree\n";
    must("git -C '" + dir + "' init -q && git -C '" + dir + "' add -A && git -C '" + dir +
         "' commit -q -m base && git init -q --bare '" + (root / "served.git").string() +
         "' && git -C '" + dir + "' push -q '" + (root / "served.git").string() + "' main");
    // Derived from the process id to keep runs side by side apart, within 20000 to 39999: id 45678
    // gives 20000 + 5678 = 25678.
    const int port = 20000 + getpid() % 20000;
    // The path in the URL is resolved against the daemon's base path, so /served.git is the bare
    // repository just pushed to.
    must("git -C '" + dir + "' remote add origin git://127.0.0.1:" + std::to_string(port) +
         "/served.git");
    // Declared before `host`, so it is destroyed after it and the server outlives the plug-in that
    // fetches from it.
    Daemon daemon(root, port);

    std::string error;
    std::unique_ptr<PluginHost> host = PluginHost::load(VELTO_PLUGIN_PATH, dir, error);
    if (!host) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const long start = resident_kib();
    host->call("_initialize", {Value(dir)});
    const std::string head = [&] {
        FILE* pipe = popen(("git -C '" + dir + "' rev-parse HEAD").c_str(), "r");
        char line[64] = {};
        fgets(line, sizeof(line), pipe);
        pclose(pipe);
        // Keeps the 40 hex digits of the commit id and drops the newline rev-parse prints after
        // them.
        return std::string(line, 40);
    }();
    // Changes one line after the commit, so the status, staging and diff rows have a modified file
    // to work on.
    std::ofstream(project / "a.txt") << "one\n2\nthree\n";

    std::printf("resident memory at start: %ld KiB\n", start);
    auto call = [&](const char* method, std::vector<Value> args = {}) {
        // Each closure keeps its own copy of the arguments, so building them is not repeated per
        // call, but refers to `host`, which must stay loaded until the row is done.
        return [&host, method, args] { host->call(method, args); };
    };
    std::vector<Row> rows;
    if (only_fetch) {
        // A tenth of the calls, as every fetch is a round trip to the daemon. This branch leaves
        // before the other rows and the baseline.
        soak("_fetch from git daemon", n / 10, call("_fetch", {Value("origin")}));
        host->call("_shut_down");
        host.reset();
        fs::remove_all(root);
        return 0;
    }
    // The rows share one project and run in this order, so each method meets the state left by
    // those before it; a.txt has gone through the stage and unstage calls when the diffs start.
    rows.push_back(soak("_get_vcs_name", n, call("_get_vcs_name")));
    rows.push_back(soak("_get_remotes", n, call("_get_remotes")));
    rows.push_back(soak("_create_remote (existing name)", n,
                        call("_create_remote", {Value("origin"), Value("git://x/y.git")})));
    rows.push_back(
        soak("_set_credentials", n,
             call("_set_credentials", {Value("u"), Value("p"), Value(""), Value(""), Value("")})));
    rows.push_back(soak("_get_modified_files_data", n, call("_get_modified_files_data")));
    rows.push_back(soak("_stage_file", n, call("_stage_file", {Value("a.txt")})));
    rows.push_back(soak("_unstage_file", n, call("_unstage_file", {Value("a.txt")})));
    rows.push_back(soak("_get_diff (working tree)", n,
                        call("_get_diff", {Value("a.txt"), Value(int64_t(2))})));
    rows.push_back(
        soak("_get_diff (commit)", n, call("_get_diff", {Value(head), Value(int64_t(0))})));
    rows.push_back(soak("_get_line_diff", n,
                        call("_get_line_diff", {Value("a.txt"), Value("one\nTWO\nthree\n")})));
    rows.push_back(
        soak("_get_previous_commits", n, call("_get_previous_commits", {Value(int64_t(10))})));
    rows.push_back(soak("_get_branch_list", n, call("_get_branch_list")));
    rows.push_back(soak("_get_current_branch_name", n, call("_get_current_branch_name")));
    rows.push_back(
        soak("_create_branch (existing name)", n, call("_create_branch", {Value("main")})));
    rows.push_back(
        soak("_checkout_branch (current)", n, call("_checkout_branch", {Value("main")})));
    rows.push_back(soak("_fetch from git daemon", n / 10, call("_fetch", {Value("origin")})));

    // The baseline: libgit2's own listing of remotes, as the plug-in did before.
    git_libgit2_init();
    git_repository* repository = nullptr;
    // Opened once outside the measured bodies, so the baseline rows show the remote calls alone
    // and not the cost of opening a repository.
    git_repository_open(&repository, dir.c_str());
    soak("baseline: git_remote_list", n, [&] {
        git_strarray names = {};
        git_remote_list(&names, repository);
        // Freed in each call, as is the remote in the next row; otherwise the baseline's growth
        // would include its own results.
        git_strarray_dispose(&names);
    });
    soak("baseline: git_remote_lookup", n, [&] {
        git_remote* remote = nullptr;
        git_remote_lookup(&remote, repository, "origin");
        git_remote_free(remote);
    });
    // The repository has to be freed while libgit2 is still initialised, so this comes before the
    // shutdown.
    git_repository_free(repository);
    git_libgit2_shutdown();

    host->call("_shut_down");
    // Taken after _shut_down but before the host is released, so the figure still includes the
    // loaded plug-in.
    std::printf("resident memory at end: %ld KiB\n", resident_kib());
    host.reset();
    fs::remove_all(root);
    return 0;
}
