// Local branches that follow a remote's: a colleague's branch checked out by
// name, and the upstream a first push sets, as git checkout and git push -u.
#include "git_tracking.h"

#include <string>

namespace velto {

namespace {

// Used twice over: as a test that a name is a remote-tracking one, and for its length, since
// git_branch_set_upstream wants the short form. "refs/remotes/origin/topic" is passed on as
// "origin/topic".
constexpr const char* remotes_prefix = "refs/remotes/";

// Where the remote's fetch refspecs put its branch `branch_ref`, if anywhere.
std::string tracking_name(const git_remote* remote, const std::string& branch_ref) {
    for (size_t i = 0; i < git_remote_refspec_count(remote); ++i) {
        const git_refspec* spec = git_remote_get_refspec(remote, i);
        if (git_refspec_direction(spec) != GIT_DIRECTION_FETCH ||
            !git_refspec_src_matches(spec, branch_ref.c_str())) {
            continue;
        }
        git_buf tracking = GIT_BUF_INIT;
        std::string name;
        if (git_refspec_transform(&tracking, spec, branch_ref.c_str()) == 0) {
            name.assign(tracking.ptr, tracking.size);
        }
        // Runs whether or not the transform succeeded; the name was copied out before, so it
        // outlives the buffer.
        git_buf_dispose(&tracking);
        if (!name.empty()) {
            return name;
        }
    }
    return {};
}

bool reference_exists(git_repository* repo, const std::string& name) {
    git_oid oid;
    return git_reference_name_to_id(&oid, repo, name.c_str()) == 0;
}

// The one remote-tracking branch a checkout of `branch_ref` means when no
// local branch has that name, or "".
std::string remote_branch_to_track(git_repository* repo, const char* name) {
    git_reference* local_ptr = nullptr;
    const int local = git_branch_lookup(&local_ptr, repo, name, GIT_BRANCH_LOCAL);
    const git_reference_ptr local_branch(local_ptr);
    const std::string branch_ref = std::string("refs/heads/") + name;
    // Only a clear "not found" goes on. An existing local branch (0) or any other lookup error
    // gives "", so no branch is created over or beside it.
    if (local != GIT_ENOTFOUND || git_reference_is_valid_name(branch_ref.c_str()) != 1) {
        return {};
    }

    git_strarray remotes = {};
    if (git_remote_list(&remotes, repo) != 0) {
        return {};
    }
    // Frees the list's strings on every return below; the struct itself lives on the stack and
    // must be declared before its owner.
    const std::unique_ptr<git_strarray, FunctionDeleter<git_strarray_dispose>> remotes_owner(
        &remotes);
    std::string found;
    int matches = 0;
    for (size_t i = 0; i < remotes.count; ++i) {
        git_remote* remote_ptr = nullptr;
        if (git_remote_lookup(&remote_ptr, repo, remotes.strings[i]) != 0) {
            continue;
        }
        const git_remote_ptr remote(remote_ptr);
        const std::string tracking = tracking_name(remote.get(), branch_ref);
        // Counts only what is already fetched, as nothing here contacts the remote. A refspec that
        // maps outside refs/remotes/, such as a mirror's, doesn't count.
        if (tracking.rfind(remotes_prefix, 0) == 0 && reference_exists(repo, tracking)) {
            found = tracking;
            ++matches;
        }
    }
    // Several remotes with the branch leave the choice to the user, as in git.
    return matches == 1 ? found : std::string();
}

} // namespace

NewTrackingBranch::~NewTrackingBranch() {
    // Undoes the creation when a checkout returns early: _checkout_branch calls keep() only after
    // HEAD has moved.
    if (branch && !kept_) {
        git_branch_delete(branch.get());
    }
}

int GitAPI::create_tracking_branch(const String& branch_name, NewTrackingBranch& made) {
    const CString name(branch_name);
    const std::string tracking = remote_branch_to_track(repo.get(), name.data);
    if (tracking.empty()) {
        // Nothing to create is no error: made.branch stays empty, and the caller's own lookup of
        // the local branch reports a name that doesn't exist.
        return 0;
    }
    git_reference* remote_branch_ptr = nullptr;
    if (const int error = git_reference_lookup(&remote_branch_ptr, repo.get(), tracking.c_str())) {
        return error;
    }
    const git_reference_ptr remote_branch(remote_branch_ptr);
    git_object* commit_ptr = nullptr;
    if (const int error = git_reference_peel(&commit_ptr, remote_branch.get(), GIT_OBJECT_COMMIT)) {
        return error;
    }
    const git_object_ptr commit(commit_ptr);
    git_reference* branch_ptr = nullptr;
    // The final 0 means no force: a branch of that name that appeared meanwhile makes this fail
    // instead of being moved.
    if (const int error = git_branch_create(&branch_ptr, repo.get(), name.data,
                                            reinterpret_cast<const git_commit*>(commit.get()), 0)) {
        return error;
    }
    // Handed over before the upstream is set, so that if that step fails the destructor of made
    // deletes the half-configured branch.
    made.branch.reset(branch_ptr);
    return git_branch_set_upstream(
        made.branch.get(), tracking.c_str() + std::char_traits<char>::length(remotes_prefix));
}

void GitAPI::track_pushed_branch(git_remote* remote, const String& branch_name) {
    const CString name(branch_name);
    git_reference* branch_ptr = nullptr;
    if (git_branch_lookup(&branch_ptr, repo.get(), name.data, GIT_BRANCH_LOCAL) != 0) {
        return;
    }
    const git_reference_ptr branch(branch_ptr);
    git_reference* upstream_ptr = nullptr;
    const int upstream = git_branch_upstream(&upstream_ptr, branch.get());
    const git_reference_ptr upstream_owner(upstream_ptr);
    // An upstream the user already has is left as it is, and so is a branch whose upstream could
    // not be read.
    if (upstream != GIT_ENOTFOUND) {
        return;
    }
    // A branch the remote refused has no remote-tracking branch to follow.
    const std::string tracking = tracking_name(remote, std::string("refs/heads/") + name.data);
    if (tracking.rfind(remotes_prefix, 0) != 0 || !reference_exists(repo.get(), tracking)) {
        return;
    }
    check_errors(
        git_branch_set_upstream(branch.get(),
                                tracking.c_str() + std::char_traits<char>::length(remotes_prefix)),
        "Could not set upstream of branch " + branch_name, "_push", __FILE__, __LINE__);
}

} // namespace velto
