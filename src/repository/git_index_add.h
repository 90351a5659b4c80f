// Staging one working file, as git add stores it.
#pragma once

#include "git_compat.h"

#include <string>

namespace velto {

// Brings the index entry of the working file or symbolic link `path`
// (relative to the working tree) to the file: its object as git stores it
// (through the clean filters, line-ending conversion and the like, of its
// attributes and settings) and its file data as git records them. Like git
// add, the content is hashed first and its object written only when the
// repository lacks it: libgit2's git_index_add_bypath streams every file
// that no filter changes into a temporary object file, even one whose
// object exists, and looks the attributes up once per filter. The settings
// are read afresh on every call, and nothing of one call is kept for the
// next. A file that a filter may change (which libgit2 reads whole and
// hashes first too), a case-insensitive repository, a path in conflict
// (whose resolution libgit2 records for its undo), a file too large to hold
// in memory, a symbolic link and anything but a file are left to
// git_index_add_bypath. Calls the filters registered now (the caller's
// FilterScope); the caller's thread.
int add_work_tree_file(git_repository* repo, git_index* index, const std::string& path);

} // namespace velto
