// _get_line_diff runs on every keystroke in the script editor; these time it
// through the host on an ordinary script and on a text of several megabytes.
#include <plugin_host.h>
#include <value.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using velto_host::PluginHost;
using velto_host::Value;

// A scratch repository with its own HOME and configuration, removed at exit.
class Repository {
public:
    // The environment is changed for the whole process, so both the git commands started in open()
    // and the plug-in loaded there see this HOME and no system configuration.
    Repository() {
        char pattern[] = "/tmp/velto-bench-XXXXXX";
        root_ = mkdtemp(pattern);
        fs::create_directories(root_ / "home");
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        unsetenv("GIT_DIR");
        unsetenv("GIT_INDEX_FILE");
        std::ofstream(root_ / "home/.gitconfig")
            << "[user]\n\tname = Bench\n\temail = bench@example.com\n";
        project_ = root_ / "project";
    }
    ~Repository() {
        // The host goes first, so the plug-in is done with the project before its folder is
        // removed.
        host_.reset();
        // With an error code remove_all reports failures instead of throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Commits `content` as `path` with git and opens the project in the plug-in.
    PluginHost& open(const std::string& path, const std::string& content) {
        fs::create_directories(project_);
        std::ofstream(project_ / path, std::ios::binary) << content;
        const std::string dir = project_.string();
        const std::string command = "git -C '" + dir + "' init -q && git -C '" + dir +
                                    "' add -A && git -C '" + dir + "' commit -q -m base";
        if (std::system(command.c_str()) != 0) {
            return fail("git could not make the repository");
        }
        std::string error;
        host_ = PluginHost::load(VELTO_PLUGIN_PATH, dir, error);
        if (!host_) {
            return fail(error);
        }
        host_->call("_initialize", {Value(dir)});
        return *host_;
    }

private:
    // Never returns, since std::exit ends the program; the reference type only lets open() write
    // `return fail(...)`.
    PluginHost& fail(const std::string& why) {
        std::fprintf(stderr, "velto_bench: %s\n", why.c_str());
        std::exit(1);
    }

    fs::path root_;
    fs::path project_;
    std::unique_ptr<PluginHost> host_;
};

// Five lines per function, the blank one included, after a header of two: 400 functions give 2,002
// lines.
std::string script(int functions) {
    std::string text = "extends KinematicBody2D\n\n";
    for (int i = 0; i < functions; ++i) {
        const std::string n = std::to_string(i);
        text += "func step_" + n + "(delta):\n\tvar speed = " + n +
                " * delta\n\tposition.x += speed\n\treturn speed\n\n";
    }
    return text;
}

// A few edits spread over the text, as after some minutes of typing.
std::string edited(std::string text) {
    // Each offset is taken from the text as already grown, then moved on to the next line start so
    // that no line is split.
    for (const double at : {0.1, 0.35, 0.6, 0.9}) {
        const size_t line = text.find('\n', static_cast<size_t>(text.size() * at));
        text.insert(line + 1, "\tprint(\"edited\")\n");
    }
    // 13 is the 12 characters of "return speed" and its newline. The tab before them stays and
    // joins the blank line after, so two lines become one. The search must succeed, because erase
    // throws on npos.
    text.erase(text.find("return speed", text.size() / 2), 13);
    return text;
}

// The repository, the plug-in and the edited text are made before the loop, so only the
// _get_line_diff call and counting its hunks are timed.
void run_line_diff(benchmark::State& state, const std::string& content) {
    Repository repository;
    PluginHost& host = repository.open("player.gd", content);
    const std::vector<Value> args = {Value("player.gd"), Value(edited(content))};
    size_t hunks = 0;
    for (auto _ : state) {
        const velto_host::CallResult result = host.call("_get_line_diff", args);
        hunks = result.result.array().size();
        benchmark::DoNotOptimize(hunks);
    }
    state.counters["hunks"] = static_cast<double>(hunks);
    // Throughput counts the committed text once per call, not the slightly longer edited one.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}

void BM_LineDiffScript(benchmark::State& state) {
    // About 2,000 lines.
    run_line_diff(state, script(400));
}

void BM_LineDiffMegabytes(benchmark::State& state) {
    // About 4 MB.
    run_line_diff(state, script(45000));
}

BENCHMARK(BM_LineDiffScript)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LineDiffMegabytes)->Unit(benchmark::kMillisecond);

} // namespace

// Defines main, so it may stand in only one source file of a program.
BENCHMARK_MAIN();
