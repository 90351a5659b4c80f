#include "git_index_batch.h"
#include "git_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace velto {

namespace {

constexpr useconds_t lock_wait_microseconds = 5000;
// git holds the lock for a moment only (a status refresh, an add); a call
// waits for it up to 2 s, the timer tries again later instead.
constexpr int caller_lock_attempts = 400;
constexpr int timer_lock_attempts = 2;
constexpr int write_attempts = 5;
// The index of a SHA-1 repository ends with the SHA-1 of what comes before.
constexpr size_t checksum_size = 20;

using SavedEntry = IndexBatch::SavedEntry;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Whether the index file on disk is still the one `index` was read from or
// wrote last: its closing checksum is the one libgit2 noted then.
bool on_disk_as_read(git_index* index) {
    const unsigned char* noted = git_index_checksum(index)->id;
    const FileDescriptor file(open(git_index_path(index), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return errno == ENOENT && std::all_of(noted, noted + checksum_size,
                                              [](unsigned char byte) { return byte == 0; });
    }
    struct stat info;
    unsigned char trailer[checksum_size];
    return fstat(file.get(), &info) == 0 && info.st_size >= off_t(checksum_size) &&
           pread(file.get(), trailer, checksum_size, info.st_size - off_t(checksum_size)) ==
               ssize_t(checksum_size) &&
           std::memcmp(trailer, noted, checksum_size) == 0;
}

// Calls `each` with every folder on the way to `path` ("a" and "a/b" for
// "a/b/c").
template <typename Each> void for_each_folder_above(const std::string& path, Each each) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        each(path.substr(0, slash));
    }
}

// Everything a change of the one path `path` can touch: its entries at every
// stage, the entries below it (a file that replaced a folder) and those of
// the files on its way (a folder that replaced a file).
std::vector<SavedEntry> entries_around(git_index* index, const std::string& path) {
    std::vector<SavedEntry> saved;
    const auto save = [&saved](const git_index_entry* entry) {
        if (entry != nullptr) {
            saved.push_back({*entry, entry->path});
        }
    };
    for (int stage = 0; stage <= 3; ++stage) {
        save(git_index_get_bypath(index, path.c_str(), stage));
    }
    const std::string below = path + "/";
    size_t position = 0;
    if (git_index_find_prefix(&position, index, below.c_str()) == 0) {
        const size_t count = git_index_entrycount(index);
        for (; position < count; ++position) {
            const git_index_entry* entry = git_index_get_byindex(index, position);
            if (entry == nullptr || std::strncmp(entry->path, below.c_str(), below.size()) != 0) {
                break;
            }
            save(entry);
        }
    }
    for_each_folder_above(path, [&](const std::string& folder) {
        for (int stage = 0; stage <= 3; ++stage) {
            save(git_index_get_bypath(index, folder.c_str(), stage));
        }
    });
    git_error_clear(); // "not found" is the usual answer
    return saved;
}

