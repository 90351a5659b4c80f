// The user's credentials and the answers to a remote's requests for them.
#pragma once

#include "git_transfer_callbacks.h"
#include "git_url.h"

#include <velto.h>

#include "git_compat.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto {

// The user's credentials, held in memory only and handed to libgit2 alone.
struct Credentials {
    String username;
    String password;
    String ssh_public_key_path;
    String ssh_private_key_path;
    String ssh_passphrase;
};

// A user name and password a credential helper gave.
struct HelperCredential {
    std::string username;
    std::string password;
};

// One network call's answers to the remote's requests: every source is
// offered once (a refused one is not replayed), and only to the server of the
// remote's configured URL.
struct CredentialSession {
    const Credentials* creds = nullptr;
    std::optional<RemoteUrl> remote; // the configured URL, when it parses
    // credential.helper, in the configuration's order.
    std::vector<std::string> helpers;
    int64_t helper_timeout_s = 30;
    int64_t agent_connect_timeout_s = 30; // velto.connectTimeout
    int64_t agent_read_timeout_s = 60;    // velto.readTimeout

    bool stored_password_offered = false;
    bool helper_asked = false;
    std::optional<HelperCredential> helper_credential; // offered, not yet judged
    bool stored_key_offered = false;
    bool agent_has_keys = false; // it answered check_agent with at least one
    bool agent_offered = false;
    size_t key_files_offered = 0;
    // Each key file offered: its path and type ("ssh-rsa", ...; "" unknown).
    std::vector<std::pair<std::string, std::string>> offered_keys;
    std::vector<std::string> notes; // why a source was passed over
    std::string host_key_refusal;   // the words for a host key refused, if one was
    RemoteText remote_text;         // the server's text, for progress_cb

    // Over SSH, before connecting: asks the user's SSH agent (SSH_AUTH_SOCK;
    // on Windows Pageant or the OpenSSH agent's pipe, as libssh2 finds it)
    // for its keys within the agent time-outs. Only an agent that answered
    // with keys is offered later: one that does not answer is passed over,
    // with a warning.
    void check_agent();
    // Over SSH, after a failed connect: libgit2's error text said in the
    // user's words (a wrong passphrase, an unreadable key or known_hosts).
    void explain_ssh_failure() const;
    // The helper's credential got the connection through: the helpers keep it.
    void approve();
};

// Answers a remote's request for authentication; `payload` is a
// CredentialSession. Kinds are tested in the order user name and password,
// SSH key, user name; within a kind the editor's credentials come first, then
// the user's own set-up (credential helper; SSH agent, then ~/.ssh keys).
int credentials_cb(git_credential** out, const char* url, const char* username_from_url,
                   unsigned int allowed_types, void* payload);

// libgit2's certificate check, installed over SSH: a host key that
// ~/.ssh/known_hosts does not vouch for is refused in words of its own
// (unknown host; a changed key, which may be an attack; a revoked key).
// Every other certificate gets libgit2's own verdict.
int ssh_host_key_cb(git_cert* cert, int valid, const char* host, void* payload);

// Rewrites libgit2's last error text so that it shows no URL user-info and
// none of the stored secrets.
void mask_error_secrets(const Credentials& creds);

// `function` as a callable that, when it fails, masks the error text it left.
template <class F> auto secret_safe(F function, const Credentials& creds) {
    return [function, &creds](auto&&... args) {
        const int error = function(std::forward<decltype(args)>(args)...);
        if (error < 0) {
            mask_error_secrets(creds);
        }
        return error;
    };
}

// The path is a key file libssh2 can read without blocking: a regular file.
bool is_key_file(const std::string& path);

} // namespace velto
