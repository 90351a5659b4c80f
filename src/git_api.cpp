#include "git_api.h"

#include "git_file_system.h"

#include <cstring>
#include <string>

namespace velto {

namespace {

// How many starts of libgit2 by this library are not yet matched by a
// shutdown. libgit2's own count is process-wide and goes wrong if shut down
// more often than started, after which it cannot be started again.
int libgit2_starts = 0;
bool starts_shut_at_terminate = false;

// The pinned libgit2 lives inside this library: what the editor started and
// never shut down (it may drop the object without _shut_down) is shut down
// before the library is unloaded, or libgit2's global state would be lost.
void shut_down_left_starts() {
    starts_shut_at_terminate = false;
    for (; libgit2_starts > 0; --libgit2_starts) {
        git_libgit2_shutdown();
    }
}

const char* const gitignore_template =
    "# Velto-specific ignores\n"
    ".import/\n"
    "export.cfg\n"
    "export_presets.cfg\n"
    "\n"
    "# Imported translations (automatically generated from CSV files)\n"
    "*.translation\n"
    "\n"
    "# Mono-specific ignores\n"
    ".mono/\n"
    "data_*/\n";

const char* const gitattributes_template =
    "# Set the default behavior, in case people don't have core.autocrlf set.\n"
    "* text=auto\n"
    "\n"
    "# Explicitly declare text files you want to always be normalized and converted\n"
    "# to native line endings on checkout.\n"
    "*.cpp text\n"
    "*.c text\n"
    "*.h text\n"
    "*.vt text\n"
    "*.cs text\n"
    "\n"
    "# Declare files that will always have CRLF line endings on checkout.\n"
    "*.sln text eol=crlf\n"
    "\n"
    "# Denote all files that are truly binary and should not be modified.\n"
    "*.png binary\n"
    "*.jpg binary\n";

// A template goes into a new file of the project folder only. Whatever is
// there already stays untouched: a file, a folder, a symbolic link (which
// would carry the write elsewhere, even out of the project, when dangling).
void write_template(const std::string& folder, const char* name, const char* text) {
    const std::string path = folder + name;
    bool created = false;
    if (create_file(path, text, std::strlen(text), false, created) && created) {
        remove_file(path); // ours, and no template half written
    }
}

// The repository that holds `folder`, or a new one there where it is in
// none. A folder with a .git that could not be opened gets none.
int open_or_create_repository(git_repository** repo, const std::string& folder, bool& created) {
    int error = find_repository(repo, folder.c_str());
    if (error != 0 || *repo != nullptr) {
        return error;
    }
    // They may name this project's repository, kept elsewhere: a new one
    // would stand beside it.
    const std::string variables = environment_repository();
    if (!variables.empty()) {
        return refuse(GIT_EEXISTS,
                      "the project folder is in no repository, and the editor's environment "
                      "sets " +
                          variables +
                          ", which may name one for it. The plug-in follows only the repository "
                          "that holds the project folder, and creates none while GIT_DIR or "
                          "GIT_WORK_TREE is set: start the editor without them to create one");
    }
    error = check_no_git_entry(folder);
    if (error != 0) {
        return error;
    }
    error = git_repository_init(repo, folder.c_str(), 0);
    created = error == 0;
    return error;
}

bool identity_configured(git_repository* repo) {
    git_signature* signature = nullptr;
    const int error = git_signature_default(&signature, repo);
    const git_signature_ptr owned(signature);
    git_error_clear();
    return error == 0;
}

// A branch that points to a commit the repository lacks makes every file
// look new and staged: the repository is damaged and is not worked on.
int check_head_commit(git_repository* repo) {
    git_reference* head_ptr = nullptr;
    if (git_repository_head(&head_ptr, repo) != 0) {
        git_error_clear();
        return 0; // unborn, or reported by the HEAD lookup that follows
    }
    const git_reference_ptr head(head_ptr);
    git_object* commit_ptr = nullptr;
    const int error = git_reference_peel(&commit_ptr, head.get(), GIT_OBJECT_COMMIT);
    const git_object_ptr commit(commit_ptr);
    if (error == GIT_ENOTFOUND) {
        const OidHex id = oid_hex(*git_reference_target(head.get()));
        return refuse(error, std::string("'") + git_reference_name(head.get()) +
                                 "' points to commit " + id.text +
                                 ", which the repository lacks: the repository is damaged");
    }
    git_error_clear();
    return 0;
}

// The report of an index write that failed while it waited: what libgit2
// said, and every file whose change it lost.
String index_write_failure(const IndexBatch::Failure& failure, const ProjectPaths& paths) {
    std::string names;
    for (const std::string& path : failure.paths) {
        const char* shown = paths.to_project(path.c_str());
        names += (names.empty() ? "'" : ", '") + std::string(shown != nullptr ? shown : path) + "'";
    }
    return String("Could not write changes to disk. ") + failure.reason.c_str() +
           ". These files were not staged (or unstaged) after all: " + names.c_str();
}

} // namespace

void GitAPI::_register_methods() {
    // Every method that works on the repository runs only once one is open.
    constexpr auto needs_repository = &GitAPI::require_repository;
    constexpr auto changes_index = &GitAPI::require_repository_in_batch;
    // The others only say which method runs, for its error lines.
    constexpr auto any_time = &GitAPI::begin_call;
    register_method("_commit", &GitAPI::_commit, VELTO_METHOD_RPC_MODE_DISABLED, needs_repository);
    register_method("_get_modified_files_data", &GitAPI::_get_modified_files_data,
                    VELTO_METHOD_RPC_MODE_DISABLED, needs_repository);
    register_method("_get_remotes", &GitAPI::_get_remotes, VELTO_METHOD_RPC_MODE_DISABLED,
                    needs_repository);
    register_method("_get_diff", &GitAPI::_get_diff, VELTO_METHOD_RPC_MODE_DISABLED,
                    needs_repository);
    register_method("_get_vcs_name", &GitAPI::_get_vcs_name, VELTO_METHOD_RPC_MODE_DISABLED,
                    any_time);
    register_method("_initialize", &GitAPI::_initialize, VELTO_METHOD_RPC_MODE_DISABLED, any_time);
    register_method("_shut_down", &GitAPI::_shut_down, VELTO_METHOD_RPC_MODE_DISABLED, any_time);
    register_method("_stage_file", &GitAPI::_stage_file, VELTO_METHOD_RPC_MODE_DISABLED,
                    changes_index);
    register_method("_discard_file", &GitAPI::_discard_file, VELTO_METHOD_RPC_MODE_DISABLED,
                    needs_repository);
    register_method("_unstage_file", &GitAPI::_unstage_file, VELTO_METHOD_RPC_MODE_DISABLED,
                    changes_index);
    register_method("_get_previous_commits", &GitAPI::_get_previous_commits,
                    VELTO_METHOD_RPC_MODE_DISABLED, needs_repository);
    register_method("_get_branch_list", &GitAPI::_get_branch_list, VELTO_METHOD_RPC_MODE_DISABLED,
                    needs_repository);
    register_method("_create_branch", &GitAPI::_create_branch, VELTO_METHOD_RPC_MODE_DISABLED,
                    needs_repository);
    register_method("_create_remote", &GitAPI::_create_remote, VELTO_METHOD_RPC_MODE_DISABLED,
                    needs_repository);
    register_method("_get_current_branch_name", &GitAPI::_get_current_branch_name,
                    VELTO_METHOD_RPC_MODE_DISABLED, needs_repository);
    register_method("_checkout_branch", &GitAPI::_checkout_branch, VELTO_METHOD_RPC_MODE_DISABLED,
                    needs_repository);
    register_method("_fetch", &GitAPI::_fetch, VELTO_METHOD_RPC_MODE_DISABLED, needs_repository);
    register_method("_pull", &GitAPI::_pull, VELTO_METHOD_RPC_MODE_DISABLED, needs_repository);
    register_method("_push", &GitAPI::_push, VELTO_METHOD_RPC_MODE_DISABLED, needs_repository);
    register_method("_get_line_diff", &GitAPI::_get_line_diff, VELTO_METHOD_RPC_MODE_DISABLED,
                    needs_repository);
    register_method("_set_credentials", &GitAPI::_set_credentials, VELTO_METHOD_RPC_MODE_DISABLED,
                    any_time);
}

void GitAPI::_init() {}

String GitAPI::_get_vcs_name() {
    return "Git";
}

bool GitAPI::check_errors(int error, String message, String function, String file, int line) {
    // libgit2 keeps its last error until the next one, also across calls that
    // succeed or fail without setting one: each checked call leaves it
    // cleared, so that a report names only the error of the call that failed.
    // (Once libgit2 is shut down, asking it anything would allocate anew.)
    if (error == 0) {
        check_passed();
        return false;
    }
    message += ".";
    const git_error* last = last_git_error();
    if (last != nullptr && last->message != nullptr) {
        message += " Error " + String::num_int64(error, 10, false) + ": " + last->message;
    }
    git_error_clear();
    report(message, function, file, line);
    return true;
}

// check_errors for a result code of 0, without its texts: the GIT2_ macros
// call this on success, so that nothing is built for a call that succeeded.
void GitAPI::check_passed() {
    if (libgit2_starts > 0) {
        git_error_clear();
    }
}

void GitAPI::report(const String& message, const String& function, const String& file, int line) {
    Velto::print_error("GitAPI: " + message, reporting_function(function), file, line);
    popup_error(message);
}

// Before a repository is open (libgit2 not started, or _initialize failed)
// nothing may reach libgit2, so its last error cannot be asked for either:
// the refusal is reported as a failure is, without libgit2's part.
String GitAPI::reporting_function(const String& function) const {
    return called_method != nullptr ? String(called_method) : function;
}

bool GitAPI::begin_call(const char* method) {
    called_method = method;
    return true;
}

bool GitAPI::require_repository(const char* method) {
    begin_call(method);
    settle_index(method);
    return repository_open(method);
}

bool GitAPI::require_repository_in_batch(const char* method) {
    begin_call(method);
    tell_index_failure(index_batch.take_failure(), method);
    return repository_open(method);
}

bool GitAPI::repository_open(const char* method) {
    if (repo) {
        return true;
    }
    report("No repository is open. Version control must be initialized first.", method, __FILE__,
           __LINE__);
    return false;
}

void GitAPI::settle_index(const char* method) {
    tell_index_failure(index_batch.settle(), method);
}

void GitAPI::tell_index_failure(const IndexBatch::Failure& failure, const char* method) {
    if (!failure.empty()) {
        report(index_write_failure(failure, project_paths), method, __FILE__, __LINE__);
    }
}

GitAPI::~GitAPI() {
    // The editor lets go of the plug-in: nobody is left for a pop-up.
    const IndexBatch::Failure failure = index_batch.settle();
    if (!failure.empty()) {
        Velto::print_error("GitAPI: " + index_write_failure(failure, project_paths), __func__,
                           __FILE__, __LINE__);
    }
}

bool GitAPI::_initialize(const String project_path) {
    if (project_path == "") {
        Velto::print_error(String("Condition '") + "project_path == \"\"" + "' is true.", __func__,
                           __FILE__, __LINE__);
        return false;
    }

    // What waits belongs to the repository open so far.
    settle_index(__func__);
    const int init = git_libgit2_init();
    if (init > 0) {
        ++libgit2_starts;
        if (!starts_shut_at_terminate) {
            starts_shut_at_terminate = true;
            at_terminate(shut_down_left_starts);
        }
    }
    if (init > 1) {
        Velto::print_warning("Multiple libgit2 instances are running", __func__, __FILE__,
                             __LINE__);
    }

    // The user's repository is opened as it is; one is created only where
    // the folder is in none, so its configuration is never rewritten.
    std::string folder;
    git_repository_ptr opened;
    bool created = false;
    ProjectPaths paths;
    GIT2_CALL_R("Could not initialize repository", false, project_folder, folder, project_path);
    GIT2_PTR_R("Could not initialize repository", false, open_or_create_repository, opened, folder,
               created);
    if (created) {
        Velto::print("GitAPI: Created a Git repository in " +
                     String(folder.substr(0, folder.size() - 1).c_str()));
    }
    GIT2_CALL_R("Could not initialize repository", false, paths.locate, opened.get(), folder);
    if (!environment_repository().empty() && !environment_repository_agrees(opened.get(), folder)) {
        Velto::print_warning(String("GitAPI: The editor's environment sets ") +
                                 environment_repository().c_str() +
                                 ", which the plug-in does not follow: the project's repository "
                                 "is the one that holds its folder, " +
                                 git_repository_path(opened.get()),
                             __func__, __FILE__, __LINE__);
    }
    GIT2_CALL_R("Could not initialize repository", false, check_head_commit, opened.get());
    history_order = HistoryOrder(); // its walk reads the repository it replaces
    repo = std::move(opened);
    project_paths = paths;

    git_reference_ptr head;
    git_reference* head_ptr = nullptr;
    const int error = git_repository_head(&head_ptr, repo.get());
    head.reset(head_ptr);
    if (error == GIT_EUNBORNBRANCH || error == GIT_ENOTFOUND) {
        // Without an identity the signature step says what to do; a second
        // pop-up would only repeat it.
        const bool has_identity = identity_configured(repo.get());
        create_gitignore_and_gitattributes();
        if (!create_initial_commit() && has_identity) {
            popup_error("GitAPI: Initial commit could not be created. Commit functionality will "
                        "not work.");
        }
    } else {
        check_errors(error, "Could not get repository HEAD", __func__, __FILE__, __LINE__);
    }
    return true;
}

void GitAPI::create_gitignore_and_gitattributes() {
    write_template(project_paths.folder(), ".gitignore", gitignore_template);
    write_template(project_paths.folder(), ".gitattributes", gitattributes_template);
}

bool GitAPI::create_initial_commit() {
    git_signature_ptr sig;
    git_index_ptr repo_index;
    git_oid tree_id;
    git_tree_ptr tree;
    git_oid commit_id;

    GIT2_PTR_R("Unable to create a commit signature. Perhaps 'user.name' and 'user.email' are not "
               "set. Set default user name and user email by `git config` and initialize again",
               false, git_signature_default, sig, repo.get());
    GIT2_PTR_R("Could not get repository index", false, git_repository_index, repo_index,
               repo.get());
    GIT2_CALL_R("Could not write index to tree", false, git_index_write_tree, &tree_id,
                repo_index.get());
    GIT2_PTR_R("Could not lookup tree from disk", false, git_tree_lookup, tree, repo.get(),
               &tree_id);
    GIT2_CALL_R("Could not create the initial commit", false, git_commit_create_v, &commit_id,
                repo.get(), "HEAD", sig.get(), sig.get(), nullptr, "Initial commit", tree.get(), 0);
    GIT2_CALL_R("Could not write index to disk", false, git_index_write, repo_index.get());
    return true;
}

bool GitAPI::_shut_down() {
    settle_index(__func__);
    history_order = HistoryOrder(); // a walk of the repository, before it goes
    repo.reset();
    project_paths = ProjectPaths();
    if (libgit2_starts == 0) {
        report("Could not shutdown Git Plugin. libgit2 is not running.", __func__, __FILE__,
               __LINE__);
        return false;
    }
    --libgit2_starts;
    GIT2_CALL_R("Could not shutdown Git Plugin", false, git_libgit2_shutdown);
    return true;
}

} // namespace velto
