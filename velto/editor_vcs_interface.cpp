/*
 * Forwards the pop-up and the dictionary builders to the host table, naming the host object
 * through _owner and wrapping each returned value with Dictionary::adopt. create_instance sets
 * _owner after the constructor and before _init(), so a plug-in class may use these from _init()
 * on; in its constructor they would still pass null.
 */
#include "editor_vcs_interface.h"

#include "host_api.h"

namespace velto {

void EditorVCSInterface::popup_error(const String& text) {
    api().vcs_popup_error(_owner, text.value());
}

Dictionary EditorVCSInterface::create_status_file(const String& path, int64_t change_type,
                                                  int64_t area) {
    return Dictionary::adopt(api().vcs_create_status_file(_owner, path.value(), change_type, area));
}

Dictionary EditorVCSInterface::create_diff_file(const String& new_path, const String& old_path) {
    return Dictionary::adopt(
        api().vcs_create_diff_file(_owner, new_path.value(), old_path.value()));
}

// Both starts come before both line counts, old before new: 2 old lines at 3 replaced by 4 new
// ones is (3, 3, 2, 4). All four are int64_t, so a swap compiles unnoticed.
Dictionary EditorVCSInterface::create_diff_hunk(int64_t old_start, int64_t new_start,
                                                int64_t old_lines, int64_t new_lines) {
    return Dictionary::adopt(
        api().vcs_create_diff_hunk(_owner, old_start, new_start, old_lines, new_lines));
}

// Here the new line number comes first, the reverse of create_diff_hunk.
Dictionary EditorVCSInterface::create_diff_line(int64_t new_line, int64_t old_line,
                                                const String& content, const String& status) {
    return Dictionary::adopt(
        api().vcs_create_diff_line(_owner, new_line, old_line, content.value(), status.value()));
}

Dictionary EditorVCSInterface::create_commit(const String& message, const String& author,
                                             const String& id, const String& date) {
    return Dictionary::adopt(
        api().vcs_create_commit(_owner, message.value(), author.value(), id.value(), date.value()));
}

// Continue with the returned dictionary; the hunk passed in is not reassigned here.
Dictionary EditorVCSInterface::add_line_diffs_into_diff_hunk(const Dictionary& diff_hunk,
                                                             const Array& line_diffs) {
    return Dictionary::adopt(
        api().vcs_add_line_diffs_into_diff_hunk(_owner, diff_hunk.value(), line_diffs.value()));
}

Dictionary EditorVCSInterface::add_diff_hunks_into_diff_file(const Dictionary& diff_file,
                                                             const Array& diff_hunks) {
    return Dictionary::adopt(
        api().vcs_add_diff_hunks_into_diff_file(_owner, diff_file.value(), diff_hunks.value()));
}

} // namespace velto
