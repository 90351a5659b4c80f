#include "git_api.h"
#include "git_file_replacement.h"
#include "git_filters.h"
#include "git_hooks.h"
#include "git_index_add.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace velto {

namespace {

bool in_index(git_index* index, const std::string& path) {
    size_t position = 0;
    return git_index_find(&position, index, path.c_str()) == 0;
}

// A path's folder entries in the index: "dir/..." for "dir".
bool has_entries_below(git_index* index, const std::string& path) {
    size_t position = 0;
    return git_index_find_prefix(&position, index, (path + "/").c_str()) == 0;
}

std::string quoted(const ProjectPaths& paths, const std::string& path) {
    const char* shown = paths.to_project(path.c_str());
    return "'" + std::string(shown != nullptr ? shown : path.c_str()) + "'";
}

// Why a path that is not in the index cannot be staged, unstaged or discarded.
int refuse_untracked(const ProjectPaths& paths, const std::string& path,
                     const WorkTreeEntry& entry) {
    const std::string name = quoted(paths, path);
    if (entry.blocker_kind == WorkTreeEntry::Link) {
        return refuse(GIT_EINVALIDSPEC, name + " lies behind the symbolic link " +
                                            quoted(paths, entry.blocker) +
                                            ", which git does not follow");
    }
    if (entry.blocker_kind == WorkTreeEntry::Repository) {
        return refuse(GIT_EINVALIDSPEC, name + " lies inside the nested repository " +
                                            quoted(paths, entry.blocker) +
                                            ", which keeps its own files");
    }
    if (entry.kind == WorkTreeEntry::Folder) {
        return refuse(GIT_EINVALIDSPEC, name + " is a folder");
    }
    if (entry.kind == WorkTreeEntry::Repository) {
        return refuse(GIT_EINVALIDSPEC,
                      name + " is a nested repository, which keeps its own files");
    }
    if (entry.kind == WorkTreeEntry::Other) {
        return refuse(GIT_EINVALIDSPEC, name + " is neither a regular file nor a symbolic link");
    }
    return refuse(GIT_ENOTFOUND, name + " is neither in the working tree nor in the index");
}

// Brings exactly the index entry `path` to the working tree's state of it,
// as git add does for that one path: added or updated from the file, removed
// when git no longer sees a file there.
int stage_path(git_repository* repo, git_index* index, const ProjectPaths& paths,
               StagingSettings& settings, const std::string& path) {
    settings.begin_call();
    const WorkTreeEntry entry = look_up_work_tree(repo, path, &settings.proven_folders());
    const bool tracked = in_index(index, path);
    const git_index_entry* staged = git_index_get_bypath(index, path.c_str(), 0);
    if (staged != nullptr && staged->mode == GIT_FILEMODE_COMMIT &&
        entry.kind == WorkTreeEntry::Folder) {
        // A submodule that is not checked out has nothing to stage; its
        // empty folder is no deletion.
        return refuse(GIT_EINVALIDSPEC,
                      quoted(paths, path) + " is a submodule that is not checked out");
    }
    const bool gone = !entry.blocker.empty() || entry.kind == WorkTreeEntry::Missing ||
                      (entry.kind == WorkTreeEntry::Folder && tracked);
    if (gone) {
        return tracked ? git_index_remove_bypath(index, path.c_str())
                       : refuse_untracked(paths, path, entry);
    }
    const bool stageable = entry.kind == WorkTreeEntry::File || entry.kind == WorkTreeEntry::Link ||
                           (entry.kind == WorkTreeEntry::Repository && tracked);
    if (!stageable) {
        return refuse_untracked(paths, path, entry);
    }
    if (!tracked) {
        bool ignored = false;
        const int error = is_ignored(ignored, repo, settings, path);
        if (error != 0) {
            return error;
        }
        if (ignored) {
            return refuse(GIT_EINVALIDSPEC, quoted(paths, path) +
                                                " is ignored (by .gitignore or the "
                                                "repository's exclude rules)");
        }
    }
    return add_work_tree_file(repo, index, settings, path, entry.stamp);
}

// Puts exactly the index entry `path` back to its state in `head_tree`, as
// git reset does for that one path: the commit's version, or no entry where
// the commit has none. The working tree is not looked at.
int unstage_path(git_repository* repo, git_index* index, git_tree* head_tree,
                 const ProjectPaths& paths, const std::string& path) {
    git_tree_entry* found = nullptr;
    const int lookup = git_tree_entry_bypath(&found, head_tree, path.c_str());
    const git_tree_entry_ptr committed(found);
    if (lookup != 0 && lookup != GIT_ENOTFOUND) {
        return lookup;
    }
    const bool committed_blob =
        committed && git_tree_entry_type(committed.get()) != GIT_OBJECT_TREE;
    if (!committed_blob) {
        if (in_index(index, path)) {
            return git_index_remove_bypath(index, path.c_str());
        }
        if (committed || has_entries_below(index, path) ||
            look_up_work_tree(repo, path).kind == WorkTreeEntry::Folder) {
            return refuse(GIT_EINVALIDSPEC, quoted(paths, path) + " is a folder");
        }
        return 0; // in neither: nothing is staged for it
    }
    const git_index_entry* staged = git_index_get_bypath(index, path.c_str(), 0);
    const bool conflicted = git_index_get_bypath(index, path.c_str(), 1) != nullptr ||
                            git_index_get_bypath(index, path.c_str(), 2) != nullptr ||
                            git_index_get_bypath(index, path.c_str(), 3) != nullptr;
    if (staged != nullptr && !conflicted &&
        staged->mode == git_tree_entry_filemode(committed.get()) &&
        git_oid_equal(&staged->id, git_tree_entry_id(committed.get()))) {
        return 0; // as committed; its file data stay as they are
    }
    if (conflicted) {
        const int error = git_index_conflict_remove(index, path.c_str());
        if (error != 0) {
            return error;
        }
    }
    git_index_entry restored = {};
    restored.path = path.c_str();
    restored.mode = git_tree_entry_filemode(committed.get());
    git_oid_cpy(&restored.id, git_tree_entry_id(committed.get()));
    return git_index_add(index, &restored);
}

// The entry's record of its file (times, size, inode), as checkout keeps it:
// without it the next status has to read the file again, and git may even
// list a file with converted line endings as changed.
int refresh_file_data(git_index* index, const git_index_entry& staged, const std::string& root) {
    git_index_entry refreshed = staged;
    if (!read_index_file_data(root + staged.path, refreshed)) {
        return 0;
    }
    return git_index_add(index, &refreshed);
}

// Overwrites the working-tree file `path` with its index version, through
// the repository's filters (line endings and the like), as git checkout --
// does for that one path. Nothing is written outside the working tree, and
// no untracked file or folder in the way is removed.
int discard_path(git_repository* repo, git_index* index, const ProjectPaths& paths,
                 const std::string& path) {
    const WorkTreeEntry work_tree = look_up_work_tree(repo, path);
    const git_index_entry* staged = git_index_get_bypath(index, path.c_str(), 0);
    if (staged == nullptr) {
        if (in_index(index, path)) {
            return refuse(GIT_EUNMERGED, quoted(paths, path) + " is in conflict");
        }
        const bool untracked_file =
            work_tree.blocker.empty() &&
            (work_tree.kind == WorkTreeEntry::File || work_tree.kind == WorkTreeEntry::Link);
        return untracked_file ? 0 : refuse_untracked(paths, path, work_tree);
    }
    if (staged->mode == GIT_FILEMODE_COMMIT) {
        return 0; // a submodule's files are its own repository's
    }
    if (work_tree.blocker_kind == WorkTreeEntry::Repository) {
        return refuse_untracked(paths, path, work_tree);
    }
    if (!work_tree.blocker.empty() && work_tree.blocker_kind != WorkTreeEntry::Link) {
        return refuse(GIT_EEXISTS, quoted(paths, work_tree.blocker) +
                                       " is a file in the working tree, in the way of " +
                                       quoted(paths, path) + "; it is not removed");
    }
    if (work_tree.kind == WorkTreeEntry::Folder || work_tree.kind == WorkTreeEntry::Repository ||
        work_tree.kind == WorkTreeEntry::Other) {
        return refuse(GIT_EEXISTS,
                      quoted(paths, path) + " is no file in the working tree; it is not removed");
    }

    git_blob* blob_ptr = nullptr;
    int error = git_blob_lookup(&blob_ptr, repo, &staged->id);
    const git_blob_ptr blob(blob_ptr);
    if (error != 0) {
        return error;
    }
    const bool as_link = staged->mode == GIT_FILEMODE_LINK && symlinks_supported(repo);
    OwnedBuf content;
    if (!as_link) {
        git_blob_filter_options options = GIT_BLOB_FILTER_OPTIONS_INIT;
        options.flags &= ~uint32_t(GIT_BLOB_FILTER_CHECK_FOR_BINARY); // the filters decide
        error = git_blob_filter(&content.buf, blob.get(), path.c_str(), &options);
        if (error != 0) {
            return error;
        }
    }

    FileReplacement file(git_repository_workdir(repo), path);
    const std::string link = work_tree.blocker_kind == WorkTreeEntry::Link ? work_tree.blocker : "";
    error = file.make_folders(link);
    if (error == 0) {
        error = as_link ? file.write_link(
                              std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                          size_t(git_blob_rawsize(blob.get()))))
                        : file.write_file(content.buf.ptr, content.buf.size,
                                          (staged->mode & 0100) != 0);
    }
    if (error == 0) {
        error = file.replace();
    }
    return error != 0 ? error : refresh_file_data(index, *staged, git_repository_workdir(repo));
}

} // namespace

