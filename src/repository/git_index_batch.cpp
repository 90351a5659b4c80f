#include "git_index_batch.h"

#include "git_file_system.h"
#include "git_paths.h"
#include "git_system.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace velto {

namespace {

constexpr std::chrono::microseconds lock_wait{5000};
// git holds the lock for a moment only (a status refresh, an add); a call
// waits for it up to 2 s, the timer tries again later instead.
constexpr int caller_lock_attempts = 400;
constexpr int timer_lock_attempts = 2;
constexpr size_t checksum_size = IndexBatch::DiskState::size;

using SavedEntry = IndexBatch::SavedEntry;
using DiskState = IndexBatch::DiskState;

// The closing checksum of the index file at `path`; `exists` false when
// there is none. A file too short for one reads as all ones.
DiskState disk_state(const char* path) {
    DiskState state;
    bool read = false;
    const FileError error = read_file_end(path, state.checksum.data(), checksum_size, read);
    state.exists = !error.missing();
    if (!read) {
        state.checksum.fill(0xff);
    }
    return state;
}

// The checksum libgit2 noted when it last read or wrote `index`.
DiskState noted_state(git_index* index) {
    DiskState state;
    const unsigned char* noted = git_index_checksum(index)->id;
    std::copy(noted, noted + checksum_size, state.checksum.begin());
    state.exists = std::any_of(noted, noted + checksum_size, [](unsigned char b) { return b; });
    return state;
}

// Calls `each` with every folder on the way to `path` ("a" and "a/b" for
// "a/b/c").
template <typename Each> void for_each_folder_above(const std::string& path, Each each) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        each(path.substr(0, slash));
    }
}

