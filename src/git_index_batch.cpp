#include "git_index_batch.h"
#include "git_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace velto {

namespace {

constexpr int lock_attempts = 20;
constexpr useconds_t lock_wait_microseconds = 5000;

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
    return locked_here_ ? git_index_read(index_.get(), true) : 0;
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
            batch_.waiting_changes_ = 0;
        }
        ++batch_.waiting_changes_;
        batch_.last_change_ = now;
        return 0;
    }
    if (batch_.pending_.get() == index_.get()) {
        batch_.pending_.reset(); // written with this change
    }
    batch_.unlock();
    const int error = git_index_write(index_.get());
    if (error != 0) {
        // The next write must not carry what the editor is told failed.
        const git_error* last = git_error_last();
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
    // libgit2 takes the lock itself to write; ours goes just before.
    unlock();
    const int error = git_index_write(pending_.get());
    if (error != 0) {
        const git_error* last = git_error_last();
        failure_ = "Error " + std::to_string(error) + ": " +
                   (last != nullptr && last->message != nullptr ? last->message : "unknown") +
                   ". The last " + std::to_string(waiting_changes_) +
                   " changes of staged files were not written, and are undone";
        git_index_read(pending_.get(), true);
    }
    git_error_clear();
    pending_.reset();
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
