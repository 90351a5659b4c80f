// Remotes, credentials and the network operations: fetch, pull and push.
#include "git_api.h"

namespace velto {

Array GitAPI::_get_remotes() {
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
    Velto::print("GitAPI: Performing fetch from " + remote);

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

} // namespace velto
