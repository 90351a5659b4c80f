/*
 * Builds the benchmark bodies that time bare file system calls, object reads and text diffs as a
 * lower bound for the other rows. Each function returns a lambda that runs later: it opens the
 * repository and gathers paths or object ids first, then repeats only the reading or diffing
 * inside the state loop. The helpers return counts, sizes or texts, and the final figure of a
 * round goes to DoNotOptimize so that the work is not dropped. A libgit2 error ends the program
 * through check() and fail().
 */
#include "floors.h"

#include "bench_support.h"
#include "libgit2_baseline.h"

#include <git2.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace velto_bench {

namespace {

// Call it straight on the result of a libgit2 function, since the message is the last one libgit2
// recorded. There may be none, hence the plain "failed".
void check(int error, const char* what) {
    if (error != 0) {
        const git_error* last = git_error_last();
        fail(std::string("floor: ") + what + ": " +
             (last && last->message ? last->message : "failed"));
    }
}

// libgit2 keeps what it read in a cache of its own; a floor that reads
// every object once turns it off for its rounds only (the cases run one
// after another, and the bare cases keep theirs).
class NoObjectCache {
public:
    NoObjectCache() { git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 0); }
    // The setting belongs to the whole process and is turned on here, not put back to an earlier
    // value. Two of these must not overlap: the first to end would switch the cache on under the
    // other.
    ~NoObjectCache() { git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 1); }
    NoObjectCache(const NoObjectCache&) = delete;
    NoObjectCache& operator=(const NoObjectCache&) = delete;
};

