#include "git_paths.h"
#include "git_ownership.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <strings.h>

namespace velto {

namespace fs = std::filesystem;

namespace {

bool exists_unfollowed(const std::string& path, struct stat& info) {
    return lstat(path.c_str(), &info) == 0;
}

bool has_git_entry(const std::string& folder) {
    struct stat info;
    return exists_unfollowed(folder + "/.git", info);
}

bool is_inside(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/');
}

std::string without_final_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// A folder that holds a .git is a repository of its own.
WorkTreeEntry::Kind kind_of(const std::string& path, const struct stat& info) {
    if (S_ISLNK(info.st_mode)) {
        return WorkTreeEntry::Link;
    }
    if (S_ISREG(info.st_mode)) {
        return WorkTreeEntry::File;
    }
    if (!S_ISDIR(info.st_mode)) {
        return WorkTreeEntry::Other;
    }
    return has_git_entry(path) ? WorkTreeEntry::Repository : WorkTreeEntry::Folder;
}

} // namespace

std::string real_folder(const std::string& path) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    return ec ? std::string() : real.string();
}

bool environment_true(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && (strcasecmp(value, "true") == 0 || strcasecmp(value, "yes") == 0 ||
                                strcasecmp(value, "on") == 0 || std::strcmp(value, "1") == 0);
}

int project_folder(std::string& folder, const String& project_path) {
    const std::string_view bytes = project_path.bytes();
    if (bytes.find('\0') != std::string_view::npos) {
        return refuse(GIT_EINVALIDSPEC, "the project path holds a NUL byte");
    }
    std::error_code ec;
    const fs::path path = fs::absolute(fs::path(std::string(bytes)), ec);
    if (ec) {
        return refuse(GIT_ERROR, "'" + std::string(bytes) + "' cannot be made absolute");
    }
    if (!fs::exists(path, ec)) {
        fs::create_directories(path, ec);
    }
    if (!fs::is_directory(path, ec)) {
        return refuse(GIT_EINVALIDSPEC, "'" + path.string() + "' is not a folder");
    }
    folder = without_final_slash(path.string()) + "/";
    return 0;
}

int find_repository(git_repository** repo, const char* folder) {
    const unsigned int flags =
        environment_true("GIT_DISCOVERY_ACROSS_FILESYSTEM") ? GIT_REPOSITORY_OPEN_CROSS_FS : 0;
    const int error =
        open_owned_repository(repo, folder, flags, std::getenv("GIT_CEILING_DIRECTORIES"));
    if (error == GIT_ENOTFOUND) {
        *repo = nullptr;
        git_error_clear();
        return 0;
    }
    return error;
}

std::string environment_repository() {
    std::string shown;
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE"}) {
        if (const char* value = std::getenv(name)) {
            shown += (shown.empty() ? "" : " and ") + std::string(name) + "='" + value + "'";
        }
    }
    return shown;
}

bool environment_repository_agrees(git_repository* repo, const std::string& folder) {
    // git takes relative values from where it runs, here the project folder;
    // without GIT_WORK_TREE, GIT_DIR makes that folder the working tree.
    const auto real_from_folder = [&](const char* value) {
        return real_folder(fs::path(value).is_absolute() ? value : folder + value);
    };
    const char* git_dir = std::getenv("GIT_DIR");
    const char* work_tree = std::getenv("GIT_WORK_TREE");
    const char* workdir = git_repository_workdir(repo);
    if (git_dir != nullptr && real_from_folder(git_dir) != real_folder(git_repository_path(repo))) {
        return false;
    }
    const std::string wanted = work_tree != nullptr ? real_from_folder(work_tree)
                               : git_dir != nullptr ? real_folder(folder)
                                                    : std::string();
    return wanted.empty() || (workdir != nullptr && wanted == real_folder(workdir));
}

int check_no_git_entry(const std::string& folder) {
    if (has_git_entry(folder)) {
        return refuse(GIT_EEXISTS, "'" + folder +
                                       ".git' cannot be opened as a repository: the repository "
                                       "is damaged, and is left as it is");
    }
    return 0;
}

int ProjectPaths::locate(git_repository* repo, const std::string& folder) {
    const std::string shown = without_final_slash(folder);
    if (git_repository_is_bare(repo)) {
        return refuse(GIT_EBAREREPO, "'" + shown +
                                         "' is in a bare repository, which has no working "
                                         "tree for the project's files");
    }
    const std::string real = real_folder(folder);
    const std::string workdir = real_folder(git_repository_workdir(repo));
    const std::string gitdir = real_folder(git_repository_path(repo));
    const std::string commondir = real_folder(git_repository_commondir(repo));
    if (real.empty() || workdir.empty()) {
        return refuse(GIT_ERROR, "the real path of '" + shown + "' cannot be found");
    }
    if ((!gitdir.empty() && is_inside(real, gitdir)) ||
        (!commondir.empty() && is_inside(real, commondir))) {
        return refuse(GIT_EINVALIDSPEC, "'" + shown + "' lies inside a repository's .git folder");
    }
    if (!is_inside(real, workdir)) {
        return refuse(GIT_EINVALIDSPEC, "'" + shown + "' lies outside the working tree '" +
                                            workdir + "' of its repository");
    }
    // git passes over a .git it cannot open; the plug-in does not, so that a
    // damaged repository is never taken for part of another one.
    for (std::string up = real; up != workdir; up = fs::path(up).parent_path().string()) {
        if (has_git_entry(up)) {
            return check_no_git_entry(up + "/");
        }
    }
    folder_ = folder;
    prefix_ = real == workdir ? std::string() : real.substr(workdir.size() + 1) + "/";
    return 0;
}

int ProjectPaths::to_repository(const String& path, std::string& repository_path) const {
    const std::string_view bytes = path.bytes();
    const std::string file(bytes);
    if (bytes.find('\0') != std::string_view::npos) {
        return refuse(GIT_EINVALIDSPEC, "the path holds a NUL byte");
    }
    if (file.empty()) {
        return refuse(GIT_EINVALIDSPEC, "the path is empty");
    }
    for (size_t start = 0; start <= file.size();) {
        size_t end = file.find('/', start);
        if (end == std::string::npos) {
            end = file.size();
        }
        const std::string part = file.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return refuse(GIT_EINVALIDSPEC, "'" + file + "' is not a file path inside the project");
        }
        if (strcasecmp(part.c_str(), ".git") == 0) {
            return refuse(GIT_EINVALIDSPEC, "'" + file + "' lies inside a .git folder");
        }
        start = end + 1;
    }
    repository_path = prefix_ + file;
    return 0;
}

const char* ProjectPaths::to_project(const char* repository_path) const {
    if (std::strncmp(repository_path, prefix_.c_str(), prefix_.size()) != 0) {
        return nullptr;
    }
    return repository_path + prefix_.size();
}

WorkTreeEntry look_up_work_tree(git_repository* repo, const std::string& path) {
    WorkTreeEntry entry;
    const char* workdir = git_repository_workdir(repo);
    if (workdir == nullptr) {
        return entry;
    }
    const std::string root = workdir;
    struct stat info;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string leading = path.substr(0, slash);
        if (!exists_unfollowed(root + leading, info)) {
            return entry;
        }
        const WorkTreeEntry::Kind kind = kind_of(root + leading, info);
        if (kind != WorkTreeEntry::Folder) {
            entry.blocker = leading;
            entry.blocker_kind = kind;
            return entry;
        }
    }
    if (!exists_unfollowed(root + path, info)) {
        return entry;
    }
    entry.kind = kind_of(root + path, info);
    return entry;
}

} // namespace velto
