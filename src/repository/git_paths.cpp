/*
 * Decides which repository a project folder belongs to, translates paths between the two, and
 * tells what lies at a path of the working tree. ProjectPaths::locate compares real paths to
 * derive the prefix that to_repository adds and to_project strips, so it has to succeed before
 * either is used. Refusals go through refuse with a libgit2 error code, while a search that finds
 * no repository is a success with a null pointer. look_up_work_tree walks a path folder by folder
 * and can keep what it proved in the caller's ProvenFolders, valid for one generation of the
 * change monitor.
 */
#include "git_paths.h"
#include "git_change_monitor.h"
#include "git_handles.h"
#include "git_ownership.h"
#include "git_settings.h"
#include "git_system.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace velto {

namespace {

// A .git file counts as much as a .git folder, since linked working trees and submodules have a
// file there.
bool has_git_entry(const std::string& folder) {
    return look_at(folder + "/.git").kind != FileInfo::Missing;
}

std::string without_final_slash(std::string path) {
    // Stops at one character, so that "/" stays the root and does not become empty.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// The folder that holds `path` (absolute, without a final '/').
std::string parent_folder(const std::string& path) {
    // "/a/b" gives "/a" and "/a" gives "/"; a path without a slash gives an empty string.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return std::string();
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

char ascii_lower(char c) {
    // Folds ASCII letters only, whatever the locale; the bytes of other UTF-8 characters must
    // match exactly.
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// A folder that holds a .git is a repository of its own.
WorkTreeEntry::Kind kind_of(const std::string& path, const FileInfo& info) {
    // A link is reported as such even when it leads to a repository. Missing would fall to Other
    // here, so callers sort it out first.
    switch (info.kind) {
    case FileInfo::Link:
        return WorkTreeEntry::Link;
    case FileInfo::File:
        return WorkTreeEntry::File;
    case FileInfo::Folder:
        return has_git_entry(path) ? WorkTreeEntry::Repository : WorkTreeEntry::Folder;
    default:
        return WorkTreeEntry::Other;
    }
}

} // namespace

bool ignores_case(git_repository* repo) {
    return repository_flag(repo, "core.ignorecase", false);
}

bool same_path(std::string_view one, std::string_view other, bool ignore_case) {
    // Folding works byte by byte and never changes a length, so paths of different sizes cannot be
    // equal and the plain comparison settles them.
    if (!ignore_case || one.size() != other.size()) {
        return one == other;
    }
    for (size_t i = 0; i < one.size(); ++i) {
        if (ascii_lower(one[i]) != ascii_lower(other[i])) {
            return false;
        }
    }
    return true;
}

bool path_starts_with(std::string_view path, std::string_view prefix, bool ignore_case) {
    // Compares text, not whole names: "src2/a" starts with "src". Use path_is_inside where a
    // folder is meant.
    return path.size() >= prefix.size() &&
           same_path(path.substr(0, prefix.size()), prefix, ignore_case);
}

bool path_is_inside(std::string_view path, std::string_view folder, bool ignore_case) {
    // `folder` comes without a final '/'. The byte after it must be a slash: "/a/bc" is not inside
    // "/a/b", because its byte 4 is 'c'.
    return same_path(path, folder, ignore_case) ||
           (path.size() > folder.size() && path_starts_with(path, folder, ignore_case) &&
            path[folder.size()] == '/');
}

std::string windows_path_form(std::string_view path) {
    std::string given(path);
    for (char& c : given) {
        if (c == '\\') {
            c = '/';
        }
    }
    // The longer prefix is tried first, since it begins with the shorter one too.
    // "//?/UNC/server/share" becomes "//server/share", and "//?/C:/x" becomes "C:/x".
    if (given.rfind("//?/UNC/", 0) == 0) {
        given = "//" + given.substr(8);
    } else if (given.rfind("//?/", 0) == 0) {
        given.erase(0, 4);
    }
    std::string form;
    for (size_t i = 0; i < given.size(); ++i) {
        // One '/' between names; a share's two at the start stay.
        if (given[i] == '/' && !form.empty() && form.back() == '/' && i != 1) {
            continue;
        }
        form += given[i];
    }
    // The drive letter gets one case, so that "c:/x" and "C:/x" have the same form.
    if (form.size() >= 2 && form[1] == ':' && form[0] >= 'a' && form[0] <= 'z') {
        form[0] = char(form[0] - 'a' + 'A');
    }
    const bool drive_root = form.size() == 3 && form[1] == ':';
    while (form.size() > 1 && form.back() == '/' && !drive_root && form != "//") {
        form.pop_back();
    }
    return form;
}

bool environment_true(const char* name) {
    const std::optional<std::string> set = environment_variable(name);
    const char* value = set ? set->c_str() : nullptr;
    // The words match in any case. Everything else is false, including an unset variable and
    // numbers other than 1.
    return value != nullptr && (strcasecmp(value, "true") == 0 || strcasecmp(value, "yes") == 0 ||
                                strcasecmp(value, "on") == 0 || std::strcmp(value, "1") == 0);
}

int project_folder(std::string& folder, const String& project_path) {
    const std::string_view bytes = project_path.bytes();
    // Checked first, because functions that take C strings would stop at the NUL and work on a
    // shorter path than the one given.
    if (bytes.find('\0') != std::string_view::npos) {
        return refuse(GIT_EINVALIDSPEC, "the project path holds a NUL byte");
    }
    std::string path;
    if (!absolute_path(std::string(bytes), path)) {
        return refuse(GIT_ERROR, "'" + std::string(bytes) + "' cannot be made absolute");
    }
    make_folders_if_missing(path);
    // This test also judges the step before it: a folder that could not be made and a path that
    // names a file both end here.
    if (!is_folder(path)) {
        return refuse(GIT_EINVALIDSPEC, "'" + path + "' is not a folder");
    }
    // Exactly one '/' is put at the end of a folder, however many were given, so that names can be
    // appended directly.
    folder = without_final_slash(path) + "/";
    return 0;
}

int find_repository(git_repository** repo, const char* folder) {
    // Without this flag libgit2 ends its upward search at a file system boundary.
    const unsigned int flags =
        environment_true("GIT_DISCOVERY_ACROSS_FILESYSTEM") ? GIT_REPOSITORY_OPEN_CROSS_FS : 0;
    const std::optional<std::string> ceiling = environment_variable("GIT_CEILING_DIRECTORIES");
    const int error =
        open_owned_repository(repo, folder, flags, ceiling ? ceiling->c_str() : nullptr);
    // Finding nothing is not a failure: callers must test `*repo` as well as the result. The error
    // text is cleared so that it is not taken for the reason of a later failure. Other errors, a
    // refused owner (GIT_EOWNER) among them, are passed on.
    if (error == GIT_ENOTFOUND) {
        *repo = nullptr;
        git_error_clear();
        return 0;
    }
    return error;
}

std::string environment_repository() {
    std::string shown;
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE"}) {
        if (const std::optional<std::string> value = environment_variable(name)) {
            // With both set the text reads GIT_DIR='/a' and GIT_WORK_TREE='/b'; with neither it is
            // empty.
            shown += (shown.empty() ? "" : " and ") + std::string(name) + "='" + *value + "'";
        }
    }
    return shown;
}

bool environment_repository_agrees(git_repository* repo, const std::string& folder) {
    // git takes relative values from where it runs, here the project folder;
    // without GIT_WORK_TREE, GIT_DIR makes that folder the working tree.
    const auto real_from_folder = [&](const char* value) {
        // A relative value is appended directly, so `folder` must end in '/'.
        return real_folder(is_absolute_path(value) ? value : folder + value);
    };
    const std::optional<std::string> git_dir_set = environment_variable("GIT_DIR");
    const std::optional<std::string> work_tree_set = environment_variable("GIT_WORK_TREE");
    // These pointers borrow from the optionals above, which therefore have to outlive them.
    const char* git_dir = git_dir_set ? git_dir_set->c_str() : nullptr;
    const char* work_tree = work_tree_set ? work_tree_set->c_str() : nullptr;
    const char* workdir = git_repository_workdir(repo);
    const bool ignore_case = ignores_case(repo);
    if (git_dir != nullptr && !same_path(real_from_folder(git_dir),
                                         real_folder(git_repository_path(repo)), ignore_case)) {
        return false;
    }
    // GIT_WORK_TREE decides when it is set, GIT_DIR alone makes it the project folder, and with
    // neither there is nothing to compare, so any working tree agrees.
    const std::string wanted = work_tree != nullptr ? real_from_folder(work_tree)
                               : git_dir != nullptr ? real_folder(folder)
                                                    : std::string();
    return wanted.empty() ||
           (workdir != nullptr && same_path(wanted, real_folder(workdir), ignore_case));
}

int check_no_git_entry(const std::string& folder) {
    // Does not try to open the entry: it is meant for a .git that the search for a repository
    // passed over. `folder` ends in '/', as the message appends ".git" to it.
    if (has_git_entry(folder)) {
        return refuse(GIT_EEXISTS, "'" + folder +
                                       ".git' cannot be opened as a repository: the repository "
                                       "is damaged, and is left as it is");
    }
    return 0;
}

int ProjectPaths::locate(git_repository* repo, const std::string& folder) {
    const std::string shown = without_final_slash(folder);
    // Comes before the paths are resolved, because a bare repository has no working tree and
    // git_repository_workdir gives null for it.
    if (git_repository_is_bare(repo)) {
        return refuse(GIT_EBAREREPO, "'" + shown +
                                         "' is in a bare repository, which has no working "
                                         "tree for the project's files");
    }
    const std::string real = real_folder(folder);
    const std::string workdir = real_folder(git_repository_workdir(repo));
    const std::string gitdir = real_folder(git_repository_path(repo));
    // Differs from `gitdir` in a linked working tree, whose shared data lies in the main
    // repository's folder; both are closed to projects.
    const std::string commondir = real_folder(git_repository_commondir(repo));
    if (real.empty() || workdir.empty()) {
        return refuse(GIT_ERROR, "the real path of '" + shown + "' cannot be found");
    }
    const bool ignore_case = ignores_case(repo);
    // Tested before the working tree, since a .git folder normally lies within it and would pass
    // the next check. A folder whose real path is unknown is left out of the test.
    if ((!gitdir.empty() && path_is_inside(real, gitdir, ignore_case)) ||
        (!commondir.empty() && path_is_inside(real, commondir, ignore_case))) {
        return refuse(GIT_EINVALIDSPEC, "'" + shown + "' lies inside a repository's .git folder");
    }
    if (!path_is_inside(real, workdir, ignore_case)) {
        return refuse(GIT_EINVALIDSPEC, "'" + shown + "' lies outside the working tree '" +
                                            workdir + "' of its repository");
    }
    // git passes over a .git it cannot open; the plug-in does not, so that a
    // damaged repository is never taken for part of another one.
    // `real` lies inside `workdir`: each step up ends at it.
    for (std::string up = real; up.size() > workdir.size(); up = parent_folder(up)) {
        // With the working tree "/w" and the project "/w/a/b", this looks in "/w/a/b" and "/w/a"
        // and stops before "/w", where the repository's own .git is expected.
        if (has_git_entry(up)) {
            return check_no_git_entry(up + "/");
        }
    }
    // The members change only once every check has passed, so a refusal leaves the earlier values
    // in place.
    folder_ = folder;
    // For "/w/a/b" in "/w" the prefix is "a/b/"; it is empty when the project is the whole working
    // tree.
    prefix_ = same_path(real, workdir, ignore_case) ? std::string()
                                                    : real.substr(workdir.size() + 1) + "/";
    ignore_case_ = ignore_case;
    return 0;
}

int ProjectPaths::to_repository(const String& path, std::string& repository_path) const {
    const std::string_view bytes = path.bytes();
    const std::string file = editor_path_form(bytes);
    if (bytes.find('\0') != std::string_view::npos) {
        return refuse(GIT_EINVALIDSPEC, "the path holds a NUL byte");
    }
    if (file.empty()) {
        return refuse(GIT_EINVALIDSPEC, "the path is empty");
    }
    // The bound is inclusive so that a final slash is noticed: "a/" has size 2, and the round
    // starting at 2 finds an empty part and refuses it. For "a/b" the last start is 4, past the
    // size of 3, and the loop ends.
    for (size_t start = 0; start <= file.size();) {
        size_t end = file.find('/', start);
        if (end == std::string::npos) {
            end = file.size();
        }
        const std::string part = file.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return refuse(GIT_EINVALIDSPEC, "'" + file + "' is not a file path inside the project");
        }
        // Every part is tested, not just the first, so "sub/.git/config" is refused as well.
        if (names_git_folder(part)) {
            return refuse(GIT_EINVALIDSPEC, "'" + file + "' lies inside a .git folder");
        }
        start = end + 1;
    }
    repository_path = prefix_ + file;
    return 0;
}

const char* ProjectPaths::to_project(const char* repository_path) const {
    // With the prefix "app/", "app/x.txt" gives "x.txt", while "app2/x.txt" gives nullptr because
    // the prefix ends in a slash. The result points into the argument and lives no longer than it
    // does.
    if (!path_starts_with(repository_path, prefix_, ignore_case_)) {
        return nullptr;
    }
    return repository_path + prefix_.size();
}

WorkTreeEntry look_up_work_tree(git_repository* repo, const std::string& path,
                                ProvenFolders* proven) {
    // Returned as constructed when there is no working tree, or when a leading folder or the path
    // itself is missing. `blocker` is set only when something other than a plain folder stands in
    // the way.
    WorkTreeEntry entry;
    const char* workdir = git_repository_workdir(repo);
    if (workdir == nullptr) {
        return entry;
    }
    const std::string root = workdir;
    // Without a monitor nothing is remembered, and each leading folder is looked at on every call.
    ChangeMonitor* monitor = proven != nullptr ? proven->monitor : nullptr;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        // For "a/b/c.txt" the rounds take "a" and then "a/b"; the last name is looked at after the
        // loop.
        const std::string leading = path.substr(0, slash);
        const std::string folder = root + leading;
        if (monitor != nullptr) {
            const auto known = proven->folders.find(folder);
            // A proof from an older generation does not count: the folder is looked at again and
            // its proof replaced.
            if (known != proven->folders.end() && known->second == monitor->generation()) {
                continue; // still a plain folder: a change would have given notice
            }
        }
        // Watched before the look, so that a change after it shows.
        const uint64_t watched = monitor != nullptr ? monitor->watch(folder + "/.git") : 0;
        const FileInfo info = look_at(folder);
        if (info.kind == FileInfo::Missing) {
            return entry;
        }
        const WorkTreeEntry::Kind kind = kind_of(folder, info);
        if (kind != WorkTreeEntry::Folder) {
            entry.blocker = leading;
            entry.blocker_kind = kind;
            return entry;
        }
        // A watch of 0 means that no notice would come, so the folder is not remembered. The watch
        // is on the .git name because its appearance turns a plain folder into a repository.
        if (watched != 0) {
            proven->folders[folder] = watched;
        }
    }
    // One look that serves staging too, where the platform has stamps.
    const bool stamped = file_stamps_supported() && read_stamp(root + path, entry.stamp);
    // look_at answers where stamps are not supported or this one could not be read.
    const FileInfo info = stamped ? file_info_of(entry.stamp) : look_at(root + path);
    if (info.kind == FileInfo::Missing) {
        return entry;
    }
    entry.kind = kind_of(root + path, info);
    return entry;
}

FileInfo file_info_of(const FileStamp& stamp) {
    // Mode 0100755 masked with this gives 0100000, a file.
    constexpr uint32_t type_bits = 0170000;
    FileInfo info;
    if (!stamp.exists) {
        return info;
    }
    switch (stamp.mode & type_bits) {
    case 0120000:
        info.kind = FileInfo::Link;
        break;
    case 0100000:
        info.kind = FileInfo::File;
        break;
    case 0040000:
        info.kind = FileInfo::Folder;
        break;
    default:
        info.kind = FileInfo::Other;
        break;
    }
    // Only the owner's execute bit counts, as in git: 0100755 is executable, 0100655 is not.
    info.executable = info.kind == FileInfo::File && (stamp.mode & 0100) != 0;
    // Links and folders report 0, whatever size their stamp holds.
    info.size = info.kind == FileInfo::File ? uint64_t(stamp.size) : 0;
    return info;
}

} // namespace velto
