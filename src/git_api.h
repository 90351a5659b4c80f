// GitAPI, the editor's Git support: the class, its reporting path and the
// steps of its methods.
#pragma once

#include "git_credentials.h"
#include "git_handles.h"
#include "git_index_add.h"
#include "git_index_batch.h"
#include "git_paths.h"
#include "git_remote_session.h"
#include "git_signing.h"
#include "git_status_snapshot.h"
#include "git_text.h"
#include "git_transfer_callbacks.h"

#include <velto.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace velto {

class CommitDates;
class GitAPI;
class NewTrackingBranch;

// The one reporting path: a libgit2 result code goes to check_errors, which
// reports a failure; the method then returns at once with `return_value`.
// The code is tested first, so that the message and the origin become host
// strings only for a failure: a successful call builds nothing.
#define GIT2_CALL_R(error_msg, return_value, function, ...)                                        \
    do {                                                                                           \
        const int git2_error = function(__VA_ARGS__);                                              \
        if (git2_error == 0) {                                                                     \
            ::velto::GitAPI::check_passed();                                                       \
        } else if (check_errors(git2_error, error_msg, __func__, __FILE__, __LINE__)) {            \
            return return_value;                                                                   \
        }                                                                                          \
    } while (false)

#define GIT2_CALL(error_msg, function, ...) GIT2_CALL_R(error_msg, , function, __VA_ARGS__)

// As GIT2_CALL_R for a function that yields an object into its first
// parameter: `smart_ptr` takes the object only when the call succeeded.
#define GIT2_PTR_R(error_msg, return_value, function, smart_ptr, ...)                              \
    do {                                                                                           \
        typename std::remove_reference_t<decltype(smart_ptr)>::pointer ptr = nullptr;              \
        const int git2_error = function(&ptr, __VA_ARGS__);                                        \
        if (git2_error == 0) {                                                                     \
            ::velto::GitAPI::check_passed();                                                       \
        } else if (check_errors(git2_error, error_msg, __func__, __FILE__, __LINE__)) {            \
            return return_value;                                                                   \
        }                                                                                          \
        (smart_ptr).reset(ptr);                                                                    \
    } while (false)

#define GIT2_PTR(error_msg, function, smart_ptr, ...)                                              \
    GIT2_PTR_R(error_msg, , function, smart_ptr, __VA_ARGS__)

// The default signature; without an identity, libgit2's error says how to
// set one (src/git_commit.cpp).
int default_signature(git_signature** out, git_repository* repo);

// Pull (src/git_remote.cpp): keeps the id of the FETCH_HEAD entry marked for
// merge (the last one wins).
int fetchhead_foreach_cb(const char* ref_name, const char* remote_url, const git_oid* oid,
                         unsigned int is_merge, void* payload);

class GitAPI : public EditorVCSInterface {
    VELTO_CLASS(GitAPI, EditorVCSInterface)

    Credentials creds;
    bool has_merge = false;
    git_repository_ptr repo;
    git_oid pull_merge_oid = {};

    // Opening and paths: where the project lies in the repository `repo`.
    ProjectPaths project_paths;
    // Stage and unstage changes whose write waits; after `repo`, so that it
    // is written before the repository closes.
    IndexBatch index_batch;
    // What decides how a file is staged, while proven unchanged.
    StagingSettings staging_settings;
    // The last status list, with what proves it still holds.
    StatusSnapshot status_snapshot;

public:
    ~GitAPI();

private:
    void _commit(const String msg);
    Array _get_modified_files_data();
    Array _get_remotes();
    Array _get_diff(const String identifier, const int64_t area);
    String _get_vcs_name();
    bool _initialize(const String project_path);
    bool _shut_down();
    void _stage_file(const String file_path);
    void _discard_file(const String file_path);
    void _unstage_file(const String file_path);
    Array _get_previous_commits(const int64_t max_commits);
    Array _get_branch_list();
    void _create_branch(const String branch_name);
    void _create_remote(const String remote_name, const String remote_url);
    String _get_current_branch_name();
    bool _checkout_branch(const String branch_name);
    void _fetch(const String remote);
    void _pull(const String remote);
    void _push(const String remote, const bool force);
    Array _get_line_diff(const String file_path, const String text);
    void _set_credentials(const String username, const String password,
                          const String ssh_public_key_path, const String ssh_private_key_path,
                          const String ssh_passphrase);

