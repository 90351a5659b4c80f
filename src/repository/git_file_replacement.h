// Writing a working-tree file so that it is never seen half written: the new
// content goes beside it and is moved over it once complete.
#pragma once

#include "git_file_system.h"

#include <git2.h>

#include <string>
#include <vector>

namespace velto {

// Whether the repository's files may be symbolic links (core.symlinks).
bool symlinks_supported(git_repository* repo);

// Refuses with `what` and the system's reason for `error`.
int refuse_file_error(const std::string& what, const FileError& error);

// The new form of the file `path` (relative to the working tree `root`, which
// ends in '/'), written beside the file and moved over it: a symbolic link or
// a file at the path is replaced, never written through, and a failure leaves
// the old file as it was. Each step sets libgit2's error text on failure.
class FileReplacement {
public:
    FileReplacement(std::string root, std::string path)
        : root_(std::move(root)), path_(std::move(path)) {}
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    // Unless the file was replaced, the working tree is put back as it was:
    // the folders made for it go, a symbolic link taken away comes back.
    ~FileReplacement();

    // Makes the folders that lead to the path; a symbolic link `link` on the
    // way is replaced by a folder, as git does (the link's target is not
    // touched).
    int make_folders(const std::string& link);
    int write_file(const char* content, size_t size, bool executable);
    int write_link(const std::string& target);
    int replace();

private:
    std::string temporary_name() const;

    std::string root_;
    std::string path_;
    std::string temporary_;
    std::vector<std::string> made_;
    std::string link_;
    std::string link_target_;
    bool replaced_ = false;
};

} // namespace velto
