// The plug-in's hot methods done with libgit2 alone: the same calls with the
// same options, the results kept in plain C++ values. What the plug-in costs
// beyond this is the plug-in's own.
#pragma once

#include <git2.h>
#include <value.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velto_bench {

struct RepositoryDeleter {
    void operator()(git_repository* repo) const noexcept { git_repository_free(repo); }
};
using Repository = std::unique_ptr<git_repository, RepositoryDeleter>;

// A libgit2 object freed with `Free` when it goes.
template <class T, void (*Free)(T*)> struct Owned {
    T* ptr = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Free(ptr); }
};
using Revwalk = Owned<git_revwalk, git_revwalk_free>;

// `walker` set on HEAD's history in the order the plug-in shows it (newest
// commit time first).
void walk_head_by_time(Revwalk& walker, git_repository* repo);

// Opens `path` (libgit2 started for as long as the program runs).
Repository open_repository(const std::filesystem::path& path);

struct StatusEntry {
    std::string path;
    int change_type;
    int area;
};
std::vector<StatusEntry> bare_status(git_repository* repo);

struct CommitEntry {
    std::string message, author, id, date;
};
std::vector<CommitEntry> bare_history(git_repository* repo, int64_t max_commits);

// The walk's order kept after a call with the commit HEAD named, as the
// plug-in keeps it: a call while HEAD names the same commit takes the order
// instead of walking again and only looks up the commits it shows.
struct KeptOrder {
    git_oid head = {};
    std::vector<git_oid> commits;
    bool kept = false;
};
std::vector<CommitEntry> bare_history(git_repository* repo, int64_t max_commits, KeptOrder& kept);

struct Hunk {
    int old_start, new_start, old_lines, new_lines;
};
std::vector<Hunk> bare_line_diff(git_repository* repo, const std::string& path,
                                 const std::string& text);

struct DiffLine {
    int64_t new_line, old_line;
    std::string content;
    char origin;
};
struct DiffHunk {
    Hunk range;
    std::vector<DiffLine> lines;
};
struct DiffFile {
    std::string new_path, old_path;
    std::vector<DiffHunk> hunks;
};
// Index against working tree for one file (`commit` empty), its filter
// attribute looked up first as a diff that honours filter drivers must; or a
// commit against its first parent.
std::vector<DiffFile> bare_diff(git_repository* repo, const std::string& path,
                                const std::string& commit);
// The same diff, its result the host's values made through the host's table
// as the plug-in must make them (a string per line's text, a builder's
// dictionary per line, each list filled by pushing): what any plug-in of the
// editor pays for the result. Set against it, the plug-in's figure is what
// its own code costs.
velto_host::Value bare_diff_host_values(git_repository* repo, const std::string& path,
                                        const std::string& commit);

// Adds every file of `paths` by path to the index read once, and writes it
// once at the end (one file per call, or a whole tree as git add -A does).
void bare_stage(git_repository* repo, const std::vector<std::string>& paths);

} // namespace velto_bench
