// What libgit2 calls back into: the credentials it is offered and the
// functions that print transfer progress and collect diff hunks.
#pragma once

#include <velto.h>

#include <git2.h>

namespace velto {

// The user's credentials, held in memory only and handed to libgit2 alone.
struct Credentials {
    String username;
    String password;
    String ssh_public_key_path;
    String ssh_private_key_path;
    String ssh_passphrase;
};

// Collects one hunk dictionary per changed range; `payload` is a DiffHelper.
int diff_hunk_cb(const git_diff_delta* delta, const git_diff_hunk* range, void* payload);

} // namespace velto
