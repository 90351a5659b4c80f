// Git's own diff output read back into the dictionaries the plug-in hands
// the editor, so that tests compare the two directly.
#pragma once

#include <value.h>

#include <string>

namespace velto_test {

// `git diff` output (unified, default prefixes, paths without blanks) as an
// array of diff files {"new_path","old_path","hunks"}, each hunk
// {"old_start","new_start","old_lines","new_lines","lines"}, each line
// {"new_line","old_line","content","status"}. A missing line feed comes as
// libgit2 reports it: a marker line after the last line of that side. A
// line's content ends at a NUL byte, as a host string made from it does.
velto_host::Value parse_git_diff(const std::string& output);

// Only the hunk headers of `git diff` output, as hunks without lines:
// {"old_start","new_start","old_lines","new_lines"}.
velto_host::Value parse_hunk_headers(const std::string& output);

} // namespace velto_test
