// What a file's or folder's metadata says about it, read the platform's
// way (git_file_stamp_posix.cpp, git_file_stamp_windows.cpp): enough to tell
// that a file's content or a folder's list of names is still the one seen
// before, by git's rules. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velto {

struct FileStamp {
    bool exists = false;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0; // set by the system on every change; no program sets it back
    uint64_t ino = 0;
    uint64_t dev = 0;
    bool operator==(const FileStamp& other) const {
        return exists == other.exists && mode == other.mode && uid == other.uid &&
               gid == other.gid && size == other.size && mtime_ns == other.mtime_ns &&
               ctime_ns == other.ctime_ns && ino == other.ino && dev == other.dev;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// Whether this platform's stamps can prove a file unchanged; where they
// cannot, nothing is trusted on them.
bool file_stamps_supported();

// Whether a file with `stamp` is old enough for the stamp to prove its
// content later on: both its times at least a second behind the system's
// clock. The file system stamps by a clock that moves in ticks, so a file
// written twice within one tick, at the same size, keeps the stamp of the
// first write (git's "racily clean" entries); until a second has passed,
// whatever was read with that stamp is read again.
inline bool settled(const FileStamp& stamp) {
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    constexpr int64_t margin_ns = 1000000000;
    return stamp.ctime_ns < now_ns - margin_ns && stamp.mtime_ns < now_ns - margin_ns;
}

// The stamp of `path`, a link not followed; `exists` false when nothing is
// there. False when the path cannot be looked at (other than not being
// there).
bool read_stamp(const std::string& path, FileStamp& stamp);

// Stamps of many paths, as read_stamp gives them, one after another in one
// thread: the folder of a run of paths in the same folder is looked up once.
// Each path is taken below `root` (with its final '/'), if one is given.
class StampReader {
public:
    // Room for the folders of paths of up to `room` bytes, made now, so that
    // reads take no memory (as on a thread that should take none).
    explicit StampReader(std::string root = {}, size_t room = 512) : root_(std::move(root)) {
        folder_.reserve(root_.size() + room);
    }
    StampReader(const StampReader&) = delete;
    StampReader& operator=(const StampReader&) = delete;
    ~StampReader();
    bool read(const char* path, FileStamp& stamp);

private:
    std::string root_;
    std::string folder_; // the root and the path's folder, with its final '/'
    int handle_ = -1;
};

// What `folder` holds: `listing`, each name with its kind (folder, link,
// other) in name order, one text; the names of its folders (links are not
// folders); whether it holds an entry named ".git" (not in either). False
// when it cannot be listed.
bool list_folder(const std::string& folder, std::string& listing,
                 std::vector<std::string>& subfolders, bool& holds_git);

// The file system's clock now, as a change in `folder` would be stamped: the
// change time of a file made there and removed at once. False when none can
// be made.
bool file_system_now(const std::string& folder, int64_t& now_ns);

} // namespace velto
