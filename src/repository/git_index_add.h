// Staging one working file, as git add stores it.
#pragma once

#include "git_compat.h"
#include "git_file_stamp.h"
#include "git_paths.h"

#include <cstdint>
#include <memory>
#include <string>

namespace velto {

class ChangeMonitor;

// The settings that decide how a file is staged, kept from one stage call
// to the next only while they are proven unchanged: every configuration
// file libgit2 reads for the repository has the stamp it had before they
// were read (type, size, times in nanoseconds, inode), none of them is a
// symbolic link or includes another, and the platform has stamps. Else they
// are read afresh on every call. Once proven so, while the platform's change
// monitor (ChangeMonitor) has watched the files since before that proof and
// tells of no change, they are not looked at again. The caller's thread; one
// per plug-in.
class StagingSettings {
public:
    StagingSettings();
    StagingSettings(const StagingSettings&) = delete;
    StagingSettings& operator=(const StagingSettings&) = delete;
    ~StagingSettings();

    // Starts a call: from here to the next start, the settings' files are
    // looked at once, and the change monitor's notices are taken in.
    void begin_call();

    // The folders on staged paths' way proven plain, while the change
    // monitor keeps the proof.
    ProvenFolders& proven_folders();

    struct Kept;
    struct Scans;

private:
    friend int add_work_tree_file(git_repository* repo, git_index* index, StagingSettings& settings,
                                  const std::string& path, const FileStamp& seen);
    friend int is_ignored(bool& ignored, git_repository* repo, StagingSettings& settings,
                          const std::string& path);
    std::unique_ptr<Kept> kept_;
    uint64_t call_ = 0;
    // What each attributes and ignore file held, by its stamp.
    std::unique_ptr<Scans> scans_;
    std::unique_ptr<ChangeMonitor> monitor_; // none on some platforms
    ProvenFolders folders_;
};

// Whether git ignores the file `path` (relative to the working tree), as
// git_ignore_path_is_ignored answers. Where no ignore file that libgit2
// reads for it holds a rule (the working tree's .gitignore files on its
// way, the repository's info/exclude, core.excludesFile or the user's, each
// empty or only blank and comment lines, or missing), it is not ignored:
// answered without libgit2, which would look them all up again. What a file
// held is kept while its stamp is the same, with the settings' proof.
// Paths with a .git segment never come here (ProjectPaths refuses them).
// The caller's thread.
int is_ignored(bool& ignored, git_repository* repo, StagingSettings& settings,
               const std::string& path);

// Brings the index entry of the working file or symbolic link `path`
// (relative to the working tree) to the file: its object as git stores it
// (through the clean filters, line-ending conversion and the like, of its
// attributes and settings) and its file data as git records them. Like git
// add, the content is hashed first and its object written only when the
// repository lacks it: libgit2's git_index_add_bypath streams every file
// that no filter changes into a temporary object file, even one whose
// object exists, and looks the attributes up once per filter. The settings
// come from `settings`, proven fresh. A file that a filter may change (which
// libgit2 reads whole and hashes first too), a case-insensitive repository,
// a path in conflict (whose resolution libgit2 records for its undo), a file
// too large to hold in memory, a symbolic link and anything but a file are
// left to git_index_add_bypath. Calls the filters registered now (the
// caller's FilterScope); the caller's thread.
// `seen`: the file's stamp as the caller's look-up took it, before anything
// of the file was read (`exists` false: looked at here).
int add_work_tree_file(git_repository* repo, git_index* index, StagingSettings& settings,
                       const std::string& path, const FileStamp& seen);

} // namespace velto
