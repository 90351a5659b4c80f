// The status list, from libgit2's whole pass or from the list of the last
// pass when nothing it depends on can have changed since.
#pragma once

#include "git_compat.h"
#include "git_file_stamp.h"
#include "git_index_batch.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velto {

// The stamps of many files, packed: what differs from file to file (the
// modification time, which programs set at will, and the low 32 bits of size,
// inode and change time) in columns, the rest (whether the file is there, its
// type and mode, owner, device, the high bits of size, inode and change time:
// the system sets that to its clock, and a project's files change in bursts)
// as one of the few combinations a project has. Every field is kept whole, so a match is
// exact. A stamp that is not trusted is kept as one that matches none. Files
// are set and matched from many threads at once, each thread its own files,
// with its own `Hint`.
class PackedStamps {
public:
    struct Kind {
        bool exists = false;
        uint32_t mode = 0;
        uint32_t uid = 0;
        uint32_t gid = 0;
        uint32_t size_high = 0;
        uint32_t ino_high = 0;
        uint32_t ctime_high = 0;
        uint64_t dev = 0;
        bool operator==(const Kind& other) const {
            return exists == other.exists && mode == other.mode && uid == other.uid &&
                   gid == other.gid && size_high == other.size_high && ino_high == other.ino_high &&
                   ctime_high == other.ctime_high && dev == other.dev;
        }
    };
    // The kind a thread set last, so that it rarely takes the lock.
    struct Hint {
        Kind kind;
        uint16_t index = no_kind;
    };

    void clear();
    // `count` files, each matching none, the kinds kept.
    void assign(size_t count);
    size_t size() const { return kind_of_.size(); }
    // Past 65,535 kinds a file is kept as one that matches none.
    void set(size_t i, const FileStamp& stamp, bool trusted, Hint& hint);
    bool matches(size_t i, const FileStamp& stamp) const;
    // Each column again, file i taken from file `from[i]` (`none`: matching
    // none), one column at a time.
    void remap(const std::vector<uint32_t>& from);

    static constexpr uint32_t none = UINT32_MAX;

private:
    static constexpr uint16_t no_kind = UINT16_MAX;
    static constexpr size_t first_slots = 256;
    std::vector<uint16_t> kind_of_;
    std::vector<uint32_t> size_low_;
    std::vector<uint32_t> ino_low_;
    std::vector<int64_t> mtime_ns_;
    std::vector<uint32_t> ctime_low_;
    std::vector<Kind> kinds_;
    // Where each kind is in kinds_, by its hash, open addressing; made at a
    // size by the calling thread, so that the threads that set files need no
    // memory of their own for the few kinds there are.
    std::vector<uint16_t> kind_slots_;
    std::mutex kinds_lock_; // kinds_ and kind_slots_ while files are set
    uint16_t& slot_of(const Kind& kind);
};

// Many paths in path order, in one block: each as the length of what it
// shares with the one before (a varint) and the rest, ended by a NUL; every
// 16th whole, where a read can start (32-bit offsets: a block that outgrows
// them is not kept). Read through a `Cursor`, which is quick for paths in
// order; one cursor per thread.
class PackedPaths {
public:
    // What a read decoded last.
    struct Cursor {
        size_t index = SIZE_MAX;
        size_t next = 0; // where the path after it starts
        std::string path;
    };
    // The size of a block of paths added in this order.
    class Sizer {
    public:
        void add(const char* path);
        size_t count() const { return count_; }
        size_t bytes() const { return bytes_; }

    private:
        size_t count_ = 0;
        size_t bytes_ = 0;
        const char* last_ = nullptr; // lives while the paths are counted
    };

    void clear();
    // Room for what `sizer` counted.
    void reserve(const Sizer& sizer);
    bool add(const char* path);
    size_t size() const { return size_; }
    // Path i, valid until the cursor reads another.
    const char* at(size_t i, Cursor& cursor) const;

private:
    static constexpr size_t whole_every = 16;
    static size_t shared(const char* a, const char* b);
    std::string text_;
    std::vector<uint32_t> starts_; // of every 16th path
    std::string last_;             // while paths are added
    size_t size_ = 0;
};

