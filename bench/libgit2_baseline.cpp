/*
 * Reads status, history, line hunks and diffs, and stages files, by calling libgit2 directly, so
 * that the same work can be measured without the plug-in. open_repository starts libgit2 and hands
 * out the repository whose raw pointer the bare_ functions take; they hold their libgit2 objects
 * in Owned and copy what they return, so results outlive those objects. Both full diffs share
 * make_diff and walk_patches and differ only in the sink: PlainSink fills C++ structs,
 * HostValueSink builds the host's values. Error codes go through check, except in the history
 * walks, where a non-zero code ends the loop.
 */
#include "libgit2_baseline.h"

#include "bench_support.h"

#include <host_state.h>

#include <cstring>
#include <ctime>

namespace velto_bench {

namespace {

// Treats every non-zero code as a failure, positive ones included. The message is read at once,
// before another libgit2 call can replace it; when there is none, the text after `what` is just
// "failed".
void check(int error, const char* what) {
    if (error != 0) {
        const git_error* last = git_error_last();
        fail(std::string(what) + ": " + (last && last->message ? last->message : "failed"));
    }
}

// libgit2 gives UTC seconds and the author's offset in minutes. Adding the offset before gmtime_r
// makes the calendar fields come out in the author's local time, whatever zone this machine is in.
std::string date_text(const git_time& when) {
    int offset = when.offset;
    const char sign = offset < 0 ? '-' : '+';
    // The sign is taken off first, since division and remainder of a negative offset would both be
    // negative. An offset of -330 gives '-' and 330, then 330 / 60 = 5 and 330 % 60 = 30, printed
    // as " -05:30".
    offset = offset < 0 ? -offset : offset;
    const time_t t = when.time + int64_t(when.offset) * 60;
    struct tm calendar = {};
    char out[32] = "";
    gmtime_r(&t, &calendar);
    strftime(out, sizeof out, "%a %b %e %T %Y", &calendar);
    char zone[16];
    std::snprintf(zone, sizeof zone, " %c%02d:%02d", sign, offset / 60, offset % 60);
    return std::string(out) + zone;
}

} // namespace

Repository open_repository(const std::filesystem::path& path) {
    // The static starts libgit2 once, on the first call. No shutdown matches it here, so a
    // Repository can still be freed late in the program's life.
    static const int started = git_libgit2_init();
    (void)started;
    git_repository* repo = nullptr;
    check(git_repository_open(&repo, path.c_str()), "git_repository_open");
    return Repository(repo);
}

// Gives one entry per path libgit2 lists, even when the file differs both between HEAD and index
// and between index and working tree.
std::vector<StatusEntry> bare_status(git_repository* repo) {
    git_status_options opts = GIT_STATUS_OPTIONS_INIT;
    opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_EXCLUDE_SUBMODULES |
                 GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS | GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX |
                 GIT_STATUS_OPT_SORT_CASE_SENSITIVELY;
    Owned<git_status_list, git_status_list_free> list;
    check(git_status_list_new(&list.ptr, repo, &opts), "git_status_list_new");
    std::vector<StatusEntry> entries;
    const size_t count = git_status_list_entrycount(list.ptr);
    for (size_t i = 0; i < count; ++i) {
        const git_status_entry* entry = git_status_byindex(list.ptr, i);
        // A change that is only staged has no index_to_workdir delta, so the path then comes from
        // head_to_index. Where both exist the working tree side wins.
        const git_diff_delta* delta =
            entry->index_to_workdir ? entry->index_to_workdir : entry->head_to_index;
        // One bit inside the mask is enough for area 2; otherwise the area is 1. A status of 0x100
        // keeps its bit under 0x8f80 and gives 2, while 0x2 is masked to 0 and gives 1.
        const bool unstaged = (entry->status & 0x8f80u) != 0;
        // The path belongs to the status list, which is freed on return, so the entry takes a
        // copy.
        entries.push_back({delta->new_file.path, int(entry->status), unstaged ? 2 : 1});
    }
    return entries;
}

namespace {

// Looks up one commit and copies out what the history shows. Message, name and email are pointers
// into the commit object; the returned strings are built before `commit` frees it.
CommitEntry commit_entry(git_repository* repo, const git_oid& oid) {
    // One char more than the hex digits, for the terminating NUL that git_oid_tostr writes.
    char id[GIT_OID_HEXSZ + 1];
    git_oid_tostr(id, sizeof id, &oid);
    Owned<git_commit, git_commit_free> commit;
    check(git_commit_lookup(&commit.ptr, repo, &oid), "git_commit_lookup");
    const git_signature* author = git_commit_author(commit.ptr);
    std::string who = author->name;
    who.append(" <").append(author->email).append(">");
    return {git_commit_message(commit.ptr), std::move(who), id, date_text(author->when)};
}

} // namespace

void walk_head_by_time(Revwalk& walker, git_repository* repo) {
    check(git_revwalk_new(&walker.ptr, repo), "git_revwalk_new");
    // The order is chosen before HEAD is pushed, because changing the sorting of a walker resets
    // it.
    check(git_revwalk_sorting(walker.ptr, GIT_SORT_TIME), "git_revwalk_sorting");
    // Fails through check when HEAD names no commit yet, as in a repository just initialised.
    check(git_revwalk_push_head(walker.ptr), "git_revwalk_push_head");
}

std::vector<CommitEntry> bare_history(git_repository* repo, int64_t max_commits) {
    Revwalk walker;
    walk_head_by_time(walker, repo);
    std::vector<CommitEntry> commits;
    git_oid oid;
    // The limit is inclusive: i runs from 0 to max_commits, so 10 gives up to 11 entries. A
    // shorter history ends the loop through git_revwalk_next.
    for (int64_t i = 0; git_revwalk_next(&oid, walker.ptr) == 0 && i <= max_commits; ++i) {
        commits.push_back(commit_entry(repo, oid));
    }
    return commits;
}

std::vector<CommitEntry> bare_history(git_repository* repo, int64_t max_commits, KeptOrder& kept) {
    git_oid head;
    check(git_reference_name_to_id(&head, repo, "HEAD"), "git_reference_name_to_id");
    // `kept.kept` tells a filled order from a fresh KeptOrder, whose head is a zeroed id. The
    // order holds only for the commit HEAD named when it was walked, so a different head discards
    // it.
    if (!kept.kept || !git_oid_equal(&head, &kept.head)) {
        Revwalk walker;
        walk_head_by_time(walker, repo);
        kept.commits.clear();
        git_oid oid;
        // The whole history is walked, not just max_commits of it, so a later call with a larger
        // limit can be served from the same order.
        while (git_revwalk_next(&oid, walker.ptr) == 0) {
            kept.commits.push_back(oid);
        }
        kept.head = head;
        kept.kept = true;
    }
    std::vector<CommitEntry> commits;
    // Same inclusive limit as the overload without KeptOrder, so both return the same number of
    // entries for the same history.
    for (int64_t i = 0; i < int64_t(kept.commits.size()) && i <= max_commits; ++i) {
        commits.push_back(commit_entry(repo, kept.commits[size_t(i)]));
    }
    return commits;
}

std::vector<Hunk> bare_line_diff(git_repository* repo, const std::string& path,
                                 const std::string& text) {
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    // Without context lines a hunk covers only changed lines, so its ranges are the edits
    // themselves.
    opts.context_lines = 0;
    opts.interhunk_lines = 0;
    opts.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH | GIT_DIFF_INCLUDE_UNTRACKED;
    Owned<git_index, git_index_free> index;
    check(git_repository_index(&index.ptr, repo), "git_repository_index");
    // The 0 means no forced reload: the index is read from disk again only if the file changed
    // since it was loaded.
    check(git_index_read(index.ptr, 0), "git_index_read");
    // Stage 0 is the normal entry. A file that is untracked or in conflict has none and ends in
    // the failure below. The entry is owned by `index`, which has to stay alive while its id is
    // used.
    const git_index_entry* entry = git_index_get_bypath(index.ptr, path.c_str(), 0);
    if (entry == nullptr) {
        fail("no index entry for " + path);
    }
    Owned<git_reference, git_reference_free> head;
    check(git_repository_head(&head.ptr, repo), "git_repository_head");
    Owned<git_blob, git_blob_free> blob;
    check(git_blob_lookup(&blob.ptr, repo, &entry->id), "git_blob_lookup");
    std::vector<Hunk> hunks;
    // The lambda captures nothing, so it converts to the C function pointer libgit2 wants; the
    // vector reaches it through the payload instead. Returning 0 lets the diff go on to the next
    // hunk.
    auto on_hunk = [](const git_diff_delta*, const git_diff_hunk* range, void* payload) {
        static_cast<std::vector<Hunk>*>(payload)->push_back(
            {range->old_start, range->new_start, range->old_lines, range->new_lines});
        return 0;
    };
    // The staged blob is the old side and `text` the new one, so text that was never saved can be
    // compared. The size is passed along, so the buffer is not measured by its NUL.
    check(git_diff_blob_to_buffer(blob.ptr, nullptr, text.c_str(), text.size(), nullptr, &opts,
                                  nullptr, nullptr, on_hunk, nullptr, &hunks),
          "git_diff_blob_to_buffer");
    return hunks;
}

namespace {

using Diff = Owned<git_diff, git_diff_free>;

// The diff bare_diff walks: index against working tree for one file (its
// filter attribute looked up first) or a commit against its first parent.
void make_diff(Diff& diff, git_repository* repo, const std::string& path,
               const std::string& commit_id) {
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    char* paths[] = {const_cast<char*>(path.c_str())};
    opts.context_lines = 2;
    opts.interhunk_lines = 0;
    opts.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH | GIT_DIFF_INCLUDE_UNTRACKED |
                 GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT |
                 GIT_DIFF_INCLUDE_TYPECHANGE;
    // libgit2 only borrows these pointers, so `paths` and `path` must live until the diff is made.
    // With GIT_DIFF_DISABLE_PATHSPEC_MATCH the path is taken literally, and a name with * in it is
    // no pattern.
    opts.pathspec = {paths, 1};
    if (commit_id.empty()) {
        // The working file goes through its filter driver, as git's does (a
        // system configuration may name one: Git LFS's): which one, if any,
        // its `filter` attribute says. libgit2 runs no driver of its own, so
        // a program that shows what git shows looks that up first.
        const char* driver = nullptr;
        check(git_attr_get(&driver, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(), "filter"),
              "git_attr_get");
        // Only `filter=name` yields a string value. An attribute that is unspecified, set or unset
        // without a value names no driver and lets the diff go ahead.
        if (git_attr_value(driver) == GIT_ATTR_VALUE_STRING) {
            fail("the diffed file has a filter driver: " + std::string(driver));
        }
        check(git_diff_index_to_workdir(&diff.ptr, repo, nullptr, &opts), "index to workdir");
        return;
    }
    // A commit is diffed over its whole tree, so the path restriction is dropped and `path` plays
    // no part from here on.
    opts.pathspec = {nullptr, 0};
    Owned<git_object, git_object_free> object;
    Owned<git_commit, git_commit_free> commit, parent;
    Owned<git_tree, git_tree_free> tree, parent_tree;
    check(git_revparse_single(&object.ptr, repo, commit_id.c_str()), "git_revparse_single");
    check(git_commit_lookup(&commit.ptr, repo, git_object_id(object.ptr)), "commit");
    // Parent 0 has to exist: the first commit of a history ends here in check. For a merge, only
    // the changes against its first parent are shown.
    check(git_commit_parent(&parent.ptr, commit.ptr, 0), "parent");
    check(git_commit_tree(&tree.ptr, commit.ptr), "tree");
    check(git_commit_tree(&parent_tree.ptr, parent.ptr), "parent tree");
    check(git_diff_tree_to_tree(&diff.ptr, repo, parent_tree.ptr, tree.ptr, &opts), "tree to tree");
}

// Every changed file, hunk and line of `diff` in order, handed to `sink`:
// file(delta), hunk(range), line(line), end_hunk(), end_file().
template <class Sink> void walk_patches(git_diff* diff, Sink& sink) {
    for (size_t i = 0; i < git_diff_num_deltas(diff); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff, i);
        Owned<git_patch, git_patch_free> patch;
        // The patch is made before the status test, so skipped deltas cost one too. It owns the
        // hunks and lines handed out below and is freed at the end of each turn, so a sink must
        // copy what it keeps.
        check(git_patch_from_diff(&patch.ptr, diff, i), "git_patch_from_diff");
        if (delta->status == GIT_DELTA_UNMODIFIED || delta->status == GIT_DELTA_IGNORED) {
            continue;
        }
        sink.file(*delta);
        for (size_t j = 0; j < git_patch_num_hunks(patch.ptr); ++j) {
            const git_diff_hunk* range = nullptr;
            size_t line_count = 0;
            check(git_patch_get_hunk(&range, &line_count, patch.ptr, j), "git_patch_get_hunk");
            sink.hunk(*range);
            for (size_t k = 0; k < line_count; ++k) {
                const git_diff_line* line = nullptr;
                check(git_patch_get_line_in_hunk(&line, patch.ptr, j, k), "get line");
                sink.line(*line);
            }
            sink.end_hunk();
        }
        sink.end_file();
    }
}

// The diff in plain C++ values.
struct PlainSink {
    std::vector<DiffFile> files;

