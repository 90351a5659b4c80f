#include "git_common.h"

#include "git_api.h"

namespace velto {

int diff_hunk_cb(const git_diff_delta* delta, const git_diff_hunk* range, void* payload) {
    (void)delta;
    DiffHelper* diff_helper = static_cast<DiffHelper*>(payload);
    const Dictionary hunk = diff_helper->git_api->create_diff_hunk(
        range->old_start, range->new_start, range->old_lines, range->new_lines);
    diff_helper->diff_hunks->push_back(hunk);
    return 0;
}

} // namespace velto
