// Whether a repository that the project folder lies in may be used. git
// refuses a repository that another user owns (a shared or mounted checkout:
// its configuration and hooks are that user's to set), unless the user's own
// configuration names it in safe.directory. The plug-in decides this itself,
// the way git 2.39 does, so that the answer is the same whatever libgit2
// version it is built with.
#pragma once

#include <git2.h>

#include <string>

namespace velto {

// Opens the repository that holds `start` the way git_repository_open_ext
// does, with libgit2's own ownership check set aside for the call, then
// refuses (GIT_EOWNER, in git's words) one that git would refuse. Nothing is
// read from a refused repository beyond what opening it reads.
int open_owned_repository(git_repository** repo, const char* start, unsigned int flags,
                          const char* ceiling_dirs);

// Whether `repo` passes git's ownership check: its working tree, its .git
// file if any and its git folder belong to the user (see below), or
// safe.directory in the system or global configuration names the working tree
// (the git folder for a bare repository) exactly, or is "*"; an empty value
// forgets the names before it. Refuses with git's message otherwise.
int check_ownership(git_repository* repo);

// Platform: whether the file or folder `path` (not followed when a link)
// belongs to the user the plug-in runs as, as git takes it: for root, a path
// of root's, or of the user that SUDO_UID names; on Windows, as Git for
// Windows takes it, a path whose owner is the user's account, or the
// Administrators group when the user is one of them (in an elevated process).
bool owned_by_current_user(const std::string& path);

// Platform: the home folder of the user named `user`, for a "~user/" path
// (Windows, as Git for Windows, knows none).
bool home_of_user(const std::string& user, std::string& home);

// Platform: whether the safe.directory value `value` (interpolated) names
// the folder `path` as git compares them: byte for byte on POSIX; on Windows
// without regard to case, '/' and '\' alike, as Git for Windows does.
bool same_safe_directory(const std::string& value, const std::string& path);

} // namespace velto
