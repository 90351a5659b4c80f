/*
 * Reads file metadata into stamps, turns a folder's names into one text that can be compared, and
 * takes the file system's time from a file made for the purpose. A path with nothing there is a
 * successful read with `exists` false; false is kept for paths that cannot be looked at.
 * StampReader keeps one folder open between reads and changes it as the paths change folder, so
 * paths grouped by folder cost the fewest opens; when it has no open folder it falls back on
 * read_stamp.
 */
#include "git_file_stamp.h"

#include "git_descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace velto {

namespace {

// Widened before the multiplication, so a 32-bit time_t cannot overflow: 2 s and 5 ns give
// 2000000005.
int64_t nanoseconds(const timespec& time) {
    return int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

void fill(const struct stat& info, FileStamp& stamp) {
    stamp.exists = true;
    stamp.mode = info.st_mode;
    stamp.uid = info.st_uid;
    stamp.gid = info.st_gid;
    stamp.size = info.st_size;
    stamp.mtime_ns = nanoseconds(info.st_mtim);
    stamp.ctime_ns = nanoseconds(info.st_ctim);
    stamp.ino = info.st_ino;
    stamp.dev = info.st_dev;
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};

} // namespace

bool file_stamps_supported() {
    return true;
}

bool read_stamp(const std::string& path, FileStamp& stamp) {
    stamp = FileStamp();
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        // ENOTDIR means that a file stands where the path needs a folder, so nothing can be at the
        // path either.
        return errno == ENOENT || errno == ENOTDIR;
    }
    fill(info, stamp);
    return true;
}

StampReader::~StampReader() {
    if (handle_ >= 0) {
        close(handle_);
    }
}

bool StampReader::read(const char* path, FileStamp& stamp) {
    const char* last = std::strrchr(path, '/');
    // After a final '/' no name is left for fstatat, which would report an empty one as missing.
    if (last != nullptr && last[1] == '\0') {
        return read_stamp(root_ + path, stamp);
    }
    // The folder, with its final '/': none for a name in the root itself.
    const size_t folder = last == nullptr ? 0 : size_t(last - path) + 1;
    // With root "/w/", "src/a.c" opens "/w/src/" and "src/b.c" then finds the same length and
    // text, so the handle is used again.
    if (folder_.size() != root_.size() + folder ||
        folder_.compare(root_.size(), folder, path, folder) != 0) {
        if (handle_ >= 0) {
            close(handle_);
        }
        folder_.assign(root_).append(path, folder);
        handle_ = folder_.empty() ? -1 : open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // A folder that did not open stays remembered and is not tried again for its next paths; the
    // full path still tells a missing file from a failure.
    if (handle_ < 0) {
        return read_stamp(root_ + path, stamp);
    }
    stamp = FileStamp();
    struct stat info;
    if (fstatat(handle_, path + folder, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT || errno == ENOTDIR;
    }
    fill(info, stamp);
    return true;
}

bool list_folder(const std::string& folder, std::string& listing,
                 std::vector<std::string>& subfolders, bool& holds_git) {
    listing.clear();
    subfolders.clear();
    holds_git = false;
    const std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (dir == nullptr) {
        return false;
    }
    std::vector<std::string> entries; // kind, then name
    // readdir returns null at the end and on failure alike; only errno tells them apart, so an
    // older value must not remain.
    errno = 0;
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        if (std::strcmp(name, ".git") == 0) {
            holds_git = true;
            continue;
        }
        unsigned char type = entry->d_type;
        // Some file systems leave the kind out. The name is joined directly, so `folder` must end
        // in '/'.
        if (type == DT_UNKNOWN) {
            struct stat info;
            type = lstat((folder + name).c_str(), &info) != 0 ? DT_UNKNOWN
                   : S_ISDIR(info.st_mode)                    ? DT_DIR
                   : S_ISLNK(info.st_mode)                    ? DT_LNK
                                                              : DT_REG;
        }
        if (type == DT_DIR) {
            subfolders.emplace_back(name);
        }
        entries.push_back((type == DT_DIR ? "d" : type == DT_LNK ? "l" : "f") + std::string(name));
    }
    if (errno != 0) {
        return false;
    }
    // readdir promises no order, so the entries are sorted by name, past the kind letter;
    // `subfolders` keeps readdir's order.
    std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
        return a.compare(1, std::string::npos, b, 1, std::string::npos) < 0;
    });
    for (const std::string& entry : entries) {
        // No name can hold a NUL, so entries cannot run together: file "a" and folder "b" give
        // "fa", NUL, "db", NUL.
        listing.append(entry).push_back('\0');
    }
    return true;
}

bool file_system_now(const std::string& folder, int64_t& now_ns) {
    const std::string path = folder + "velto-clock-" + std::to_string(getpid());
    unlink(path.c_str()); // of a process of the same id that ended
    // O_EXCL guarantees a new file, whose change time is therefore the present. Making and
    // removing it also changes the times of `folder` itself.
    const Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        return false;
    }
    struct stat info;
    const bool stamped = fstat(file.get(), &info) == 0;
    unlink(path.c_str());
    now_ns = stamped ? nanoseconds(info.st_ctim) : 0;
    return stamped;
}

} // namespace velto