// The position of the first entry of `path` in the index's order (libgit2's
// for an index that tells paths by case: by path byte by byte, then by
// stage), or where it would be. A search of its own: libgit2's lookups set
// an error text for every path they miss, and most paths looked for here
// have no entry.
size_t first_position(git_index* index, const char* path) {
    size_t low = 0;
    size_t high = git_index_entrycount(index);
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        const git_index_entry* entry = git_index_get_byindex(index, middle);
        if (entry != nullptr && std::strcmp(entry->path, path) < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Calls `each` with the entries of `path` at every stage, as entries_at.
template <typename Each> void for_each_stage(git_index* index, const std::string& path, Each each) {
    if ((git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0) {
        for (int stage = 0; stage <= 3; ++stage) {
            const git_index_entry* entry = git_index_get_bypath(index, path.c_str(), stage);
            if (entry != nullptr) {
                each(entry);
            }
        }
        return;
    }
    const size_t count = git_index_entrycount(index);
    for (size_t position = first_position(index, path.c_str()); position < count; ++position) {
        const git_index_entry* entry = git_index_get_byindex(index, position);
        if (entry == nullptr || path != entry->path) {
            return;
        }
        each(entry);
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
    for_each_stage(index, path, save);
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
    for_each_folder_above(path,
                          [&](const std::string& folder) { for_each_stage(index, folder, save); });
    git_error_clear(); // "not found" is the usual answer
    return saved;
}

// Puts `saved` (entries_around the same path) in place of what the index
// holds around `path` now.
int put_back(git_index* index, const std::string& path, std::vector<SavedEntry>& saved) {
    // The path's and its folders' entries that are there, at every stage.
    std::vector<std::pair<std::string, int>> there;
    const auto note = [&there](const git_index_entry* entry) {
        there.emplace_back(entry->path, GIT_INDEX_ENTRY_STAGE(entry));
    };
    for_each_stage(index, path, note);
    for_each_folder_above(path,
                          [&](const std::string& folder) { for_each_stage(index, folder, note); });
    for (const auto& [entry_path, stage] : there) {
        git_index_remove(index, entry_path.c_str(), stage);
    }
    for (int stage = 0; stage <= 3; ++stage) {
        // What is not there is not removed: each answer is fine.
        git_index_remove_directory(index, path.c_str(), stage);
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
    const git_error* last = last_git_error();
    return "Error " + std::to_string(error) + ": " +
           (last != nullptr && last->message != nullptr ? last->message : "unknown");
}

// Whether two saves of the same path hold the same entries, file data and
// all.
bool same_entries(const std::vector<SavedEntry>& one, const std::vector<SavedEntry>& other) {
    return std::equal(one.begin(), one.end(), other.begin(), other.end(),
                      [](const SavedEntry& a, const SavedEntry& b) {
                          return a.path == b.path && a.entry.flags == b.entry.flags &&
                                 a.entry.mode == b.entry.mode &&
                                 git_oid_equal(&a.entry.id, &b.entry.id) &&
                                 a.entry.file_size == b.entry.file_size &&
                                 a.entry.mtime.seconds == b.entry.mtime.seconds &&
                                 a.entry.mtime.nanoseconds == b.entry.mtime.nanoseconds &&
                                 a.entry.ino == b.entry.ino;
                      });
}

} // namespace

std::vector<const git_index_entry*> entries_at(git_index* index, const std::string& path) {
    std::vector<const git_index_entry*> entries;
    for_each_stage(index, path,
                   [&entries](const git_index_entry* entry) { entries.push_back(entry); });
    git_error_clear();
    return entries;
}

IndexBatch::DiskState IndexBatch::on_disk(const char* path) {
    return disk_state(path);
}

IndexBatch::DiskState IndexBatch::held(git_index* index) {
    return noted_state(index);
}

IndexBatch::~IndexBatch() {
    settle();
}

IndexBatch::Change::Change(IndexBatch& batch) : batch_(batch), hold_(batch.mutex_) {}

IndexBatch::Change::~Change() {
    // Put back only what changed: an entry put back counts as just
    // compared with its file, which one read from disk may not be.
    const bool changed = index_ != nullptr && !finished_ &&
                         !same_entries(before_, entries_around(index_.get(), path_));
    if (changed && put_back(index_.get(), path_, before_) != 0) {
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
    DiskState base;
    // While writes wait, the next change's look at the index file is spared;
    // each write replaces the file and ends the watch, so a change written
    // at once would pay for a new watch every time.
    error = batch_.catch_up(index, nullptr, base, batch_.pending_ != nullptr);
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
    const bool follows = now - batch_.previous_end_ < run_gap;
    batch_.run_length_ = follows ? batch_.run_length_ + 1 : 0;
    const bool long_run = git_index_entrycount(index_.get()) >= batched_entries ||
                          batch_.run_length_ >= run_written_at_once;
    const bool in_run = may_wait && (batch_.pending_ != nullptr || (follows && long_run));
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

IndexBatch::DiskState IndexBatch::stamped_disk_state(const char* path, bool watch) {
    if (monitor_ != nullptr) {
        monitor_->check();
        if (disk_stamp_watched_ != 0 && disk_stamp_watched_ == monitor_->generation() &&
            disk_stamp_path_ == path) {
            index_time_ = disk_stamp_time_; // the same file: its stamp would say the same
            return disk_stamp_state_;
        }
    }
    // Watched before the look, so that a change after it shows.
    const uint64_t watched = monitor_ != nullptr && watch ? monitor_->watch(path) : 0;
    disk_stamp_watched_ = 0;
    FileStamp stamp;
    const bool stamped = file_stamps_supported() && read_stamp(path, stamp) && stamp.exists;
    if (!stamped) {
        disk_stamp_ = FileStamp();
        if (!modified_time(path, index_time_)) {
            index_time_ = 0;
        }
        return disk_state(path);
    }
    constexpr int64_t ns_per_second = 1000000000;
    index_time_ = time_t(stamp.mtime_ns >= 0 ? stamp.mtime_ns / ns_per_second
                                             : -((-stamp.mtime_ns - 1) / ns_per_second) - 1);
    if (stamp != disk_stamp_ || disk_stamp_path_ != path) {
        // Read after the stamp: a file replaced meanwhile has another one.
        disk_stamp_state_ = disk_state(path);
        disk_stamp_ = stamp;
        disk_stamp_path_ = path;
    }
    // A symbolic link's target may change unseen.
    disk_stamp_watched_ = file_info_of(stamp).kind == FileInfo::File ? watched : 0;
    disk_stamp_time_ = index_time_;
    return disk_stamp_state_;
}

int IndexBatch::catch_up(git_index* index, const std::string* changed, DiskState& base,
                         bool watch) {
    const DiskState disk = stamped_disk_state(git_index_path(index), watch);
    if (disk == noted_state(index) || (written_.exists && disk == written_)) {
        // The file's time (noted with its state), which libgit2 noted when
        // it read the file (maybe for another method) or this batch when it
        // wrote it.
        base = disk;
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
    written_ = DiskState();
    int error = git_index_read(index, true);
    base = disk.exists ? noted_state(index) : disk;
    for (auto& [path, saved] : waiting) {
        if (error == 0) {
            error = put_back(index, path, saved);
        }
    }
    return error;
}

int IndexBatch::write(git_index* index, Patience patience, const std::string* changed) {
    DiskState base;
    int error = catch_up(index, changed, base);
    if (error == 0) {
        error = write_beside(index, changed);
    }
    if (error == 0) {
        error = publish(index, changed, base, patience);
    }
    if (error == GIT_ELOCKED && patience == Patience::Timer) {
        return error; // tried again later: nothing is lost yet
    }
    if (error != 0) {
        remove_file(beside_path_);
        beside_current_ = false;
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

int IndexBatch::write_beside(git_index* index, const std::string* changed) {
    // Entries that look newer than the index read last ("racily clean") get
    // their recorded time cleared, which has git and libgit2 compare their
    // files later, as git's own smudging of racy entries does (libgit2 does
    // it only for an index of the repository, which the copy is not).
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
    const std::string path =
        std::string(git_index_path(index)) + ".velto-" + std::to_string(process_id());
    if (beside_ == nullptr || path != beside_path_) {
        beside_path_ = path;
        beside_current_ = false;
        remove_file(path + ".lock"); // of a process of the same id that ended
        git_index* beside = nullptr;
        remove_file(path);
        const int error = git_index_open(&beside, path.c_str());
        beside_.reset(beside);
        if (error != 0) {
            return error;
        }
    }
    if (beside_current_ && disk_state(git_index_path(index)) == written_) {
        // The copy is the index this batch wrote last, still on disk: only
        // the paths changed since go over it.
        int error = 0;
        for (const std::string& path : waiting_paths_) {
            std::vector<SavedEntry> entries = entries_around(index, path);
            if (error == 0) {
                error = put_back(beside_.get(), path, entries);
            }
        }
        if (changed != nullptr && error == 0) {
            std::vector<SavedEntry> entries = entries_around(index, *changed);
            error = put_back(beside_.get(), *changed, entries);
        }
        beside_current_ = error == 0;
        return error == 0 ? git_index_write(beside_.get()) : error;
    }
    // Whole: the copy takes every entry as it is, smudged or not.
    int error = git_index_clear(beside_.get());
    if (error == 0) {
        error = git_index_set_caps(beside_.get(), git_index_caps(index));
    }
    if (error == 0) {
        error = git_index_set_version(beside_.get(), git_index_version(index));
    }
    for (size_t i = 0; error == 0 && i < count; ++i) {
        error = git_index_add(beside_.get(), git_index_get_byindex(index, i));
    }
    beside_current_ = error == 0;
    return error == 0 ? git_index_write(beside_.get()) : error;
}

int IndexBatch::publish(git_index* index, const std::string* changed, const DiskState& base,
                        Patience patience) {
    const std::string index_path = git_index_path(index);
    const std::string lock_path = index_path + ".lock";
    // The finished file becomes git's lock at once, and then the index.
    const int attempts = patience == Patience::Caller ? caller_lock_attempts : timer_lock_attempts;
    FileError failure;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        failure = hard_link(beside_path_, lock_path);
        if (!failure.exists() && !failure.held_open()) {
            break;
        }
        std::this_thread::sleep_for(lock_wait);
    }
    if (failure.exists()) {
        return refuse(GIT_ELOCKED, "'" + lock_path +
                                       "' exists: another program is changing the index (if "
                                       "none is, remove the file)");
    }
    if (failure) {
        return refuse(failure.held_open() ? GIT_ELOCKED : GIT_ERROR,
                      "cannot create '" + lock_path + "': " + failure.text());
    }
    if (disk_state(index_path.c_str()) != base) {
        // Another program wrote the index meanwhile. With the lock held now,
        // what waits goes over its index, and that copy becomes the lock:
        // the lock lasts one write in this case only.
        DiskState now;
        int error = catch_up(index, changed, now);
        if (error == 0) {
            error = write_beside(index, changed);
        }
        if (error == 0) {
            const FileError moved = replace_file(beside_path_, lock_path);
            if (moved) {
                error = refuse(GIT_ERROR, "cannot write '" + lock_path + "': " + moved.text());
            }
        }
        if (error != 0) {
            remove_file(lock_path);
            return error;
        }
    }
    failure = replace_file(lock_path, index_path);
    if (failure) {
        remove_file(lock_path);
        return refuse(GIT_ERROR, "cannot replace '" + index_path + "': " + failure.text());
    }
    written_ = noted_state(beside_.get());
    remove_file(beside_path_);
    return 0;
}

void IndexBatch::drop_waiting(git_index* index, int error) {
    const std::string reason = last_error_text(error);
    beside_current_ = false;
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
    const git_error* last = last_git_error();
    if (last == nullptr || last->message == nullptr) {
        git_error_set_str(GIT_ERROR_INDEX, reason.substr(reason.find(": ") + 2).c_str());
    }
}

void IndexBatch::note_index_time(git_index* index) {
    if (!modified_time(git_index_path(index), index_time_)) {
        index_time_ = 0;
    }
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
