#include "git_change_monitor.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string_view>

namespace velto {

namespace {

// Whether `folder` tells names by their case, as the notices' names are
// matched: a folder that folds case (ext4's and f2fs's casefold) would find
// ".GITIGNORE" as ".gitignore". Unknown: not.
bool tells_case(const std::string& folder) {
    const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) {
        return false;
    }
    int flags = 0;
    const bool known = ioctl(handle, FS_IOC_GETFLAGS, &flags) == 0;
    close(handle);
    return known && (flags & FS_CASEFOLD_FL) == 0;
}

// File systems whose every change is made by this machine's kernel, which
// then gives its notice. A network or FUSE file system may change from
// elsewhere unseen; an overlay's layers may change below it.
bool local_file_system(const std::string& folder) {
    struct statfs data;
    if (statfs(folder.c_str(), &data) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(data.f_type)) {
    case 0xEF53UL:     // ext2, ext3, ext4
    case 0xF2F52010UL: // f2fs
    case 0x01021994UL: // tmpfs
        return tells_case(folder);
    case 0x58465342UL: // xfs
    case 0x9123683EUL: // btrfs
        return true;
    default:
        return false;
    }
}

// inotify. A folder's watch tells of the names in it (created, removed,
// renamed, written, changed in mode) and of the folder itself (removed,
// renamed, changed in mode); a file's watch of its content and mode through
// whichever of its names it changes. A path is watched by each folder on
// its way, from the root down, for the next name on the way, and by the file
// itself when it is there: whatever replaces a folder on the way, or the
// file, renames or removes a watched name; whatever writes the file shows on
// its own watch. Watches are added from the root down, each before the
// next folder is looked up, so nothing can change unseen between two of
// them. A symbolic link on the way (whose target changes in a folder not
// watched) is refused: the folders are watched without following one.
class Inotify final : public ChangeMonitor {
public:
    ~Inotify() override { drop(); }

    uint64_t watch(const std::string& path) override {
        if (watched_.count(path) != 0) {
            return generation_;
        }
        // Watches are the user's, shared with every program (the editor's
        // own file dock among them): past a few thousand, stamps answer.
        constexpr size_t most_watches = 4096;
        if (path.empty() || path.front() != '/' ||
            names_.size() + file_watches_.size() >= most_watches || !open()) {
            return 0;
        }
        constexpr uint32_t folder_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                           IN_MOVE_SELF;
        constexpr uint32_t file_events =
            IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
        std::string folder = "/";
        for (size_t start = 1; start <= path.size();) {
            size_t end = path.find('/', start);
            end = end == std::string::npos ? path.size() : end;
            const std::string_view name(path.data() + start, end - start);
            if (name.empty() || name == "." || name == "..") {
                return 0; // not one path's own spelling
            }
            // Without the final '/', which would follow a symbolic link.
            const int folder_watch =
                add(folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder,
                    folder_events | IN_ONLYDIR);
            if (folder_watch < 0) {
                // Not there: its creation shows in the folder above.
                return errno == ENOENT && folder != "/" ? note(path) : 0;
            }
            if (!local(folder_watch, folder)) {
                return 0;
            }
            names_[folder_watch].emplace(name);
            folder.append(name).push_back('/');
            start = end + 1;
        }
        // The file itself, when it is there (a folder in its place tells of
        // itself the same way).
        if (add(path, file_events) >= 0) {
            file_watches_.insert(last_added_);
        } else if (errno != ENOENT) {
            return 0;
        }
        return note(path);
    }

    void check() override {
        if (descriptor_ < 0) {
            return;
        }
        // Notices of names off the watched paths (a busy folder on the way)
        // may keep coming; past a bound, nothing is trusted.
        constexpr int most_reads = 8;
        alignas(inotify_event) char buffer[16 * 1024];
        for (int reads = 0;; ++reads) {
            if (reads == most_reads) {
                drop();
                return;
            }
            const ssize_t got = read(descriptor_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                if (got < 0 && errno != EAGAIN) {
                    drop(); // cannot tell: nothing holds
                }
                return;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (matters(*event)) {
                    drop();
                    return;
                }
            }
        }
    }

    uint64_t generation() const override { return generation_; }

private:
    bool open() {
        if (descriptor_ < 0) {
            descriptor_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        }
        return descriptor_ >= 0;
    }

    // Never through a symbolic link; added to what the inode's watch asks
    // for already.
    int add(const std::string& path, uint32_t events) {
        last_added_ =
            inotify_add_watch(descriptor_, path.c_str(), events | IN_DONT_FOLLOW | IN_MASK_ADD);
        return last_added_;
    }

    // Whether the folder of a new watch is on a local file system, looked
    // up once per watch.
    bool local(int watch, const std::string& folder) {
        const auto known = local_.find(watch);
        if (known != local_.end()) {
            return known->second;
        }
        return local_.emplace(watch, local_file_system(folder)).first->second;
    }

    uint64_t note(const std::string& path) {
        watched_.insert(path);
        return generation_;
    }

    // A notice that may change what a watched path names: any of a file's
    // own watch, of a folder itself, of a lost queue, and of a name that is
    // on a watched path's way.
    bool matters(const inotify_event& event) const {
        if ((event.mask & IN_Q_OVERFLOW) != 0 || event.len == 0 ||
            file_watches_.count(event.wd) != 0) {
            return true;
        }
        const auto names = names_.find(event.wd);
        return names == names_.end() || names->second.count(std::string(event.name)) != 0;
    }

    // Drops every watch: what they proved holds no longer.
    void drop() {
        if (descriptor_ >= 0) {
            close(descriptor_);
            descriptor_ = -1;
        }
        names_.clear();
        local_.clear();
        file_watches_.clear();
        watched_.clear();
        ++generation_;
    }

    int descriptor_ = -1;
    int last_added_ = -1;
    uint64_t generation_ = 1;
    std::map<int, std::set<std::string>> names_; // a folder's watch: the names on the way
    std::map<int, bool> local_;
    std::set<int> file_watches_;
    std::set<std::string> watched_;
};

} // namespace

std::unique_ptr<ChangeMonitor> ChangeMonitor::create() {
    return std::make_unique<Inotify>();
}

} // namespace velto
