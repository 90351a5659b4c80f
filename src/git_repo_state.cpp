// What the repository holds between calls (a merge waiting for its commit, an
// operation begun with git) and the taking back of a step that went half-way.
#include "git_api.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace velto {

namespace {

// Collects the commits MERGE_HEAD names; a failure to grow ends the walk.
int mergehead_foreach_cb(const git_oid* oid, void* payload) {
    try {
        static_cast<std::vector<git_oid>*>(payload)->push_back(*oid);
        return 0;
    } catch (...) {
        return GIT_EUSER;
    }
}

} // namespace

void GitAPI::refuse(const String& message, const String& function, const String& file, int line) {
    report(message + ".", function, file, line);
}

const char* GitAPI::operation_in_progress() {
    switch (git_repository_state(repo.get())) {
    case GIT_REPOSITORY_STATE_NONE:
    case GIT_REPOSITORY_STATE_BISECT: // a bisect only keeps a log; git pulls on
        return nullptr;
    case GIT_REPOSITORY_STATE_MERGE:
        return "A merge is in progress (MERGE_HEAD exists). Commit it, or abort it with git, "
               "first";
    case GIT_REPOSITORY_STATE_REVERT:
    case GIT_REPOSITORY_STATE_REVERT_SEQUENCE:
        return "A revert is in progress. Finish or abort it with git first";
    case GIT_REPOSITORY_STATE_CHERRYPICK:
    case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE:
        return "A cherry-pick is in progress. Finish or abort it with git first";
    default:
        return "A rebase or git am is in progress. Finish or abort it with git first";
    }
}

bool GitAPI::merged_commits(std::vector<git_commit_ptr>& parents) {
    std::vector<git_oid> ids;
    GIT2_CALL_R("Could not read \"MERGE_HEAD\" file", false, git_repository_mergehead_foreach,
                repo.get(), mergehead_foreach_cb, &ids);
    for (const git_oid& id : ids) {
        git_commit_ptr commit;
        GIT2_PTR_R("Could not lookup commit pointed to by HEAD", false, git_commit_lookup, commit,
                   repo.get(), &id);
        parents.push_back(std::move(commit));
    }
    return true;
}

bool GitAPI::picked_commit(git_commit_ptr& picked) {
    git_oid id;
    GIT2_CALL_R("Could not read \"CHERRY_PICK_HEAD\" file", false, git_reference_name_to_id, &id,
                repo.get(), "CHERRY_PICK_HEAD");
    GIT2_PTR_R("Could not lookup commit pointed to by CHERRY_PICK_HEAD", false, git_commit_lookup,
               picked, repo.get(), &id);
    return true;
}

// libgit2 1.5.1 can report a commit as made when the object database kept
// nothing (objects not writable, disk full): the branch then stays.
bool GitAPI::commit_landed(const git_oid& id) {
    git_odb_ptr odb;
    GIT2_PTR_R("Could not create commit", false, git_repository_odb, odb, repo.get());
    if (!git_odb_exists(odb.get(), &id)) {
        refuse("Could not create commit. The repository did not store it; check that .git/objects "
               "is writable and the disk is not full",
               __func__, __FILE__, __LINE__);
        return false;
    }
    git_oid head_id;
    GIT2_CALL_R("Could not create commit. HEAD cannot be read after it", false,
                git_reference_name_to_id, &head_id, repo.get(), "HEAD");
    if (!git_oid_equal(&head_id, &id)) {
        refuse("Could not create commit. The branch did not move to it", __func__, __FILE__,
               __LINE__);
        return false;
    }
    return true;
}

namespace {

bool on_disk(const std::filesystem::path& path) {
    std::error_code error; // a name the file system refuses is not there
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

} // namespace

// Taken before the checkout of `done`: every path it may change.
bool GitAPI::prepare_undo(const git_object* before, const git_object* done, CheckoutUndo& undo) {
    const char* message = "Could not checkout, for want of a way back";
    git_object_ptr before_tree;
    git_diff_ptr changed;
    GIT2_PTR_R(message, false, git_object_peel, before_tree, before, GIT_OBJECT_TREE);
    GIT2_PTR_R(message, false, git_object_peel, undo.done_tree, done, GIT_OBJECT_TREE);
    GIT2_PTR_R(message, false, git_diff_tree_to_tree, changed, repo.get(),
               reinterpret_cast<git_tree*>(before_tree.get()),
               reinterpret_cast<git_tree*>(undo.done_tree.get()), nullptr);
    const std::filesystem::path workdir = git_repository_workdir(repo.get());
    for (size_t i = 0; i < git_diff_num_deltas(changed.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(changed.get(), i);
        undo.paths.push_back({delta->new_file.path, delta->status == GIT_DELTA_ADDED,
                              on_disk(workdir / delta->new_file.path)});
    }
    return true;
}

// The checkout ran to its end or part of the way; with `done`'s tree as the
// baseline, a safe checkout of `before` changes back exactly the files it
// wrote, and a file that is neither (the user's own change) stays as it is.
// Of a file it adds, one that is not on disk was never written (it may be
// one the file system refuses), and one that was on disk before (ignored, so
// the checkout took it over) stays the user's, out of the index.
bool GitAPI::undo_checkout(const git_object* before, CheckoutUndo& undo) {
    const char* message = "Could not restore the index and working tree";
    const std::filesystem::path workdir = git_repository_workdir(repo.get());
    std::vector<char*> written;
    std::vector<const char*> adopted;
    for (CheckoutUndo::Path& entry : undo.paths) {
        if (entry.added && entry.on_disk) {
            adopted.push_back(entry.path.c_str());
        } else if (!entry.added || on_disk(workdir / entry.path)) {
            written.push_back(entry.path.data());
        }
    }
    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
    opts.checkout_strategy =
        GIT_CHECKOUT_SAFE | GIT_CHECKOUT_ALLOW_CONFLICTS | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    opts.baseline = reinterpret_cast<git_tree*>(undo.done_tree.get());
    opts.paths = {written.data(), written.size()};
    if (!written.empty()) {
        GIT2_CALL_R(message, false, git_checkout_tree, repo.get(), before, &opts);
    }
    if (adopted.empty()) {
        return true;
    }
    git_index_ptr index;
    GIT2_PTR_R(message, false, git_repository_index, index, repo.get());
    for (const char* path : adopted) {
        GIT2_CALL_R(message, false, git_index_remove_bypath, index.get(), path);
    }
    GIT2_CALL_R(message, false, git_index_write, index.get());
    return true;
}

} // namespace velto
