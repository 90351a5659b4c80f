// What libgit2 calls back into. The transfer pieces have files of their own:
// credentials (git_credentials.h), the printing callbacks
// (git_transfer_callbacks.h), the connection bounds (git_timed_stream.h) and
// the SIGPIPE guard (git_pipe_signal.h).
#pragma once

#include "git_credentials.h"
#include "git_pipe_signal.h"
#include "git_timed_stream.h"
#include "git_transfer_callbacks.h"

#include <velto.h>

#include <git2.h>

namespace velto {

// Keeps the id of the FETCH_HEAD entry marked for merge (the last one wins).
int fetchhead_foreach_cb(const char* ref_name, const char* remote_url, const git_oid* oid,
                         unsigned int is_merge, void* payload);

// Collects one hunk dictionary per changed range; `payload` is a DiffHelper.
int diff_hunk_cb(const git_diff_delta* delta, const git_diff_hunk* range, void* payload);

} // namespace velto