// Owns the stream; closedir also closes the descriptor it was made from.
struct Folder {
    explicit Folder(DIR* dir) : dir(dir) {}
    ~Folder() {
        if (dir != nullptr) {
            closedir(dir);
        }
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    DIR* dir;
};

// Every entry of every folder below the one `fd` names (which it takes),
// .git at the top left out; the count of entries.
size_t read_folders(int fd, bool top) {
    const Folder folder(fdopendir(fd));
    if (folder.dir == nullptr) {
        // fdopendir takes the descriptor over only when it succeeds, so after a failure it is
        // still ours to close.
        close(fd);
        fail("floor: cannot read a folder");
    }
    size_t entries = 0;
    while (const dirent* entry = readdir(folder.dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || (top && name == ".git")) {
            continue;
        }
        ++entries;
        bool is_folder = entry->d_type == DT_DIR;
        // Some file systems do not give the type with the entry, and only then is a stat needed.
        // Links are not followed, so a link to a folder is counted but not entered. An entry that
        // cannot be examined counts as no folder.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info = {};
            is_folder =
                fstatat(dirfd(folder.dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(info.st_mode);
        }
        if (is_folder) {
            // Opened relative to the parent, so no path has to be built. The call below takes the
            // descriptor and closes it; one per level of depth is open at a time.
            const int child =
                openat(dirfd(folder.dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (child < 0) {
                fail("floor: cannot open a folder");
            }
            entries += read_folders(child, false);
        }
    }
    return entries;
}

// Full paths are joined here, before the rounds, so that a round spends its time on lstat and not
// on strings.
std::vector<std::string> tracked_files(const std::filesystem::path& project) {
    const Repository repo = open_repository(project);
    Owned<git_index, git_index_free> index;
    check(git_repository_index(&index.ptr, repo.get()), "git_repository_index");
    std::vector<std::string> files;
    for (size_t i = 0; i < git_index_entrycount(index.ptr); ++i) {
        files.push_back((project / git_index_get_byindex(index.ptr, i)->path).string());
    }
    return files;
}

// The commits a call shows, in the walk's order.
std::vector<git_oid> commits_shown(git_repository* repo, int64_t max_commits) {
    Revwalk walker;
    walk_head_by_time(walker, repo);
    std::vector<git_oid> commits;
    git_oid oid;
    // The limit is inclusive: max_commits of 10 gives up to 11 commits, as git_log asks of git.
    // With INT64_MAX it is the end of the walk that stops the loop.
    for (int64_t i = 0; i <= max_commits && git_revwalk_next(&oid, walker.ptr) == 0; ++i) {
        commits.push_back(oid);
    }
    return commits;
}

// Copies the text out, because the blob is freed on return. The size is passed along, so zero
// bytes inside do not cut it short.
std::string blob_text(git_repository* repo, const git_oid& id) {
    Owned<git_blob, git_blob_free> blob;
    check(git_blob_lookup(&blob.ptr, repo, &id), "git_blob_lookup");
    return std::string(static_cast<const char*>(git_blob_rawcontent(blob.ptr)),
                       size_t(git_blob_rawsize(blob.ptr)));
}

// A file that cannot be opened gives an empty string.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// xdiff on two texts with the diff's own options; the lines visited.
size_t diff_lines(const std::string& before, const std::string& after) {
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    // Two lines of context, the same as the -U2 given to git in the diff rows.
    opts.context_lines = 2;
    opts.interhunk_lines = 0;
    Owned<git_patch, git_patch_free> patch;
    check(git_patch_from_buffers(&patch.ptr, before.data(), before.size(), "a", after.data(),
                                 after.size(), "b", &opts),
          "git_patch_from_buffers");
    size_t lines = 0;
    for (size_t h = 0; h < git_patch_num_hunks(patch.ptr); ++h) {
        const git_diff_hunk* hunk = nullptr;
        size_t count = 0;
        check(git_patch_get_hunk(&hunk, &count, patch.ptr, h), "git_patch_get_hunk");
        for (size_t l = 0; l < count; ++l) {
            const git_diff_line* line = nullptr;
            check(git_patch_get_line_in_hunk(&line, patch.ptr, h, l), "get line");
            // Reads every line's record and adds 1 if it has content; the sum is what keeps the
            // visit from being optimised away.
            lines += line->content_len > 0;
        }
    }
    return lines;
}

git_oid blob_id(git_repository* repo, const char* spec) {
    Owned<git_object, git_object_free> object;
    check(git_revparse_single(&object.ptr, repo, spec), "git_revparse_single");
    // The id lies inside the object, so it is copied before the object is freed at return.
    return *git_object_id(object.ptr);
}

} // namespace

FloorBody status_floor(std::function<std::filesystem::path()> project_of) {
    // Captured by value: the lambda runs after this function has returned.
    return [project_of](benchmark::State& state) {
        const std::filesystem::path project = project_of();
        const std::vector<std::string> tracked = tracked_files(project);
        for (auto _ : state) {
            size_t seen = 0;
            struct stat info = {};
            for (const std::string& file : tracked) {
                // A tracked file that is gone is just not counted. On the status repository of
                // 1000 files a round sees 1000 here and 1020 entries below (1000 files, 10 new
                // ones, 10 folders), 2020 in all.
                seen += lstat(file.c_str(), &info) == 0;
            }
            // Opened again in each round, since read_folders closes the descriptor it is given.
            const int root = open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (root < 0) {
                fail("floor: cannot open " + project.string());
            }
            seen += read_folders(root, true);
            benchmark::DoNotOptimize(seen);
        }
    };
}

FloorBody history_floor(int commits, int64_t max_commits) {
    return [commits, max_commits](benchmark::State& state) {
        const Repository repo = open_repository(history_repository(commits));
        const std::vector<git_oid> shown = commits_shown(repo.get(), max_commits);
        Owned<git_odb, git_odb_free> odb;
        check(git_repository_odb(&odb.ptr, repo.get()), "git_repository_odb");
        // Made after the walk above and destroyed when the body ends, so the cache is off during
        // the rounds only.
        const NoObjectCache uncached;
        for (auto _ : state) {
            size_t bytes = 0;
            for (const git_oid& id : shown) {
                // Freed at the end of each pass, so a round holds one object at a time however
                // long the history is.
                Owned<git_odb_object, git_odb_object_free> object;
                check(git_odb_read(&object.ptr, odb.ptr, &id), "git_odb_read");
                bytes += git_odb_object_size(object.ptr);
            }
            benchmark::DoNotOptimize(bytes);
        }
    };
}

FloorBody file_diff_floor() {
    return [](benchmark::State& state) {
        const DiffRepository& made = diff_repository();
        const Repository repo = open_repository(made.path);
        Owned<git_index, git_index_free> index;
        check(git_repository_index(&index.ptr, repo.get()), "git_repository_index");
        // The 0 asks for the normal entry, not one side of a merge conflict. diff_repository has
        // set it back to the version before the last commit, so it differs from the working file.
        const git_index_entry* entry = git_index_get_bypath(index.ptr, made.file.c_str(), 0);
        if (entry == nullptr) {
            fail("floor: no index entry for " + made.file);
        }
        // Copied, as the entry belongs to the index.
        const git_oid staged = entry->id;
        for (auto _ : state) {
            const std::string before = blob_text(repo.get(), staged);
            const std::string after = file_text(made.path / made.file);
            benchmark::DoNotOptimize(diff_lines(before, after));
        }
    };
}

FloorBody commit_diff_floor() {
    return [](benchmark::State& state) {
        const DiffRepository& made = diff_repository();
        const Repository repo = open_repository(made.path);
        // "~1:" names the file in the parent commit and ":" in the commit itself. Both names are
        // resolved before the rounds, so the tree lookups are not timed.
        const git_oid before_id = blob_id(repo.get(), (made.commit + "~1:" + made.file).c_str());
        const git_oid after_id = blob_id(repo.get(), (made.commit + ":" + made.file).c_str());
        for (auto _ : state) {
            const std::string before = blob_text(repo.get(), before_id);
            const std::string after = blob_text(repo.get(), after_id);
            benchmark::DoNotOptimize(diff_lines(before, after));
        }
    };
}

} // namespace velto_bench
