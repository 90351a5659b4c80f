// The file-system calls the plug-in makes itself (libgit2 makes its own),
// one implementation per platform: git_file_system_posix.cpp makes the POSIX
// calls, git_file_system_windows.cpp the wide-character Windows ones. Paths
// are UTF-8 with '/' (on Windows "C:/Users/ada/game", as libgit2 has them);
// nothing is followed when it is a symbolic link unless a function says so.
// Any thread; nothing here keeps a file open past its call.
#pragma once

#include <git2.h>

#include <ctime>
#include <string>
#include <string_view>

namespace velto {

// The outcome of one call: 0 when it succeeded, else the system's own code
// (errno on POSIX, GetLastError() on Windows).
struct FileError {
    int code = 0;
    explicit operator bool() const { return code != 0; }
    // Something is at the path already.
    bool exists() const;
    // Nothing is at the path, or a folder on the way is missing.
    bool missing() const;
    // Another program holds the file open in a way that forbids the call, or
    // is deleting it (Windows' sharing rules); never on POSIX.
    bool held_open() const;
    // The system's words for it (strerror on POSIX), and on Windows what to
    // do about a file held open.
    std::string text() const;
};

// A path inside the project as the editor hands it over, in the plug-in's
// form: on Windows '\' separates names as '/' does; on POSIX it is a
// character of a name and stays.
std::string editor_path_form(std::string_view path);

// Whether the system takes the name `name` (one segment of a path) for the
// .git folder: ".git" in any case; on Windows also as NTFS reads it, with
// dots and spaces at its end, a stream (".git::$INDEX_ALLOCATION") or its
// short name "git~1", as git's core.protectNTFS refuses them.
bool names_git_folder(std::string_view name);

// What a path is, not followed when a symbolic link.
struct FileInfo {
    enum Kind { Missing, File, Link, Folder, Other };
    Kind kind = Missing;
    // The owner's executable bit of a file (Windows has none: false).
    bool executable = false;
    // A file's size in bytes; 0 for anything else.
    uint64_t size = 0;
    // The mode git records for a file or link: 0100644, 0100755, 0120000;
    // 0 for anything else.
    uint32_t git_mode() const {
        switch (kind) {
        case File:
            return executable ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
        case Link:
            return GIT_FILEMODE_LINK;
        default:
            return 0;
        }
    }
};
FileInfo look_at(const std::string& path);

// Whether the file system keeps an executable bit (not on Windows, where git
// takes it from the index alone).
bool keeps_executable_bit();

// The file data an index entry keeps of the file at `path` (times, size,
// device, inode, owner), as libgit2 records them on this platform; false
// when it cannot be had.
bool read_index_file_data(const std::string& path, git_index_entry& entry);
// The last-modified time of the file at `path`, followed; false when none.
bool modified_time(const std::string& path, time_t& seconds);

// The real path of a file or folder (links followed, '.' and '..' gone),
// without a final '/'; empty when it cannot be had.
std::string real_folder(const std::string& path);
// Whether `path` is absolute ("/x"; on Windows "C:/x", "//server/share").
bool is_absolute_path(const std::string& path);
// `path` made absolute, in the plug-in's form; false when it cannot be.
bool absolute_path(const std::string& path, std::string& absolute);
// Makes `path` and the folders on its way when it does not exist; whether
// that worked shows in is_folder.
void make_folders_if_missing(const std::string& path);
// Whether `path` is a folder (followed when a link).
bool is_folder(const std::string& path);

FileError make_folder(const std::string& path);
// Removes the folder `path` if it is empty.
FileError remove_folder(const std::string& path);
FileError remove_file(const std::string& path);

// A new file at `path`, which must not exist (not even as a dangling link),
// written whole and, on Windows, flushed to the disk. `created` says whether
// the file was made (a failure after it leaves the file to the caller).
FileError create_file(const std::string& path, const char* data, size_t size, bool executable,
                      bool& created);
// The whole content of the file at `path`.
FileError read_file(const std::string& path, std::string& bytes);
// The last `size` bytes of the file at `path` into `out`; `complete` false
// when the file is shorter or could not be read that far.
FileError read_file_end(const std::string& path, unsigned char* out, size_t size, bool& complete);

FileError read_link(const std::string& path, std::string& target);
FileError make_link(const std::string& target, const std::string& path);

// A second name `link` for the file `existing`; fails when `link` exists,
// which is what makes it a lock. (Where the file system has no hard links,
// on Windows, a copy made only if `link` does not exist.)
FileError hard_link(const std::string& existing, const std::string& link);
// Moves `from` over `to` in one step, as rename(2); on Windows written
// through to the disk, and tried again for a moment while another program
// holds `to` open.
FileError replace_file(const std::string& from, const std::string& to);

} // namespace velto
