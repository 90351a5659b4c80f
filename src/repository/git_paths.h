// Where the editor's project lies in its repository, and the one mapping
// between the paths the editor uses (relative to the project folder) and the
// paths libgit2 uses (relative to the repository's working tree).
#pragma once

#include <velto.h>

#include "git_compat.h"
#include "git_error.h"
#include "git_file_stamp.h"
#include "git_file_system.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velto {

class ChangeMonitor;

class ProjectPaths {
public:
    // Places the project folder `folder` (absolute) in the working tree of
    // `repo`. Refuses a bare repository, a folder inside a .git folder, and a
    // .git on the way up that libgit2 could not open (a damaged repository).
    // A refusal sets libgit2's error text and returns its code. Paths are
    // compared from then on as the repository's core.ignorecase says.
    int locate(git_repository* repo, const std::string& folder);

    // The project folder as opened, with a final '/'.
    const std::string& folder() const { return folder_; }
    // The project folder relative to the working tree: "" or "game/".
    const std::string& prefix() const { return prefix_; }

    // The repository path of a path the editor names ('\' between names on
    // Windows too). Refuses what names no file inside the project: a NUL byte
    // (the C copy would cut the name at it), an empty name, empty, "." or
    // ".." segments, a .git segment.
    int to_repository(const String& path, std::string& repository_path) const;
    // The editor's path of a repository path: the same text after the
    // project's prefix; nullptr when the path lies outside the project.
    const char* to_project(const char* repository_path) const;

private:
    std::string folder_;
    std::string prefix_;
    bool ignore_case_ = false;
};

// Whether the repository's paths differ in more than case for git
// (core.ignorecase, which libgit2 sets when it creates a repository on a
// file system that ignores case, as on Windows).
bool ignores_case(git_repository* repo);
// The one comparison of paths, as git makes it: byte for byte, or with the
// case of ASCII letters set aside when `ignore_case`.
bool same_path(std::string_view one, std::string_view other, bool ignore_case);
bool path_starts_with(std::string_view path, std::string_view prefix, bool ignore_case);
// Whether `path` is `folder` or lies inside it (both without a final '/').
bool path_is_inside(std::string_view path, std::string_view folder, bool ignore_case);

// A Windows path in the form libgit2 uses on Windows, and the plug-in with
// it: '/' between names, one between two names, none at the end (but after
// a drive: "C:/"), an upper-case drive letter, "\\?\" taken off and a
// share kept as "//server/share". Nothing is looked up: a pure text rule
// (the Windows build applies it where a folder enters).
std::string windows_path_form(std::string_view path);

// Whether the environment variable `name` is set to a true value as git
// reads one (true, yes, on, 1).
bool environment_true(const char* name);

// The folder `project_path` names, made absolute, created when missing, with
// a final '/'; refused when it is no folder.
int project_folder(std::string& folder, const String& project_path);

// Opens the repository that holds `folder`, found the way git finds it (up
// from the folder, within GIT_CEILING_DIRECTORIES, not across file systems
// unless GIT_DISCOVERY_ACROSS_FILESYSTEM says so), and refused as git refuses
// it when another user owns it. Yields no repository, and 0, when the folder
// is in none.
int find_repository(git_repository** repo, const char* folder);

// The project's repository is the one that holds its folder, whatever git's
// GIT_DIR and GIT_WORK_TREE in the editor's environment say: a variable
// inherited by an editor (from a hook, a terminal set up for another
// checkout) must not put the project's files against another repository.
// Both, as "GIT_DIR='...'" joined by " and "; empty when neither is set.
std::string environment_repository();
// Whether git run in the project folder `folder` with them would open the
// same git folder and working tree as `repo`.
bool environment_repository_agrees(git_repository* repo, const std::string& folder);

// Refuses a folder that holds a .git: a repository is never created over one.
int check_no_git_entry(const std::string& folder);

// What a repository path is in the working tree, seen the way git sees it:
// git does not look through a symbolic link, a file or a nested repository
// on the way, so a path behind one is not in the working tree.
struct WorkTreeEntry {
    enum Kind { Missing, File, Link, Folder, Repository, Other };
    Kind kind = Missing;
    // For a path behind something git does not look through: that segment
    // (repository-relative) and what it is (Link, File, Repository, Other).
    std::string blocker;
    Kind blocker_kind = Missing;
    // The path's own stamp, where the platform has stamps and the path was
    // looked at (`exists` false otherwise): staging takes the file's data
    // from it rather than look again.
    FileStamp stamp;
};
// Folders on the way to looked-up paths found to be plain folders, with no
// .git entry, after `monitor` began to watch them (the folder's name in its
// parent, the .git name in it): not looked at again while the generation
// that watched them holds. The caller's thread.
struct ProvenFolders {
    ChangeMonitor* monitor = nullptr;                  // borrowed; none: nothing is kept
    std::unordered_map<std::string, uint64_t> folders; // absolute, without a final '/'
};
// `proven`: the folders kept so far, or nullptr to look at every one.
WorkTreeEntry look_up_work_tree(git_repository* repo, const std::string& path,
                                ProvenFolders* proven = nullptr);

// What a stamp says the thing is, as look_at tells it.
FileInfo file_info_of(const FileStamp& stamp);

} // namespace velto
