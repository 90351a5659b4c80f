#include "git_api.h"
#include "git_filters.h"

#include <cstring>
#include <optional>

namespace velto {

namespace {

// libgit2 status bit to the editor's change type. A host value that lives
// until the library is unloaded, so it is handed back at terminate.
std::optional<Dictionary> map_changes;

void release_map_changes() {
    map_changes.reset();
}

const Dictionary& changes_table() {
    if (!map_changes) {
        Dictionary& table = map_changes.emplace();
        table[int64_t(GIT_STATUS_WT_NEW)] = int64_t(EditorVCSInterface::CHANGE_TYPE_NEW);
        table[int64_t(GIT_STATUS_INDEX_NEW)] = int64_t(EditorVCSInterface::CHANGE_TYPE_NEW);
        table[int64_t(GIT_STATUS_WT_MODIFIED)] = int64_t(EditorVCSInterface::CHANGE_TYPE_MODIFIED);
        table[int64_t(GIT_STATUS_INDEX_MODIFIED)] =
            int64_t(EditorVCSInterface::CHANGE_TYPE_MODIFIED);
        table[int64_t(GIT_STATUS_WT_RENAMED)] = int64_t(EditorVCSInterface::CHANGE_TYPE_RENAMED);
        table[int64_t(GIT_STATUS_INDEX_RENAMED)] = int64_t(EditorVCSInterface::CHANGE_TYPE_RENAMED);
        table[int64_t(GIT_STATUS_WT_DELETED)] = int64_t(EditorVCSInterface::CHANGE_TYPE_DELETED);
        table[int64_t(GIT_STATUS_INDEX_DELETED)] = int64_t(EditorVCSInterface::CHANGE_TYPE_DELETED);
        table[int64_t(GIT_STATUS_WT_TYPECHANGE)] =
            int64_t(EditorVCSInterface::CHANGE_TYPE_TYPECHANGE);
        table[int64_t(GIT_STATUS_INDEX_TYPECHANGE)] =
            int64_t(EditorVCSInterface::CHANGE_TYPE_TYPECHANGE);
        table[int64_t(GIT_STATUS_CONFLICTED)] = int64_t(EditorVCSInterface::CHANGE_TYPE_UNMERGED);
        at_terminate(release_map_changes);
    }
    return *map_changes;
}

// The table has rows for single bits. A masked status with several (a staged
// rename whose content changed too) is listed by the first of them in this
// order, so that no entry falls through to a missing row.
constexpr unsigned int precedence[] = {
    GIT_STATUS_CONFLICTED,    GIT_STATUS_WT_RENAMED,       GIT_STATUS_INDEX_RENAMED,
    GIT_STATUS_WT_TYPECHANGE, GIT_STATUS_INDEX_TYPECHANGE, GIT_STATUS_WT_DELETED,
    GIT_STATUS_INDEX_DELETED, GIT_STATUS_WT_NEW,           GIT_STATUS_INDEX_NEW,
    GIT_STATUS_WT_MODIFIED,   GIT_STATUS_INDEX_MODIFIED,
};

int64_t change_type_of(unsigned int masked_status) {
    unsigned int bit = masked_status;
    for (const unsigned int candidate : precedence) {
        if ((masked_status & candidate) != 0) {
            bit = candidate;
            break;
        }
    }
    return changes_table()[int64_t(bit)];
}

} // namespace

Array GitAPI::_get_modified_files_data() {
    const FilterScope filters;
    constexpr unsigned int git_status_wt = GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED |
                                           GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE |
                                           GIT_STATUS_WT_RENAMED | GIT_STATUS_CONFLICTED;
    constexpr unsigned int git_status_index = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED |
                                              GIT_STATUS_INDEX_DELETED | GIT_STATUS_INDEX_RENAMED |
                                              GIT_STATUS_INDEX_TYPECHANGE;
    static_assert(git_status_wt == 36736 && git_status_index == 31);

    Array stats_files;

    git_status_options opts = GIT_STATUS_OPTIONS_INIT;
    opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    // Submodules are listed as git status lists them: a commit carries a
    // submodule's staged commit, so the user must see it before committing.
    opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                 GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX | GIT_STATUS_OPT_SORT_CASE_SENSITIVELY;

    // In an enclosing repository only the project folder is asked for; the
    // path is literal, as the flag below says.
    const std::string& prefix = project_paths.prefix();
    char* project[] = {const_cast<char*>(prefix.c_str())};
    if (!prefix.empty()) {
        opts.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
        opts.pathspec = {project, 1};
    }

    std::vector<StatusSnapshot::Item> items;
    GIT2_CALL_R("Could not get status information from repository", Array(), status_snapshot.list,
                repo.get(), opts, prefix, items);

    for (const StatusSnapshot::Item& item : items) {
        const char* path = project_paths.to_project(item.path.c_str());
        // An untracked nested repository comes as its folder ("addon/"):
        // it keeps its own files, and git add would not take it whole.
        if (path == nullptr || (*path != '\0' && path[std::strlen(path) - 1] == '/')) {
            continue;
        }
        const unsigned int status = item.status;

        const auto list_unstaged = [&] {
            if ((status & git_status_wt) != 0) {
                stats_files.push_back(create_status_file(
                    path, change_type_of(status & git_status_wt), TREE_AREA_UNSTAGED));
            }
        };
        // A path both deleted in the index and there again untracked is two
        // entries to git, the tracked one first; any other path with both
        // sides lists its unstaged side first.
        const bool staged_first = (status & GIT_STATUS_WT_NEW) != 0;
        if (!staged_first) {
            list_unstaged();
        }
        if ((status & git_status_index) != 0) {
            if (status == GIT_STATUS_INDEX_RENAMED) {
                // A pure rename shows as its old path gone and its new path
                // added; an old path outside the project is not shown.
                const char* old_path = project_paths.to_project(item.old_path.c_str());
                if (old_path != nullptr) {
                    stats_files.push_back(create_status_file(
                        old_path, change_type_of(GIT_STATUS_INDEX_DELETED), TREE_AREA_STAGED));
                }
                stats_files.push_back(create_status_file(path, change_type_of(GIT_STATUS_INDEX_NEW),
                                                         TREE_AREA_STAGED));
            } else {
                stats_files.push_back(create_status_file(
                    path, change_type_of(status & git_status_index), TREE_AREA_STAGED));
            }
        }
        if (staged_first) {
            list_unstaged();
        }
    }
    return stats_files;
}

} // namespace velto
