#include "git_index_add.h"

#include "git_file_system.h"
#include "git_handles.h"
#include "git_settings.h"

#include <cstring>

namespace velto {

namespace {

// Larger files are streamed by libgit2 rather than held whole in memory.
constexpr uint32_t held_whole = 64u << 20;

using filter_list_ptr = unique_ptr_deleter<git_filter_list, git_filter_list_free>;
using odb_ptr = unique_ptr_deleter<git_odb, git_odb_free>;

// Whether a filter may apply to the file `path` on its way into the
// repository: one attribute lookup for every filter libgit2 and the plug-in
// register (line endings: crlf, eol, text; ident; the drivers: filter), and
// core.autocrlf, read afresh. With none of them, libgit2's line-ending
// filter passes a file through (as git's does) and no other filter applies,
// which spares libgit2's one lookup per filter.
bool may_filter(git_repository* repo, const std::string& path) {
    const char* names[] = {"crlf", "eol", "text", "ident", "filter"};
    constexpr size_t count = sizeof(names) / sizeof(names[0]);
    const char* values[count] = {};
    if (git_attr_get_many(values, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(), count,
                          names) != 0) {
        git_error_clear();
        return true; // libgit2's own lookup reports it
    }
    for (const char* value : values) {
        if (git_attr_value(value) != GIT_ATTR_VALUE_UNSPECIFIED) {
            return true;
        }
    }
    git_config* config_ptr = nullptr;
    if (git_repository_config_snapshot(&config_ptr, repo) != 0) {
        git_error_clear();
        return true;
    }
    const git_config_ptr config(config_ptr);
    const std::string autocrlf = setting_text(config.get(), "core.autocrlf");
    int enabled = 0;
    if (autocrlf.empty()) {
        return false;
    }
    if (git_config_parse_bool(&enabled, autocrlf.c_str()) != 0) {
        git_error_clear();
        return true; // "input", or what libgit2 reads its own way
    }
    return enabled != 0;
}

// The mode libgit2 and git record for a file: as on disk, but where the
// repository trusts no executable bit (core.filemode false) or has no
// symbolic links (core.symlinks false), what the index held for the path.
uint32_t recorded_mode(git_index* index, const std::string& path, const FileInfo& file) {
    const git_index_entry* held = git_index_get_bypath(index, path.c_str(), 0);
    if (held == nullptr) {
        held = git_index_get_bypath(index, path.c_str(), 2); // "ours" of a conflict
    }
    git_error_clear();
    const int caps = git_index_caps(index);
    if (file.kind == FileInfo::File && held != nullptr && (caps & GIT_INDEX_CAPABILITY_NO_SYMLINKS) &&
        held->mode == GIT_FILEMODE_LINK) {
        return held->mode;
    }
    if (file.kind == FileInfo::File && (caps & GIT_INDEX_CAPABILITY_NO_FILEMODE)) {
        const bool regular =
            held != nullptr &&
            (held->mode == GIT_FILEMODE_BLOB || held->mode == GIT_FILEMODE_BLOB_EXECUTABLE);
        return regular ? held->mode : uint32_t(GIT_FILEMODE_BLOB);
    }
    return file.git_mode();
}

// Whether `path` has entries of a merge's sides; staging it resolves the
// conflict, which libgit2 records for its undo as git does.
bool in_conflict(git_index* index, const std::string& path) {
    bool found = false;
    for (int stage = 1; stage <= 3 && !found; ++stage) {
        found = git_index_get_bypath(index, path.c_str(), stage) != nullptr;
    }
    git_error_clear();
    return found;
}

} // namespace

int add_work_tree_file(git_repository* repo, git_index* index, const std::string& path) {
    const char* workdir = git_repository_workdir(repo);
    git_index_entry entry = {};
    const std::string full = std::string(workdir != nullptr ? workdir : "") + path;
    const FileInfo file = look_at(full);
    const bool ours = workdir != nullptr &&
                      (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) == 0 &&
                      (file.kind == FileInfo::File || file.kind == FileInfo::Link) &&
                      read_index_file_data(full, entry) && entry.file_size <= held_whole &&
                      !in_conflict(index, path);
    if (!ours) {
        return git_index_add_bypath(index, path.c_str());
    }
    std::string content;
    const FileError unread =
        file.kind == FileInfo::Link ? read_link(full, content) : read_file(full, content);
    if (unread) {
        return git_index_add_bypath(index, path.c_str()); // libgit2 names the failure
    }
    OwnedBuf filtered;
    const char* data = content.data();
    size_t size = content.size();
    if (file.kind == FileInfo::File && may_filter(repo, path)) {
        git_filter_list* filters_ptr = nullptr;
        int error = git_filter_list_load(&filters_ptr, repo, nullptr, path.c_str(),
                                         GIT_FILTER_TO_ODB, GIT_FILTER_DEFAULT);
        const filter_list_ptr filters(filters_ptr);
        if (error == 0 && filters != nullptr) {
            error = git_filter_list_apply_to_buffer(&filtered.buf, filters.get(), content.data(),
                                                    content.size());
            data = filtered.buf.ptr != nullptr ? filtered.buf.ptr : "";
            size = filtered.buf.size;
        }
        if (error != 0) {
            return error;
        }
    }
    git_odb* odb_handle = nullptr;
    int error = git_repository_odb(&odb_handle, repo);
    const odb_ptr odb(odb_handle);
    // git_odb_write hashes first: an object the repository has is
    // freshened (as git add does) and not written again.
    if (error == 0) {
        error = git_odb_write(&entry.id, odb.get(), data, size, GIT_OBJECT_BLOB);
    }
    if (error != 0) {
        return error;
    }
    entry.path = path.c_str();
    entry.mode = recorded_mode(index, path, file);
    return git_index_add(index, &entry);
}

} // namespace velto