    void file(const git_diff_delta& delta) {
        files.push_back({delta.new_file.path, delta.old_file.path, {}});
    }
    void hunk(const git_diff_hunk& range) {
        files.back().hunks.push_back(
            {{range.old_start, range.new_start, range.old_lines, range.new_lines}, {}});
    }
    void line(const git_diff_line& line) {
        // Line content is not NUL-terminated, so content_len bounds the search; a NUL inside the
        // line cuts it short. Four bytes "a", NUL, "b", newline are kept as "a".
        const size_t length = strnlen(line.content, line.content_len);
        files.back().hunks.back().lines.push_back(
            {line.new_lineno, line.old_lineno, std::string(line.content, length), line.origin});
    }
    void end_hunk() {}
    void end_file() {}
};

// The diff as the host's values, made through its table as a plug-in must
// make them: a string per line's text, the builders' dictionaries, each list
// filled by pushing. A line's origin is one string per character for the
// whole diff, as the plug-in keeps it.
class HostValueSink {
public:
    HostValueSink() : result_(host_.value_new_array()) {}

    void file(const git_diff_delta& delta) {
        const HostValue new_path(new_string(delta.new_file.path));
        const HostValue old_path(new_string(delta.old_file.path));
        // The host's builders need no object of their own.
        file_.reset(host_.vcs_create_diff_file(nullptr, new_path.get(), old_path.get()));
        hunks_.reset(host_.value_new_array());
    }
    void hunk(const git_diff_hunk& range) {
        // The hunk dictionary and its line list are held apart until end_hunk joins them, as the
        // file and its hunks are until end_file.
        hunk_.reset(host_.vcs_create_diff_hunk(nullptr, range.old_start, range.new_start,
                                               range.old_lines, range.new_lines));
        lines_.reset(host_.value_new_array());
    }
    void line(const git_diff_line& line) {
        const HostValue content(
            host_.value_new_string(line.content, strnlen(line.content, line.content_len)));
        const HostValue entry(host_.vcs_create_diff_line(nullptr, line.new_lineno, line.old_lineno,
                                                         content.get(), origin(line.origin)));
        host_.array_push_back(lines_.get(), entry.get());
    }
    void end_hunk() {
        const HostValue hunk(
            host_.vcs_add_line_diffs_into_diff_hunk(nullptr, hunk_.get(), lines_.get()));
        host_.array_push_back(hunks_.get(), hunk.get());
    }
    void end_file() {
        const HostValue file(
            host_.vcs_add_diff_hunks_into_diff_file(nullptr, file_.get(), hunks_.get()));
        host_.array_push_back(result_.get(), file.get());
    }

