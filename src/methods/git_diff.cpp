#include "git_api.h"
#include "git_filters.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace velto {

Array GitAPI::_get_diff(const String identifier, const int64_t area) {
    if (area != TREE_AREA_COMMIT && area != TREE_AREA_STAGED && area != TREE_AREA_UNSTAGED) {
        return Array(); // no such area: nothing to diff, nothing to report
    }
    // A file is named relative to the project folder; a commit shows only the
    // project's files. Either way the path is a literal one (flag below).
    std::string path = project_paths.prefix();
    if (area != TREE_AREA_COMMIT && project_paths.to_repository(identifier, path) != 0) {
        git_error_clear();
        return Array(); // names no file of the project: nothing differs
    }
    char* paths[] = {path.data()};
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    // Two lines around each change keep the editor's diff panel compact;
    // libgit2 would give three.
    opts.context_lines = 2;
    opts.interhunk_lines = 0;
    opts.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH | GIT_DIFF_INCLUDE_UNTRACKED |
                 GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT |
                 GIT_DIFF_INCLUDE_TYPECHANGE;
    // A commit shows everything it changed in the project: all of it when the
    // project is the whole repository.
    if (area != TREE_AREA_COMMIT || !path.empty()) {
        opts.pathspec.strings = paths;
        opts.pathspec.count = 1;
    }

    git_diff_ptr diff;
    // Only the working tree's file goes through the filter drivers (to be
    // compared as it would be staged); trees and the index hold blobs.
    std::optional<FilterScope> filters;
    if (area == TREE_AREA_UNSTAGED) {
        filters.emplace(repo.get(), path.c_str());
    }
    if (area == TREE_AREA_UNSTAGED && !diff_unstaged(opts, diff)) {
        return Array();
    }
    if (area == TREE_AREA_STAGED && !diff_staged(opts, diff)) {
        return Array();
    }
    if (area == TREE_AREA_COMMIT && !diff_commit(identifier, opts, diff)) {
        return Array();
    }
    return _parse_diff(diff.get());
}

bool GitAPI::diff_unstaged(const git_diff_options& opts, git_diff_ptr& diff) {
    GIT2_PTR_R("Could not create diff for index from working directory", false,
               git_diff_index_to_workdir, diff, repo.get(), nullptr, &opts);
    return true;
}

bool GitAPI::diff_staged(const git_diff_options& opts, git_diff_ptr& diff) {
    git_object_ptr obj;
    git_tree_ptr tree;

    GIT2_PTR_R("Could not get HEAD^{tree} object", false, git_revparse_single, obj, repo.get(),
               "HEAD^{tree}");
    GIT2_PTR_R("Could not lookup HEAD^{tree}", false, git_tree_lookup, tree, repo.get(),
               git_object_id(obj.get()));
    GIT2_PTR_R("Could not create diff for tree from index directory", false, git_diff_tree_to_index,
               diff, repo.get(), tree.get(), nullptr, &opts);
    return true;
}

bool GitAPI::diff_commit(const String& identifier, const git_diff_options& opts,
                         git_diff_ptr& diff) {
    const CString revision(identifier);
    git_object_ptr obj;
    git_object_ptr commit_obj;
    git_commit_ptr commit;
    git_commit_ptr parent;
    git_tree_ptr commit_tree;
    git_tree_ptr parent_tree;

    GIT2_PTR_R("Could not get object at " + identifier, false, git_revparse_single, obj, repo.get(),
               revision.data);
    // An annotated tag names its commit, as it does for git.
    GIT2_PTR_R("Could not get commit " + identifier, false, git_object_peel, commit_obj, obj.get(),
               GIT_OBJECT_COMMIT);
    GIT2_PTR_R("Could not get commit " + identifier, false, git_commit_lookup, commit, repo.get(),
               git_object_id(commit_obj.get()));
    GIT2_PTR_R("Could not get parent commit of " + identifier, false, git_commit_parent, parent,
               commit.get(), 0);
    GIT2_PTR_R("Could not get commit tree of " + identifier, false, git_commit_tree, commit_tree,
               commit.get());
    GIT2_PTR_R("Could not get parent commit tree of " + identifier, false, git_commit_tree,
               parent_tree, parent.get());
    GIT2_PTR_R("Could not generate diff for commit " + identifier, false, git_diff_tree_to_tree,
               diff, repo.get(), parent_tree.get(), commit_tree.get(), &opts);
    return true;
}

namespace {

// A line's origin as text, made once per character for the whole diff: a
// diff has a handful of origins and thousands of lines.
class OriginTexts {
public:
    const String& of(char origin) {
        std::unique_ptr<String>& text = texts_[static_cast<unsigned char>(origin)];
        if (!text) {
            text = std::make_unique<String>(char32_t(origin));
        }
        return *text;
    }

private:
    std::unique_ptr<String> texts_[256];
};

} // namespace

Array GitAPI::_parse_diff(git_diff* diff) {
    Array diff_contents;
    OriginTexts origins;
    for (size_t i = 0; i < git_diff_num_deltas(diff); i++) {
        const git_diff_delta* delta = git_diff_get_delta(diff, i);
        git_patch_ptr patch;
        GIT2_PTR_R("Could not create patch from diff", Array(), git_patch_from_diff, patch, diff,
                   i);
        if (delta->status == GIT_DELTA_UNMODIFIED || delta->status == GIT_DELTA_IGNORED) {
            continue;
        }

        const char* new_path = project_paths.to_project(delta->new_file.path);
        const char* old_path = project_paths.to_project(delta->old_file.path);
        if (new_path == nullptr || old_path == nullptr) {
            continue; // outside the project folder
        }
        Dictionary diff_file = create_diff_file(new_path, old_path);
        Array diff_hunks;
        for (size_t j = 0; j < git_patch_num_hunks(patch.get()); j++) {
            const git_diff_hunk* git_hunk = nullptr;
            size_t line_count = 0;
            GIT2_CALL_R("Could not get hunk from patch", Array(), git_patch_get_hunk, &git_hunk,
                        &line_count, patch.get(), j);

            Dictionary diff_hunk = create_diff_hunk(git_hunk->old_start, git_hunk->new_start,
                                                    git_hunk->old_lines, git_hunk->new_lines);
            Array diff_lines;
            for (size_t k = 0; k < line_count; k++) {
                const git_diff_line* git_diff_line = nullptr;
                // A line of the hunk's own count is there: the call fails for
                // none, so the error state the hunk's call left clear is not
                // cleared again on each line (GIT2_CALL_R's success step).
                const int error = git_patch_get_line_in_hunk(&git_diff_line, patch.get(), j, k);
                if (error != 0 && check_errors(error, "Could not get line from hunk in patch",
                                               __func__, __FILE__, __LINE__)) {
                    return Array();
                }

                // The content is not NUL-terminated; a NUL inside it ends the text.
                const String content(git_diff_line->content,
                                     strnlen(git_diff_line->content, git_diff_line->content_len));
                diff_lines.push_back(create_diff_line(git_diff_line->new_lineno,
                                                      git_diff_line->old_lineno, content,
                                                      origins.of(git_diff_line->origin)));
            }
            diff_hunk = add_line_diffs_into_diff_hunk(diff_hunk, diff_lines);
            diff_hunks.push_back(diff_hunk);
        }
        diff_file = add_diff_hunks_into_diff_file(diff_file, diff_hunks);
        diff_contents.push_back(diff_file);
    }
    return diff_contents;
}

} // namespace velto
