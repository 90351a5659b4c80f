/*
 * Lists, names, creates and checks out local branches through libgit2. Each method first requires
 * an open repository, then runs its steps through macros that report a failure and return at once,
 * so a later step can rely on the objects the earlier ones made.
 */
#include "git_api.h"
#include "git_filters.h"
#include "git_hooks.h"

namespace velto {

Array GitAPI::_get_branch_list() {
    GIT2_REQUIRE_REPO_R(Array());
    git_branch_iterator_ptr it;
    GIT2_PTR_R("Could not create branch iterator", Array(), git_branch_iterator_new, it, repo.get(),
               GIT_BRANCH_LOCAL);

    Array branch_names;
    // Slot 0 is kept for the checked-out branch: dev, main (at HEAD) and topic come out as main,
    // dev, topic. With a detached HEAD or an unborn branch it stays an empty string.
    branch_names.push_back(String());

    for (;;) {
        git_reference* ref_ptr = nullptr;
        git_branch_t type;
        const int next = git_branch_next(&ref_ptr, &type, it.get());
        // Owned before the code is tested, so that each way out of the loop body frees the
        // reference.
        const git_reference_ptr ref(ref_ptr);
        if (next == GIT_ITEROVER) {
            break;
        }
        // Any other failure ends the walk with no reference to use.
        if (check_errors(next, "Could not get next branch", __func__, __FILE__, __LINE__)) {
            return Array();
        }

        const char* name = nullptr;
        GIT2_CALL_R("Could not get branch name", Array(), git_branch_name, &name, ref.get());
        if (git_branch_is_head(ref.get()) != 0) {
            branch_names[0] = String(name);
        } else {
            branch_names.push_back(String(name));
        }
    }
    return branch_names;
}

String GitAPI::_get_current_branch_name() {
    GIT2_REQUIRE_REPO_R(String());
    git_reference_ptr head;
    git_reference_ptr branch;
    const char* name = "";

    GIT2_PTR_R("Could not get repository HEAD", "", git_repository_head, head, repo.get());
    GIT2_PTR_R("Could not resolve HEAD reference", "", git_reference_resolve, branch, head.get());
    // A detached HEAD fails here, since it is no branch and has no branch name; an unborn branch
    // already fails at git_repository_head.
    GIT2_CALL_R("Could not get branch name from current branch reference", "", git_branch_name,
                &name, branch.get());
    return String(name);
}

void GitAPI::_create_branch(const String branch_name) {
    GIT2_REQUIRE_REPO();
    git_oid head_commit_id;
    git_commit_ptr head_commit;
    git_reference_ptr branch_ref;

    GIT2_CALL("Could not get HEAD commit ID", git_reference_name_to_id, &head_commit_id, repo.get(),
              "HEAD");
    GIT2_PTR("Could not lookup HEAD commit", git_commit_lookup, head_commit, repo.get(),
             &head_commit_id);
    // The 0 means no force: a name that is already taken is a failure and that branch stays where
    // it is. HEAD does not move to the new branch.
    GIT2_PTR("Could not create branch from HEAD", git_branch_create, branch_ref, repo.get(),
             CString(branch_name).data, head_commit.get(), 0);
}

bool GitAPI::_checkout_branch(const String branch_name) {
    GIT2_REQUIRE_REPO_R(false);
    const FilterScope filters;
    if (const std::string tracking = remote_branch_to_track(branch_name); !tracking.empty()) {
        return checkout_remote_branch(branch_name, tracking);
    }
    // Taken before HEAD moves, because the post-checkout hook gets the old and the new commit id;
    // its last argument, 1, marks a branch checkout.
    const std::string previous_head = head_id(repo.get());
    git_reference_ptr branch;
    git_object_ptr treeish;
    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;

    GIT2_PTR_R("Could not find branch", false, git_branch_lookup, branch, repo.get(),
               CString(branch_name).data, GIT_BRANCH_LOCAL);
    // The name belongs to `branch`, which therefore has to live until HEAD is set.
    const char* branch_ref_name = git_reference_name(branch.get());
    // The tree comes from the branch found above: read again as a revision,
    // the name could mean a tag or an abbreviated commit id instead.
    GIT2_PTR_R("Could not find branch head", false, git_reference_peel, treeish, branch.get(),
               GIT_OBJECT_COMMIT);
    GIT2_CALL_R("Could not checkout branch tree", false, checkout_attributes_first, repo.get(),
                treeish.get(), &opts);
    GIT2_CALL_R("Could not checkout branch tree", false, git_checkout_tree, repo.get(),
                treeish.get(), &opts);
    // HEAD moves last: when the tree cannot be checked out, the method has returned and HEAD still
    // names the old branch. The full reference name keeps HEAD attached to the branch.
    GIT2_CALL_R("Could not set head", false, git_repository_set_head, repo.get(), branch_ref_name);
    run_post_hook("post-checkout", {previous_head, head_id(repo.get()), "1"});
    return true;
}

} // namespace velto
