#include "git_common.h"

#include "git_api.h"
#include "git_callback_guard.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

namespace velto {

// --- Remotes and transfers ---

namespace {

String num(int64_t value) {
    return String::num_int64(value, 10, false);
}

} // namespace

int credentials_cb(git_credential** out, const char* url, const char* username_from_url,
                   unsigned int allowed_types, void* payload) {
    (void)url;
    (void)username_from_url; // the user name is always the stored one
    return guarded(
        [&] {
            const Credentials* creds = static_cast<const Credentials*>(payload);
            if (allowed_types & GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
                return git_cred_userpass_plaintext_new(out, CString(creds->username).data,
                                                       CString(creds->password).data);
            }
            if (allowed_types & GIT_CREDENTIAL_SSH_KEY) {
                return git_credential_ssh_key_new(
                    out, CString(creds->username).data, CString(creds->ssh_public_key_path).data,
                    CString(creds->ssh_private_key_path).data, CString(creds->ssh_passphrase).data);
            }
            if (allowed_types & GIT_CREDENTIAL_USERNAME) {
                return git_credential_username_new(out, CString(creds->username).data);
            }
            return static_cast<int>(GIT_EUSER);
        },
        GIT_EUSER);
}

int progress_cb(const char* str, int len, void* data) {
    (void)data;
    return guarded(
        [&] {
            const size_t length = len > 0 ? static_cast<size_t>(len) : 0;
            const std::unique_ptr<char[]> progress_str(new char[length + 1]);
            std::copy(str, str + length, progress_str.get());
            progress_str[length] = '\0';
            Velto::print("remote: " + String(progress_str.get()).strip_edges(true, true));
            return 0;
        },
        0);
}

int update_cb(const char* refname, const git_oid* a, const git_oid* b, void* data) {
    (void)data;
    return guarded(
        [&] {
            char a_str[short_commit_length + 1];
            char b_str[short_commit_length + 1];
            git_oid_tostr(b_str, short_commit_length, b);
            if (git_oid_is_zero(a)) {
                Velto::print("* [new] " + String(b_str) + " " + String(refname));
            } else {
                git_oid_tostr(a_str, short_commit_length, a);
                Velto::print("[updated] " + String(a_str) + "..." + String(b_str) + " " +
                             String(refname));
            }
            return 0;
        },
        0);
}

int transfer_progress_cb(const git_indexer_progress* stats, void* payload) {
    (void)payload;
    return guarded(
        [&] {
            if (stats->received_objects == stats->total_objects) {
                Velto::print("Resolving deltas " + num(stats->indexed_deltas) + "/" +
                             num(stats->total_deltas));
            } else if (stats->total_objects > 0) {
                Velto::print("Received " + num(stats->received_objects) + "/" +
                             num(stats->total_objects) + " objects (" +
                             num(stats->indexed_objects) + ") in " +
                             num(static_cast<int64_t>(stats->received_bytes)) + " bytes");
            }
            return 0;
        },
        0);
}

int push_transfer_progress_cb(unsigned int current, unsigned int total, size_t bytes,
                              void* payload) {
    (void)payload;
    return guarded(
        [&] {
            // In 64 bits: current * 100 does not fit 32 once past 42 million objects.
            const int64_t progress = total == 0 ? 100 : static_cast<int64_t>(current) * 100 / total;
            Velto::print("Writing Objects: " + num(progress) + "% (" + num(current) + "/" +
                         num(total) + "), " + num(static_cast<int64_t>(bytes)) + " bytes, done.");
            return 0;
        },
        0);
}

int push_update_reference_cb(const char* refname, const char* status, void* data) {
    (void)data;
    return guarded(
        [&] {
            if (status == nullptr) {
                Velto::print("[updated] " + String(refname));
            } else {
                Velto::print("[rejected] " + String(refname) + " " + String(status));
            }
            return 0;
        },
        0);
}

int fetchhead_foreach_cb(const char* ref_name, const char* remote_url, const git_oid* oid,
                         unsigned int is_merge, void* payload) {
    (void)ref_name;
    (void)remote_url;
    if (is_merge != 0) {
        git_oid_cpy(static_cast<git_oid*>(payload), oid);
    }
    return 0;
}

namespace {

sigset_t pipe_signal_only() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool pipe_signal_pending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

} // namespace

PipeSignalGuard::PipeSignalGuard() noexcept {
    const sigset_t pipe_only = pipe_signal_only();
    already_pending_ = pipe_signal_pending();
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_mask_) == 0;
}

PipeSignalGuard::~PipeSignalGuard() {
    if (!blocked_) {
        return;
    }
    // Only a signal raised while blocked here is taken: one that was waiting
    // before belongs to the host.
    if (!already_pending_ && pipe_signal_pending()) {
        const sigset_t pipe_only = pipe_signal_only();
        const timespec no_wait = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

// --- end of remotes and transfers ---

} // namespace velto
