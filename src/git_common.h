// What libgit2 calls back into during a transfer: the credentials it is
// offered and the functions that print its progress.
#pragma once

#include <velto.h>

#include <git2.h>

#include <signal.h>

namespace velto {

// The user's credentials, held in memory only and handed to libgit2 alone.
struct Credentials {
    String username;
    String password;
    String ssh_public_key_path;
    String ssh_private_key_path;
    String ssh_passphrase;
};

// --- Remotes and transfers ---
// Installed by fetch, pull and push. Each returns 0 (credentials_cb: the
// constructor's code, or GIT_EUSER when no offered kind fits) and never lets
// an exception out into libgit2.

// Buffer length for git_oid_tostr: seven hex digits and the NUL.
constexpr size_t short_commit_length = 8;

// Answers a remote's request for authentication from the stored Credentials.
int credentials_cb(git_credential** out, const char* url, const char* username_from_url,
                   unsigned int allowed_types, void* payload);
// "remote: " and what the remote said.
int progress_cb(const char* str, int len, void* data);
// A local reference the fetch (or push) moved or created.
int update_cb(const char* refname, const git_oid* a, const git_oid* b, void* data);
int transfer_progress_cb(const git_indexer_progress* stats, void* payload);
int push_transfer_progress_cb(unsigned int current, unsigned int total, size_t bytes,
                              void* payload);
// The remote's answer for one pushed reference: accepted, or refused with a reason.
int push_update_reference_cb(const char* refname, const char* status, void* data);
// Keeps the id of the FETCH_HEAD entry marked for merge (the last one wins).
int fetchhead_foreach_cb(const char* ref_name, const char* remote_url, const git_oid* oid,
                         unsigned int is_merge, void* payload);
// While it lives, a write to a connection the other side has closed cannot
// end the editor: libgit2's socket writes raise SIGPIPE then, whose default
// action ends the process. SIGPIPE is blocked on this thread, and one raised
// here is taken off it before the thread's mask is restored; the host's own
// handling of SIGPIPE is left alone. Held by every method that talks to a remote.
class PipeSignalGuard {
public:
    PipeSignalGuard() noexcept;
    ~PipeSignalGuard();
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

private:
    sigset_t previous_mask_;
    bool already_pending_ = false;
    bool blocked_ = false;
};
// --- end of remotes and transfers ---

} // namespace velto
