// Changes of the index by path (stage, unstage), written at once or, in a
// quick run of them on a large index, together.
#pragma once

#include "git_change_monitor.h"
#include "git_compat.h"
#include "git_file_stamp.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velto {

// The entries of `path` at every stage, in stage order: found by one search
// where the index tells paths by case (libgit2's lookups set an error text
// for each path they miss, and most paths looked for have no entry), by
// libgit2's own lookups where it ignores case. Borrowed from `index`, valid
// until it changes. Leaves no error behind.
std::vector<const git_index_entry*> entries_at(git_index* index, const std::string& path);

// Writing the index costs as much as its size: staging 20,000 files one call
// each, each call writing an index that grows to 20,000 entries, takes
// minutes where git add stages them in one process with one write. So when a
// change follows the previous one closely and the index is large, or the
// run of such changes has gone on for `run_written_at_once` calls (a whole
// tree staged file by file, on an index that is small yet), its write waits
// in memory: the index is written once the changes stop for `quiet`, at the
// latest `longest` after the first one waited, and before anything else is
// done with the repository (settle). Changes that come alone, and the first
// ones of a run on a small index, are written before the call returns.
//
// No lock is kept between writes, and a write holds git's index.lock for a
// moment only: the new index is written whole beside the index file
// without any lock, then made index.lock (a hard link, which fails while
// another program holds the lock) and at once renamed over the index, once
// the index on disk is found to be still the one it was made from. When
// another program (git add) wrote the index since it was read, that index is
// read and what waits is put over it path by path before the copy is made:
// the other program's changes are never undone, a git add in a terminal
// meets the lock only in that moment, and no end of the process, however
// sudden, leaves a lock behind. What waits is in memory only: a process that
// ends before the write loses it, which is why every method but stage and
// unstage settles first, so that nothing the editor is shown (a status list,
// a commit, a diff) is staged in memory only.
class IndexBatch {
    using clock = std::chrono::steady_clock;
    struct IndexDeleter {
        void operator()(git_index* index) const noexcept { git_index_free(index); }
    };

public:
    static constexpr size_t batched_entries = 1000;
    static constexpr size_t run_written_at_once = 100;
    static constexpr std::chrono::milliseconds run_gap{50};
    static constexpr std::chrono::milliseconds quiet{20};
    static constexpr std::chrono::milliseconds longest{250};

    // A write that failed while it waited: libgit2's reason and the
    // (repository) paths whose changes it lost.
    struct Failure {
        std::string reason;
        std::vector<std::string> paths;
        bool empty() const { return reason.empty(); }
    };

    // What the index file on disk is: its closing checksum (that of a
    // SHA-1 repository, the only kind libgit2 opens without experimental
    // options).
    struct DiskState {
        static constexpr size_t size = 20;
        bool exists = false;
        std::array<unsigned char, size> checksum{};
        bool operator==(const DiskState& other) const {
            return exists == other.exists && (!exists || checksum == other.checksum);
        }
        bool operator!=(const DiskState& other) const { return !(*this == other); }
    };

    // The index file at `path` as on disk now, and as libgit2 noted it when
    // it last read or wrote `index`.
    static DiskState on_disk(const char* path);
    static DiskState held(git_index* index);

    // An index entry with its own copy of the path.
    struct SavedEntry {
        git_index_entry entry;
        std::string path;
    };

    IndexBatch() = default;
    IndexBatch(const IndexBatch&) = delete;
    IndexBatch& operator=(const IndexBatch&) = delete;
    ~IndexBatch();

    // One change of the index entry at one path, from open() to finish().
    // The batch is held for the change's whole length, so no write of it
    // runs meanwhile. A change that is not finished is taken back from
    // memory; what waited stays.
    class Change {
    public:
        explicit Change(IndexBatch& batch);
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;
        ~Change();

