// The plug-in's own file-system calls on POSIX systems.
#include "git_descriptor.h"
#include "git_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <strings.h>
#include <system_error>

namespace velto {

namespace fs = std::filesystem;

namespace {

// To be called straight after the failed call, before anything else can change errno.
FileError last_error() {
    return FileError{errno};
}

// The system call is made in the argument, so errno is still its own when it is read here.
FileError outcome(bool done) {
    return done ? FileError() : last_error();
}

} // namespace

bool FileError::exists() const {
    return code == EEXIST;
}

bool FileError::missing() const {
    return code == ENOENT;
}

bool FileError::held_open() const {
    return false;
}

std::string FileError::text() const {
    return std::strerror(code);
}

std::string editor_path_form(std::string_view path) {
    return std::string(path);
}

bool names_git_folder(std::string_view name) {
    // The length is tested first because a string_view need not end in NUL; it also keeps
    // ".gitignore" out, while ".GIT" matches.
    return name.size() == 4 && strncasecmp(name.data(), ".git", 4) == 0;
}

FileInfo look_at(const std::string& path) {
    FileInfo info;
    struct stat data;
    if (lstat(path.c_str(), &data) != 0) {
        // Every failure reads as Missing, a folder that may not be searched included.
        return info;
    }
    info.kind = S_ISLNK(data.st_mode)   ? FileInfo::Link
                : S_ISREG(data.st_mode) ? FileInfo::File
                : S_ISDIR(data.st_mode) ? FileInfo::Folder
                                        : FileInfo::Other;
    // Only the owner's bit counts: mode 0655 is not executable. Links often carry all the bits,
    // hence the test of the kind.
    info.executable = info.kind == FileInfo::File && (data.st_mode & S_IXUSR) != 0;
    info.size = info.kind == FileInfo::File ? uint64_t(data.st_size) : 0;
    return info;
}

bool keeps_executable_bit() {
    return true;
}

bool read_index_file_data(const std::string& path, git_index_entry& entry) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        return false;
    }
    // The index keeps 32-bit fields, so larger values lose their upper bits: a size of 5368709120
    // (5 GiB) is kept as 1073741824. Fields of `entry` not set here, such as its id and mode, are
    // left alone.
    entry.ctime = {int32_t(info.st_ctim.tv_sec), uint32_t(info.st_ctim.tv_nsec)};
    entry.mtime = {int32_t(info.st_mtim.tv_sec), uint32_t(info.st_mtim.tv_nsec)};
    entry.dev = uint32_t(info.st_dev);
    entry.ino = uint32_t(info.st_ino);
    entry.uid = uint32_t(info.st_uid);
    entry.gid = uint32_t(info.st_gid);
    entry.file_size = uint32_t(info.st_size);
    return true;
}

bool modified_time(const std::string& path, time_t& seconds) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return false;
    }
    seconds = info.st_mtim.tv_sec;
    return true;
}

std::string real_folder(const std::string& path) {
    std::error_code ec;
    // canonical needs the whole path to exist; a missing part gives the empty result.
    const fs::path real = fs::canonical(path, ec);
    return ec ? std::string() : real.string();
}

bool is_absolute_path(const std::string& path) {
    return fs::path(path).is_absolute();
}

bool absolute_path(const std::string& path, std::string& absolute) {
    std::error_code ec;
    // Only puts the current folder before a relative path: links are not resolved and the path
    // need not exist. `absolute` is overwritten on failure too.
    const fs::path made = fs::absolute(fs::path(path), ec);
    absolute = made.string();
    return !ec;
}

void make_folders_if_missing(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        // The error is dropped; a folder that another process makes in the meantime does no harm,
        // since create_directories accepts one that exists.
        fs::create_directories(path, ec);
    }
}

bool is_folder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

FileError make_folder(const std::string& path) {
    // The umask takes its bits from 0777. Only the last folder is made: a missing parent gives
    // ENOENT, and a name already taken gives EEXIST.
    return outcome(mkdir(path.c_str(), 0777) == 0);
}

FileError remove_folder(const std::string& path) {
    return outcome(rmdir(path.c_str()) == 0);
}

FileError remove_file(const std::string& path) {
    return outcome(unlink(path.c_str()) == 0);
}

