#include "git_api.h"

#include <cstring>
#include <string>

namespace velto {

// Runs as the user types: compares the text with the staged blob in memory,
// reading nothing but the index and writing nothing.
Array GitAPI::_get_line_diff(const String file_path, const String text) {
    GIT2_REQUIRE_REPO_R(Array());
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

    GIT2_PTR_R("Failed to load repository head", Array(), git_repository_head, head, repo.get());
    GIT2_PTR_R("Failed to load head blob", Array(), git_blob_lookup, blob, repo.get(), &entry->id);

    Array diff_contents;
    DiffHelper diff_helper = {&diff_contents, this};
    const CString text_utf8(text);
    GIT2_CALL_R("Failed to make diff", Array(), git_diff_blob_to_buffer, blob.get(), nullptr,
                text_utf8.data, std::strlen(text_utf8.data), nullptr, &opts, nullptr, nullptr,
                diff_hunk_cb, nullptr, &diff_helper);

    return diff_contents;
}

} // namespace velto
