#include "git_api.h"
#include "git_hooks.h"
#include "git_signing.h"

#include <string>

namespace velto {

// libgit2 never guesses an identity (as git with user.useConfigOnly): its
// error is told how to set one.
int default_signature(git_signature** out, git_repository* repo) {
    const int error = git_signature_default(out, repo);
    if (error == GIT_ENOTFOUND) {
        const git_error* last = last_git_error();
        const std::string said = last != nullptr && last->message != nullptr ? last->message : "";
        git_error_set_str(GIT_ERROR_CONFIG,
                          (said + (said.empty() ? "" : "; ") +
                           "tell git who you are with git config --global user.name \"Your "
                           "Name\" and git config --global user.email \"you@example.com\" "
                           "(without --global for this repository only)")
                              .c_str());
    }
    return error;
}

bool GitAPI::create_signed_commit(const CommitSigner& signer, git_oid& id,
                                  const git_signature* author, const git_signature* committer,
                                  const char* message, const git_tree* tree,
                                  std::vector<const git_commit*>& parents, bool merge) {
    GIT2_CALL_R("Could not sign commit", false, create_signed_commit_object, &id, repo.get(),
                signer, author, committer, message, tree, parents.size(), parents.data());
    // HEAD's branch moves as git commit moves it, unless something else
    // moved it meanwhile.
    git_commit_ptr made;
    GIT2_PTR_R("Could not create commit", false, git_commit_lookup, made, repo.get(), &id);
    git_reference_ptr head;
    GIT2_PTR_R("Could not create commit", false, git_reference_lookup, head, repo.get(), "HEAD");
    const char* target = git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC
                             ? git_reference_symbolic_target(head.get())
                             : "HEAD";
    const char* summary = git_commit_summary(made.get());
    const std::string log =
        std::string(merge ? "commit (merge): " : "commit: ") + (summary != nullptr ? summary : "");
    git_reference_ptr moved;
    GIT2_PTR_R("Could not create commit", false, git_reference_create_matching, moved, repo.get(),
               target, &id, 1, git_commit_id(parents.front()), log.c_str());
    return true;
}

void GitAPI::_commit(const String msg) {
    git_index_ptr repo_index;
    git_oid tree_id;
    git_tree_ptr tree;
    git_signature_ptr default_sign;
    git_oid parent_commit_id;
    git_commit_ptr parent_commit;
    git_oid new_commit_id;
    String message = msg;
    git_config_ptr config;
    GIT2_PTR("Could not create commit", git_repository_config_snapshot, config, repo.get());
    const char* workdir = git_repository_workdir(repo.get());
    const CommitSigner signer = commit_signer(config.get(), workdir != nullptr ? workdir : "");
    GIT2_CALL("Could not create commit", run_commit_hooks, repo.get(), message);

    GIT2_PTR("Could not get repository index", git_repository_index, repo_index, repo.get());
    // Git may have changed the index since the repository read it.
    GIT2_CALL("Could not get repository index", git_index_read, repo_index.get(), false);
    GIT2_CALL("Could not write index to tree", git_index_write_tree, &tree_id, repo_index.get());
    GIT2_CALL("Could not write index to disk", git_index_write, repo_index.get());
    GIT2_PTR("Could not lookup tree from ID", git_tree_lookup, tree, repo.get(), &tree_id);
    GIT2_PTR("Could not get default signature", default_signature, default_sign, repo.get());
    GIT2_CALL("Could not get parent ID", git_reference_name_to_id, &parent_commit_id, repo.get(),
              "HEAD");
    GIT2_PTR("Could not lookup parent commit data", git_commit_lookup, parent_commit, repo.get(),
             &parent_commit_id);

    // The repository says whether this commit concludes a merge, whoever began
    // it and however many restarts ago: HEAD first, then what MERGE_HEAD names.
    // It concludes a single cherry-pick or revert too, as git commit does; a
    // sequence of them, or a rebase, is git's to go on with.
    const int state = git_repository_state(repo.get());
    const bool concludes_merge = state == GIT_REPOSITORY_STATE_MERGE;
    const bool concludes_operation = concludes_merge || state == GIT_REPOSITORY_STATE_REVERT ||
                                     state == GIT_REPOSITORY_STATE_CHERRYPICK;
    std::vector<git_commit_ptr> parents;
    parents.push_back(std::move(parent_commit));
    if (concludes_merge && !merged_commits(parents)) {
        return;
    }
    // A picked commit keeps its author, as with git.
    git_commit_ptr picked;
    if (state == GIT_REPOSITORY_STATE_CHERRYPICK && !picked_commit(picked)) {
        return;
    }
    const git_signature* author = picked ? git_commit_author(picked.get()) : default_sign.get();
    std::vector<const git_commit*> parent_list;
    for (const git_commit_ptr& parent : parents) {
        parent_list.push_back(parent.get());
    }

    if (signer.wanted) {
        // commit.gpgSign: signed as git signs, or not made at all.
        if (!create_signed_commit(signer, new_commit_id, author, default_sign.get(),
                                  CString(message).data, tree.get(), parent_list,
                                  concludes_merge)) {
            return;
        }
    } else {
        GIT2_CALL("Could not create commit", git_commit_create, &new_commit_id, repo.get(), "HEAD",
                  author, default_sign.get(), "UTF-8", CString(message).data, tree.get(),
                  parent_list.size(), parent_list.data());
    }
    if (!commit_landed(new_commit_id)) {
        return;
    }
    run_hook(repo.get(), "post-commit", {});
    if (!concludes_operation) {
        return;
    }
    if (concludes_merge) {
        has_merge = false;
    }
    GIT2_CALL("Could not clean repository state", git_repository_state_cleanup, repo.get());
}

} // namespace velto
