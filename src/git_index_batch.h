// Changes of the index by path (stage, unstage), written at once or, in a
// quick run of them on a large index, together.
#pragma once

#include "git_compat.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace velto {

// Every change is made under git's own index.lock, taken before the index is
// read: a program that writes the index meanwhile (git add) cannot slip
// between the read and the write and have its change undone.
//
// Writing the index costs as much as its size: staging 20,000 files one call
// each, each call writing an index that grows to 20,000 entries, takes
// minutes where git add stages them in one process with one write. So when a
// change follows the previous one closely and the index is large, the lock is
// kept and the write waits, as git add keeps the lock for its whole run: the
// index is written once the changes stop for `quiet`, at the latest `longest`
// after the first one waited, and before anything else is done with the
// repository (settle). Small indexes, and changes that come alone, are
// written before the call returns.
class IndexBatch {
    using clock = std::chrono::steady_clock;
    struct IndexDeleter {
        void operator()(git_index* index) const noexcept { git_index_free(index); }
    };

public:
    static constexpr size_t batched_entries = 1000;
    static constexpr std::chrono::milliseconds run_gap{50};
    static constexpr std::chrono::milliseconds quiet{20};
    static constexpr std::chrono::milliseconds longest{250};

    IndexBatch() = default;
    IndexBatch(const IndexBatch&) = delete;
    IndexBatch& operator=(const IndexBatch&) = delete;
    ~IndexBatch();

    // One stage or unstage change, from open() to finish(). The batch is
    // held for the change's whole length, so no write of it runs meanwhile.
    // A change that is not finished is dropped from memory again when it took
    // the lock itself; when earlier changes wait, it refused before it
    // changed anything, and they stay.
    class Change {
    public:
        explicit Change(IndexBatch& batch);
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;
        ~Change();

        // The repository's index.
        int open(git_repository* repo);
        // Takes the lock, unless the batch holds it for this index.
        int lock();
        // Reads the index from disk, unless the batch holds it in memory.
        int read();
        // Writes the index now, or leaves the write to the batch; `path` is
        // the one path (with what lies below it) the change changed.
        int finish(const std::string& path);
        // Writes the index now, with whatever waited.
        int finish_at_once();
        git_index* index() const { return index_.get(); }

    private:
        int end(const std::string* path); // nullptr: at once

        IndexBatch& batch_;
        std::unique_lock<std::mutex> hold_;
        std::unique_ptr<git_index, IndexDeleter> index_;
        bool locked_here_ = false;
        bool finished_ = false;
    };

    // Writes what waits, and stops the timer that would have. Gives the
    // reason when a write failed, now or while it waited (those changes are
    // then dropped from memory, and the on-disk index holds none of them);
    // empty otherwise.
    std::string settle();
    // The reason a write failed while it waited, once; empty otherwise.
    std::string take_failure();

private:
    int lock(git_index* index);
    // Reads the index under the lock, noting the file's time as libgit2 does.
    int read_locked(git_index* index);
    // Writes the index, the lock handed to libgit2.
    int write_locked(git_index* index);
    void unlock();
    // Writes `pending_` (the lock handed to libgit2); on failure the reason
    // goes to failure_ and the index is read again from disk.
    void write_pending();
    // Takes the lock again and puts what waits, path by path, over the
    // index another program wrote meanwhile.
    int replay_on_disk_index();
    // Starts the thread that writes once the changes stop; false if none
    // could be started.
    bool start_timer();
    void timer();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread timer_;
    bool timer_running_ = false;
    bool stop_ = false;

    std::unique_ptr<git_index, IndexDeleter> pending_; // the index whose write waits
    std::string lock_path_;
    time_t read_mtime_ = 0; // of the index file, when last read
    int lock_fd_ = -1;
    clock::time_point first_waiting_;
    clock::time_point last_change_;
    clock::time_point previous_end_;
    size_t waiting_changes_ = 0;
    std::set<std::string> waiting_paths_;
    std::string failure_;
};

} // namespace velto