        // The repository's index, as on disk with what waits put over it;
        // `path` is the one path (with what lies below and above it) the
        // change may change.
        int open(git_repository* repo, const std::string& path);
        // Writes the index now, or leaves the write to the batch.
        int finish();
        // Writes the index now, with whatever waited.
        int finish_at_once();
        git_index* index() const { return index_.get(); }

    private:
        int end(bool may_wait);

        IndexBatch& batch_;
        std::unique_lock<std::mutex> hold_;
        std::unique_ptr<git_index, IndexDeleter> index_;
        std::string path_;
        std::vector<SavedEntry> before_;
        bool finished_ = false;
    };

    // Writes what waits, and stops the timer that would have. Gives the
    // failure when a write failed, now or while it waited (those changes
    // are then dropped from memory, and the on-disk index holds none of
    // them); empty otherwise.
    Failure settle();
    // The failure of a write while it waited, once; empty otherwise.
    Failure take_failure();

private:
    // How long a write waits for another program's lock.
    enum class Patience { Timer, Caller };

    // Brings `index` to the on-disk index when another program wrote it,
    // what waits (and the path `changed`, when given) put back over it;
    // `base` is what is on disk then. `watch`: the index file is to be
    // watched from now on (stamped_disk_state).
    int catch_up(git_index* index, const std::string* changed, DiskState& base, bool watch = false);
    // Writes `index` with what waits put over the on-disk index. A failure
    // drops what waited, and failure_ names it; a timer's write that finds
    // the lock kept returns GIT_ELOCKED and drops nothing. `changed`: the
    // path of the change being written with it.
    int write(git_index* index, Patience patience, const std::string* changed = nullptr);
    // Writes a copy of `index` beside the index file, without any lock:
    // whole, or, while the index this batch wrote last is on disk, that
    // one with the paths that changed since put over it.
    int write_beside(git_index* index, const std::string* changed);
    // Makes the copy git's index.lock and then the index; when the index on
    // disk is no longer `base`, the copy is made again under that lock.
    int publish(git_index* index, const std::string* changed, const DiskState& base,
                Patience patience);
    // Drops what waits (failure_ names it, with libgit2's reason for
    // `error`) and reads the index from disk again.
    void drop_waiting(git_index* index, int error);
    // Notes the on-disk index's time, as libgit2 does when it reads or writes.
    void note_index_time(git_index* index);
    // What the index file at `path` is now, as disk_state reads it; its
    // closing checksum is read again only when its stamp changed since it
    // was last read (git and this batch replace the file whole, so a new
    // index is a new file), and the file is not looked at while the change
    // monitor, watching it since before that stamp, tells of no change;
    // with `watch`, it is watched from this stamp on. Notes the file's time
    // too.
    DiskState stamped_disk_state(const char* path, bool watch);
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
    std::unique_ptr<git_index, IndexDeleter> beside_;  // the copy written beside it
    std::string beside_path_;
    bool beside_current_ = false; // the copy holds what this batch wrote last
    DiskState written_;           // the index file this batch wrote last
    time_t index_time_ = 0;       // of the index file, when last read or written
    FileStamp disk_stamp_;        // of the index file whose checksum disk_stamp_state_ is
    DiskState disk_stamp_state_;
    // Used while the batch is held; none on some platforms.
    std::unique_ptr<ChangeMonitor> monitor_ = ChangeMonitor::create();
    std::string disk_stamp_path_;     // the file disk_stamp_ is of
    uint64_t disk_stamp_watched_ = 0; // the monitor's generation watching it since; 0: none
    time_t disk_stamp_time_ = 0;      // its modification time, as index_time_ notes it
    clock::time_point first_waiting_;
    clock::time_point last_change_;
    clock::time_point previous_end_;
    size_t run_length_ = 0;   // changes so far that each followed the one before closely
    clock::time_point retry_; // when the timer tries again after finding the lock kept
    std::set<std::string> waiting_paths_;
    Failure failure_;
};

} // namespace velto
