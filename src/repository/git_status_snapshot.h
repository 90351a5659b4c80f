// The status list, from libgit2's whole pass or from the list of the last
// pass when nothing it depends on can have changed since.
#pragma once

#include "git_compat.h"
#include "git_file_stamp.h"
#include "git_index_batch.h"

#include <string>
#include <vector>

namespace velto {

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
// So each pass stamps all of them first (before libgit2 reads any), and the
// next call stamps them again: when all are unchanged and trusted, the last
// list is the list; when only a few tracked files changed, one libgit2 pass
// limited to those files says what they are now. A folder whose stamp
// changed is listed again, and keeps the list while it holds the same names
// of the same kinds (a file saved by a rename over it). Anything else (a
// name added or removed, a rule file changed, a submodule, a conflict, a
// nested repository) is a whole pass, which stamps everything afresh. A
// stamp is trusted only when its times are older than the file system's
// clock taken before the stamped thing was read (by libgit2, or listed),
// git's rule for racily clean entries, so a change in the same tick as the
// stamp is never missed.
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

    int read_basis(git_repository* repo, const git_status_options& opts, const std::string& prefix,
                   Basis& basis, bool& provable);
    // Whether every watched folder and rule file is as stamped and trusted;
    // the tracked files that are not go into `changed`.
    bool unchanged(std::vector<size_t>& changed, std::vector<FileStamp>& now);
    // Whether the folders `folders` of watched_, whose stamps changed,
    // still hold the same names of the same kinds (a file replaced by a
    // rename, as editors save), listed again after the file system's clock
    // was taken; their new stamps are kept then.
    bool listings_unchanged(const std::vector<size_t>& folders);
    int whole_pass(git_repository* repo, const git_status_options& opts, const std::string& prefix,
                   const Basis& basis, std::vector<Item>& items);
    int partial_pass(git_repository* repo, const git_status_options& opts,
                     const std::string& prefix, const Basis& basis,
                     const std::vector<size_t>& changed, const std::vector<FileStamp>& now,
                     std::vector<Item>& items);
    // Stamps what a whole pass depends on; false when something cannot be
    // proven unchanged by stamps (then nothing is kept).
    bool stamp_everything(git_repository* repo, git_index* index, const std::string& prefix);
    bool trusted(const FileStamp& stamp, int64_t seen_at) const {
        return !stamp.exists || (stamp.ctime_ns < seen_at && stamp.mtime_ns < seen_at);
    }

    bool kept_ = false;
    Basis basis_;
    std::string workdir_;
    std::string gitdir_;
    int64_t seen_at_ = 0;          // the file system's clock before the whole pass stamped
    std::vector<Watched> watched_; // folders and rule files
    // Many paths in one block, each ended by a NUL.
    class Paths {
    public:
        void clear() {
            text_.clear();
            starts_.clear();
        }
        void add(const std::string& folder, const char* path) {
            starts_.push_back(text_.size());
            text_.append(folder).append(path).push_back('\0');
        }
        size_t size() const { return starts_.size(); }
        const char* operator[](size_t i) const { return text_.data() + starts_[i]; }

    private:
        std::string text_;
        std::vector<size_t> starts_;
    };
    Paths files_; // tracked files, absolute
    std::vector<FileStamp> file_stamps_;
    std::vector<int64_t> file_seen_at_;
    std::vector<Item> items_;
    bool in_path_order_ = false; // items_ by path, no rename among them
};

} // namespace velto
