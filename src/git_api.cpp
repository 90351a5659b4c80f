#include "git_api.h"

namespace velto {

namespace {

// How many starts of libgit2 by this library are not yet matched by a
// shutdown. libgit2's own count is process-wide and goes wrong if shut down
// more often than started, after which it cannot be started again.
int libgit2_starts = 0;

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

} // namespace

void GitAPI::_register_methods() {
    register_method("_commit", &GitAPI::_commit, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_get_modified_files_data", &GitAPI::_get_modified_files_data,
                    VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_get_remotes", &GitAPI::_get_remotes, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_get_diff", &GitAPI::_get_diff, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_get_vcs_name", &GitAPI::_get_vcs_name, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_initialize", &GitAPI::_initialize, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_shut_down", &GitAPI::_shut_down, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_stage_file", &GitAPI::_stage_file, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_discard_file", &GitAPI::_discard_file, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_unstage_file", &GitAPI::_unstage_file, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_get_previous_commits", &GitAPI::_get_previous_commits,
                    VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_get_branch_list", &GitAPI::_get_branch_list, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_create_branch", &GitAPI::_create_branch, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_create_remote", &GitAPI::_create_remote, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_get_current_branch_name", &GitAPI::_get_current_branch_name,
                    VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_checkout_branch", &GitAPI::_checkout_branch, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_fetch", &GitAPI::_fetch, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_pull", &GitAPI::_pull, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_push", &GitAPI::_push, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_get_line_diff", &GitAPI::_get_line_diff, VELTO_METHOD_RPC_MODE_DISABLED);
    register_method("_set_credentials", &GitAPI::_set_credentials, VELTO_METHOD_RPC_MODE_DISABLED);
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
        if (libgit2_starts > 0) {
            git_error_clear();
        }
        return false;
    }
    message += ".";
    const git_error* last = git_error_last();
    if (last != nullptr && last->message != nullptr) {
        message += " Error " + String::num_int64(error, 10, false) + ": " + last->message;
    }
    git_error_clear();
    report(message, function, file, line);
    return true;
}

void GitAPI::report(const String& message, const String& function, const String& file, int line) {
    Velto::print_error("GitAPI: " + message, function, file, line);
    popup_error(message);
}

// Without a repository libgit2 may not even be started, so its last error
// cannot be asked for: the same two texts, without libgit2's part.
void GitAPI::report_no_repository(String function, String file, int line) {
    report("No repository is open. Version control must be initialized first.", function, file,
           line);
}

bool GitAPI::_initialize(const String project_path) {
    if (project_path == "") {
        Velto::print_error(String("Condition '") + "project_path == \"\"" + "' is true.", __func__,
                           __FILE__, __LINE__);
        return false;
    }

    const int init = git_libgit2_init();
    if (init > 0) {
        ++libgit2_starts;
    }
    if (init > 1) {
        Velto::print_warning("Multiple libgit2 instances are running", __func__, __FILE__,
                             __LINE__);
    }

    GIT2_PTR_R("Could not initialize repository", false, git_repository_init, repo,
               CString(project_path).data, 0);

    git_reference_ptr head;
    git_reference* head_ptr = nullptr;
    const int error = git_repository_head(&head_ptr, repo.get());
    head.reset(head_ptr);
    if (error == GIT_EUNBORNBRANCH || error == GIT_ENOTFOUND) {
        create_gitignore_and_gitattributes();
        if (!create_initial_commit()) {
            popup_error("GitAPI: Initial commit could not be created. Commit functionality will "
                        "not work.");
        }
    } else {
        check_errors(error, "Could not get repository HEAD", __func__, __FILE__, __LINE__);
    }
    return true;
}

void GitAPI::create_gitignore_and_gitattributes() {
    const std::unique_ptr<File> file = File::_new();
    if (!file->file_exists("res://.gitignore")) {
        file->open("res://.gitignore", File::WRITE);
        file->store_string(gitignore_template);
        file->close();
    }
    if (!file->file_exists("res://.gitattributes")) {
        file->open("res://.gitattributes", File::WRITE);
        file->store_string(gitattributes_template);
        file->close();
    }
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
    repo.reset();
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
