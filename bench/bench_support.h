// What every benchmark needs: scratch repositories made the same way on every
// run, the plug-in loaded once, and child processes timed and measured.
#pragma once

#include <plugin_host.h>
#include <value.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velto_bench {

namespace fs = std::filesystem;
using velto_host::PluginHost;
using velto_host::Value;

// The scratch folder of the run, with its own HOME and git configuration so
// that nothing of the user's is read; removed when the program ends.
const fs::path& scratch();

// Runs `argv` in `cwd` with stdin from `input` (or /dev/null) and stdout
// and stderr to /dev/null. Exits the benchmark when it fails.
struct ProcessResult {
    double seconds = 0; // wall-clock
    long peak_kib = 0;  // the child's own peak resident size
};
ProcessResult run_process(const std::vector<std::string>& argv, const fs::path& cwd,
                          const fs::path& input = {});
// The same through the shell, for the set-up; stdout is returned.
std::string shell(const std::string& command);

[[noreturn]] void fail(const std::string& why);

// Removes `path` with all it holds; what could not be removed is said on
// stderr, so that a folder left behind in /tmp never goes unnoticed.
void remove_tree(const fs::path& path);

// One loaded plug-in for the whole run (the host allows one at a time),
// opened on `project`; reopened when the project differs from the last.
PluginHost& plugin_for(const fs::path& project);
// Loads the plug-in afresh on `project`: nothing of an earlier call is
// left, as when the editor starts. Earlier references to the host are gone.
PluginHost& reopen_plugin(const fs::path& project);
// Unloads the plug-in plugin_for loaded, for a case that loads its own.
void unload_plugin();
velto_host::CallResult call(PluginHost& host, const std::string& method,
                            const std::vector<Value>& args);

// Repositories, each made once per run and kept for all cases that use it.
// `files` tracked files in folders of 100; 1% of them modified, as many new.
const fs::path& status_repository(int files);
// A clean project of `files` committed files in folders of 100, its index
// refreshed; one per `changed` kind, since a case changes its files.
const fs::path& refresh_repository(int files, bool changed);
// Rewrites the few files the "few files changed" refresh changes between
// two refreshes, each time with other content than committed and than the
// last time.
void change_a_few(const fs::path& project, int files);
// A straight history of `commits` commits on ten files, one minute apart.
const fs::path& history_repository(int commits);
// `lines` lines of script committed as player.gd; the edited text is the
// committed one with edits spread over it (in the working tree too, for git).
struct LineDiffRepository {
    fs::path path;
    std::string edited;
};
const LineDiffRepository& line_diff_repository(int lines);
// A 1,000-line file whose last commit changed 300 of its lines; the same
// change is in the working tree on top of the commit before.
struct DiffRepository {
    fs::path path;
    std::string file;
    std::string commit;
};
const DiffRepository& diff_repository();
// A fresh tree of `files` untracked files in folders of 100 (none staged);
// a new one each time, since staging changes it.
fs::path staging_repository(int files);
std::string staging_file(int index);

// Script text: `lines` lines, about 30 bytes each.
std::string script_text(int lines);

// Resident memory of this process, and a reset of its peak to now.
long resident_kib();
long peak_resident_kib();
void reset_peak_resident();

} // namespace velto_bench
