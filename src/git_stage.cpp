#include "git_api.h"
#include "git_filters.h"
#include "git_hooks.h"

#include <sys/stat.h>

#include <string>

namespace velto {

namespace {

int path_error(int code, const std::string& text) {
    git_error_set_str(GIT_ERROR_INVALID, text.c_str());
    return code;
}

// The editor names one file by its repository-relative path. libgit2 would
// read an empty path as every file and a folder as all the files in it, and
// ignores a path outside the working tree without a word; all are refused.
// `must_exist`: the file has to be in the working tree or in the index.
int check_file_path(git_repository* repo, const char* path, bool must_exist) {
    const std::string file = path;
    if (file.empty()) {
        return path_error(GIT_EINVALIDSPEC, "the path is empty");
    }
    for (size_t start = 0; start <= file.size();) {
        size_t end = file.find('/', start);
        if (end == std::string::npos) {
            end = file.size();
        }
        const std::string part = file.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return path_error(GIT_EINVALIDSPEC,
                              "'" + file + "' is not a file path inside the repository");
        }
        start = end + 1;
    }

    git_index* index_ptr = nullptr;
    const int error = git_repository_index(&index_ptr, repo);
    const git_index_ptr index(index_ptr);
    if (error != 0) {
        return error;
    }
    size_t position = 0;
    if (git_index_find_prefix(&position, index.get(), (file + "/").c_str()) == 0) {
        return path_error(GIT_EINVALIDSPEC, "'" + file + "' is a folder");
    }
    bool on_disk = false;
    if (const char* workdir = git_repository_workdir(repo)) {
        struct stat info;
        if (lstat((std::string(workdir) + file).c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) {
                return path_error(GIT_EINVALIDSPEC, "'" + file + "' is a folder");
            }
            on_disk = true;
        }
    }
    if (must_exist && !on_disk && git_index_find(&position, index.get(), file.c_str()) != 0) {
        return path_error(GIT_ENOTFOUND,
                          "'" + file + "' is neither in the working tree nor in the index");
    }
    return 0;
}

// libgit2 matches the paths of an add or a reset as patterns, even when told
// not to expand globs; escaped, a path matches only the file of that name.
std::string escape_pattern(const char* path) {
    std::string escaped;
    for (const char* c = path; *c != '\0'; ++c) {
        if (*c == '\\' || *c == '*' || *c == '?' || *c == '[' || *c == ']' ||
            (*c == '!' && c == path)) {
            escaped += '\\';
        }
        escaped += *c;
    }
    return escaped;
}

} // namespace

// The repository keeps its index in memory; git or another program may have
// changed the file since. Each method reads it again first (when changed):
// writing a stale index would undo those changes, and checking out from one
// would overwrite files with old content.

void GitAPI::_stage_file(const String file_path) {
    GIT2_REQUIRE_REPO();
    const FilterScope filters;
    const CString c_path(file_path);
    const std::string pattern = escape_pattern(c_path.data);
    char* paths[] = {const_cast<char*>(pattern.c_str())};
    const git_strarray array = {paths, 1};

    git_index_ptr index;
    GIT2_PTR("Could not get repository index", git_repository_index, index, repo.get());
    GIT2_CALL("Could not get repository index", git_index_read, index.get(), false);
    GIT2_CALL("Could not add " + file_path + " to index", check_file_path, repo.get(), c_path.data,
              true);
    GIT2_CALL("Could not add " + file_path + " to index", git_index_add_all, index.get(), &array,
              GIT_INDEX_ADD_DISABLE_PATHSPEC_MATCH, nullptr, nullptr);
    GIT2_CALL("Could not write changes to disk", git_index_write, index.get());
}

void GitAPI::_unstage_file(const String file_path) {
    GIT2_REQUIRE_REPO();
    const CString c_path(file_path);
    const std::string pattern = escape_pattern(c_path.data);
    char* paths[] = {const_cast<char*>(pattern.c_str())};
    const git_strarray array = {paths, 1};

    git_reference_ptr head;
    git_object_ptr head_commit;
    git_index_ptr index;
    GIT2_PTR("Could not get repository HEAD", git_repository_head, head, repo.get());
    GIT2_PTR("Could not peel HEAD reference", git_reference_peel, head_commit, head.get(),
             GIT_OBJECT_COMMIT);
    GIT2_PTR("Could not get repository index", git_repository_index, index, repo.get());
    GIT2_CALL("Could not get repository index", git_index_read, index.get(), false);
    GIT2_CALL("Could not reset " + file_path + " to state at HEAD", check_file_path, repo.get(),
              c_path.data, false);
    GIT2_CALL("Could not reset " + file_path + " to state at HEAD", git_reset_default, repo.get(),
              head_commit.get(), &array);
}

void GitAPI::_discard_file(const String file_path) {
    GIT2_REQUIRE_REPO();
    const FilterScope filters;
    const CString c_path(file_path);
    char* paths[] = {c_path.data};

    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
    opts.paths = {paths, 1};
    // The path is the file's own name, not a pattern: a forced checkout of a
    // pattern would overwrite the changes of every file it matches.
    opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;

    git_index_ptr index;
    GIT2_PTR("Could not get repository index", git_repository_index, index, repo.get());
    GIT2_CALL("Could not get repository index", git_index_read, index.get(), false);
    GIT2_CALL("Cannot checkout a file", check_file_path, repo.get(), c_path.data, true);
    GIT2_CALL("Cannot checkout a file", git_checkout_index, repo.get(), nullptr, &opts);
    run_post_hook("post-checkout", {head_id(repo.get()), head_id(repo.get()), "0"});
}

} // namespace velto
