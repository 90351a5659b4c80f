#include "git_api.h"
#include "git_filters.h"
#include "git_hooks.h"
#include "git_tracking.h"

#include <string>

namespace velto {

Array GitAPI::_get_branch_list() {
    git_branch_iterator_ptr it;
    GIT2_PTR_R("Could not create branch iterator", Array(), git_branch_iterator_new, it, repo.get(),
               GIT_BRANCH_LOCAL);

    Array branch_names;
    branch_names.push_back(String());

    for (;;) {
        git_reference* ref_ptr = nullptr;
        git_branch_t type;
        const int next = git_branch_next(&ref_ptr, &type, it.get());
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
    git_reference_ptr head;
    git_reference_ptr branch;
    const char* name = "";

    GIT2_PTR_R("Could not get repository HEAD", "", git_repository_head, head, repo.get());
    GIT2_PTR_R("Could not resolve HEAD reference", "", git_reference_resolve, branch, head.get());
    GIT2_CALL_R("Could not get branch name from current branch reference", "", git_branch_name,
                &name, branch.get());
    return String(name);
}

void GitAPI::_create_branch(const String branch_name) {
    git_oid head_commit_id;
    git_commit_ptr head_commit;
    git_reference_ptr branch_ref;

    if (!branch_name_usable(branch_name, "Could not create branch from HEAD")) {
        return;
    }
    GIT2_CALL("Could not get HEAD commit ID", git_reference_name_to_id, &head_commit_id, repo.get(),
              "HEAD");
    GIT2_PTR("Could not lookup HEAD commit", git_commit_lookup, head_commit, repo.get(),
             &head_commit_id);
    GIT2_PTR("Could not create branch from HEAD", git_branch_create, branch_ref, repo.get(),
             CString(branch_name).data, head_commit.get(), 0);
}

bool GitAPI::_checkout_branch(const String branch_name) {
    const FilterScope filters;
    NewTrackingBranch tracking_branch;
    GIT2_CALL_R("Could not create branch from remote branch", false, create_tracking_branch,
                branch_name, tracking_branch);
    const std::string previous_head = head_id(repo.get());
    git_reference_ptr branch;
    git_object_ptr treeish;
    git_object_ptr head_commit;
    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;

    GIT2_PTR_R("Could not find branch", false, git_branch_lookup, branch, repo.get(),
               CString(branch_name).data, GIT_BRANCH_LOCAL);
    const char* branch_ref_name = git_reference_name(branch.get());
    // The tree comes from the branch found above: read again as a revision,
    // the name could mean a tag or an abbreviated commit id instead.
    GIT2_PTR_R("Could not find branch head", false, git_reference_peel, treeish, branch.get(),
               GIT_OBJECT_COMMIT);
    // As git switch, no other branch while a merge (or another operation)
    // waits to be concluded: its commit would land there.
    const char* operation = operation_in_progress();
    if (operation != nullptr) {
        report_refusal(String("Could not checkout branch tree. ") + operation, __func__, __FILE__,
                       __LINE__);
        return false;
    }
    // What the working tree goes back to should HEAD not move (an unborn
    // branch has nothing to go back to).
    if (git_repository_head_unborn(repo.get()) != 1) {
        GIT2_PTR_R("Could not find HEAD commit", false, git_revparse_single, head_commit,
                   repo.get(), "HEAD^{commit}");
    }
    const bool detached = git_repository_head_detached(repo.get()) == 1;
    CheckoutUndo undo;
    if (!prepare_undo(head_commit.get(), treeish.get(), undo)) {
        return false;
    }
    // A checkout that stops part of the way, or a HEAD that cannot move,
    // must not leave the other branch's files to be committed on this one.
    if (check_errors(checkout_attributes_first(repo.get(), treeish.get(), &opts),
                     "Could not checkout branch tree", __func__, __FILE__, __LINE__) ||
        check_errors(git_checkout_tree(repo.get(), treeish.get(), &opts),
                     "Could not checkout branch tree", __func__, __FILE__, __LINE__) ||
        check_errors(git_repository_set_head(repo.get(), branch_ref_name), "Could not set head",
                     __func__, __FILE__, __LINE__)) {
        undo_checkout(undo);
        return false;
    }
    if (detached) {
        warn_commits_left_behind(*git_object_id(head_commit.get()));
    }
    tracking_branch.keep();
    run_hook(repo.get(), "post-checkout", {previous_head, head_id(repo.get()), "1"});
    return true;
}

// As git check-ref-format --branch, with nothing changed silently, and no
// name that git would read as something else: a pseudo-reference such as
// FETCH_HEAD, a full reference name, another reference, or an object id.
bool GitAPI::branch_name_usable(const String& branch_name, const String& message) {
    const std::string name(branch_name.bytes());
    const String quoted = "\"" + branch_name + "\"";
    int valid = 0;
    GIT2_CALL_R(message, false, git_branch_name_is_valid, &valid, CString(branch_name).data);
    char normalized[1024] = "";
    const std::string full = "refs/heads/" + name;
    const bool unchanged = git_reference_normalize_name(normalized, sizeof normalized, full.c_str(),
                                                        GIT_REFERENCE_FORMAT_NORMAL) == 0 &&
                           full == normalized;
    if (!valid || !unchanged || name.find('\0') != std::string::npos) {
        report_refusal(message + ". " + quoted + " is not a valid branch name", __func__, __FILE__,
                       __LINE__);
        return false;
    }
    const bool pseudo_ref =
        name.size() >= 4 && name.compare(name.size() - 4, 4, "HEAD") == 0 &&
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
    if (pseudo_ref || name == "@" || name.rfind("refs/", 0) == 0) {
        report_refusal(message + ". " + quoted + " reads as a reference of its own, not a branch",
                       __func__, __FILE__, __LINE__);
        return false;
    }
    git_reference* found = nullptr;
    if (git_reference_dwim(&found, repo.get(), name.c_str()) == 0) {
        const git_reference_ptr other(found);
        const String other_name = git_reference_name(other.get());
        if (other_name != String(full.c_str())) {
            report_refusal(message + ". " + quoted + " already reads as " + other_name, __func__,
                           __FILE__, __LINE__);
            return false;
        }
    }
    const bool hex =
        name.size() >= 4 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
    git_object* object = nullptr;
    if (hex && git_revparse_single(&object, repo.get(), name.c_str()) == 0) {
        const git_object_ptr owned(object);
        report_refusal(message + ". " + quoted + " reads as an object id", __func__, __FILE__,
                       __LINE__);
        return false;
    }
    return true;
}

// As git warns on leaving a detached HEAD: the commits that no reference
// holds any more, so that the user can still keep them.
void GitAPI::warn_commits_left_behind(const git_oid& old_head) {
    git_revwalk_ptr walk;
    GIT2_PTR("Could not look for commits left behind", git_revwalk_new, walk, repo.get());
    GIT2_CALL("Could not look for commits left behind", git_revwalk_push, walk.get(), &old_head);
    GIT2_CALL("Could not look for commits left behind", git_revwalk_hide_glob, walk.get(),
              "refs/*");
    String listed;
    int count = 0;
    git_oid id;
    while (git_revwalk_next(&id, walk.get()) == 0) {
        if (++count > 5) {
            continue;
        }
        git_commit_ptr commit;
        GIT2_PTR("Could not look for commits left behind", git_commit_lookup, commit, repo.get(),
                 &id);
        const OidHex short_id = short_oid_hex(id);
        const char* summary = git_commit_summary(commit.get());
        listed += String(count > 1 ? "; " : "") + short_id.text + " " + (summary ? summary : "");
    }
    if (count == 0) {
        return;
    }
    const OidHex head_id = short_oid_hex(old_head);
    const String warning =
        "GitAPI: Leaving " + String::num_int64(count) + (count == 1 ? " commit" : " commits") +
        " behind, not connected to any branch: " + listed + (count > 5 ? "; and more" : "") +
        ". To keep them, create a branch there with git: git branch <new-branch-name> " +
        head_id.text;
    Velto::print_warning(warning, reporting_function(__func__), __FILE__, __LINE__);
    popup_error(warning);
}

} // namespace velto
