// The status list on a project of 10,000 files, with and without a Git LFS
// pattern, through the host as the editor calls it after every save, and
// `git status` on the same repository as the baseline of the same run.
#include "bench_support.h"

#include <plugin_host.h>
#include <value.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velto_host::PluginHost;
using velto_host::Value;

constexpr int folders = 100;
constexpr int files_per_folder = 100;
constexpr int images = 50;

// Runs a program quietly; its exit status.
int run(const std::vector<std::string>& argv, const fs::path& cwd) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (error != 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A committed project of folders × files_per_folder scripts, and with `lfs`
// also `images` PNG files stored through Git LFS. Own HOME, removed at exit.
class Project {
public:
    explicit Project(bool lfs) {
        char pattern[] = "/tmp/velto-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::fprintf(stderr, "velto_bench: cannot make a scratch folder\n");
            std::exit(1);
        }
        root_ = pattern;
        fs::create_directories(root_ / "home");
        if (const char* home = std::getenv("HOME")) {
            outer_home_ = home;
        }
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        unsetenv("GIT_DIR");
        unsetenv("GIT_INDEX_FILE");
        // No automatic gc: the commit of 10,000 new files would start one in
        // the background, repacking .git/objects while the cases run and
        // while the folder is removed (which then fails part-way).
        std::ofstream(root_ / "home/.gitconfig")
            << "[user]\n\tname = Bench\n\temail = bench@example.com\n[gc]\n\tauto = 0\n";
        dir_ = root_ / "project";
        for (int f = 0; f < folders; ++f) {
            const fs::path folder = dir_ / ("scenes" + std::to_string(f));
            fs::create_directories(folder);
            for (int i = 0; i < files_per_folder; ++i) {
                std::ofstream(folder / ("node" + std::to_string(i) + ".gd"))
                    << "extends Node\n\nvar id = " << f * files_per_folder + i << "\n";
            }
        }
        bool ok = run({"git", "init", "-q"}, dir_) == 0;
        if (lfs) {
            ok = ok && run({"git", "lfs", "install"}, dir_) == 0 &&
                 run({"git", "lfs", "track", "*.png"}, dir_) == 0;
            fs::create_directories(dir_ / "art");
            for (int i = 0; i < images; ++i) {
                std::ofstream image(dir_ / "art" / ("sprite" + std::to_string(i) + ".png"),
                                    std::ios::binary);
                image << "\x89PNG" << std::string(64 * 1024, char('a' + i % 26));
            }
        }
        ok = ok && run({"git", "add", "-A"}, dir_) == 0 &&
             run({"git", "commit", "-q", "-m", "base"}, dir_) == 0 &&
             run({"git", "status", "--porcelain"}, dir_) == 0;
        std::string error;
        // One plug-in at a time: with the cases interleaved, another case's
        // may still be loaded.
        velto_bench::unload_plugin();
        host_ = ok ? PluginHost::load(VELTO_PLUGIN_PATH, dir_.string(), error) : nullptr;
        if (!host_) {
            std::fprintf(stderr, "velto_bench: %s\n", ok ? error.c_str() : "git failed");
            std::exit(1);
        }
        host_->call("_initialize", {Value(dir_.string())});
    }
    ~Project() {
        host_.reset();
        velto_bench::remove_tree(root_);
        // The cases after this one must not find HOME in a removed folder.
        if (outer_home_) {
            setenv("HOME", outer_home_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }
    PluginHost& host() { return *host_; }
    const fs::path& dir() const { return dir_; }
    // Newer times on the images: each status list has to read them again.
    void touch_images() {
        const auto later = fs::file_time_type::clock::now() + std::chrono::seconds(10);
        for (int i = 0; i < images; ++i) {
            fs::last_write_time(dir_ / "art" / ("sprite" + std::to_string(i) + ".png"), later);
        }
    }

private:
    fs::path root_;
    fs::path dir_;
    std::optional<std::string> outer_home_;
    std::unique_ptr<PluginHost> host_;
};

void plugin_status(benchmark::State& state, bool lfs, bool touched) {
    Project project(lfs);
    if (touched) {
        project.touch_images();
    }
    size_t listed = 0;
    for (auto _ : state) {
        listed = project.host().call("_get_modified_files_data").result.array().size();
        benchmark::DoNotOptimize(listed);
    }
    state.counters["listed"] = double(listed);
}

void git_status(benchmark::State& state, bool lfs) {
    Project project(lfs);
    for (auto _ : state) {
        benchmark::DoNotOptimize(run({"git", "status", "--porcelain"}, project.dir()));
    }
}

void BM_StatusPlugin(benchmark::State& state) {
    plugin_status(state, false, false);
}
void BM_StatusGit(benchmark::State& state) {
    git_status(state, false);
}
void BM_StatusLfsPlugin(benchmark::State& state) {
    plugin_status(state, true, false);
}
void BM_StatusLfsGit(benchmark::State& state) {
    git_status(state, true);
}
// Git writes what it learnt back into the index; the status list leaves the
// index alone, so touched images go through the LFS process on every call.
void BM_StatusLfsTouchedPlugin(benchmark::State& state) {
    plugin_status(state, true, true);
}

BENCHMARK(BM_StatusPlugin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusGit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusLfsPlugin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusLfsGit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusLfsTouchedPlugin)->Unit(benchmark::kMillisecond);

} // namespace
