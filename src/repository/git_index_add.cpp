#include "git_index_add.h"

#include "git_file_system.h"
#include "git_handles.h"
#include "git_settings.h"

#include <cstring>
#include <vector>

namespace velto {

namespace {

// Larger files are streamed by libgit2 rather than held whole in memory.
constexpr uint32_t held_whole = 64u << 20;

using filter_list_ptr = unique_ptr_deleter<git_filter_list, git_filter_list_free>;
using odb_ptr = unique_ptr_deleter<git_odb, git_odb_free>;

// Whether core.autocrlf, read afresh, may convert line endings on their
// way into the repository ("true", "input", or what libgit2 reads its own
// way).
bool converts_line_endings(git_config* config) {
    const std::string autocrlf = setting_text(config, "core.autocrlf");
    int enabled = 0;
    if (autocrlf.empty()) {
        return false;
    }
    if (git_config_parse_bool(&enabled, autocrlf.c_str()) != 0) {
        git_error_clear();
        return true;
    }
    return enabled != 0;
}

// The folders named by one of libgit2's search paths.
std::vector<std::string> search_path(int level) {
    std::vector<std::string> folders;
    OwnedBuf list;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &list.buf) != 0) {
        git_error_clear();
        return {""}; // none known: a folder that holds no file
    }
    const std::string all(list.buf.ptr != nullptr ? list.buf.ptr : "", list.buf.size);
    for (size_t start = 0; start <= all.size();) {
        size_t end = all.find(GIT_PATH_LIST_SEPARATOR, start);
        end = end == std::string::npos ? all.size() : end;
        if (end > start) {
            folders.push_back(all.substr(start, end - start));
        }
        start = end + 1;
    }
    return folders;
}

// Whether there is provably no attributes file for `path`, as they are
// now: none in the working tree (nor in the index) on its way, none in the
// repository's info folder, no core.attributesFile, none of the user's or
// the system's. Looked at on every call, nothing kept.
bool no_attributes_files(git_repository* repo, git_index* index, git_config* config,
                         const std::string& workdir, const std::string& path) {
    OwnedBuf configured;
    if (string_setting(config, "core.attributesfile", configured.buf) != nullptr) {
        return false;
    }
    std::vector<std::string> in_tree = {".gitattributes"};
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        in_tree.push_back(path.substr(0, slash + 1) + ".gitattributes");
    }
    for (const std::string& file : in_tree) {
        if (git_index_get_bypath(index, file.c_str(), 0) != nullptr) {
            return false;
        }
    }
    git_error_clear();
    std::vector<std::string> files;
    for (const std::string& file : in_tree) {
        files.push_back(workdir + file);
    }
    for (const char* folder : {git_repository_path(repo), git_repository_commondir(repo)}) {
        files.push_back(std::string(folder) + "info/attributes");
    }
    for (const std::string& folder : search_path(GIT_CONFIG_LEVEL_XDG)) {
        files.push_back(folder + "/attributes");
    }
    for (const std::string& folder : search_path(GIT_CONFIG_LEVEL_SYSTEM)) {
        files.push_back(folder + "/gitattributes");
    }
    for (const std::string& file : files) {
        if (look_at(file).kind != FileInfo::Missing) {
            return false;
        }
    }
    return true;
}

// Whether a filter may apply to the file `path` on its way into the
// repository. Without line-ending conversion by core.autocrlf, libgit2's
// line-ending filter passes a file through (as git's does) unless its
// attributes say otherwise, and every other filter (ident, the drivers)
// needs an attribute: so where no attributes file exists, or one lookup
// finds none of the attributes that libgit2's and the plug-in's filters
// read, none applies, which spares libgit2's one lookup per filter.
bool may_filter(git_repository* repo, git_index* index, const std::string& workdir,
                const std::string& path) {
    git_config* config_ptr = nullptr;
    if (git_repository_config(&config_ptr, repo) != 0) {
        git_error_clear();
        return true;
    }
    const git_config_ptr config(config_ptr);
    if (converts_line_endings(config.get())) {
        return true;
    }
    if (no_attributes_files(repo, index, config.get(), workdir, path)) {
        return false;
    }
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
    return false;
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
    if (file.kind == FileInfo::File && held != nullptr &&
        (caps & GIT_INDEX_CAPABILITY_NO_SYMLINKS) && held->mode == GIT_FILEMODE_LINK) {
        return held->mode;
    }
    if (file.kind == FileInfo::File && (caps & GIT_INDEX_CAPABILITY_NO_FILEMODE)) {
        const bool regular = held != nullptr && (held->mode == GIT_FILEMODE_BLOB ||
                                                 held->mode == GIT_FILEMODE_BLOB_EXECUTABLE);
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
    if (file.kind == FileInfo::File && may_filter(repo, index, workdir, path)) {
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
