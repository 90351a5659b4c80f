// The editor's version-control interface: the base of a VCS plug-in class,
// with the pop-up and the builders whose dictionaries the editor reads.
#pragma once

#include "value_types.h"

namespace velto {

class EditorVCSInterface {
public:
    enum ChangeType {
        CHANGE_TYPE_NEW = 0,
        CHANGE_TYPE_MODIFIED = 1,
        CHANGE_TYPE_RENAMED = 2,
        CHANGE_TYPE_DELETED = 3,
        CHANGE_TYPE_TYPECHANGE = 4,
        CHANGE_TYPE_UNMERGED = 5
    };
    enum TreeArea { TREE_AREA_COMMIT = 0, TREE_AREA_STAGED = 1, TREE_AREA_UNSTAGED = 2 };

    static const char* ___get_type_name() { return "EditorVCSInterface"; }

    void popup_error(const String& text);
    Dictionary create_status_file(const String& path, int64_t change_type, int64_t area);
    Dictionary create_diff_file(const String& new_path, const String& old_path);
    Dictionary create_diff_hunk(int64_t old_start, int64_t new_start, int64_t old_lines,
                                int64_t new_lines);
    Dictionary create_diff_line(int64_t new_line, int64_t old_line, const String& content,
                                const String& status);
    Dictionary create_commit(const String& message, const String& author, const String& id,
                             const String& date);
    Dictionary add_line_diffs_into_diff_hunk(const Dictionary& diff_hunk, const Array& line_diffs);
    Dictionary add_diff_hunks_into_diff_file(const Dictionary& diff_file, const Array& diff_hunks);

    // The host object behind this instance; set when the host creates it.
    velto_object* _owner = nullptr;
};

// The editor's numbers are the ones the host reads.
static_assert(int(EditorVCSInterface::CHANGE_TYPE_NEW) == VELTO_CHANGE_TYPE_NEW &&
              int(EditorVCSInterface::CHANGE_TYPE_MODIFIED) == VELTO_CHANGE_TYPE_MODIFIED &&
              int(EditorVCSInterface::CHANGE_TYPE_RENAMED) == VELTO_CHANGE_TYPE_RENAMED &&
              int(EditorVCSInterface::CHANGE_TYPE_DELETED) == VELTO_CHANGE_TYPE_DELETED &&
              int(EditorVCSInterface::CHANGE_TYPE_TYPECHANGE) == VELTO_CHANGE_TYPE_TYPECHANGE &&
              int(EditorVCSInterface::CHANGE_TYPE_UNMERGED) == VELTO_CHANGE_TYPE_UNMERGED);
static_assert(int(EditorVCSInterface::TREE_AREA_COMMIT) == VELTO_TREE_AREA_COMMIT &&
              int(EditorVCSInterface::TREE_AREA_STAGED) == VELTO_TREE_AREA_STAGED &&
              int(EditorVCSInterface::TREE_AREA_UNSTAGED) == VELTO_TREE_AREA_UNSTAGED);

} // namespace velto