    Array _parse_diff(git_diff* diff);
    // The steps of _get_diff, one per area: the area's diff into `diff`;
    // false once a step failed and was reported.
    bool diff_unstaged(const git_diff_options& opts, git_diff_ptr& diff);
    bool diff_staged(const git_diff_options& opts, git_diff_ptr& diff);
    bool diff_commit(const String& identifier, const git_diff_options& opts, git_diff_ptr& diff);
    // The output line ("GitAPI: " first) and the pop-up of every failure.
    void report(const String& message, const String& function, const String& file, int line);
    // The function field of a line reported from `function`: the registered
    // method whose call is in progress, so that its steps' lines name it too;
    // `function` itself outside a call.
    String reporting_function(const String& function) const;
    // The registered method called last (every one has a precondition that
    // takes it down), or nullptr before the first call.
    const char* called_method = nullptr;
    // The precondition of every registered method that works on the
    // repository: true when one is open, else the refusal is reported. The
    // stage and unstage changes that wait are written first, so the method
    // and every program it starts see them, and nothing it shows as staged
    // is staged in memory only; a write that failed is reported, and the
    // method still runs.
    bool require_repository(const char* method);
    // The precondition of the methods that need no repository: it only
    // takes down which method is called (see reporting_function).
    bool begin_call(const char* method);
    // The same for stage and unstage, which let the waiting changes wait.
    bool require_repository_in_batch(const char* method);
    bool repository_open(const char* method);
    // Writes the waiting changes; a failure is reported.
    void settle_index(const char* method);
    // Reports a write of waiting changes that failed, naming their files.
    void tell_index_failure(const IndexBatch::Failure& failure, const char* method);

    // The opening of every network operation: look `remote` up, take the
    // user's set-up from the configuration, fill the callback set, connect in
    // `direction`; false once a failure was reported.
    bool open_remote(const String& remote, git_direction direction, RemoteSession& session);
    // The steps of open_remote.
    bool read_connection_settings(const String& remote, RemoteSession& session);
    bool check_key_paths(const String& remote);
    // The remote object for `remote`, made in memory from the configuration:
    // git_remote_lookup compiles two regular expressions, which leak, on every call.
    bool make_remote(const String& remote, git_direction direction, RemoteSession& session);
    // Remote names through the one remote reader (read_remote_names); a
    // failure is reported with `message`.
    bool list_remote_names(std::vector<std::string>& names, const String& message);

    // Merge state and failure atomicity: the repository, not this object, says
    // what is in progress; a method that fails takes back what it changed.
    // A refusal of the plug-in's own: `message` with its reason, reported as
    // check_errors reports a failure, without libgit2's text.
    void report_refusal(const String& message, const String& function, const String& file,
                        int line);
    // The operation in progress that a pull must not go over, or nullptr.
    const char* operation_in_progress();
    // The commits MERGE_HEAD names, appended to `parents` in its order.
    bool merged_commits(std::vector<git_commit_ptr>& parents);
    // The commit CHERRY_PICK_HEAD names.
    bool picked_commit(git_commit_ptr& picked);
    // Whether `id` was written and the branch at HEAD points to it.
    bool commit_landed(const git_oid& id);
    // What a checkout from `before` (null for an unborn branch) to `done` may
    // change, taken down before it runs: every path that differs between the
    // two trees, with its index entries and its working-tree file as they
    // are (a file as its index entry makes it is known by the entry; a file
    // of the user's own is kept byte for byte). A checkout or merge that
    // stops part of the way, or a step after it that fails, puts them back.
    struct CheckoutUndo {
        struct Path {
            enum Kind {
                Missing,   // nothing there: whatever comes there goes again
                Committed, // the file its stage-0 index entry `id`, `mode` makes
                Own,       // the user's bytes (a link's target), with `mode`
                Other,     // a folder or special file: left alone
            };
            std::string path;
            Kind kind = Missing;
            git_oid id = {};
            uint32_t mode = 0;
            std::string bytes;
        };
        struct Entry {
            std::string path;
            git_index_entry entry;
        };
        std::vector<Path> paths;
        std::vector<Entry> entries;
        std::vector<std::string> missing_folders;
    };
    bool prepare_undo(const git_object* before, const git_object* done, CheckoutUndo& undo);
    // Puts back what `undo` took down. What cannot be put back (the disk is
    // still full) is reported by name with the git command that brings it
    // back; false then.
    bool undo_checkout(const CheckoutUndo& undo);
    bool undo_index(const CheckoutUndo& undo);
    // The refusal of a branch name git would refuse or read as a revision.
    bool branch_name_usable(const String& branch_name, const String& message);
    // The warning git gives when HEAD leaves commits that no reference holds.
    void warn_commits_left_behind(const git_oid& old_head);
    // The commit, signed by `signer`, into `id`, and HEAD's branch moved to
    // it from `parents`' first; false once a step failed and was reported.
    bool create_signed_commit(const CommitSigner& signer, git_oid& id, const git_signature* author,
                              const git_signature* committer, const char* message,
                              const git_tree* tree, std::vector<const git_commit*>& parents,
                              bool merge);
    // The steps of _pull.
    bool pull_fetch(const String& remote, String& branch_name);
    bool pull_may_merge(const String& remote);
    bool pull_read_fetch_head(const String& branch_name, git_oid& fetched_oid);
    bool pull_analyse(const git_oid& fetched_oid, git_annotated_commit_ptr& fetched,
                      git_merge_analysis_t& merge_analysis);
    // `rebased`: the commit is the pull's own rebase, which git follows with
    // no post-merge hook.
    bool pull_fast_forward(const git_oid& fetched_oid, bool rebased = false);
    bool pull_merge(const git_annotated_commit_ptr& fetched, const git_oid& fetched_oid);

