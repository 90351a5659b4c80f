#include "git_ownership.h"
#include "git_handles.h"
#include "git_paths.h"
#include "git_process.h"
#include "git_system.h"

#include <cstdlib>
#include <vector>

namespace velto {

namespace {

// libgit2's own check differs between versions (1.5 passes over a refused
// repository and reports none found) and from git's; it is set aside while
// the plug-in opens, which checks as git does.
class OwnerValidationSetAside {
public:
    OwnerValidationSetAside() {
        if (git_libgit2_opts(GIT_OPT_GET_OWNER_VALIDATION, &enabled_) == 0 && enabled_) {
            git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
        }
    }
    ~OwnerValidationSetAside() {
        if (enabled_) {
            git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 1);
        }
    }
    OwnerValidationSetAside(const OwnerValidationSetAside&) = delete;
    OwnerValidationSetAside& operator=(const OwnerValidationSetAside&) = delete;

private:
    int enabled_ = 0;
};

using find_config_fn = int (*)(git_buf*);

void add_found(std::vector<std::string>& files, find_config_fn find) {
    OwnedBuf path;
    if (find(&path.buf) == 0) {
        files.emplace_back(path.buf.ptr, path.buf.size);
    }
    git_error_clear();
}

// The configuration a repository cannot set for itself, in git's order:
// the system's, then the user's (XDG, then ~/.gitconfig), with git's
// variables that move or skip them.
std::vector<std::string> protected_config_files() {
    std::vector<std::string> files;
    if (!environment_true("GIT_CONFIG_NOSYSTEM")) {
        if (std::optional<std::string> system = environment_variable("GIT_CONFIG_SYSTEM")) {
            files.push_back(std::move(*system));
        } else {
            add_found(files, git_config_find_programdata);
            add_found(files, git_config_find_system);
        }
    }
    if (std::optional<std::string> global = environment_variable("GIT_CONFIG_GLOBAL")) {
        files.push_back(std::move(*global));
    } else {
        add_found(files, git_config_find_xdg);
        add_found(files, git_config_find_global);
    }
    return files;
}

// git's interpolation of a path value: a leading ~ or ~user is a home
// folder. A "%(prefix)/" value names git's own installation, which the
// plug-in cannot know: it matches nothing.
bool interpolated(const std::string& value, std::string& path) {
    if (value.rfind("%(prefix)/", 0) == 0) {
        return false;
    }
    if (value.empty() || value[0] != '~') {
        path = value;
        return true;
    }
    const size_t slash = value.find('/');
    const std::string user = value.substr(1, slash == std::string::npos ? slash : slash - 1);
    std::string home;
    if (user.empty()) {
        home = home_directory();
        if (home.empty()) {
            return false;
        }
    } else if (!home_of_user(user, home)) {
        return false;
    }
    path = home + (slash == std::string::npos ? std::string() : value.substr(slash));
    return true;
}

struct SafeDirectory {
    std::string path;
    bool safe = false;
};

int safe_directory_cb(const git_config_entry* entry, void* payload) {
    SafeDirectory& data = *static_cast<SafeDirectory*>(payload);
    const std::string value = entry->value != nullptr ? entry->value : "";
    std::string path;
    if (value.empty()) {
        data.safe = false;
    } else if (value == "*") {
        data.safe = true;
    } else if (interpolated(value, path) && same_safe_directory(path, data.path)) {
        data.safe = true;
    }
    return 0;
}

// A path as git puts it into a command line it suggests: as it is when it
// holds only letters, digits and +,-./:=@_^, else quoted for the shell.
std::string suggested(const std::string& path) {
    static const std::string plain = "+,-./:=@_^";
    for (const char c : path) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && plain.find(c) == std::string::npos) {
            return shell_quote(path);
        }
    }
    return path.empty() ? shell_quote(path) : path;
}

bool named_safe(const std::string& path) {
    SafeDirectory data{path};
    for (const std::string& file : protected_config_files()) {
        git_config* config_ptr = nullptr;
        if (git_config_open_ondisk(&config_ptr, file.c_str()) != 0) {
            git_error_clear(); // git passes over a file it cannot read
            continue;
        }
        const git_config_ptr config(config_ptr);
        git_config_get_multivar_foreach(config.get(), "safe.directory", nullptr, safe_directory_cb,
                                        &data);
        git_error_clear();
    }
    return data.safe;
}

} // namespace

int open_owned_repository(git_repository** repo, const char* start, unsigned int flags,
                          const char* ceiling_dirs) {
    git_repository* opened_ptr = nullptr;
    int error = 0;
    {
        const OwnerValidationSetAside set_aside;
        error = git_repository_open_ext(&opened_ptr, start, flags, ceiling_dirs);
    }
    git_repository_ptr opened(opened_ptr);
    if (error == 0) {
        error = check_ownership(opened.get());
    }
    *repo = error == 0 ? opened.release() : nullptr;
    return error;
}

int check_ownership(git_repository* repo) {
    const char* workdir = git_repository_workdir(repo);
    const std::string worktree = workdir != nullptr ? real_folder(workdir) : std::string();
    const std::string gitdir = real_folder(git_repository_path(repo));
    const std::string gitfile = worktree + "/.git";
    const bool has_gitfile = !worktree.empty() && look_at(gitfile).kind == FileInfo::File;
    const bool owned = (worktree.empty() || owned_by_current_user(worktree)) &&
                       owned_by_current_user(gitdir) &&
                       (!has_gitfile || owned_by_current_user(gitfile));
    const std::string& path = worktree.empty() ? gitdir : worktree;
    if (owned || named_safe(path)) {
        return 0;
    }
    return refuse(GIT_EOWNER, "detected dubious ownership in repository at '" + path +
                                  "'. To add an exception for this directory, call: git config "
                                  "--global --add safe.directory " +
                                  suggested(path));
}

} // namespace velto