// A column of values in small blocks rather than one large one: made after
// libgit2's pass, it fits in the room the pass freed on the heap, where one
// large block would be fresh memory on top of the peak.
template <typename T> class BlockColumn {
public:
    static constexpr size_t per_block = 1024 / sizeof(T) > 0 ? 1024 / sizeof(T) : 1;
    void clear() {
        blocks_ = decltype(blocks_)();
        size_ = 0;
    }
    void reserve(size_t count) { blocks_.reserve((count + per_block - 1) / per_block); }
    void push_back(const T& value) {
        if (size_ % per_block == 0) {
            blocks_.push_back(std::make_unique<T[]>(per_block));
        }
        blocks_[size_ / per_block][size_ % per_block] = value;
        ++size_;
    }
    size_t size() const { return size_; }
    const T& operator[](size_t i) const { return blocks_[i / per_block][i % per_block]; }

private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    size_t size_ = 0;
};

// A whole status pass of a large project costs libgit2 a walk of every folder
// and a look at every tracked file, one after another, each time the editor
// asks (every time its window gains focus). The files and folders can be
// looked at in parallel, and what libgit2 would conclude from them depends
// on nothing else than:
// - HEAD's commit, the index (its checksum) and the configuration;
// - each tracked file's stamp (a file whose stamp is unchanged has the
//   content it had, unless it changed in the tick it was stamped in; see
//   `trusted`);
// - each folder's stamp (a name added, removed or renamed in a folder
//   changes its stamp), and every ignore and attributes file.
// So each pass stamps the folders and rule files first (before libgit2 reads
// any), the tracked files beside it (see `unchanged_since`), and the next
// call stamps them again: when all are unchanged and trusted, the last
// list is the list. Otherwise what changed is found and one libgit2 pass
// limited to it says what those paths are now, the rest of the list kept:
// - tracked files whose stamps changed;
// - a folder whose stamp changed is listed again: names added or removed
//   are looked at (a new folder whole, and it is stamped and watched from
//   then on); the same names of the same kinds (a file saved by a rename
//   over it) change nothing;
// - a new index (a stage, an unstage, a commit, a checkout) is compared
//   entry by entry with the kept entries (id, mode, flags): the paths whose
//   entries differ, or came or went;
// - a new HEAD: the paths that differ between the old and the new commit's
//   trees (libgit2 skips equal subtrees by their ids).
// Anything else is a whole pass, which stamps everything afresh: a rule file
// or the configuration changed, more than a bound of paths to look at, a
// submodule, a conflict, a nested repository, a folder of rule files that
// came, renames in the list or a staged side on which they could now be
// found (a new path beside a deleted or modified one). A stamp is trusted
// only when its times are older than the file system's clock taken before
// the stamped thing was read (by libgit2, or listed), git's rule for racily
// clean entries, so a change in the same tick as the stamp is never missed.
//
// One thread calls it (the editor's); it starts threads for the stamps.
class StatusSnapshot {
public:
    struct Item {
        std::string path;     // in the working tree (a rename's new path)
        std::string old_path; // of the staged side, when there is one
        unsigned int status = 0;
    };

    // The status of `repo` with `opts` (whose pathspec, if any, is the
    // project folder `prefix`, literal) into `items`, in libgit2's order. The
    // index must hold nothing that is not written.
    int list(git_repository* repo, const git_status_options& opts, const std::string& prefix,
             std::vector<Item>& items);

private:
    // A folder (its path ends with '/', and its listing is kept) or a rule
    // file.
    struct Watched {
        std::string path;
        FileStamp stamp;
        int64_t seen_at = 0;
        std::string listing;
    };
    // What the list depends on besides the stamps.
    struct Basis {
        std::string key; // working tree, git folder, prefix, flags
        git_oid head = {};
        IndexBatch::DiskState index;
        std::string configuration;
        bool operator==(const Basis& other) const {
            return key == other.key && git_oid_equal(&head, &other.head) && index == other.index &&
                   configuration == other.configuration;
        }
    };

    // What a refresh looks at again: paths, a folder's with its final '/'
    // (all beneath it), in libgit2's pathspec form.
    using Looked = std::set<std::string>;