    // --- Branches that follow a remote's (git_tracking.cpp) ---
    // As git checkout NAME: without a local branch `branch_name` but with
    // exactly one remote that has it, the local branch is made there,
    // following it, and held in `made` until the checkout went through.
    int create_tracking_branch(const String& branch_name, NewTrackingBranch& made);
    // What git push REMOTE pushes from `branch_name` by remote.REMOTE.push,
    // else push.default and its upstream, into `specs` ("+" first with
    // `force`), and whether the branch then follows what it was pushed to
    // (`set_upstream`, push.autoSetupRemote); false, reported with git's
    // reason, where git refuses. `connected` is the remote.
    bool push_refspecs(const String& remote, const String& branch_name, bool force,
                       git_remote* connected, std::vector<std::string>& specs, bool& set_upstream);
    // What the user's configuration does with a pull of `branch_name` that
    // cannot fast-forward: `rebase` (pull.rebase, branch.NAME.rebase), else
    // a merge; false, reported before anything changed, where it refuses
    // (pull.ff=only).
    bool pull_may_diverge(const String& remote, const String& branch_name, bool& rebase);
    // The local commits replayed onto `fetched` in memory, then checked out
    // as a fast-forward; a conflict stops it with nothing changed.
    bool pull_rebase(const String& remote, const git_annotated_commit_ptr& fetched);
    // After a push that sets the upstream: a branch without one follows
    // what it was pushed to.
    void track_pushed_branch(git_remote* remote, const String& branch_name);
    // --- end of tracking ---

public:
    static void _register_methods();

    void _init();

    bool check_errors(int error, String message, String function, String file, int line);
    static void check_passed();
    void create_gitignore_and_gitattributes();
    bool create_initial_commit();
    String get_commit_date(const git_time* intime);

    // Fetch and push options for a connected session: the same callbacks,
    // proxy and redirect rule as its connection.
    static git_fetch_options fetch_options(const RemoteSession& session);
    static git_push_options push_options(const RemoteSession& session);

private:
    // History. The walk's order depends only on the commit HEAD names (commits
    // never change), so the last walk is kept with that commit and reused
    // while HEAD stays: a refresh with nothing new does not walk again. The
    // walk is taken only as far as a call shows: libgit2 has the whole order
    // after its first step, and `rest` gives the next commits of it for a
    // later call that shows more. Belongs to `repo`: dropped when that goes.
    struct HistoryOrder {
        std::string repository;
        git_oid head = {};
        std::vector<git_oid> commits;
        git_revwalk_ptr rest; // null once the walk reached its end
    };
    HistoryOrder history_order;
    bool history_kept(const git_oid& head) const;
    const std::vector<git_oid>* history_through(size_t wanted, std::vector<git_oid>& unkept);
    bool start_history(const git_oid* head);
    bool append_commit(Array& commits, const git_oid& oid, CommitDates& dates);
};

} // namespace velto
