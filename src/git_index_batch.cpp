#include "git_index_batch.h"
#include "git_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace velto {

namespace {

constexpr int lock_attempts = 20;
constexpr useconds_t lock_wait_microseconds = 5000;
constexpr int write_attempts = 5;

} // namespace

IndexBatch::~IndexBatch() {
    settle();
}

IndexBatch::Change::Change(IndexBatch& batch) : batch_(batch), hold_(batch.mutex_) {}

IndexBatch::Change::~Change() {
    if (locked_here_ && !finished_) {
        // Only this change held the lock: what it did goes, with the lock.
        batch_.unlock();
        git_index_read(index_.get(), true);
    }
    batch_.previous_end_ = clock::now();
}

int IndexBatch::Change::open(git_repository* repo) {
    git_index* index = nullptr;
    const int error = git_repository_index(&index, repo);
    index_.reset(index);
    return error;
}

int IndexBatch::Change::lock() {
    if (batch_.pending_ != nullptr && batch_.pending_.get() == index_.get()) {
        return 0; // the batch holds the lock, and the index in memory is the one to write
    }
    if (batch_.pending_ != nullptr) {
        batch_.write_pending(); // another repository's; its failure is told by settle
    }
    const int error = batch_.lock(index_.get());
    locked_here_ = error == 0;
    return error;
}

int IndexBatch::Change::read() {
    return locked_here_ ? batch_.read_locked(index_.get()) : 0;
}

int IndexBatch::Change::finish(const std::string& path) {
    return end(&path);
}

int IndexBatch::Change::finish_at_once() {
    return end(nullptr);
}

int IndexBatch::Change::end(const std::string* path) {
    const bool may_wait = path != nullptr;
    finished_ = true;
    const clock::time_point now = clock::now();
    const bool in_run = may_wait && (batch_.pending_ != nullptr ||
                                     (git_index_entrycount(index_.get()) >= batched_entries &&
                                      now - batch_.previous_end_ < run_gap));
    if (in_run && batch_.start_timer()) {
        if (batch_.pending_ == nullptr) {
            batch_.pending_ = std::move(index_);
            batch_.first_waiting_ = now;
            batch_.waiting_changes_ = 0;
        }
        ++batch_.waiting_changes_;
        batch_.waiting_paths_.insert(*path);
        batch_.last_change_ = now;
        return 0;
    }
    if (batch_.pending_.get() == index_.get()) {
        batch_.pending_.reset(); // written with this change
        batch_.waiting_paths_.clear();
    }
    const int error = batch_.write_locked(index_.get());
    if (error != 0) {
        // The next write must not carry what the editor is told failed.
        const git_error* last = last_git_error();
        const std::string reason = last != nullptr && last->message != nullptr ? last->message : "";
        git_index_read(index_.get(), true);
        refuse(error, reason);
    }
    return error;
}

std::string IndexBatch::settle() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (pending_ != nullptr) {
        write_pending();
    }
    stop_ = true;
    wake_.notify_all();
    hold.unlock();
    if (timer_.joinable()) {
        timer_.join();
    }
    hold.lock();
    stop_ = false;
    return std::exchange(failure_, std::string());
}

std::string IndexBatch::take_failure() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(failure_, std::string());
}

int IndexBatch::lock(git_index* index) {
    const char* path = git_index_path(index);
    if (path == nullptr) {
        return refuse(GIT_ERROR, "the index has no file");
    }
    lock_path_ = std::string(path) + ".lock";
    // git holds the lock for a moment only (a status refresh, an add); a
    // short wait spares the user a refusal for that.
    int failure = 0;
    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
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

void IndexBatch::write_pending() {
    int error = 0;
    for (int attempt = 0;; ++attempt) {
        error = write_locked(pending_.get());
        if (error != GIT_ELOCKED || attempt == write_attempts) {
            break;
        }
        // Another program took the lock in that moment: it read the index
        // without what waits here and writes its own change. What waits
        // goes on top of that once it is done, path by path.
        error = replay_on_disk_index();
        if (error != 0) {
            break;
        }
    }
    if (error != 0) {
        const git_error* last = last_git_error();
        failure_ = "Error " + std::to_string(error) + ": " +
                   (last != nullptr && last->message != nullptr ? last->message : "unknown") +
                   ". The last " + std::to_string(waiting_changes_) +
                   " changes of staged files were not written, and are undone";
        git_index_read(pending_.get(), true);
    }
    git_error_clear();
    pending_.reset();
    waiting_paths_.clear();
}

int IndexBatch::replay_on_disk_index() {
    // The entries of every path that changed, at every stage, as they wait.
    struct Waiting {
        std::string path;
        std::vector<git_index_entry> entries;
    };
    std::vector<Waiting> waiting;
    for (const std::string& path : waiting_paths_) {
        Waiting entry{path, {}};
        for (int stage = 0; stage <= 3; ++stage) {
            const git_index_entry* found =
                git_index_get_bypath(pending_.get(), path.c_str(), stage);
            if (found != nullptr) {
                entry.entries.push_back(*found);
            }
        }
        waiting.push_back(std::move(entry));
    }
    int error = lock(pending_.get());
    if (error == 0) {
        error = read_locked(pending_.get());
    }
    for (Waiting& path : waiting) {
        for (int stage = 0; error == 0 && stage <= 3; ++stage) {
            git_index_remove(pending_.get(), path.path.c_str(), stage);
        }
        for (git_index_entry& entry : path.entries) {
            entry.path = path.path.c_str();
            if (error == 0) {
                error = git_index_add(pending_.get(), &entry);
            }
        }
    }
    return error;
}

int IndexBatch::read_locked(git_index* index) {
    const int error = git_index_read(index, true);
    struct stat info;
    read_mtime_ = 0;
    if (error == 0 && stat(git_index_path(index), &info) == 0) {
        read_mtime_ = info.st_mtim.tv_sec;
    }
    return error;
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
                          int64_t(entry->mtime.seconds) >= int64_t(read_mtime_);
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
        const clock::time_point deadline = std::min(last_change_ + quiet, first_waiting_ + longest);
        if (clock::now() >= deadline) {
            write_pending();
            break;
        }
        wake_.wait_until(hold, deadline);
    }
    timer_running_ = false;
}

} // namespace velto