void GitAPI::_stage_file(const String file_path) {
    // The batch first: the filters of this call end before anything of
    // the batch is written.
    IndexBatch::Change change(index_batch);
    const FilterScope filters;
    std::string path;
    GIT2_CALL("Could not add " + file_path + " to index", project_paths.to_repository, file_path,
              path);
    GIT2_CALL("Could not get repository index", change.open, repo.get(), path);
    GIT2_CALL("Could not add " + file_path + " to index", stage_path, repo.get(), change.index(),
              project_paths, staging_settings, path);
    GIT2_CALL("Could not write changes to disk", change.finish);
}

void GitAPI::_unstage_file(const String file_path) {
    const String message = "Could not reset " + file_path + " to state at HEAD";
    IndexBatch::Change change(index_batch);
    std::string path;
    git_reference_ptr head;
    git_object_ptr head_commit;
    git_tree_ptr head_tree;
    GIT2_CALL(message, project_paths.to_repository, file_path, path);
    GIT2_PTR("Could not get repository HEAD", git_repository_head, head, repo.get());
    GIT2_PTR("Could not peel HEAD reference", git_reference_peel, head_commit, head.get(),
             GIT_OBJECT_COMMIT);
    GIT2_PTR(message, git_commit_tree, head_tree, reinterpret_cast<git_commit*>(head_commit.get()));
    GIT2_CALL("Could not get repository index", change.open, repo.get(), path);
    GIT2_CALL(message, unstage_path, repo.get(), change.index(), head_tree.get(), project_paths,
              path);
    GIT2_CALL(message, change.finish);
}

void GitAPI::_discard_file(const String file_path) {
    const FilterScope filters;
    std::string path;
    IndexBatch::Change change(index_batch);
    GIT2_CALL("Cannot checkout a file", project_paths.to_repository, file_path, path);
    GIT2_CALL("Could not get repository index", change.open, repo.get(), path);
    GIT2_CALL("Cannot checkout a file", discard_path, repo.get(), change.index(), project_paths,
              path);
    // The file is restored; the entry's new file data only spare a later
    // read of it, so a write that fails now takes nothing back. The hook
    // sees the index written.
    if (change.finish_at_once() != 0) {
        git_error_clear();
    }
    run_hook(repo.get(), "post-checkout", {head_id(repo.get()), head_id(repo.get()), "0"});
}

} // namespace velto