    // Moves the finished list out of `result_`, so call it once, after the walk. The emptied
    // handle is still destroyed with the sink.
    velto_host::Value take() { return std::move(result_->value); }

private:
    struct Destroy {
        void operator()(velto_value* value) const noexcept {
            velto_host::host_table().value_destroy(value);
        }
    };
    using HostValue = std::unique_ptr<velto_value, Destroy>;

    // For NUL-terminated text such as paths; line content needs the bounded length used in line().
    velto_value* new_string(const char* text) const {
        return host_.value_new_string(text, std::strlen(text));
    }
    const velto_value* origin(char origin) {
        // The cast keeps the index within 0 to 255 where char is signed; a negative char would
        // otherwise index before the array.
        HostValue& text = origins_[static_cast<unsigned char>(origin)];
        if (!text) {
            text.reset(host_.value_new_string(&origin, 1));
        }
        return text.get();
    }

    // Declared before `result_` because members are initialised in this order and the constructor
    // already makes `result_` through it.
    const velto_host_api& host_ = velto_host::host_table();
    HostValue result_, file_, hunks_, hunk_, lines_;
    HostValue origins_[256];
};

} // namespace

std::vector<DiffFile> bare_diff(git_repository* repo, const std::string& path,
                                const std::string& commit_id) {
    Diff diff;
    make_diff(diff, repo, path, commit_id);
    PlainSink sink;
    walk_patches(diff.ptr, sink);
    // The move is needed: a member of a local is not moved by a plain return, and all the diff's
    // strings would be copied.
    return std::move(sink.files);
}

velto_host::Value bare_diff_host_values(git_repository* repo, const std::string& path,
                                        const std::string& commit_id) {
    Diff diff;
    make_diff(diff, repo, path, commit_id);
    HostValueSink sink;
    walk_patches(diff.ptr, sink);
    return sink.take();
}

void bare_stage(git_repository* repo, const std::vector<std::string>& paths) {
    Owned<git_index, git_index_free> index;
    check(git_repository_index(&index.ptr, repo), "git_repository_index");
    check(git_index_read(index.ptr, 0), "git_index_read");
    for (const std::string& path : paths) {
        // Writes the file's content to the object database but changes the index only in memory;
        // git_index_write below is what makes the new entries visible to others.
        check(git_index_add_bypath(index.ptr, path.c_str()), "git_index_add_bypath");
    }
    check(git_index_write(index.ptr), "git_index_write");
}

} // namespace velto_bench