FileError create_file(const std::string& path, const char* data, size_t size, bool executable,
                      bool& created) {
    // O_EXCL makes the check and the creation one step, so two callers cannot both make the file.
    // The umask applies to the mode: with 022, 0777 becomes 0755 and 0666 becomes 0644.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        executable ? 0777 : 0666);
    created = fd >= 0;
    if (!created) {
        return last_error();
    }
    // write may take less than it was given, so the loop goes on from `done`; a size of 0 skips it
    // and leaves an empty file.
    for (size_t done = 0; done < size;) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // Taken before close, which may set errno itself.
            const FileError error = last_error();
            close(fd);
            return error;
        }
        done += size_t(written);
    }
    // Some file systems report a failed write only at close, so its result decides too.
    return outcome(close(fd) == 0);
}

namespace {

// Opens `path` for reading only if it is a plain file: a pipe or device put
// in a file's place would block the open or the read, or read as empty.
FileError open_regular(const std::string& path, Descriptor& file, struct stat& info) {
    // With O_NONBLOCK a pipe without a writer opens at once, and fstat can then refuse it. Links
    // are followed here.
    file.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0 || fstat(file.get(), &info) != 0) {
        return last_error();
    }
    return S_ISREG(info.st_mode) ? FileError() : FileError{EINVAL};
}

} // namespace

FileError read_file(const std::string& path, std::string& bytes) {
    bytes.clear();
    // A file that cannot be opened is a failure, never an empty content.
    Descriptor file;
    struct stat info;
    if (const FileError error = open_regular(path, file, info)) {
        return error;
    }
    // Read straight into `bytes`, sized by fstat with one byte to spare for
    // the read that meets the end: one allocation, no copy. A file that
    // grows meanwhile makes room as it goes; a short read is not taken for
    // the end (some file systems give them early).
    const size_t expected = info.st_size > 0 ? size_t(info.st_size) : 0;
    constexpr size_t least_room = 65536;
    // For a file of 10 bytes there is room for 11: one read takes the 10, and the next, with one
    // byte of room, returns 0 for the end.
    bytes.resize(expected + 1);
    size_t used = 0;
    for (;;) {
        // A read into no room would return 0 and pass for the end, so room is made first. A file
        // whose size is given as 0 starts with 1 byte, then gets 65536, then 131072.
        if (used == bytes.size()) {
            bytes.resize(std::max(used * 2, least_room));
        }
        const ssize_t got = read(file.get(), &bytes[used], bytes.size() - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            const FileError error = got == 0 ? FileError() : last_error();
            // Cuts off the unused room; after a failed read `bytes` still holds the part read
            // before it.
            bytes.resize(used);
            return error;
        }
        used += size_t(got);
    }
}

FileError read_file_end(const std::string& path, unsigned char* out, size_t size, bool& complete) {
    complete = false;
    Descriptor file;
    struct stat info;
    if (const FileError error = open_regular(path, file, info)) {
        return error;
    }
    // The last 20 bytes of a file of 100 are read from offset 80; the size test comes first, so
    // the offset is never negative. A failed or short read shows only in `complete`, not in the
    // returned error.
    complete = info.st_size >= off_t(size) &&
               pread(file.get(), out, size, info.st_size - off_t(size)) == ssize_t(size);
    return FileError();
}

FileError read_link(const std::string& path, std::string& target) {
    std::error_code ec;
    target = fs::read_symlink(path, ec).string();
    // The code is an errno value here, as in the other calls; `target` is empty after a failure.
    return ec ? FileError{ec.value()} : FileError();
}

FileError make_link(const std::string& target, const std::string& path) {
    // The target is stored as written and need not exist; a relative one is later resolved from
    // the link's own folder.
    return outcome(symlink(target.c_str(), path.c_str()) == 0);
}

FileError hard_link(const std::string& existing, const std::string& link) {
    // The parameter `link` hides the system call of that name, hence the '::'.
    return outcome(::link(existing.c_str(), link.c_str()) == 0);
}

FileError replace_file(const std::string& from, const std::string& to) {
    // Both paths must be on the same file system, or rename fails with EXDEV. A link at `to` is
    // itself replaced, not its target.
    return outcome(rename(from.c_str(), to.c_str()) == 0);
}

} // namespace velto
