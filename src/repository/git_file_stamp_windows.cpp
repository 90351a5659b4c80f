#include "git_file_stamp.h"

namespace velto {

// The change time git and libgit2 take on Windows is the creation time, and
// the index keeps no inode: no stamp proves a file unchanged here, so every
// status list is libgit2's whole pass.
bool file_stamps_supported() {
    return false;
}

bool read_stamp(const std::string&, FileStamp& stamp) {
    stamp = FileStamp();
    return false;
}

StampReader::~StampReader() = default;

bool StampReader::read(const char* path, FileStamp& stamp) {
    return read_stamp(root_ + path, stamp);
}

bool list_folder(const std::string&, std::string& listing, std::vector<std::string>& subfolders,
                 bool& holds_git) {
    listing.clear();
    subfolders.clear();
    holds_git = false;
    return false;
}

bool file_system_now(const std::string&, int64_t& now_ns) {
    now_ns = 0;
    return false;
}

} // namespace velto
