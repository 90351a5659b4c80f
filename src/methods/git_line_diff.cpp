#include "git_api.h"
#include "git_callback_guard.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace velto {

namespace {

// Payload of diff_hunk_cb: where the hunks go and who builds them. Borrows both.
struct DiffHelper {
    Array* diff_hunks;
    GitAPI* git_api;
};

// Collects one hunk dictionary per changed range; `payload` is a DiffHelper.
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

} // namespace

// Runs as the user types: compares the text with the staged blob in memory,
// reading nothing but the index and writing nothing.
Array GitAPI::_get_line_diff(const String file_path, const String text) {
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.context_lines = 0;
    opts.interhunk_lines = 0;
    opts.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH | GIT_DIFF_INCLUDE_UNTRACKED;

    git_index_ptr index;
    git_reference_ptr head;
    git_blob_ptr blob;

    GIT2_PTR_R("Failed to get repository index", Array(), git_repository_index, index, repo.get());
    GIT2_CALL_R("Failed to read index", Array(), git_index_read, index.get(), 0);

    // Only the unconflicted entry of a file has a staged version to compare
    // with; a submodule has none, nor has a path outside the project.
    std::string path;
    if (project_paths.to_repository(file_path, path) != 0) {
        git_error_clear();
        return Array();
    }
    const git_index_entry* entry = git_index_get_bypath(index.get(), path.c_str(), 0);
    if (entry == nullptr || entry->mode == GIT_FILEMODE_COMMIT) {
        return Array();
    }

    // Not used for the comparison (the base is the index entry): the lookup is
    // there so that a repository without a commit gives no line diff yet.
    GIT2_PTR_R("Failed to load repository head", Array(), git_repository_head, head, repo.get());
    GIT2_PTR_R("Failed to load head blob", Array(), git_blob_lookup, blob, repo.get(), &entry->id);

    Array diff_contents;
    DiffHelper diff_helper = {&diff_contents, this};
    // The host's own bytes, not a copy of a text that may be megabytes long;
    // as the NUL-terminated form would, they end at a NUL.
    const std::string_view text_bytes = text.bytes();
    GIT2_CALL_R("Failed to make diff", Array(), git_diff_blob_to_buffer, blob.get(), nullptr,
                text_bytes.data(), std::min(text_bytes.find('\0'), text_bytes.size()), nullptr,
                &opts, nullptr, nullptr, diff_hunk_cb, nullptr, &diff_helper);

    return diff_contents;
}

} // namespace velto
