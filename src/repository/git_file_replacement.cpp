/*
 * Puts a new file or symbolic link in place by building it under a temporary name in the same
 * folder and then moving it over the old one. The calls go in order: folders, then file or link,
 * then replace(). Each step records what it did, and the destructor undoes those records unless
 * the replacement succeeded.
 */
#include "git_file_replacement.h"

#include "git_error.h"
#include "git_handles.h"
#include "git_settings.h"
#include "git_system.h"

#include <string>

namespace velto {

bool symlinks_supported(git_repository* repo) {
    return repository_flag(repo, "core.symlinks", true);
}

int refuse_file_error(const std::string& what, const FileError& error) {
    return refuse(GIT_ERROR, what + ": " + error.text());
}

FileReplacement::~FileReplacement() {
    if (!temporary_.empty()) {
        remove_file(temporary_);
    }
    if (replaced_) {
        return;
    }
    // Deepest first, since "a" cannot go while "a/b" is in it. The link comes back last, as a
    // folder may have taken its place.
    for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder) {
        remove_folder(*folder);
    }
    if (!link_.empty()) {
        make_link(link_target_, root_ + link_);
    }
}

int FileReplacement::make_folders(const std::string& link) {
    if (!link.empty()) {
        // The target is read before removal, and link_ is set only after it, so the destructor
        // restores just a link that is really gone.
        FileError error = read_link(root_ + link, link_target_);
        if (!error) {
            error = remove_file(root_ + link);
        }
        if (error) {
            return refuse_file_error("cannot remove the symbolic link '" + link + "'", error);
        }
        link_ = link;
    }
    // For "a/b/c.txt" this makes "a", then "a/b". Folders already there are not recorded, so
    // undoing leaves them.
    for (size_t slash = path_.find('/'); slash != std::string::npos;
         slash = path_.find('/', slash + 1)) {
        const std::string folder = root_ + path_.substr(0, slash);
        const FileError error = make_folder(folder);
        if (!error) {
            made_.push_back(folder);
        } else if (!error.exists()) {
            return refuse_file_error("cannot create the folder '" + path_.substr(0, slash) + "'",
                                     error);
        }
    }
    return 0;
}

int FileReplacement::write_file(const char* content, size_t size, bool executable) {
    temporary_ = temporary_name();
    bool created = false;
    const FileError error = create_file(temporary_, content, size, executable, created);
    // Without a created file the name is forgotten, lest the destructor delete someone else's; a
    // half-written one keeps its name and is removed.
    if (!created) {
        temporary_.clear();
        return refuse_file_error("cannot create a file beside '" + path_ + "'", error);
    }
    return error ? refuse_file_error("cannot write '" + path_ + "'", error) : 0;
}

int FileReplacement::write_link(const std::string& target) {
    temporary_ = temporary_name();
    const FileError error = make_link(target, temporary_);
    if (error) {
        temporary_.clear();
        return refuse_file_error("cannot create a symbolic link beside '" + path_ + "'", error);
    }
    return 0;
}

int FileReplacement::replace() {
    const FileError error = replace_file(temporary_, root_ + path_);
    if (error) {
        return refuse_file_error("cannot replace '" + path_ + "'", error);
    }
    temporary_.clear();
    replaced_ = true;
    return 0;
}

std::string FileReplacement::temporary_name() const {
    // For "src/a.txt" in process 42, the first name is root_ plus "src/.velto-new-42-1".
    static unsigned int counter = 0;
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    return root_ + folder + ".velto-new-" + std::to_string(process_id()) + "-" +
           std::to_string(++counter);
}

} // namespace velto