    int read_basis(git_repository* repo, const git_status_options& opts, const std::string& prefix,
                   Basis& basis, bool& provable);
    // The list from the kept one and a pass limited to what changed since;
    // `done` false when that cannot be proven (then a whole pass is due).
    int refresh(git_repository* repo, const git_status_options& opts, const std::string& prefix,
                const Basis& basis, std::vector<Item>& items, bool& done);
    // The tracked files of the new index, kept stamps carried over; the
    // paths whose entries differ from the kept ones into `looked`.
    bool take_index(git_index* index, const std::string& prefix, Looked& looked);
    // The paths of the project's tracked entries of `index` (`sizer` counted
    // them) as files_, made at its size; false where one cannot be kept.
    bool keep_paths(git_index* index, const std::string& prefix, const PackedPaths::Sizer& sizer);
    // Their ids and kinds as entry_ids_ and entry_kind_of_, each made at its
    // size; false where an entry cannot be kept, or where `index` does not
    // hold the entries of files_.
    bool keep_ids(git_index* index, const std::string& prefix);
    // The paths that differ between the trees of the kept and the new HEAD.
    int take_head(git_repository* repo, const git_oid& head, const std::string& prefix,
                  Looked& looked, bool& provable);
    // Whether every rule file is as stamped and trusted and every folder
    // whose stamp changed could be listed again (its added and removed names
    // into `looked`); the tracked files whose stamps are not, with their
    // stamps now, into `changed` (in no order).
    bool unchanged(Looked& looked, std::vector<std::pair<size_t, FileStamp>>& changed);
    // Lists again the folders `folders` of watched_, whose stamps changed,
    // after the file system's clock was taken; new folders are watched.
    bool relist(const std::vector<size_t>& folders, Looked& looked);
    // Stamps and lists `folders` and every folder beneath, as seen at
    // `seen_at`, into watched_, on `threads` at most; false at a nested
    // repository.
    bool watch_folders(std::vector<std::string> folders, bool root_is_project, int64_t seen_at,
                       size_t threads);
    int whole_pass(git_repository* repo, const git_status_options& opts, const std::string& prefix,
                   const Basis& basis, std::vector<Item>& items);
    // Before a whole pass: the file system's clock (seen_at_) and the
    // tracked entries, their stamps' columns made; false when something
    // cannot be proven unchanged by stamps (then nothing is kept).
    bool keep_tracked(git_repository* repo, git_index* index, const std::string& prefix);
    // Before a whole pass: the rule files that are not in the project's
    // folders below its own.
    bool stamp_outer_rules(git_repository* repo, const std::string& prefix);
    // Beside a whole pass: the project's folders and their rule files.
    bool watch_project(const std::string& prefix);
    // A stamp read before libgit2 reads the thing stamped: one in the same
    // tick as `seen_at`, or after, may hide a change made after it was read.
    static bool trusted(const FileStamp& stamp, int64_t seen_at) {
        return !stamp.exists || unchanged_since(stamp, seen_at);
    }
    // A stamp read at any time after the clock said `seen_at`, even after
    // libgit2 read the file: its times before `seen_at` prove that nothing
    // changed the file from then until the stamp was read (the system sets
    // the change time on every change, and no program sets it back), so
    // libgit2 saw what the stamp shows, and any later change makes another
    // stamp. A file not there proves nothing: it may have gone after
    // libgit2 saw it.
    static bool unchanged_since(const FileStamp& stamp, int64_t seen_at) {
        return stamp.exists && stamp.ctime_ns < seen_at && stamp.mtime_ns < seen_at;
    }

    bool kept_ = false;
    Basis basis_;
    std::string workdir_;
    std::string gitdir_;
    int64_t seen_at_ = 0;          // the file system's clock before the whole pass stamped
    std::vector<Watched> watched_; // folders and rule files
    PackedPaths files_;            // tracked files, in the working tree
    // Their index entries as far as the list depends on them (the stat data
    // only tells libgit2 whether to read the file), in columns: the id, and
    // the mode and flags as one of the few kinds there are in `entry_kinds_`
    // (the path's length, in the flags, goes with the path).
    struct EntryKind {
        uint32_t mode = 0;
        uint16_t flags = 0;
        uint16_t flags_extended = 0;
        bool operator==(const EntryKind& other) const {
            return mode == other.mode && flags == other.flags &&
                   flags_extended == other.flags_extended;
        }
    };
    BlockColumn<git_oid> entry_ids_;
    BlockColumn<uint16_t> entry_kind_of_;
    std::vector<EntryKind> entry_kinds_;
    // The kind of `entry` in `kinds`, added there if new; false past 65,536.
    static bool kind_of(const git_index_entry& entry, std::vector<EntryKind>& kinds,
                        uint16_t& kind);
    bool same_entry(size_t kept, const git_index_entry& entry) const;
    PackedStamps file_stamps_;
    std::vector<Item> items_;
    bool in_path_order_ = false; // items_ by path, no rename among them
};

} // namespace velto