// Puts `saved` (entries_around the same path) in place of what the index
// holds around `path` now.
int put_back(git_index* index, const std::string& path, std::vector<SavedEntry>& saved) {
    for (int stage = 0; stage <= 3; ++stage) {
        // What is not there is not removed: each answer is fine.
        git_index_remove(index, path.c_str(), stage);
        git_index_remove_directory(index, path.c_str(), stage);
        for_each_folder_above(path, [&](const std::string& folder) {
            git_index_remove(index, folder.c_str(), stage);
        });
    }
    git_error_clear();
    for (SavedEntry& entry : saved) {
        entry.entry.path = entry.path.c_str();
        const int error = git_index_add(index, &entry.entry);
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

std::string last_error_text(int error) {
    const git_error* last = git_error_last();
    return "Error " + std::to_string(error) + ": " +
           (last != nullptr && last->message != nullptr ? last->message : "unknown");
}

} // namespace

IndexBatch::~IndexBatch() {
    settle();
}

IndexBatch::Change::Change(IndexBatch& batch) : batch_(batch), hold_(batch.mutex_) {}

IndexBatch::Change::~Change() {
    if (index_ != nullptr && !finished_ && put_back(index_.get(), path_, before_) != 0) {
        // The entries could not be put back: the index as on disk, without
        // what waited either.
        batch_.drop_waiting(index_.get(), GIT_ERROR);
    }
    git_error_clear();
    batch_.previous_end_ = clock::now();
}

int IndexBatch::Change::open(git_repository* repo, const std::string& path) {
    git_index* index = nullptr;
    int error = git_repository_index(&index, repo);
    if (error != 0) {
        return error;
    }
    if (batch_.pending_ != nullptr && batch_.pending_.get() != index) {
        // Another repository's; its failure is told with the next call.
        batch_.write(batch_.pending_.get(), Patience::Caller);
    }
    // Read without the lock, as git status reads: the file is only ever
    // replaced whole. Written, what waits goes over whatever is on disk then.
    error = batch_.catch_up(index);
    if (error != 0) {
        batch_.drop_waiting(index, error);
        git_index_free(index);
        return error;
    }
    index_.reset(index);
    path_ = path;
    before_ = entries_around(index, path);
    return 0;
}

int IndexBatch::Change::finish() {
    return end(true);
}

int IndexBatch::Change::finish_at_once() {
    return end(false);
}

int IndexBatch::Change::end(bool may_wait) {
    finished_ = true;
    const clock::time_point now = clock::now();
    const bool in_run = may_wait && (batch_.pending_ != nullptr ||
                                     (git_index_entrycount(index_.get()) >= batched_entries &&
                                      now - batch_.previous_end_ < run_gap));
    if (in_run && batch_.start_timer()) {
        if (batch_.pending_ == nullptr) {
            batch_.pending_ = std::move(index_);
            batch_.first_waiting_ = now;
        }
        batch_.waiting_paths_.insert(path_);
        batch_.last_change_ = now;
        return 0;
    }
    // A failure takes this change back with what waited, which the next
    // call names: the next write must not carry what the editor is told
    // failed.
    return batch_.write(index_.get(), Patience::Caller, &path_);
}

IndexBatch::Failure IndexBatch::settle() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (pending_ != nullptr) {
        write(pending_.get(), Patience::Caller);
    }
    stop_ = true;
    wake_.notify_all();
    hold.unlock();
    if (timer_.joinable()) {
        timer_.join();
    }
    hold.lock();
    stop_ = false;
    return std::exchange(failure_, Failure());
}

IndexBatch::Failure IndexBatch::take_failure() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(failure_, Failure());
}

int IndexBatch::lock(git_index* index, Patience patience) {
    const char* path = git_index_path(index);
    if (path == nullptr) {
        return refuse(GIT_ERROR, "the index has no file");
    }
    lock_path_ = std::string(path) + ".lock";
    const int attempts = patience == Patience::Caller ? caller_lock_attempts : timer_lock_attempts;
    int failure = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        lock_fd_ = open(lock_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        failure = errno;
        if (lock_fd_ >= 0 || failure != EEXIST) {
            break;
        }
        usleep(lock_wait_microseconds);
    }
    if (lock_fd_ >= 0) {
        return 0;
    }
    return failure == EEXIST
               ? refuse(GIT_ELOCKED, "'" + lock_path_ +
                                         "' exists: another program is changing the index (if "
                                         "none is, remove the file)")
               : refuse(GIT_ERROR, "cannot create '" + lock_path_ + "': " + std::strerror(failure));
}

void IndexBatch::unlock() {
    if (lock_fd_ >= 0) {
        close(lock_fd_);
        unlink(lock_path_.c_str());
        lock_fd_ = -1;
    }
}

int IndexBatch::catch_up(git_index* index, const std::string* changed) {
    if (on_disk_as_read(index)) {
        return 0;
    }
    std::vector<std::pair<std::string, std::vector<SavedEntry>>> waiting;
    if (pending_.get() == index) {
        for (const std::string& path : waiting_paths_) {
            waiting.emplace_back(path, entries_around(index, path));
        }
    }
    if (changed != nullptr) {
        waiting.emplace_back(*changed, entries_around(index, *changed));
    }
    // The time before the read: a file replaced meanwhile is newer still.
    note_index_time(index);
    int error = git_index_read(index, true);
    for (auto& [path, saved] : waiting) {
        if (error == 0) {
            error = put_back(index, path, saved);
        }
    }
    return error;
}

