// Remotes, credentials and the network operations: fetch, pull and push.
#include "git_api.h"
#include "git_filters.h"

namespace velto {

// Lists and creates remotes, keeps the login details, and runs fetch, pull and push through
// libgit2. The network operations share open_remote, which looks the remote up, fills the
// callbacks with creds as their payload and connects; what _set_credentials stored last is
// therefore what a connection uses. A pull goes through stages that each report their own failure
// and return false to end it: fetch, refuse if something is unfinished, read FETCH_HEAD, analyse,
// then fast-forward or merge. A merge is left uncommitted, with pull_merge_oid and has_merge
// recording it for the commit that follows.
Array GitAPI::_get_remotes() {
    GIT2_REQUIRE_REPO_R(Array());
    git_strarray remote_array = {};
    GIT2_CALL_R("Could not get list of remotes", Array(), git_remote_list, &remote_array,
                repo.get());
    // Released however the copying ends.
    const std::unique_ptr<git_strarray, FunctionDeleter<git_strarray_dispose>> remote_array_owner(
        &remote_array);
    Array remotes;
    for (size_t i = 0; i < remote_array.count; ++i) {
        remotes.push_back(String(remote_array.strings[i]));
    }
    return remotes;
}

// libgit2 writes the remote into the repository's configuration with its default fetch refspec,
// and refuses a name that is malformed or already taken. The handle it returns is not needed
// further and is released on return. No connection is made, so a wrong URL first shows at a fetch
// or push.
void GitAPI::_create_remote(const String remote_name, const String remote_url) {
    GIT2_REQUIRE_REPO();
    git_remote_ptr remote;
    GIT2_PTR("Could not create remote", git_remote_create, remote, repo.get(),
             CString(remote_name).data, CString(remote_url).data);
}

void GitAPI::_set_credentials(const String username, const String password,
                              const String ssh_public_key_path, const String ssh_private_key_path,
                              const String ssh_passphrase) {
    // All five values are replaced together, so an empty argument wipes what was stored before.
    // Nothing is checked here; a wrong value shows only when a connection is made.
    creds.username = username;
    creds.password = password;
    creds.ssh_public_key_path = ssh_public_key_path;
    creds.ssh_private_key_path = ssh_private_key_path;
    creds.ssh_passphrase = ssh_passphrase;
}

// Returns true with remote_object connected and remote_cbs filled, ready to be copied into the
// caller's fetch or push options. `function` is the name to put in error reports, since __func__
// here would name this helper instead of the operation the user started.
bool GitAPI::open_remote(const String& remote, git_direction direction, const char* function,
                         git_remote_ptr& remote_object, git_remote_callbacks& remote_cbs) {
    git_remote* found = nullptr;
    if (check_errors(git_remote_lookup(&found, repo.get(), CString(remote).data),
                     "Could not lookup remote \"" + remote + "\"", function, __FILE__, __LINE__)) {
        return false;
    }
    // The caller's pointer takes the handle before the connection is tried, so it is released even
    // when connecting fails.
    remote_object.reset(found);

    // The initialiser sets the structure's version and nulls the callbacks not used here, so it
    // has to come before the assignments.
    remote_cbs = GIT_REMOTE_CALLBACKS_INIT;
    remote_cbs.credentials = &credentials_cb;
    remote_cbs.update_tips = &update_cb;
    remote_cbs.sideband_progress = &progress_cb;
    remote_cbs.transfer_progress = &transfer_progress_cb;
    // libgit2 hands this pointer to each of the callbacks. It is the address of a member, so this
    // GitAPI object must outlive the connection.
    remote_cbs.payload = &creds;
    remote_cbs.push_transfer_progress = &push_transfer_progress_cb;
    // A server can take the connection and still turn down a single reference; that answer arrives
    // through this callback, one call per pushed reference.
    remote_cbs.push_update_reference = &push_update_reference_cb;

    return !check_errors(
        git_remote_connect(remote_object.get(), direction, &remote_cbs, nullptr, nullptr),
        "Could not connect to remote \"" + remote +
            "\". Are your credentials correct? Try using a PAT token (in case "
            "you are using Github) as your password",
        function, __FILE__, __LINE__);
}

void GitAPI::_fetch(const String remote) {
    GIT2_REQUIRE_REPO();
    Velto::print("GitAPI: Performing fetch from " + remote);
    // A connection the server drops must not end the editor.
    const PipeSignalGuard pipe_signal_guard;

    git_remote_ptr remote_object;
    git_remote_callbacks remote_cbs;
    if (!open_remote(remote, GIT_DIRECTION_FETCH, __func__, remote_object, remote_cbs)) {
        return;
    }

    git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
    // The fetch takes its callbacks from these options, not from the earlier connect, so they have
    // to be given a second time.
    opts.callbacks = remote_cbs;
    // No refspecs are passed, so the ones configured for the remote decide which branches are
    // updated. "fetch" is the text for the reflog.
    GIT2_CALL("Could not fetch data from remote", git_remote_fetch, remote_object.get(), nullptr,
              &opts, "fetch");

    Velto::print("GitAPI: Fetch ended");
}

void GitAPI::_pull(const String remote) {
    GIT2_REQUIRE_REPO();
    Velto::print("GitAPI: Performing pull from " + remote);
    // A connection the server drops must not end the editor.
    const PipeSignalGuard pipe_signal_guard;

    String branch_name;
    if (!pull_fetch(remote, branch_name)) {
        return;
    }
    // Asked after the fetch: a refused pull has still downloaded the commits, but has not touched
    // the index, the working tree or the branch.
    if (!pull_may_merge(remote)) {
        return;
    }
    // Lives until _pull returns, so that it spans both the fast-forward checkout and the merge
    // below.
    const FilterScope filters;
    git_oid fetched_oid = {};
    if (!pull_read_fetch_head(branch_name, fetched_oid)) {
        return;
    }
    git_annotated_commit_ptr fetched;
    // A set of bits, hence the tests with &. A possible fast-forward comes as 4 | 1 = 5, which
    // would pass the test for a normal merge (1) as well.
    git_merge_analysis_t merge_analysis;
    if (!pull_analyse(fetched_oid, fetched, merge_analysis)) {
        return;
    }

    // A possible fast-forward also counts as a normal merge: it is tested first,
    // whatever the repository prefers.
    if (merge_analysis & GIT_MERGE_ANALYSIS_FASTFORWARD) {
        if (!pull_fast_forward(fetched_oid)) {
            return;
        }
    } else if (merge_analysis & GIT_MERGE_ANALYSIS_NORMAL) {
        if (!pull_merge(fetched, fetched_oid)) {
            return;
        }
    } else if (merge_analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) {
        Velto::print("GitAPI: Already up to date");
    } else {
        Velto::print("GitAPI: Can not merge");
    }

    Velto::print("GitAPI: Pull ended");
}

// branch_name is an output: _pull needs it later to name the branch when FETCH_HEAD holds nothing
// for it.
bool GitAPI::pull_fetch(const String& remote, String& branch_name) {
    git_remote_ptr remote_object;
    git_remote_callbacks remote_cbs;
    // "_pull" is spelled out because __func__ would put this helper's name into the report.
    if (!open_remote(remote, GIT_DIRECTION_FETCH, "_pull", remote_object, remote_cbs)) {
        return false;
    }

    git_fetch_options fetch_opts = GIT_FETCH_OPTIONS_INIT;
    fetch_opts.callbacks = remote_cbs;

    // Only the branch of the same name, and no destination: FETCH_HEAD gets it.
    branch_name = _get_current_branch_name();
    CString ref_spec_str("refs/heads/" + branch_name);
    // The refspec only points into `ref`, which points into ref_spec_str; all three must stay
    // alive until the fetch returns. On branch "main" the text is "refs/heads/main", with no
    // ":destination" part.
    char* ref[] = {ref_spec_str.data};
    const git_strarray refspec = {ref, 1};
    GIT2_CALL_R("Could not fetch data from remote", false, git_remote_fetch, remote_object.get(),
                &refspec, &fetch_opts, "pull");
    return true;
}

// As git, a pull does not go over a merge (or another operation) waiting to
// be concluded: its state and index stay the user's to commit or abort.
bool GitAPI::pull_may_merge(const String& remote) {
    // The text comes without its last full stop because refuse adds one: "Could not pull from
    // remote "origin". A revert is in progress. Finish or abort it with git first."
    const char* operation = operation_in_progress();
    if (operation != nullptr) {
        refuse("Could not pull from remote \"" + remote + "\". " + operation, __func__, __FILE__,
               __LINE__);
        return false;
    }
    git_index_ptr index;
    GIT2_PTR_R("Could not get repository index", false, git_repository_index, index, repo.get());
    // Git may have changed the index since the repository read it.
    GIT2_CALL_R("Could not get repository index", false, git_index_read, index.get(), false);
    // Conflicts can remain with no operation in progress, for instance after applying a stash, so
    // the state test above does not cover them.
    if (git_index_has_conflicts(index.get())) {
        refuse("Could not pull from remote \"" + remote +
                   "\". The index has unresolved conflicts. Resolve and commit them first",
               __func__, __FILE__, __LINE__);
        return false;
    }
    return true;
}

// fetched_oid must come in zeroed: if the callback stores nothing, it is still zero afterwards,
// and that is how a missing remote branch is recognised.
bool GitAPI::pull_read_fetch_head(const String& branch_name, git_oid& fetched_oid) {
    GIT2_CALL_R("Could not read \"FETCH_HEAD\" file", false, git_repository_fetchhead_foreach,
                repo.get(), fetchhead_foreach_cb, &fetched_oid);
    if (git_oid_is_zero(&fetched_oid)) {
        popup_error("GitAPI: Could not find remote branch HEAD for " + branch_name +
                    ". Try pushing the branch first.");
        return false;
    }
    return true;
}

// Changes nothing in the repository. `fetched` is handed back because pull_merge needs the same
// annotated commit for git_merge.
bool GitAPI::pull_analyse(const git_oid& fetched_oid, git_annotated_commit_ptr& fetched,
                          git_merge_analysis_t& merge_analysis) {
    GIT2_PTR_R("Could not get merge commit", false, git_annotated_commit_lookup, fetched,
               repo.get(), &fetched_oid);
    const git_annotated_commit* merge_heads[] = {fetched.get()};
    // libgit2 requires this output for the merge.ff setting. It is not passed on, so the choice in
    // _pull rests on the analysis alone.
    git_merge_preference_t preference = GIT_MERGE_PREFERENCE_NONE;
    // libgit2 1.5 cannot walk a shallow clone's history past its cut, where
    // the analysis looks for the merge base.
    const String reason =
        git_repository_is_shallow(repo.get()) == 1
            ? ". This is a shallow clone, whose history libgit2 cannot follow past its cut; "
              "complete it with git fetch --unshallow, then pull again"
            : "";
    GIT2_CALL_R("Merge analysis failed" + reason, false, git_merge_analysis, &merge_analysis,
                &preference, repo.get(), merge_heads, 1);
    return true;
}

bool GitAPI::pull_fast_forward(const git_oid& fetched_oid) {
    git_checkout_options ff_checkout_options = GIT_CHECKOUT_OPTIONS_INIT;
    git_reference_ptr target_ref;
    git_object_ptr head_commit;
    git_object_ptr target;
    git_reference_ptr new_target_ref;

    // git_repository_head resolves HEAD, so on a branch this is the branch's own reference, and
    // setting its target later moves the branch while HEAD keeps pointing at it.
    GIT2_PTR_R("Failed to get HEAD reference", false, git_repository_head, target_ref, repo.get());
    GIT2_PTR_R("Failed to get HEAD reference", false, git_reference_peel, head_commit,
               target_ref.get(), GIT_OBJECT_COMMIT);
    GIT2_PTR_R("Failed to lookup OID " + String(git_oid_tostr_s(&fetched_oid)), false,
               git_object_lookup, target, repo.get(), &fetched_oid, GIT_OBJECT_COMMIT);
    // A safe checkout stops with an error instead of overwriting a file the user has changed.
    ff_checkout_options.checkout_strategy = GIT_CHECKOUT_SAFE;
    CheckoutUndo undo;
    // Has to run before the checkout: it notes which of the files to be added are already on disk,
    // and afterwards those could not be told from files the checkout wrote.
    if (!prepare_undo(head_commit.get(), target.get(), undo)) {
        return false;
    }
    // The branch moves only once the working tree has taken the new commit.
    // Should either stop part of the way, the colleague's changes must not
    // stay behind as the user's own.
    GIT2_CALL_R("Failed to checkout HEAD reference", false, checkout_attributes_first, repo.get(),
                target.get(), &ff_checkout_options);
    // Tested by hand because GIT2_CALL_R would return at once, without taking back the files
    // already written.
    if (check_errors(git_checkout_tree(repo.get(), target.get(), &ff_checkout_options),
                     "Failed to checkout HEAD reference", __func__, __FILE__, __LINE__)) {
        undo_checkout(head_commit.get(), undo);
        return false;
    }
    git_reference* moved = nullptr;
    // libgit2 refuses this if the branch has moved since target_ref was read, for example through
    // a commit made with git meanwhile. The working tree is already at the new commit by then, so
    // it is put back.
    const int error = git_reference_set_target(&moved, target_ref.get(), &fetched_oid, nullptr);
    new_target_ref.reset(moved);
    if (check_errors(error, "Failed to move HEAD reference", __func__, __FILE__, __LINE__)) {
        undo_checkout(head_commit.get(), undo);
        return false;
    }
    Velto::print("GitAPI: Fast Forwarded");
    // git passes post-merge one argument, 1 for a squash merge and 0 otherwise.
    run_post_hook("post-merge", {"0"});
    return true;
}

// Returns false only when a libgit2 call fails. A merge with conflicts returns true, since the
// repository is then in a valid merge state that the user has to conclude.
bool GitAPI::pull_merge(const git_annotated_commit_ptr& fetched, const git_oid& fetched_oid) {
    git_merge_options merge_opts = GIT_MERGE_OPTIONS_INIT;
    git_checkout_options checkout_opts = GIT_CHECKOUT_OPTIONS_INIT;
    git_index_ptr index;
    const git_annotated_commit* merge_heads[] = {fetched.get()};

    // Neither side is preferred: where both changed the same lines, the file becomes a conflict in
    // the index.
    merge_opts.file_favor = GIT_MERGE_FILE_FAVOR_NORMAL;
    merge_opts.file_flags = GIT_MERGE_FILE_STYLE_DIFF3 | GIT_MERGE_FILE_DIFF_MINIMAL;
    checkout_opts.checkout_strategy =
        GIT_CHECKOUT_SAFE | GIT_CHECKOUT_ALLOW_CONFLICTS | GIT_CHECKOUT_CONFLICT_STYLE_MERGE;
    GIT2_CALL_R("Merge Failed", false, git_merge, repo.get(), merge_heads, 1, &merge_opts,
                &checkout_opts);
    smudge_merged_files(repo.get());
    // A failed git_merge has returned by now, leaving pull_merge_oid and has_merge as they were.
    pull_merge_oid = fetched_oid;
    GIT2_PTR_R("Could not get repository index", false, git_repository_index, index, repo.get());
    // As in git, post-merge does not run for a merge that stopped on conflicts.
    if (git_index_has_conflicts(index.get())) {
        popup_error("GitAPI: Index has conflicts, Solve conflicts and make a merge commit.");
    } else {
        run_post_hook("post-merge", {"0"});
        popup_error("GitAPI: Change are staged, make a merge commit.");
    }
    // The merge state in the repository makes the next _commit a merge commit.
    has_merge = true;
    return true;
}

void GitAPI::_push(const String remote, const bool force) {
    GIT2_REQUIRE_REPO();
    Velto::print("GitAPI: Performing push to " + remote);
    // A connection the server drops must not end the editor.
    const PipeSignalGuard pipe_signal_guard;

    git_remote_ptr remote_object;
    git_remote_callbacks remote_cbs;
    if (!open_remote(remote, GIT_DIRECTION_PUSH, __func__, remote_object, remote_cbs)) {
        return;
    }

    // The current branch onto the remote branch of the same name.
    const String branch_name = _get_current_branch_name();
    // For "main" this gives "refs/heads/main", or "+refs/heads/main" when forced; the plus lets
    // the remote branch be replaced by one that does not descend from it. The String around the
    // choice is needed because two plain character pointers cannot be added.
    CString pushspec(String(force ? "+" : "") + "refs/heads/" + branch_name);
    char* ref[] = {pushspec.data};
    const git_strarray refspec = {ref, 1};

    git_push_options push_options = GIT_PUSH_OPTIONS_INIT;
    push_options.callbacks = remote_cbs;
    // Runs once the connection stands but before anything is sent; an error from it ends the push
    // here.
    GIT2_CALL("Failed to push", run_pre_push_hook, remote_object.get(), remote, pushspec.data);
    GIT2_CALL("Failed to push", git_remote_push, remote_object.get(), &refspec, &push_options);
    // Reached only when the push succeeded, so a failed one does not alter the tracking.
    track_pushed_branch(remote_object.get(), branch_name);

    Velto::print("GitAPI: Push ended");
}

} // namespace velto
