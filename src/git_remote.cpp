// Remotes, credentials and the network operations: fetch, pull and push.
#include "git_api.h"
#include "git_filters.h"

namespace velto {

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

void GitAPI::_create_remote(const String remote_name, const String remote_url) {
    GIT2_REQUIRE_REPO();
    git_remote_ptr remote;
    GIT2_PTR("Could not create remote", git_remote_create, remote, repo.get(),
             CString(remote_name).data, CString(remote_url).data);
}

void GitAPI::_set_credentials(const String username, const String password,
                              const String ssh_public_key_path, const String ssh_private_key_path,
                              const String ssh_passphrase) {
    creds.username = username;
    creds.password = password;
    creds.ssh_public_key_path = ssh_public_key_path;
    creds.ssh_private_key_path = ssh_private_key_path;
    creds.ssh_passphrase = ssh_passphrase;
}

bool GitAPI::open_remote(const String& remote, git_direction direction, const char* function,
                         git_remote_ptr& remote_object, git_remote_callbacks& remote_cbs) {
    git_remote* found = nullptr;
    if (check_errors(git_remote_lookup(&found, repo.get(), CString(remote).data),
                     "Could not lookup remote \"" + remote + "\"", function, __FILE__, __LINE__)) {
        return false;
    }
    remote_object.reset(found);

    remote_cbs = GIT_REMOTE_CALLBACKS_INIT;
    remote_cbs.credentials = &credentials_cb;
    remote_cbs.update_tips = &update_cb;
    remote_cbs.sideband_progress = &progress_cb;
    remote_cbs.transfer_progress = &transfer_progress_cb;
    remote_cbs.payload = &creds;
    remote_cbs.push_transfer_progress = &push_transfer_progress_cb;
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
    opts.callbacks = remote_cbs;
    GIT2_CALL("Could not fetch data from remote", git_remote_fetch, remote_object.get(), nullptr,
              &opts, "fetch");

    Velto::print("GitAPI: Fetch ended");
}

void GitAPI::_pull(const String remote) {
    GIT2_REQUIRE_REPO();
    Velto::print("GitAPI: Performing pull from " + remote);
    // A connection the server drops must not end the editor.
    const PipeSignalGuard pipe_signal_guard;

    git_remote_ptr remote_object;
    git_remote_callbacks remote_cbs;
    if (!open_remote(remote, GIT_DIRECTION_FETCH, __func__, remote_object, remote_cbs)) {
        return;
    }

    git_fetch_options fetch_opts = GIT_FETCH_OPTIONS_INIT;
    fetch_opts.callbacks = remote_cbs;

    // Only the branch of the same name, and no destination: FETCH_HEAD gets it.
    const String branch_name = _get_current_branch_name();
    CString ref_spec_str("refs/heads/" + branch_name);
    char* ref[] = {ref_spec_str.data};
    const git_strarray refspec = {ref, 1};
    GIT2_CALL("Could not fetch data from remote", git_remote_fetch, remote_object.get(), &refspec,
              &fetch_opts, "pull");

    // The fetched commit becomes the next commit's second parent only once it is
    // merged. A merge still waiting for its commit keeps its own when this pull
    // stops short: libgit2 refuses to merge over that merge's result in the
    // index, and a remote branch that went away names no commit at all.
    const FilterScope filters;
    git_oid fetched_oid = {};
    GIT2_CALL("Could not read \"FETCH_HEAD\" file", git_repository_fetchhead_foreach, repo.get(),
              fetchhead_foreach_cb, &fetched_oid);
    if (git_oid_is_zero(&fetched_oid)) {
        popup_error("GitAPI: Could not find remote branch HEAD for " + branch_name +
                    ". Try pushing the branch first.");
        return;
    }

    git_annotated_commit_ptr fetchhead_annotated_commit;
    GIT2_PTR("Could not get merge commit", git_annotated_commit_lookup, fetchhead_annotated_commit,
             repo.get(), &fetched_oid);
    const git_annotated_commit* merge_heads[] = {fetchhead_annotated_commit.get()};
    git_merge_analysis_t merge_analysis;
    git_merge_preference_t preference = GIT_MERGE_PREFERENCE_NONE;
    GIT2_CALL("Merge analysis failed", git_merge_analysis, &merge_analysis, &preference, repo.get(),
              merge_heads, 1);

    // A possible fast-forward also counts as a normal merge: it is tested first,
    // whatever the repository prefers.
    if (merge_analysis & GIT_MERGE_ANALYSIS_FASTFORWARD) {
        git_checkout_options ff_checkout_options = GIT_CHECKOUT_OPTIONS_INIT;
        git_reference_ptr target_ref;
        git_object_ptr target;
        git_reference_ptr new_target_ref;

        GIT2_PTR("Failed to get HEAD reference", git_repository_head, target_ref, repo.get());
        GIT2_PTR("Failed to lookup OID " + String(git_oid_tostr_s(&fetched_oid)), git_object_lookup,
                 target, repo.get(), &fetched_oid, GIT_OBJECT_COMMIT);
        ff_checkout_options.checkout_strategy = GIT_CHECKOUT_SAFE;
        // The branch moves only once the working tree has taken the new commit.
        GIT2_CALL("Failed to checkout HEAD reference", checkout_attributes_first, repo.get(),
                  target.get(), &ff_checkout_options);
        GIT2_CALL("Failed to checkout HEAD reference", git_checkout_tree, repo.get(), target.get(),
                  &ff_checkout_options);
        GIT2_PTR("Failed to move HEAD reference", git_reference_set_target, new_target_ref,
                 target_ref.get(), &fetched_oid, nullptr);
        Velto::print("GitAPI: Fast Forwarded");
        run_post_hook("post-merge", {"0"});
        GIT2_CALL("Could not clean repository state", git_repository_state_cleanup, repo.get());
    } else if (merge_analysis & GIT_MERGE_ANALYSIS_NORMAL) {
        git_merge_options merge_opts = GIT_MERGE_OPTIONS_INIT;
        git_checkout_options checkout_opts = GIT_CHECKOUT_OPTIONS_INIT;
        git_index_ptr index;

        merge_opts.file_favor = GIT_MERGE_FILE_FAVOR_NORMAL;
        merge_opts.file_flags = GIT_MERGE_FILE_STYLE_DIFF3 | GIT_MERGE_FILE_DIFF_MINIMAL;
        checkout_opts.checkout_strategy =
            GIT_CHECKOUT_SAFE | GIT_CHECKOUT_ALLOW_CONFLICTS | GIT_CHECKOUT_CONFLICT_STYLE_MERGE;
        GIT2_CALL("Merge Failed", git_merge, repo.get(), merge_heads, 1, &merge_opts,
                  &checkout_opts);
        smudge_merged_files(repo.get());
        pull_merge_oid = fetched_oid;
        GIT2_PTR("Could not get repository index", git_repository_index, index, repo.get());
        if (git_index_has_conflicts(index.get())) {
            popup_error("GitAPI: Index has conflicts, Solve conflicts and make a merge commit.");
        } else {
            run_post_hook("post-merge", {"0"});
            popup_error("GitAPI: Change are staged, make a merge commit.");
        }
        // The next _commit makes the merge commit.
        has_merge = true;
    } else if (merge_analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) {
        Velto::print("GitAPI: Already up to date");
        GIT2_CALL("Could not clean repository state", git_repository_state_cleanup, repo.get());
    } else {
        Velto::print("GitAPI: Can not merge");
    }

    Velto::print("GitAPI: Pull ended");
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
    CString pushspec(String(force ? "+" : "") + "refs/heads/" + branch_name);
    char* ref[] = {pushspec.data};
    const git_strarray refspec = {ref, 1};

    git_push_options push_options = GIT_PUSH_OPTIONS_INIT;
    push_options.callbacks = remote_cbs;
    GIT2_CALL("Failed to push", run_pre_push_hook, remote_object.get(), remote, pushspec.data);
    GIT2_CALL("Failed to push", git_remote_push, remote_object.get(), &refspec, &push_options);
    track_pushed_branch(remote_object.get(), branch_name);

    Velto::print("GitAPI: Push ended");
}

} // namespace velto
