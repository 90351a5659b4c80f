/*
 * Makes the git repositories the benchmarks run on, runs and measures child processes, and keeps
 * one plug-in loaded between cases. It all rests on one scratch folder, created on first use,
 * whose HOME and git settings shell() and run_process() put back before a command. The repository
 * builders take a fresh folder, fill it with generated text and commit it through shell(); most
 * keep the result in a function-local static and hand out references to it. Failures noticed here
 * end the program through fail(). The shared statics carry no lock, so calls must come from one
 * thread at a time.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace velto_bench {

namespace {

// Every file of a generated tree gets this time, well before the index is
// written, so that no entry is racily clean and re-read on every status.
const auto settled_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);

// The scratch folder fail() removes, and the process that made it (a child
// forked to measure must not remove its parent's).
fs::path made_root;
pid_t maker = 0;

class Scratch {
public:
    Scratch() {
        // mkdtemp writes the name it chose over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/velto-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            fail("cannot make a scratch folder");
        }
        root_ = pattern;
        // fail() leaves without running destructors, so it needs this copy of the path to remove
        // the folder itself. It cannot ask the_scratch(), whose static is still being built if
        // mkdtemp fails above.
        made_root = root_;
        maker = getpid();
        fs::create_directories(root_ / "home");
        isolate();
        // Commits need the name and address. history_repository imports into refs/heads/main and
        // counts on HEAD naming that branch after git init. gc.auto = 0 keeps git from starting a
        // repack in the middle of a measurement.
        std::ofstream(root_ / "home/.gitconfig") << "[user]\n\tname = Bench\n\temail = "
                                                    "bench@example.com\n[init]\n\tdefaultBranch = "
                                                    "main\n[gc]\n\tauto = 0\n";
    }
    // HOME and git's environment for every command of the run, set again
    // before each: another benchmark in the program may have changed them.
    void isolate() const {
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "home/.config").c_str(), 1);
        setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        setenv("LC_ALL", "C", 1);
        // Left set, the repository variables would point git at another repository whatever folder
        // it runs in, and GIT_CONFIG_GLOBAL would take the place of the .gitconfig under HOME.
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG",
                                 "GIT_CONFIG_GLOBAL", "GIT_OBJECT_DIRECTORY"}) {
            unsetenv(name);
        }
    }
    // Runs at a normal exit only. Clearing made_root keeps a later fail() from removing the folder
    // a second time.
    ~Scratch() {
        remove_tree(root_);
        made_root.clear();
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

// Built by the first caller, so a run that needs no repository makes no folder.
Scratch& the_scratch() {
    static Scratch scratch;
    return scratch;
}

// Quotes a path for the shell. The path must hold no single quote itself, which is true of the
// names built in this file.
std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) {
        fail("cannot write " + path.string());
    }
}

// The counter is shared by all names, so folders come out as status-1, refresh-2 and so on and no
// two calls get the same one. Callers put the repository in a "project" folder inside, which
// leaves room beside it for files that must not show up in its status.
fs::path fresh_folder(const std::string& name) {
    static int counter = 0;
    const fs::path path = scratch() / (name + "-" + std::to_string(++counter));
    fs::create_directories(path);
    return path;
}

// Commits whatever the tree holds with fixed dates, so ids are the same on
// every run.
void commit_all(const fs::path& project, const std::string& message) {
    // The message goes between single quotes, so it must not contain one. The steps are joined by
    // &&, so a failed add also reaches shell() as a failure.
    shell("cd " + quoted(project) +
          " && git add -A && GIT_AUTHOR_DATE='1600000000 +0000' "
          "GIT_COMMITTER_DATE='1600000000 +0000' git commit -q -m '" +
          message + "'");
}

// A hundred files to a folder: index 1234 gives dir12/file34.txt.
std::string tree_file(int index) {
    return "dir" + std::to_string(index / 100) + "/file" + std::to_string(index % 100) + ".txt";
}

// The index is in every line, so no two files of a tree share a blob.
std::string file_content(int index) {
    std::string text;
    for (int line = 0; line < 8; ++line) {
        text += "asset " + std::to_string(index) + " line " + std::to_string(line) + "\n";
    }
    return text;
}

void write_tree(const fs::path& project, int files, std::string (*name)(int)) {
    for (int i = 0; i < files; ++i) {
        const fs::path path = project / name(i);
        // Folders are made at every hundredth file only, so `name` must start a new folder exactly
        // at multiples of 100 and stay in it for the next 99, as tree_file and staging_file do.
        if (i % 100 == 0) {
            fs::create_directories(path.parent_path());
        }
        write_file(path, file_content(i));
        // Must follow the write, which sets the time to now.
        fs::last_write_time(path, settled_time);
    }
}

// The host and the project it was opened on. unload_plugin() clears the first and leaves the
// second, so the path means something only while `loaded` is set.
std::unique_ptr<PluginHost> loaded;
fs::path loaded_project;

} // namespace

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "velto_bench: %s\n", why.c_str());
    std::fflush(stderr);
    // A large run's trees take gigabytes of /tmp.
    if (!made_root.empty() && getpid() == maker) {
        remove_tree(made_root);
    }
    // No static destructor runs here. In a forked child that matters: ~Scratch would otherwise
    // remove the folder the parent is still using.
    std::_Exit(1);
}

void remove_tree(const fs::path& path) {
    // The error_code form does not throw for a file that cannot be removed, which suits the
    // callers: a destructor and fail().
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
        std::fprintf(stderr, "velto_bench: could not remove %s: %s\n", path.c_str(),
                     ec.message().c_str());
    }
}

const fs::path& scratch() {
    return the_scratch().root();
}

// The time runs from just before the fork to the moment the child has been waited for, so process
// start-up is part of it. The command is looked up in PATH unless it contains a slash.
ProcessResult run_process(const std::vector<std::string>& argv, const fs::path& cwd,
                          const fs::path& input) {
    the_scratch().isolate();
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        // execvp wants pointers to non-const char. They borrow the strings of `argv`, which
        // outlives the call, and the list must end with the null pointer added below.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        fail("cannot fork");
    }
    if (child == 0) {
        // Opened before the chdir, so a relative `input` is taken from the caller's folder and not
        // from `cwd`. The child leaves by _exit on every error, so that it never runs the parent's
        // exit handlers; 126 and 127 then reach the parent as an ordinary failure.
        const int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        const int out = open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    // A child ended by a signal counts as failed too, not only one with a non-zero exit code.
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fail(argv[0] + std::string(" failed in ") + cwd.string());
    }
    ProcessResult result;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Linux gives ru_maxrss in KiB, so no conversion is needed.
    result.peak_kib = usage.ru_maxrss;
    return result;
}

// Output comes back as printed, final newline included; callers that want a bare id or name cut it
// off. stderr is not captured and goes to the benchmark's own.
std::string shell(const std::string& command) {
    the_scratch().isolate();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        fail("cannot run " + command);
    }
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    // pclose gives the status of the shell, which is that of the last command run: set-up steps
    // are therefore joined by && and not by semicolons.
    if (pclose(pipe) != 0) {
        fail("failed: " + command);
    }
    return out;
}

// The returned reference holds until the next call with another project, or until reopen_plugin()
// or unload_plugin().
PluginHost& plugin_for(const fs::path& project) {
    if (loaded && loaded_project == project) {
        return *loaded;
    }
    // The old host has to go before the new one is loaded. Assigning the result of load() alone
    // would destroy it only after both had existed together.
    loaded.reset();
    const char* override_path = std::getenv("VELTO_BENCH_PLUGIN");
    std::string error;
    loaded = PluginHost::load(override_path ? override_path : VELTO_PLUGIN_PATH, project.string(),
                              error);
    if (!loaded) {
        fail(error);
    }
    loaded_project = project;
    // Called on the host directly, because here a false result is a failure as well as a popup.
    // Neither returns to the caller, so a host that did not open its project is never handed out.
    const velto_host::CallResult opened = loaded->call("_initialize", {Value(project.string())});
    if (!opened.result.as_bool() || !opened.popups.empty()) {
        fail("the plug-in could not open " + project.string());
    }
    return *loaded;
}

// With `loaded` empty, plugin_for cannot take its early return, even for the same project.
PluginHost& reopen_plugin(const fs::path& project) {
    unload_plugin();
    return plugin_for(project);
}

void unload_plugin() {
    loaded.reset();
}

// Turns a popup into the end of the run, so that a call that reported an error is not timed as if
// it had done its work. Only the first popup is printed.
velto_host::CallResult call(PluginHost& host, const std::string& method,
                            const std::vector<Value>& args) {
    velto_host::CallResult result = host.call(method, args);
    if (!result.popups.empty()) {
        fail(method + " reported: " + result.popups.front());
    }
    return result;
}

// A std::map does not move its entries when others are added, so the references handed out stay
// valid for the whole run.
const fs::path& status_repository(int files) {
    static std::map<int, fs::path> made;
    auto found = made.find(files);
    if (found != made.end()) {
        return found->second;
    }
    const fs::path project = fresh_folder("status") / "project";
    fs::create_directories(project);
    shell("git init -q " + quoted(project));
    write_tree(project, files, tree_file);
    commit_all(project, "Assets");
    // The first file of each folder is changed and one new file is put beside it: 1000 files give
    // 10 changed (0, 100, ... 900) and 10 new. The changed file gets a time an hour after the one
    // in the index, so its stat data differs.
    for (int i = 0; i < files; i += 100) {
        const fs::path changed = project / tree_file(i);
        write_file(changed, file_content(i) + "changed\n");
        fs::last_write_time(changed, settled_time + std::chrono::hours(1));
        const fs::path added = project / ("dir" + std::to_string(i / 100) + "/new.txt");
        write_file(added, "new\n");
        fs::last_write_time(added, settled_time);
    }
    return made.emplace(files, project).first->second;
}

const fs::path& refresh_repository(int files, bool changed) {
    // `changed` only picks a separate copy; both copies are built alike, and change_a_few() does
    // the changing later.
    static std::map<std::pair<int, bool>, fs::path> made;
    auto found = made.find({files, changed});
    if (found != made.end()) {
        return found->second;
    }
    const fs::path project = fresh_folder("refresh") / "project";
    fs::create_directories(project);
    shell("git init -q " + quoted(project));
    write_tree(project, files, tree_file);
    commit_all(project, "Assets");
    shell("cd " + quoted(project) + " && git status --porcelain >/dev/null");
    return made.emplace(std::make_pair(files, changed), project).first->second;
}

void change_a_few(const fs::path& project, int files) {
    static int round = 0;
    ++round;
    for (int i = 0; i < 10; ++i) {
        // Spreads ten files evenly over the tree: with 1000 files the indexes are 7, 107, ... 907.
        // From 80 files up they all exist; for 80 the last is 9 * 8 + 7 = 79. The files keep the
        // time of this write, unlike those of write_tree.
        const int index = i * (files / 10) + 7;
        write_file(project / tree_file(index),
                   file_content(index) + "edited " + std::to_string(round) + "\n");
    }
}

const fs::path& history_repository(int commits) {
    static std::map<int, fs::path> made;
    auto found = made.find(commits);
    if (found != made.end()) {
        return found->second;
    }
    const fs::path project = fresh_folder("history") / "project";
    fs::create_directories(project);
    shell("git init -q " + quoted(project));
    // fast-import writes a long history in seconds, where git commit would
    // take minutes; every object is the same on each run.
    const fs::path stream_path = project.parent_path() / "history.stream";
    {
        // The inner scope closes the stream, and so flushes it, before git reads the file.
        std::ofstream stream(stream_path, std::ios::binary);
        const char* const authors[] = {"Ada Lovelace <ada@example.com>",
                                       "Alan Turing <alan@example.com>",
                                       "Grace Hopper <grace@example.com>"};
        for (int i = 1; i <= commits; ++i) {
            const std::string when = std::to_string(1500000000 + int64_t(i) * 60) + " +0200";
            const std::string message =
                "Change " + std::to_string(i) + "\n\nTune the level after play testing.\n";
            const std::string content = "version " + std::to_string(i) + "\n";
            // The numbers after "data" are exact byte counts, so they are taken from the strings
            // themselves. No parent is named: fast-import puts a commit on the tip its branch
            // already has, which makes the history straight. Commit 1 writes level1.txt, commit 10
            // level0.txt, commit 11 level1.txt again with new content.
            stream << "commit refs/heads/main\nauthor " << authors[i % 3] << ' ' << when
                   << "\ncommitter " << authors[i % 3] << ' ' << when << "\ndata " << message.size()
                   << '\n'
                   << message << "M 100644 inline level" << i % 10 << ".txt\ndata "
                   << content.size() << '\n'
                   << content << '\n';
        }
    }
    // fast-import fills the object database and the branch only; the hard reset then writes the
    // index and the working tree.
    shell("cd " + quoted(project) + " && git fast-import --quiet < " + quoted(stream_path) +
          " && git reset -q --hard main");
    fs::remove(stream_path);
    return made.emplace(commits, project).first->second;
}

// After the first line the text repeats in fives: three statements, an empty line, a function
// head. The first head is therefore step_5. The numbers in the text make the statements differ, so
// a diff cannot match one for another. Anything below 1 still gives the first line.
std::string script_text(int lines) {
    std::string text = "extends KinematicBody2D\n";
    for (int i = 1; i < lines; ++i) {
        switch (i % 5) {
        case 0:
            text += "func step_" + std::to_string(i) + "(delta):\n";
            break;
        case 4:
            text += "\n";
            break;
        default:
            text += "\tposition.x += " + std::to_string(i) + " * delta\n";
        }
    }
    return text;
}

const LineDiffRepository& line_diff_repository(int lines) {
    static std::map<int, LineDiffRepository> made;
    auto found = made.find(lines);
    if (found != made.end()) {
        return found->second;
    }
    const fs::path project = fresh_folder("line-diff") / "project";
    fs::create_directories(project);
    shell("git init -q " + quoted(project));
    const std::string text = script_text(lines);
    write_file(project / "player.gd", text);
    commit_all(project, "Player");

    // A few edits spread over the text, as after some minutes of typing: an
    // insertion, a replaced line and a removed line at each of four places.
    std::string edited = text;
    // Goes from the end towards the start, so an edit does not shift the text before it, where the
    // next ones fall. The text must have several lines left after the 0.9 mark: a failed find
    // gives npos, and adding 1 wraps that to 0, the start of the text.
    for (const double at : {0.9, 0.6, 0.35, 0.1}) {
        size_t line = edited.find('\n', static_cast<size_t>(edited.size() * at)) + 1;
        edited.insert(line, "\tprint(\"edited\")\n");
        // The inserted line is 17 bytes long, so a search from 40 bytes on lands beyond it and
        // leaves unchanged text between the two edits. The 80 bytes below do the same after the
        // 16-byte replacement.
        line = edited.find('\n', line + 40) + 1;
        const size_t end = edited.find('\n', line) + 1;
        edited.replace(line, end - line, "\tposition.y = 0\n");
        const size_t gone = edited.find('\n', line + 80) + 1;
        edited.erase(gone, edited.find('\n', gone) + 1 - gone);
    }
    write_file(project / "player.gd", edited);
    return made.emplace(lines, LineDiffRepository{project, edited}).first->second;
}

const DiffRepository& diff_repository() {
    static std::unique_ptr<DiffRepository> made;
    if (made) {
        return *made;
    }
    const fs::path project = fresh_folder("diff") / "project";
    fs::create_directories(project);
    shell("git init -q " + quoted(project));
    std::ostringstream base;
    for (int i = 0; i < 1000; ++i) {
        base << "value_" << i << " = " << i * 7 << "\n";
    }
    write_file(project / "table.cfg", base.str());
    commit_all(project, "Table");
    // Six blocks of 50 changed lines each.
    std::ostringstream changed;
    for (int i = 0; i < 1000; ++i) {
        const bool in_block = i % 160 < 50 && i / 160 < 6;
        changed << "value_" << i << " = " << (in_block ? i * 11 : i * 7) << "\n";
    }
    write_file(project / "table.cfg", changed.str());
    commit_all(project, "Rebalance");
    // The index goes back to the version before, so the working tree holds
    // the same change unstaged.
    shell("cd " + quoted(project) + " && git reset -q HEAD~1 -- table.cfg");
    const std::string commit = shell("git -C " + quoted(project) + " rev-parse HEAD");
    // The 40 hex digits of the id, without the newline that rev-parse prints.
    made.reset(new DiffRepository{project, "table.cfg", commit.substr(0, 40)});
    return *made;
}

// Index 250 gives assets2/asset50.tres.
std::string staging_file(int index) {
    return "assets" + std::to_string(index / 100) + "/asset" + std::to_string(index % 100) +
           ".tres";
}

fs::path staging_repository(int files) {
    const fs::path project = fresh_folder("staging") / "project";
    fs::create_directories(project);
    shell("git init -q " + quoted(project));
    write_file(project / "project.cfg", "[application]\n");
    commit_all(project, "Project");
    // Written after the commit, so that these files stay untracked.
    write_tree(project, files, staging_file);
    return project;
}

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    // The first two fields are total and resident size in pages. With pages of 4096 bytes, 2500
    // resident pages make 10000 KiB. Both stay 0 if the file cannot be read.
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // Skips the six characters of "VmHWM:"; strtol passes over the blanks and stops at the
            // unit, kB.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

void reset_peak_resident() {
    // Writing 5 sets the kernel's peak (VmHWM) to the present resident size. The temporary stream
    // is closed at the end of the statement, so the reset is done on return. It acts on the
    // calling process alone.
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace velto_bench
