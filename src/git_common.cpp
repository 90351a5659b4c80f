/*
 * Callbacks that libgit2 runs once per FETCH_HEAD entry or diff hunk; each brings its result back
 * through `payload`, as an id or as a dictionary added to a list.
 */
#include "git_common.h"

#include "git_api.h"
#include "git_callback_guard.h"

namespace velto {

int fetchhead_foreach_cb(const char* ref_name, const char* remote_url, const git_oid* oid,
                         unsigned int is_merge, void* payload) {
    (void)ref_name;
    (void)remote_url;
    if (is_merge != 0) {
        git_oid_cpy(static_cast<git_oid*>(payload), oid);
    }
    // Zero keeps the walk going; a non-zero code would end it at this entry.
    return 0;
}

int diff_hunk_cb(const git_diff_delta* delta, const git_diff_hunk* range, void* payload) {
    (void)delta;
    // A hunk that cannot be built stops the diff, which then reports.
    return guarded(
        [&] {
            DiffHelper* diff_helper = static_cast<DiffHelper*>(payload);
            const Dictionary hunk = diff_helper->git_api->create_diff_hunk(
                range->old_start, range->new_start, range->old_lines, range->new_lines);
            diff_helper->diff_hunks->push_back(hunk);
            return 0;
        },
        GIT_EUSER);
}

} // namespace velto
