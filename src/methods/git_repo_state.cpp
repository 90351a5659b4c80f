// What the repository holds between calls (a merge waiting for its commit, an
// operation begun with git) and the taking back of a step that went half-way.
#include "git_api.h"
#include "git_callback_guard.h"
#include "git_file_replacement.h"

#include <map>
#include <set>
#include <string>
#include <system_error>

namespace velto {

namespace {

// Collects the commits MERGE_HEAD names; a failure to grow ends the walk.
int mergehead_foreach_cb(const git_oid* oid, void* payload) {
    // libgit2 calls this from C code, which a C++ exception must not unwind through. It goes on to
    // the next commit on 0 and stops on any other value, such as GIT_EUSER.
    return guarded(
        [&] {
            static_cast<std::vector<git_oid>*>(payload)->push_back(*oid);
            return 0;
        },
        GIT_EUSER);
}

} // namespace

// Adds the closing full stop, so messages handed to it come without one.
void GitAPI::report_refusal(const String& message, const String& function, const String& file,
                            int line) {
    report(message + ".", function, file, line);
}

// Gives null when nothing stands in the way, otherwise a string literal the caller must not free.
// The texts have no closing full stop, as report_refusal expects.
const char* GitAPI::operation_in_progress() {
    switch (git_repository_state(repo.get())) {
    case GIT_REPOSITORY_STATE_NONE:
    case GIT_REPOSITORY_STATE_BISECT: // a bisect only keeps a log; git pulls on
        return nullptr;
    case GIT_REPOSITORY_STATE_MERGE:
        return "A merge is in progress (MERGE_HEAD exists). Commit it, or abort it with git, "
               "first";
    case GIT_REPOSITORY_STATE_REVERT:
    case GIT_REPOSITORY_STATE_REVERT_SEQUENCE:
        return "A revert is in progress. Finish or abort it with git first";
    case GIT_REPOSITORY_STATE_CHERRYPICK:
    case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE:
        return "A cherry-pick is in progress. Finish or abort it with git first";
    // What is left over are the rebase states and the mailbox states of git am, which share one
    // text.
    default:
        return "A rebase or git am is in progress. Finish or abort it with git first";
    }
}

// Appends to `parents` in the order MERGE_HEAD lists the commits and does not clear it first. If a
// lookup fails midway, the commits found before it stay in the vector, so the result counts only
// when this returns true.
bool GitAPI::merged_commits(std::vector<git_commit_ptr>& parents) {
    std::vector<git_oid> ids;
    GIT2_CALL_R("Could not read \"MERGE_HEAD\" file", false, git_repository_mergehead_foreach,
                repo.get(), mergehead_foreach_cb, &ids);
    // The lookups wait until the walk is over, so a failing one can be reported and returned from
    // here instead of from inside the callback.
    for (const git_oid& id : ids) {
        git_commit_ptr commit;
        GIT2_PTR_R("Could not lookup commit pointed to by HEAD", false, git_commit_lookup, commit,
                   repo.get(), &id);
        parents.push_back(std::move(commit));
    }
    return true;
}

// CHERRY_PICK_HEAD is read like any other reference, by name to id, and then looked up as a
// commit. `picked` is of use only when this returns true.
bool GitAPI::picked_commit(git_commit_ptr& picked) {
    git_oid id;
    GIT2_CALL_R("Could not read \"CHERRY_PICK_HEAD\" file", false, git_reference_name_to_id, &id,
                repo.get(), "CHERRY_PICK_HEAD");
    GIT2_PTR_R("Could not lookup commit pointed to by CHERRY_PICK_HEAD", false, git_commit_lookup,
               picked, repo.get(), &id);
    return true;
}

// libgit2 1.5.1 can report a commit as made when the object database kept
// nothing (objects not writable, disk full): the branch then stays.
bool GitAPI::commit_landed(const git_oid& id) {
    git_odb_ptr odb;
    GIT2_PTR_R("Could not create commit", false, git_repository_odb, odb, repo.get());
    // First check: the object itself must be in the database, whatever the commit call returned.
    if (!git_odb_exists(odb.get(), &id)) {
        report_refusal(
            "Could not create commit. The repository did not store it; check that .git/objects "
            "is writable and the disk is not full",
            __func__, __FILE__, __LINE__);
        return false;
    }
    // Second check: the name is followed through the symbolic HEAD to the branch, so this id is
    // the branch's tip, or HEAD's own commit when it is detached. It has to be the new commit
    // exactly.
    git_oid head_id;
    GIT2_CALL_R("Could not create commit. HEAD cannot be read after it", false,
                git_reference_name_to_id, &head_id, repo.get(), "HEAD");
    if (!git_oid_equal(&head_id, &id)) {
        report_refusal("Could not create commit. The branch did not move to it", __func__, __FILE__,
                       __LINE__);
        return false;
    }
    return true;
}

namespace {

// The paths a status list over the working tree reports as not the file
// their index entry makes.
constexpr unsigned int work_tree_changes =
    GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE |
    GIT_STATUS_WT_RENAMED | GIT_STATUS_WT_UNREADABLE | GIT_STATUS_IGNORED | GIT_STATUS_CONFLICTED;

// The two readers give a value that is true on failure; the negation makes this function true on
// success. For a link, the bytes are its target, not the content of the file it points to.
bool read_own(const std::string& full, const FileInfo& info, std::string& bytes) {
    return !(info.kind == FileInfo::Link ? read_link(full, bytes) : read_file(full, bytes));
}

// Whether the file at `full` is already `bytes` as a file (executable or
// not, where the file system keeps the bit) or a link, so that it need not
// be written.
bool already(const std::string& full, bool link, bool executable, const std::string& bytes) {
    const FileInfo info = look_at(full);
    const bool mode_differs = keeps_executable_bit() && info.executable != executable;
    // The kind must match first: a link where a file is wanted, or the reverse, is never equal
    // even if the bytes would be. The executable bit counts for files only.
    if (info.kind == FileInfo::Missing || (info.kind == FileInfo::Link) != link ||
        (!link && (info.kind != FileInfo::File || mode_differs))) {
        return false;
    }
    std::string now;
    return read_own(full, info, now) && now == bytes;
}

// Makes a path safe to paste into a POSIX shell. Single quotes keep everything literal except a
// single quote, which has to close the string, be escaped and open it again: it's becomes
// 'it'\''s'.
std::string shell_quoted(const std::string& path) {
    std::string quoted = "'";
    for (const char c : path) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Compares what an entry says of the content, not the cached times and sizes, which may differ for
// the same file. The paths are not compared; the caller has to pass entries of one path.
bool same_entry(const git_index_entry& a, const git_index_entry& b) {
    return a.mode == b.mode && GIT_INDEX_ENTRY_STAGE(&a) == GIT_INDEX_ENTRY_STAGE(&b) &&
           git_oid_equal(&a.id, &b.id);
}

} // namespace

// Records in `undo` what undo_checkout needs to bring back each path that differs between the two
// trees. It has to run before the checkout, while the index and the files are still the old ones.
// It changes neither files nor index entries on disk, so a false return leaves nothing to take
// back.
bool GitAPI::prepare_undo(const git_object* before, const git_object* done, CheckoutUndo& undo) {
    const char* message = "Could not checkout, for want of a way back";
    git_object_ptr before_tree;
    git_object_ptr done_tree;
    git_diff_ptr changed;
    git_index_ptr index;
    git_status_list_ptr statuses;
    // Without a `before`, the tree stays null, which the diff takes as an empty tree: every path
    // in `done` then counts as new.
    if (before != nullptr) {
        GIT2_PTR_R(message, false, git_object_peel, before_tree, before, GIT_OBJECT_TREE);
    }
    GIT2_PTR_R(message, false, git_object_peel, done_tree, done, GIT_OBJECT_TREE);
    GIT2_PTR_R(message, false, git_diff_tree_to_tree, changed, repo.get(),
               reinterpret_cast<git_tree*>(before_tree.get()),
               reinterpret_cast<git_tree*>(done_tree.get()), nullptr);
    GIT2_PTR_R(message, false, git_repository_index, index, repo.get());
    // What the checkout will start from: the index as another program may have left it.
    GIT2_CALL_R(message, false, git_index_read, index.get(), 0);
    std::vector<char*> paths;
    // No rename detection is run, so a moved file appears as two deltas, one for each path. The
    // pointers belong to `changed`, which must outlive `paths`; the cast is there only because
    // git_strarray holds non-const strings.
    for (size_t i = 0; i < git_diff_num_deltas(changed.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(changed.get(), i);
        paths.push_back(const_cast<char*>(delta->new_file.path));
    }
    // An empty pathspec would match everything, so the status list below must not be asked for
    // with no paths.
    if (paths.empty()) {
        return true;
    }

    // What git status says of exactly these paths, untracked and ignored
    // files among them too.
    git_status_options status_opts = GIT_STATUS_OPTIONS_INIT;
    // Pathspec matching is off so that a file really named a*.txt is taken literally. Unmodified
    // files are not asked for, so a path absent from the list is one with no changes.
    status_opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                        GIT_STATUS_OPT_INCLUDE_IGNORED | GIT_STATUS_OPT_RECURSE_IGNORED_DIRS |
                        GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
    status_opts.pathspec = {paths.data(), paths.size()};
    GIT2_PTR_R(message, false, git_status_list_new, statuses, repo.get(), &status_opts);
    std::map<std::string, unsigned int> status_of;
    for (size_t i = 0; i < git_status_list_entrycount(statuses.get()); ++i) {
        const git_status_entry* entry = git_status_byindex(statuses.get(), i);
        // A change that is only staged has no index-to-workdir delta, so the other one supplies
        // the names. The flags are joined with |= under old and new name, as a path can turn up in
        // more than one entry.
        const git_diff_delta* delta =
            entry->index_to_workdir != nullptr ? entry->index_to_workdir : entry->head_to_index;
        status_of[delta->new_file.path] |= entry->status;
        status_of[delta->old_file.path] |= entry->status;
    }

    const std::string workdir = git_repository_workdir(repo.get());
    std::set<std::string> missing_folders;
    for (const char* path : paths) {
        CheckoutUndo::Path taken;
        taken.path = path;
        // Stage 0 is the normal entry, 1 to 3 the sides of a conflict. All are kept, in rising
        // order, which undo_index relies on when it compares.
        for (int stage = 0; stage <= 3; ++stage) {
            const git_index_entry* entry = git_index_get_bypath(index.get(), path, stage);
            if (entry != nullptr) {
                undo.entries.push_back({path, *entry});
            }
        }
        const std::string full = workdir + path;
        const FileInfo info = look_at(full);
        if (info.kind == FileInfo::Missing) {
            // Climbs from the file towards the root until a folder exists. For a/b/c.txt with only
            // a present, a/b is noted and the walk stops at a. These are the folders a checkout
            // would have to create.
            for (size_t slash = taken.path.rfind('/'); slash != std::string::npos && slash > 0;
                 slash = taken.path.rfind('/', slash - 1)) {
                const std::string folder = taken.path.substr(0, slash);
                if (look_at(workdir + folder).kind != FileInfo::Missing) {
                    break;
                }
                missing_folders.insert(folder);
            }
        } else if (info.kind != FileInfo::File && info.kind != FileInfo::Link) {
            // A folder or something else that is neither file nor link: undo_checkout neither
            // removes nor rewrites such a path, though its index entries are still restored.
            taken.kind = CheckoutUndo::Path::Other;
        } else {
            const git_index_entry* staged = git_index_get_bypath(index.get(), path, 0);
            const auto status = status_of.find(path);
            // The file counts as its index entry's when stage 0 exists and no working tree flag is
            // set. A file staged but not edited since qualifies, as its flags concern the index
            // only; one with an edit on top does not.
            const bool as_entry = staged != nullptr && (status == status_of.end() ||
                                                        (status->second & work_tree_changes) == 0);
            if (as_entry) {
                // Only id and mode are kept, since the blob can produce the content again.
                taken.kind = CheckoutUndo::Path::Committed;
                taken.id = staged->id;
                taken.mode = staged->mode;
            } else {
                // No object is known to hold this content, so the bytes themselves are kept in
                // memory. If they cannot be read there would be no way back, hence the refusal.
                taken.kind = CheckoutUndo::Path::Own;
                taken.mode = info.git_mode();
                if (!read_own(full, info, taken.bytes)) {
                    report_refusal(String(message) + ". '" + path + "' cannot be read", __func__,
                                   __FILE__, __LINE__);
                    return false;
                }
            }
        }
        undo.paths.push_back(std::move(taken));
    }
    // The set has removed duplicates and sorted the names, so a parent comes before what is in it:
    // a, then a/b. undo_checkout depends on this order.
    undo.missing_folders.assign(missing_folders.begin(), missing_folders.end());
    return true;
}

// The index entries of the paths as they were, written only when one differs.
bool GitAPI::undo_index(const CheckoutUndo& undo) {
    // Failures are returned without a report; undo_checkout puts them into its own message.
    git_index* index_ptr = nullptr;
    if (git_repository_index(&index_ptr, repo.get()) != 0) {
        return false;
    }
    const git_index_ptr index(index_ptr);
    // What a checkout that stopped did to the index in memory never reached
    // the disk; what the disk holds is where to start.
    if (git_index_read(index.get(), 1) != 0) {
        return false;
    }
    bool changed = false;
    for (const CheckoutUndo::Path& taken : undo.paths) {
        std::vector<git_index_entry> before;
        for (const CheckoutUndo::Entry& saved : undo.entries) {
            if (saved.path == taken.path) {
                before.push_back(saved.entry);
                // The copied entry's path pointer led into the index it was read from, whose
                // memory may be gone or replaced. It is pointed at the string saved beside it.
                before.back().path = saved.path.c_str();
            }
        }
        std::vector<const git_index_entry*> now;
        for (int stage = 0; stage <= 3; ++stage) {
            if (const git_index_entry* entry =
                    git_index_get_bypath(index.get(), taken.path.c_str(), stage)) {
                now.push_back(entry);
            }
        }
        // Both lists are in stage order, so they can be compared position by position. A path that
        // had stages 1, 2 and 3 and now has only stage 0 differs already by count, 3 against 1.
        bool same = now.size() == before.size();
        for (size_t i = 0; same && i < now.size(); ++i) {
            same = same_entry(*now[i], before[i]);
        }
        if (same) {
            continue;
        }
        // Every stage is cleared so that none from the checkout remains next to the saved ones.
        // Removing a stage that is not there gives an error, which is why the result is ignored.
        for (int stage = 0; stage <= 3; ++stage) {
            git_index_remove(index.get(), taken.path.c_str(), stage);
        }
        for (const git_index_entry& entry : before) {
            if (git_index_add(index.get(), &entry) != 0) {
                return false;
            }
        }
        changed = true;
    }
    // If an add fails above, the function leaves before this write, so a half-restored index does
    // not reach the disk.
    return !changed || git_index_write(index.get()) == 0;
}

// The index first, then the working tree: what came in goes, the folders
// made for it go, and every file it replaced is written back whole, beside
// its place and moved there.
bool GitAPI::undo_checkout(const CheckoutUndo& undo) {
    const std::string workdir = git_repository_workdir(repo.get());
    std::vector<std::string> not_back;
    // By what brings them back: git checkout, removal, nothing (the user's own).
    std::string checkout;
    std::string remove;
    std::string lost;
    // A failure here does not stop the work: the files are still restored, and the index is
    // mentioned in the message at the end.
    const bool index_back = undo_index(undo);
    for (const CheckoutUndo::Path& taken : undo.paths) {
        const std::string full = workdir + taken.path;
        const FileInfo::Kind kind = look_at(full).kind;
        // Only paths that did not exist before are removed. remove_file gives true on failure, and
        // it is called last in the condition, so the body runs just for files that could not be
        // removed.
        if (taken.kind == CheckoutUndo::Path::Missing && kind != FileInfo::Missing &&
            kind != FileInfo::Folder && remove_file(full)) {
            not_back.push_back(taken.path);
            remove += " " + shell_quoted(taken.path);
        }
    }
    // Runs backwards so that a/b goes before a; the other way round, a would still hold a/b and
    // could not be removed.
    for (auto folder = undo.missing_folders.rbegin(); folder != undo.missing_folders.rend();
         ++folder) {
        remove_folder(workdir + *folder); // only once empty: nothing of the user's goes
    }
    const bool links = symlinks_supported(repo.get());
    for (const CheckoutUndo::Path& taken : undo.paths) {
        if (taken.kind != CheckoutUndo::Path::Committed && taken.kind != CheckoutUndo::Path::Own) {
            continue;
        }
        const std::string full = workdir + taken.path;
        // Where the repository does not support symbolic links, the entry is written as a plain
        // file holding the target.
        const bool link = taken.mode == GIT_FILEMODE_LINK && links;
        std::string bytes = taken.bytes;
        if (taken.kind == CheckoutUndo::Path::Committed) {
            git_blob* blob_ptr = nullptr;
            OwnedBuf content;
            git_blob_filter_options options = GIT_BLOB_FILTER_OPTIONS_INIT;
            options.flags &= ~uint32_t(GIT_BLOB_FILTER_CHECK_FOR_BINARY); // the filters decide
            const int error = git_blob_lookup(&blob_ptr, repo.get(), &taken.id);
            const git_blob_ptr blob(blob_ptr);
            // A link's target is taken raw, while a file goes through the checkout filters, such
            // as line ending conversion, so that it looks as a checkout would have written it.
            if (error == 0 && link) {
                bytes.assign(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                             size_t(git_blob_rawsize(blob.get())));
            } else if (error == 0 && git_blob_filter(&content.buf, blob.get(), taken.path.c_str(),
                                                     &options) == 0) {
                bytes.assign(content.buf.ptr, content.buf.size);
            } else {
                not_back.push_back(taken.path);
                checkout += " " + shell_quoted(taken.path);
                continue;
            }
        }
        // 0100 is the owner's execute bit in octal: mode 0100755 has it, 0100644 does not.
        const bool executable = (taken.mode & 0100) != 0;
        // Leaves files the checkout never reached untouched, which also lets them pass when the
        // disk is full.
        if (already(full, link, executable, bytes)) {
            continue;
        }
        if (look_at(full).kind == FileInfo::Folder) {
            remove_folder(full); // a folder the checkout made in its place
        }
        FileReplacement file(workdir, taken.path);
        int error = file.make_folders("");
        if (error == 0) {
            error = link ? file.write_link(bytes)
                         : file.write_file(bytes.data(), bytes.size(), executable);
        }
        // The old place is taken over only after the new content has been written completely; an
        // error in an earlier step skips this one and the file is listed below.
        if (error == 0) {
            error = file.replace();
        }
        // A path whose content is in a blob can be fetched with git checkout later. The user's own
        // bytes exist only in `undo`, so those paths are named separately.
        if (error != 0) {
            not_back.push_back(taken.path);
            (taken.kind == CheckoutUndo::Path::Committed ? checkout : lost) +=
                " " + shell_quoted(taken.path);
        }
    }
    // Drops the error that tolerated failures above may have left in libgit2, such as removing an
    // absent index stage.
    git_error_clear();
    if (index_back && not_back.empty()) {
        return true;
    }
    std::string told = "Could not put everything back as it was before the failure (is the "
                       "disk full?).";
    if (!index_back) {
        std::string paths;
        for (const CheckoutUndo::Path& taken : undo.paths) {
            paths += " " + shell_quoted(taken.path);
        }
        told += " The index could not be written back; once there is room, reset its entries "
                "with git reset -q --" +
                paths + ".";
    }
    if (!not_back.empty()) {
        told += " Not as they were:";
        for (size_t i = 0; i < not_back.size(); ++i) {
            told += std::string(i == 0 ? " " : ", ") + shell_quoted(not_back[i]);
        }
        told += ".";
        // The listed paths are relative to the working directory's root, so that folder is named
        // when the project has a prefix.
        const std::string where = project_paths.prefix().empty() ? "" : " (in " + workdir + ")";
        if (!checkout.empty()) {
            told +=
                " Once there is room, get them back with git checkout --" + checkout + where + ".";
        }
        if (!remove.empty()) {
            told += " New, to be removed:" + remove + where + ".";
        }
        if (!lost.empty()) {
            told += " Your own version could not be written back:" + lost + ".";
        }
    }
    // Each sentence above ends in a full stop, and report_refusal would add a second one to the
    // last.
    if (told.back() == '.') {
        told.pop_back(); // the report adds its own
    }
    report_refusal(String(told.c_str()), __func__, __FILE__, __LINE__);
    return false;
}

} // namespace velto
