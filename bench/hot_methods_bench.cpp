// The methods the editor calls on every refresh and keystroke, each timed
// three ways on the same repository in the same run: the plug-in through the
// host, as the editor calls it; libgit2 alone with the same options; and the
// git command line doing the same job. bench/README.md explains the table.
#include "bench_support.h"
#include "floors.h"
#include "libgit2_baseline.h"
#include "table_reporter.h"

#include <json.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sys/wait.h>

namespace velto_bench {
namespace {

constexpr int64_t all_commits = INT64_MAX;

struct Sizes {
    std::vector<int> status_files{1000, 10000};
    std::vector<int> history_commits{100, 10000};
    std::vector<int> line_diff_lines{1000, 10000, megabyte_lines()};
    int staging_tree = 20000;
    bool stage_all = false;

    static int megabyte_lines() { return (1 << 20) / 27; }
};

std::string lines_label(int lines) {
    return lines == Sizes::megabyte_lines() ? "1 MB" : std::to_string(lines / 1000) + "k lines";
}

std::string count_label(int count, const char* unit) {
    const std::string number = count >= 1000 && count % 1000 == 0
                                   ? std::to_string(count / 1000) + "k"
                                   : std::to_string(count);
    return number + " " + unit;
}

using Body = std::function<void(benchmark::State&)>;

benchmark::internal::Benchmark* add(const std::string& work, const std::string& size,
                                    const char* side, Body body, bool manual_time = false) {
    benchmark::internal::Benchmark* case_ =
        benchmark::RegisterBenchmark((work + "/" + size + "/" + side).c_str(), body);
    case_->Unit(benchmark::kMillisecond);
    // A child process is timed by the clock; a call in this process by its
    // CPU time, which other work on the machine disturbs least.
    if (manual_time) {
        case_->UseManualTime();
    } else if (std::strcmp(side, "git") == 0) {
        case_->UseRealTime();
    }
    if (smoke_run()) {
        case_->Iterations(1);
    } else if (work.rfind("stage ", 0) == 0) {
        // Staging changes its tree: one round, whatever --benchmark_repetitions says.
        case_->Repetitions(1);
    }
    return case_;
}

void timed_process(benchmark::State& state, const std::vector<std::string>& argv,
                   const fs::path& cwd) {
    for (auto _ : state) {
        run_process(argv, cwd);
    }
}

// ---- status ----

void status_cases(int files) {
    const std::string size = count_label(files, "files");
    add("status", size, "plug-in", [files](benchmark::State& state) {
        PluginHost& host = plugin_for(status_repository(files));
        call(host, "_get_modified_files_data", {});
        for (auto _ : state) {
            benchmark::DoNotOptimize(call(host, "_get_modified_files_data", {}));
        }
    });
    add("status", size, "libgit2", [files](benchmark::State& state) {
        const Repository repo = open_repository(status_repository(files));
        bare_status(repo.get());
        for (auto _ : state) {
            benchmark::DoNotOptimize(bare_status(repo.get()));
        }
    });
    add("status", size, "git", [files](benchmark::State& state) {
        timed_process(state, {"git", "status", "--porcelain", "-uall"}, status_repository(files));
    });
    // A repeated call above is served by the plug-in's kept list; the first
    // call on a repository just opened is the whole pass on both sides, the
    // plug-in's with the stamps that make the next call quick.
    const std::string first = "status, first call";
    add(first, size, "plug-in", [files](benchmark::State& state) {
        for (auto _ : state) {
            state.PauseTiming();
            PluginHost& host = reopen_plugin(status_repository(files));
            state.ResumeTiming();
            benchmark::DoNotOptimize(call(host, "_get_modified_files_data", {}));
        }
    });
    add(first, size, "libgit2", [files](benchmark::State& state) {
        Repository repo;
        for (auto _ : state) {
            state.PauseTiming(); // the last one is closed outside the timing too
            repo = open_repository(status_repository(files));
            state.ResumeTiming();
            benchmark::DoNotOptimize(bare_status(repo.get()));
        }
    });
}

// ---- the editor's refresh ----

// What happened in a project since the editor's last refresh.
enum class Since { Nothing, AFewSaved, AStage, ACommit, ANewFile };

// A copy of the clean project for a case that changes it its own way, its
// index refreshed after the copy (the files have new inodes).
struct RefreshCopy {
    fs::path project;
    std::string file; // tracked, in the tree's middle
};
const RefreshCopy& refresh_copy(int files, Since since) {
    static std::map<std::pair<int, Since>, RefreshCopy> made;
    const auto found = made.find({files, since});
    if (found != made.end()) {
        return found->second;
    }
    const fs::path copy =
        scratch() / ("refresh-" + std::to_string(int(since)) + "-" + std::to_string(files));
    const std::string quoted = "'" + copy.string() + "'";
    shell("cp -a '" + refresh_repository(files, false).string() + "' " + quoted + " && cd " +
          quoted + " && git status --porcelain >/dev/null");
    std::string file =
        shell("cd " + quoted + " && git ls-files | sed -n " + std::to_string(files / 2) + "p");
    while (!file.empty() && file.back() == '\n') {
        file.pop_back();
    }
    return made.emplace(std::make_pair(files, since), RefreshCopy{copy, file}).first->second;
}

const fs::path& refresh_project(int files, Since since) {
    return since == Since::Nothing || since == Since::AFewSaved
               ? refresh_repository(files, since == Since::AFewSaved)
               : refresh_copy(files, since).project;
}

// The change of one round, outside the timing: each time other content, or
// another new file.
void change_since(int files, Since since) {
    static int round = 0;
    ++round;
    const std::string text = "round " + std::to_string(round) + "\n";
    if (since == Since::AFewSaved) {
        change_a_few(refresh_repository(files, true), files);
        return;
    }
    const RefreshCopy& copy = refresh_copy(files, since);
    const std::string in = "cd '" + copy.project.string() + "' && ";
    if (since == Since::ANewFile) {
        const fs::path folder = (copy.project / copy.file).parent_path();
        std::ofstream(folder / ("new-" + std::to_string(round) + ".txt")) << text;
        return;
    }
    std::ofstream(copy.project / copy.file) << text;
    shell(in + (since == Since::AStage
                    ? "git add -- '" + copy.file + "'"
                    : "git commit -q -am 'Round " + std::to_string(round) + "'"));
}

// The status list the editor asks for each time its window gains focus, on a
// clean project: with nothing changed since the last refresh, with a few
// files saved again since, after a stage of a changed file, after a commit of
// one, or with a new untracked file (changed before each round, outside the
// timing). Every side is timed by the clock: the plug-in's threads and git's
// are part of the wait. The bare side is libgit2's whole pass each time.
void refresh_cases(int files) {
    const std::string size = count_label(files, "files");
    const std::pair<Since, const char*> kinds[] = {
        {Since::Nothing, "refresh, nothing changed"},
        {Since::AFewSaved, "refresh, a few files changed"},
        {Since::AStage, "refresh, after a stage"},
        {Since::ACommit, "refresh, after a commit"},
        {Since::ANewFile, "refresh, a new file"},
    };
    for (const auto& [since, work] : kinds) {
        const auto prepare = [files, since = since](benchmark::State& state) {
            if (since != Since::Nothing) {
                state.PauseTiming();
                change_since(files, since);
                state.ResumeTiming();
            }
        };
        add(work, size, "plug-in", [files, since = since, prepare](benchmark::State& state) {
            PluginHost& host = plugin_for(refresh_project(files, since));
            call(host, "_get_modified_files_data", {});
            for (auto _ : state) {
                prepare(state);
                benchmark::DoNotOptimize(call(host, "_get_modified_files_data", {}));
            }
        })->UseRealTime();
        add(work, size, "libgit2", [files, since = since, prepare](benchmark::State& state) {
            const Repository repo = open_repository(refresh_project(files, since));
            bare_status(repo.get());
            for (auto _ : state) {
                prepare(state);
                benchmark::DoNotOptimize(bare_status(repo.get()));
            }
        })->UseRealTime();
        add(work, size, "git", [files, since = since, prepare](benchmark::State& state) {
            const fs::path project = refresh_project(files, since);
            for (auto _ : state) {
                prepare(state);
                run_process({"git", "status", "--porcelain", "-uall"}, project);
            }
        });
    }
}

// ---- history ----

std::vector<std::string> git_log(int64_t max_commits) {
    std::vector<std::string> argv = {"git", "log", "--format=%H%n%an <%ae>%n%ad%n%B"};
    if (max_commits != all_commits) {
        argv.push_back("-n");
        argv.push_back(std::to_string(max_commits + 1));
    }
    return argv;
}

void history_cases(int commits, int64_t max_commits) {
    const std::string work =
        max_commits == all_commits ? "history, all" : "history, max " + std::to_string(max_commits);
    const std::string size = count_label(commits, "commits");
    add(work, size, "plug-in", [commits, max_commits](benchmark::State& state) {
        PluginHost& host = plugin_for(history_repository(commits));
        call(host, "_get_previous_commits", {Value(max_commits)});
        for (auto _ : state) {
            benchmark::DoNotOptimize(call(host, "_get_previous_commits", {Value(max_commits)}));
        }
    });
    // The first call after the repository was opened: nothing kept from an
    // earlier call can help.
    // The first call's bare side walks and builds the same strings; the
    // repeated call's keeps the walk's order, as the plug-in does.
    const std::string first = work + ", first call (bare walks, same strings)";
    add(first, size, "plug-in", [commits, max_commits](benchmark::State& state) {
        for (auto _ : state) {
            state.PauseTiming();
            PluginHost& host = reopen_plugin(history_repository(commits));
            state.ResumeTiming();
            benchmark::DoNotOptimize(call(host, "_get_previous_commits", {Value(max_commits)}));
        }
    });
    for (const bool first_call : {false, true}) {
        const std::string row = first_call ? first : work;
        // Like for like: a repeated call keeps the walk's order as the
        // plug-in does; a first call walks on a repository just opened.
        add(row, size, "libgit2", [commits, max_commits, first_call](benchmark::State& state) {
            Repository repo = open_repository(history_repository(commits));
            KeptOrder kept;
            if (!first_call) {
                bare_history(repo.get(), max_commits, kept);
            }
            for (auto _ : state) {
                if (first_call) { // a repository just opened, as the plug-in's is
                    state.PauseTiming();
                    // The last one goes first, as the plug-in's reopening
                    // unloads before it loads: the new one's allocations
                    // land among the old one's freed blocks on both sides.
                    repo.reset();
                    repo = open_repository(history_repository(commits));
                    state.ResumeTiming();
                    benchmark::DoNotOptimize(bare_history(repo.get(), max_commits));
                } else {
                    benchmark::DoNotOptimize(bare_history(repo.get(), max_commits, kept));
                }
            }
        });
        add(row, size, "git", [commits, max_commits](benchmark::State& state) {
            timed_process(state, git_log(max_commits), history_repository(commits));
        });
    }
}

// ---- line diff ----

void line_diff_cases(int lines) {
    const std::string size = lines_label(lines);
    add("line diff", size, "plug-in", [lines](benchmark::State& state) {
        const LineDiffRepository& made = line_diff_repository(lines);
        PluginHost& host = plugin_for(made.path);
        const std::vector<Value> args = {Value("player.gd"), Value(made.edited)};
        call(host, "_get_line_diff", args);
        for (auto _ : state) {
            benchmark::DoNotOptimize(call(host, "_get_line_diff", args));
        }
    });
    add("line diff", size, "libgit2", [lines](benchmark::State& state) {
        const LineDiffRepository& made = line_diff_repository(lines);
        const Repository repo = open_repository(made.path);
        bare_line_diff(repo.get(), "player.gd", made.edited);
        for (auto _ : state) {
            benchmark::DoNotOptimize(bare_line_diff(repo.get(), "player.gd", made.edited));
        }
    });
    add("line diff", size, "git", [lines](benchmark::State& state) {
        timed_process(state, {"git", "diff", "-U0", "--", "player.gd"},
                      line_diff_repository(lines).path);
    });
}

// ---- diff ----

// A commit as a game team makes one: six files of a project (a script, a
// scene, a resource, a shader, the project settings, a note), each changed
// in a few places, some lines added or removed. The commit's id.
const std::string& six_file_commit() {
    static std::string id;
    if (!id.empty()) {
        return id;
    }
    const fs::path project = scratch() / "diff-six" / "project";
    fs::create_directories(project);
    shell("git init -q '" + project.string() + "'");
    const std::vector<std::pair<std::string, int>> files = {
        {"player.gd", 420},      {"level.tscn", 900},   {"enemy.tres", 160},
        {"water.gdshader", 120}, {"project.godot", 80}, {"NOTES.md", 60}};
    auto write = [&project](const std::string& name, int lines, int edit) {
        std::ofstream out(project / name, std::ios::binary);
        for (int i = 0; i < lines; ++i) {
            const bool changed = edit > 0 && i % 37 < 3 + edit % 3 && i / 37 % 2 == edit % 2;
            out << name << " line " << i << (changed ? " = tuned " : " = ") << i * 13 % 997
                << (i % 11 == 0 ? " # a remark about this line\n" : "\n");
            if (changed && i % 5 == 0) {
                out << "\tadded after " << i << "\n";
            }
        }
    };
    for (size_t i = 0; i < files.size(); ++i) {
        write(files[i].first, files[i].second, 0);
    }
    shell("cd '" + project.string() + "' && git add -A && git commit -q -m Base");
    for (size_t i = 0; i < files.size(); ++i) {
        write(files[i].first, files[i].second, int(i) + 1);
    }
    shell("cd '" + project.string() + "' && git add -A && git commit -q -m Tuning");
    id = shell("git -C '" + project.string() + "' rev-parse HEAD").substr(0, 40);
    return id;
}

const fs::path& six_file_project() {
    static const fs::path project = (six_file_commit(), scratch() / "diff-six" / "project");
    return project;
}

// The plug-in's time over the bare side's, both on this thread's CPU clock,
// in rounds of ten calls each that alternate and take turns to go first:
// the median of the rounds' ratios. Both see the same load and the same
// state of the host's memory, which separate cases a second apart do not
// on a busy machine.
double alternating_ratio(const std::function<void()>& plugin, const std::function<void()>& bare) {
    const auto cpu_time = [] {
        timespec now = {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
    };
    const auto timed = [&](const std::function<void()>& work) {
        const double start = cpu_time();
        for (int i = 0; i < 10; ++i) {
            work();
        }
        return cpu_time() - start;
    };
    std::vector<double> ratios;
    for (int round = 0; round < 21; ++round) {
        const double first = timed(round % 2 == 0 ? plugin : bare);
        const double second = timed(round % 2 == 0 ? bare : plugin);
        ratios.push_back(round % 2 == 0 ? first / second : second / first);
    }
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    return ratios[ratios.size() / 2];
}

// One diff row: the plug-in's call, bare libgit2 building plain values and
// git. The same row again against a bare side that builds the host's values
// as the plug-in must (bare_diff_host_values): the plug-in's own cost. Each
// bare case also gives the plug-in's time over its own with the two
// alternating (the plugin_ratio counter), which load moves least.
struct DiffRow {
    std::string work, size;
    std::function<fs::path()> project;
    std::function<std::string()> identifier; // the file, or the commit's id
    int area;                                // 2: the working file; 0: a commit
    std::function<std::vector<std::string>()> git;
};

void diff_row_cases(const DiffRow& row) {
    const auto plugin_side = [row](benchmark::State& state) {
        PluginHost& host = plugin_for(row.project());
        const std::vector<Value> args = {Value(row.identifier()), Value(row.area)};
        call(host, "_get_diff", args);
        for (auto _ : state) {
            benchmark::DoNotOptimize(call(host, "_get_diff", args));
        }
    };
    const auto bare_side = [row](auto bare) {
        return [row, bare](benchmark::State& state) {
            const Repository repo = open_repository(row.project());
            const std::string path = row.area == 2 ? row.identifier() : "";
            const std::string commit = row.area == 2 ? "" : row.identifier();
            bare(repo.get(), path, commit);
            for (auto _ : state) {
                benchmark::DoNotOptimize(bare(repo.get(), path, commit));
            }
            if (!smoke_run()) {
                PluginHost& host = plugin_for(row.project());
                const std::vector<Value> args = {Value(row.identifier()), Value(row.area)};
                state.counters["plugin_ratio"] =
                    alternating_ratio([&] { call(host, "_get_diff", args); },
                                      [&] { bare(repo.get(), path, commit); });
            }
        };
    };
    add(row.work, row.size, "plug-in", plugin_side);
    add(row.work, row.size, "libgit2", bare_side(bare_diff));
    add(row.work, row.size, "git",
        [row](benchmark::State& state) { timed_process(state, row.git(), row.project()); });
    const std::string same_values = row.work + " (bare builds the host's values)";
    add(same_values, row.size, "plug-in", plugin_side);
    add(same_values, row.size, "libgit2", [row, bare_side](benchmark::State& state) {
        // Like for like only while both make the same values.
        const Repository repo = open_repository(row.project());
        const Value made = row.area == 2 ? bare_diff_host_values(repo.get(), row.identifier(), "")
                                         : bare_diff_host_values(repo.get(), "", row.identifier());
        const Value shown =
            call(plugin_for(row.project()), "_get_diff", {Value(row.identifier()), Value(row.area)})
                .result;
        if (made != shown || made.array().empty()) {
            fail("the bare diff's host values differ from the plug-in's");
        }
        bare_side(bare_diff_host_values)(state);
    });
}

void diff_cases() {
    const auto diff_project = [] { return diff_repository().path; };
    diff_row_cases(
        {"diff, file", "300 lines", diff_project, [] { return diff_repository().file; }, 2,
         [] {
             return std::vector<std::string>{"git", "diff", "-U2", "--", diff_repository().file};
         }});
    diff_row_cases({"diff, commit", "300 lines", diff_project,
                    [] { return diff_repository().commit; }, 0,
                    [] {
                        return std::vector<std::string>{"git", "show", "-U2",
                                                        "--format=", diff_repository().commit};
                    }});
    diff_row_cases(
        {"diff, commit", "6 files", six_file_project, six_file_commit, 0, [] {
             return std::vector<std::string>{"git", "show", "-U2", "--format=", six_file_commit()};
         }});
}

// ---- staging ----

// A fresh staging tree; with `objects_exist`, every file's object is in the
// repository already (staged once and unstaged again, as after a reset), so
// staging only writes index entries.
fs::path staging_tree(int tree, bool objects_exist) {
    const fs::path project = staging_repository(tree);
    if (objects_exist) {
        run_process({"git", "add", "-A"}, project);
        run_process({"git", "reset", "-q"}, project);
    }
    return project;
}

// Each iteration stages the next `per_iteration` untracked files, one call
// each, in a tree of `tree` untracked files; staged files stay staged.
void staging_cases(int tree, int per_iteration, bool objects_exist = false) {
    const std::string work =
        (per_iteration == 1      ? "stage 1 file"
         : per_iteration == tree ? "stage all files"
                                 : "stage " + std::to_string(per_iteration) + " files") +
        (objects_exist ? ", objects exist" : "");
    const std::string size = count_label(tree, "untracked");
    auto next_files = [tree, per_iteration](int& next) {
        std::vector<std::string> files;
        for (int i = 0; i < per_iteration; ++i, ++next) {
            files.push_back(staging_file(next % tree));
        }
        return files;
    };
    // A quick run of stage calls on a large index is written by a thread of
    // the plug-in while the run goes on and once it stops: the whole
    // process's CPU time counts, and each round ends with a call that has
    // the index written.
    add(work, size, "plug-in", [tree, objects_exist, next_files](benchmark::State& state) {
        PluginHost& host = plugin_for(staging_tree(tree, objects_exist));
        int next = 0;
        for (auto _ : state) {
            for (const std::string& file : next_files(next)) {
                call(host, "_stage_file", {Value(file)});
            }
            call(host, "_get_current_branch_name", {});
        }
    })->MeasureProcessCPUTime();
    // Staging a whole tree, libgit2 writes the index once at the end, as git
    // add -A does (one write per file of a 20k-file index takes minutes).
    add(work, size, "libgit2",
        [tree, per_iteration, objects_exist, next_files](benchmark::State& state) {
            const Repository repo = open_repository(staging_tree(tree, objects_exist));
            int next = 0;
            for (auto _ : state) {
                if (per_iteration == tree) {
                    bare_stage(repo.get(), next_files(next));
                    continue;
                }
                for (const std::string& file : next_files(next)) {
                    bare_stage(repo.get(), {file});
                }
            }
        });
    if (per_iteration == tree) {
        // git's own way to stage everything: one process for the whole tree.
        // Each round starts from the same state as the plug-in's: with
        // fresh objects a new tree, else the objects left by the last round.
        add(work, size, "git", [tree, objects_exist](benchmark::State& state) {
            fs::path project = staging_tree(tree, objects_exist);
            for (auto _ : state) {
                run_process({"git", "add", "-A"}, project);
                state.PauseTiming();
                if (objects_exist) {
                    run_process({"git", "reset", "-q"}, project);
                } else {
                    project = staging_tree(tree, false);
                }
                state.ResumeTiming();
            }
        });
    } else {
        add(work, size, "git", [tree, next_files](benchmark::State& state) {
            const fs::path project = staging_repository(tree);
            int next = 0;
            for (auto _ : state) {
                for (const std::string& file : next_files(next)) {
                    run_process({"git", "add", "--", file}, project);
                }
            }
        });
    }
}

// ---- velto-host ----

// What one more call costs through the command line, its output included
// (the --json record, or the result laid out for a person): a velto-host run
// with many calls on standard input, less a run with one, over the calls
// added. Like the in-process row it is set beside, every call counted comes
// after a first. Whole processes are timed by the clock, which a busy
// machine moves by milliseconds: the calls added are as many as take about
// a quarter of a second, so that start-up and its noise are a small part of
// the difference, and the figure is the median of seven rounds. Each round
// also times as many calls in this process by the clock (the "in_process"
// and "ratio" counters): the like-for-like figure for a call whose plug-in
// works on threads of its own (status), where the in-process row counts the
// calling thread's CPU time only. The three timings of a round come one just
// after the other, in turn first, so that a change of load meets them alike.
void host_case(const std::string& work, const std::string& size,
               std::function<fs::path()> project_of, std::vector<Value> call_line, bool json) {
    benchmark::internal::Benchmark* case_ = add(
        work + (json ? " via velto-host --json" : " via velto-host"), size, "velto-host",
        [project_of, call_line, json](benchmark::State& state) {
            const fs::path project = project_of();
            const std::string line =
                velto_host::dump_json(velto_host::to_json(Value(velto_host::Array(call_line))));
            const auto calls_file = [&](const char* name, int calls) {
                const fs::path path = project.parent_path() / name;
                std::ofstream out(path, std::ios::binary);
                for (int i = 0; i < calls; ++i) {
                    out << line << '\n';
                }
                return path;
            };
            const char* override_path = std::getenv("VELTO_BENCH_HOST");
            std::vector<std::string> argv = {override_path ? override_path : VELTO_HOST_PATH,
                                             "--color=never", project.string(), "-"};
            if (json) {
                argv[1] = "--json";
            }
            const fs::path single = calls_file("call.jsonl", 1);
            run_process(argv, project, single); // the files in the page cache
            // Enough calls added for a quarter of a second, found by runs of
            // eight times more calls until they take a tenth.
            int added = 4;
            while (!smoke_run()) {
                const fs::path probe = calls_file("calls.jsonl", 1 + added);
                const double one = run_process(argv, project, single).seconds;
                const double extra = run_process(argv, project, probe).seconds - one;
                if (extra >= 0.1 || added >= 4000) {
                    added = int(std::clamp(added * 0.25 / std::max(extra, 1e-3), 4.0, 4000.0));
                    break;
                }
                added *= 8;
            }
            const fs::path input = calls_file("calls.jsonl", 1 + added);
            const std::string method = call_line.front().string();
            const std::vector<Value> args(call_line.begin() + 1, call_line.end());
            PluginHost& host = plugin_for(project);
            call(host, method, args);
            const auto in_process = [&] {
                const auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < added; ++i) {
                    benchmark::DoNotOptimize(call(host, method, args));
                }
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                    .count();
            };
            const int rounds = smoke_run() ? 1 : 7;
            const auto median = [](std::vector<double> values) {
                std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
                return values[values.size() / 2];
            };
            for (auto _ : state) {
                std::vector<double> host_per_call;
                std::vector<double> in_process_per_call;
                for (int round = 0; round < rounds; ++round) {
                    double one = 0;
                    double many = 0;
                    double here = 0;
                    if (round % 2 == 0) {
                        one = run_process(argv, project, single).seconds;
                        many = run_process(argv, project, input).seconds;
                        here = in_process();
                    } else {
                        here = in_process();
                        many = run_process(argv, project, input).seconds;
                        one = run_process(argv, project, single).seconds;
                    }
                    host_per_call.push_back(std::max(0.0, many - one) / added);
                    in_process_per_call.push_back(here / added);
                }
                const double per_call = median(host_per_call);
                const double here = median(in_process_per_call);
                state.SetIterationTime(per_call);
                state.counters["in_process"] = here;
                state.counters["ratio"] = per_call / here;
            }
            state.counters["calls"] = added;
        },
        true);
    // One iteration, itself a median of rounds: iterations chosen by the time
    // per call would run a small call's whole processes for minutes.
    case_->Iterations(1);
}

// ---- peak memory ----

// Runs `body` once in a child process whose peak resident size is reset just
// before; the growth of that peak during the call, in KiB.
long peak_of(const std::function<void()>& prepare, const std::function<void()>& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        fail("cannot make a pipe");
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        prepare();
        reset_peak_resident();
        const long before = resident_kib();
        body();
        const long growth = peak_resident_kib() - before;
        if (write(fds[1], &growth, sizeof growth) != sizeof growth) {
            _exit(1);
        }
        _exit(0);
    }
    close(fds[1]);
    long growth = -1;
    if (read(fds[0], &growth, sizeof growth) != sizeof growth) {
        growth = -1;
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return growth;
}

void peak_cases(const Sizes& sizes) {
    auto record = [](const std::string& work, const std::string& size, const fs::path& project,
                     const std::string& method, std::vector<Value> args,
                     std::function<void(git_repository*)> bare, std::vector<std::string> git) {
        PeakRow row{work, size, 0, 0, 0};
        row.plugin_kib =
            peak_of([&] { plugin_for(project); }, [&] { call(plugin_for(project), method, args); });
        Repository repo;
        row.libgit2_kib =
            peak_of([&] { repo = open_repository(project); }, [&] { bare(repo.get()); });
        row.git_kib = run_process(git, project).peak_kib;
        add_peak_row(row);
    };
    for (const int commits : sizes.history_commits) {
        record(
            "history, all", count_label(commits, "commits"), history_repository(commits),
            "_get_previous_commits", {Value(all_commits)},
            [](git_repository* repo) { bare_history(repo, all_commits); }, git_log(all_commits));
    }
    for (const int files : sizes.status_files) {
        record("status", count_label(files, "files"), status_repository(files),
               "_get_modified_files_data", {}, [](git_repository* repo) { bare_status(repo); },
               {"git", "status", "--porcelain", "-uall"});
    }
    // The editor's next refresh: the plug-in holds the list of the call
    // before; bare libgit2 has its index loaded by a pass before.
    for (const int files : sizes.status_files) {
        for (const Since since : {Since::Nothing, Since::AStage}) {
            const fs::path& project = refresh_project(files, since);
            PeakRow row{since == Since::Nothing ? "status, refresh, nothing changed"
                                                : "status, refresh, after a stage",
                        count_label(files, "files"), 0, 0, 0};
            row.plugin_kib = peak_of(
                [&] {
                    call(plugin_for(project), "_get_modified_files_data", {});
                    if (since != Since::Nothing) {
                        change_since(files, since);
                    }
                },
                [&] { call(plugin_for(project), "_get_modified_files_data", {}); });
            Repository repo;
            row.libgit2_kib = peak_of(
                [&] {
                    repo = open_repository(project);
                    bare_status(repo.get());
                    if (since != Since::Nothing) {
                        change_since(files, since);
                    }
                },
                [&] { bare_status(repo.get()); });
            row.git_kib = run_process({"git", "status", "--porcelain", "-uall"}, project).peak_kib;
            add_peak_row(row);
        }
    }
    const int lines = Sizes::megabyte_lines();
    const LineDiffRepository& made = line_diff_repository(lines);
    record("line diff", lines_label(lines), made.path, "_get_line_diff",
           {Value("player.gd"), Value(made.edited)},
           [&made](git_repository* repo) { bare_line_diff(repo, "player.gd", made.edited); },
           {"git", "diff", "-U0", "--", "player.gd"});
}

Sizes sizes_of_run() {
    Sizes sizes;
    if (smoke_run()) {
        sizes.status_files = {1000};
        sizes.history_commits = {100};
        sizes.line_diff_lines = {1000};
        sizes.staging_tree = 200;
    }
    if (large_run()) {
        sizes.status_files.push_back(100000);
        sizes.history_commits.push_back(100000);
        sizes.stage_all = true;
    }
    return sizes;
}

} // namespace

void register_cases() {
    const Sizes sizes = sizes_of_run();
    for (const int files : sizes.status_files) {
        status_cases(files);
    }
    for (const int files : sizes.status_files) {
        refresh_cases(files);
    }
    for (const int commits : sizes.history_commits) {
        history_cases(commits, 10);
        history_cases(commits, all_commits);
    }
    for (const int lines : sizes.line_diff_lines) {
        line_diff_cases(lines);
    }
    diff_cases();
    // The floor of each row (bench/floors.h); the line diff's is bare libgit2.
    for (const int files : sizes.status_files) {
        const std::string size = count_label(files, "files");
        add("status", size, "floor", status_floor([files] { return status_repository(files); }));
        for (const bool changed : {false, true}) {
            add(changed ? "refresh, a few files changed" : "refresh, nothing changed", size,
                "floor",
                status_floor([files, changed] { return refresh_repository(files, changed); }))
                ->UseRealTime();
        }
    }
    for (const int commits : sizes.history_commits) {
        for (const int64_t max_commits : {int64_t(10), all_commits}) {
            const std::string work = max_commits == all_commits
                                         ? "history, all"
                                         : "history, max " + std::to_string(max_commits);
            for (const char* call : {"", ", first call"}) {
                add(work + call, count_label(commits, "commits"), "floor",
                    history_floor(commits, max_commits));
            }
        }
    }
    add("diff, file", "300 lines", "floor", file_diff_floor());
    add("diff, commit", "300 lines", "floor", commit_diff_floor());
    staging_cases(sizes.staging_tree, 1);
    staging_cases(sizes.staging_tree, 100);
    if (sizes.stage_all || smoke_run()) {
        staging_cases(sizes.staging_tree, sizes.staging_tree);
        staging_cases(sizes.staging_tree, sizes.staging_tree, true);
    }
    // Each row through velto-host, its output as JSON and laid out.
    for (const bool json : {true, false}) {
        const int files = sizes.status_files.back();
        host_case(
            "status", count_label(files, "files"), [files] { return status_repository(files); },
            {Value("_get_modified_files_data")}, json);
        const int lines = sizes.line_diff_lines.back();
        host_case(
            "line diff", lines_label(lines), [lines] { return line_diff_repository(lines).path; },
            {Value("_get_line_diff"), Value("player.gd"),
             Value(line_diff_repository(lines).edited)},
            json);
        host_case(
            "diff, file", "300 lines", [] { return diff_repository().path; },
            {Value("_get_diff"), Value(diff_repository().file), Value(2)}, json);
        host_case(
            "diff, commit", "300 lines", [] { return diff_repository().path; },
            {Value("_get_diff"), Value(diff_repository().commit), Value(0)}, json);
        for (const int commits : sizes.history_commits) {
            host_case(
                "history, all", count_label(commits, "commits"),
                [commits] { return history_repository(commits); },
                {Value("_get_previous_commits"), Value(all_commits)}, json);
        }
    }
}

void measure_peaks() {
    if (!smoke_run() && peaks_wanted()) {
        peak_cases(sizes_of_run());
    }
}

} // namespace velto_bench