int IndexBatch::write(git_index* index, Patience patience, const std::string* changed) {
    int error = 0;
    for (int attempt = 0;; ++attempt) {
        error = lock(index, patience);
        if (error == GIT_ELOCKED && patience == Patience::Timer) {
            return error; // tried again later: nothing is lost yet
        }
        if (error == 0) {
            error = catch_up(index, changed);
        }
        if (error != 0) {
            unlock();
            break;
        }
        error = write_locked(index);
        // GIT_ELOCKED: another program took the lock in the moment between
        // ours and libgit2's, and writes an index without what waits here;
        // the next round puts it over that one.
        if (error != GIT_ELOCKED || attempt == write_attempts) {
            break;
        }
    }
    if (error != 0) {
        drop_waiting(index, error);
        return error;
    }
    note_index_time(index);
    waiting_paths_.clear();
    if (pending_.get() == index) {
        pending_.reset();
    }
    return 0;
}

void IndexBatch::drop_waiting(git_index* index, int error) {
    const std::string reason = last_error_text(error);
    if (!waiting_paths_.empty()) {
        if (failure_.empty()) {
            failure_.reason = reason;
        }
        failure_.paths.insert(failure_.paths.end(), waiting_paths_.begin(), waiting_paths_.end());
    }
    waiting_paths_.clear();
    if (pending_.get() == index) {
        pending_.reset();
    }
    git_index_read(index, true);
    // The caller reports libgit2's words of the failure, not of the read.
    const git_error* last = git_error_last();
    if (last == nullptr || last->message == nullptr) {
        git_error_set_str(GIT_ERROR_INDEX, reason.substr(reason.find(": ") + 2).c_str());
    }
}

void IndexBatch::note_index_time(git_index* index) {
    struct stat info;
    index_time_ = stat(git_index_path(index), &info) == 0 ? info.st_mtim.tv_sec : 0;
}

int IndexBatch::write_locked(git_index* index) {
    // Entries that look newer than the index read last ("racily clean")
    // would make libgit2 compare their files before it takes the lock, a
    // moment long enough for another program to read and write the whole
    // index in between, unseen. Their recorded time is cleared instead,
    // which has git and libgit2 compare their files later, as git's own
    // smudging of racy entries does.
    const size_t count = git_index_entrycount(index);
    for (size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        // By the second, whether or not libgit2 was built to compare
        // nanoseconds.
        const bool racy = entry != nullptr &&
                          (entry->flags_extended & GIT_INDEX_ENTRY_UPTODATE) == 0 &&
                          entry->mode != GIT_FILEMODE_COMMIT &&
                          int64_t(entry->mtime.seconds) >= int64_t(index_time_);
        if (racy) {
            // In place, as libgit2 smudges: git_index_add would also settle
            // file/folder clashes and conflicts again.
            const_cast<git_index_entry*>(entry)->mtime = {0, 0};
        }
    }
    // libgit2 takes the lock itself to write; ours goes just before.
    unlock();
    return git_index_write(index);
}

bool IndexBatch::start_timer() {
    if (timer_running_) {
        return true;
    }
    if (timer_.joinable()) {
        timer_.join(); // done with its write: it needs the mutex no more
    }
    try {
        timer_ = std::thread(&IndexBatch::timer, this);
    } catch (const std::system_error&) {
        return false; // then the change is written at once
    }
    timer_running_ = true;
    return true;
}

void IndexBatch::timer() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!stop_ && pending_ != nullptr) {
        const clock::time_point deadline =
            std::max(std::min(last_change_ + quiet, first_waiting_ + longest), retry_);
        const clock::time_point now = clock::now();
        if (now < deadline) {
            wake_.wait_until(hold, deadline);
        } else if (write(pending_.get(), Patience::Timer) == GIT_ELOCKED) {
            retry_ = now + quiet; // another program's write; what waits goes over it then
        }
    }
    git_error_clear();
    timer_running_ = false;
}

} // namespace velto
