#include "git_status_snapshot.h"

#include "git_handles.h"
#include "git_rule_files.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

namespace velto {

namespace {

using Item = StatusSnapshot::Item;

// More changed files than this and one whole pass is cheaper than a pass
// limited to them.
constexpr size_t most_changed = 256;
constexpr unsigned int index_bits = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED |
                                    GIT_STATUS_INDEX_DELETED | GIT_STATUS_INDEX_RENAMED |
                                    GIT_STATUS_INDEX_TYPECHANGE;
const char* const rule_files[] = {".gitignore", ".gitattributes"};

// What one thread of a Crew works with, made at a size by the thread that
// makes the crew.
struct Worker {
    explicit Worker(const std::string& root) : reader(root) { cursor.path.reserve(path_room); }
    static constexpr size_t path_room = 512;
    StampReader reader;
    PackedStamps::Hint hint;
    PackedPaths::Cursor cursor;
};

// How in_parallel spreads its work: `chunk` at a time, on `threads` at most.
struct Spread {
    size_t chunk = 1024;
    size_t threads = 8;
};
// Beside libgit2's pass, which does more for each file and folder than the
// stamps: what finishes before it needs no more threads, which would only
// slow the pass down (the same folders and files at once).
constexpr size_t beside_pass = 2;

// Threads that call each(i, worker) for every i below `count`, `chunk` at a
// time, each with its own worker, reading paths below `root`; each touches
// only what belongs to i. The threads and their workers are all made by the
// thread that makes the crew: a thread's first allocation gives it an arena
// of its own, which stays for as long as the process, so where `each` takes
// no memory the threads take none either.
template <typename Each> class Crew {
public:
    Crew(size_t count, std::string root, Each each, size_t chunk)
        : count_(count), chunk_(chunk), root_(std::move(root)), each_(std::move(each)) {}
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;
    ~Crew() { join(); }
    // Up to `threads` threads more, as many as there is work for.
    void start(size_t threads) {
        threads = std::min<size_t>(
            {threads, std::max(1u, std::thread::hardware_concurrency()), count_ / chunk_ + 1});
        workers_.reserve(threads);
        pool_.reserve(threads);
        for (size_t t = 0; t < threads; ++t) {
            workers_.push_back(std::make_unique<Worker>(root_));
            try {
                pool_.emplace_back([this, worker = workers_.back().get()] { work(*worker); });
            } catch (const std::system_error&) {
                break; // the threads there are do it all, and join the rest
            }
        }
    }
    // What is left done on the calling thread, then the threads joined.
    void join() {
        if (next_ < count_) {
            Worker worker(root_);
            work(worker);
        }
        for (std::thread& thread : pool_) {
            thread.join();
        }
        pool_.clear();
    }

private:
    void work(Worker& worker) {
        for (size_t start; (start = next_.fetch_add(chunk_)) < count_;) {
            for (size_t i = start; i < std::min(start + chunk_, count_); ++i) {
                each_(i, worker);
            }
        }
    }
    const size_t count_;
    const size_t chunk_;
    const std::string root_;
    Each each_;
    std::atomic<size_t> next_{0};
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> pool_;
};

// Calls each(i, worker) for every i below `count` as a Crew does, the
// calling thread one of its threads, and returns once all is done.
template <typename Each>
void in_parallel(size_t count, const std::string& root, Each each, Spread spread = {}) {
    Crew<Each> crew(count, root, std::move(each), spread.chunk);
    if (count / spread.chunk > 1) {
        crew.start(std::min(spread.threads, count / spread.chunk) - 1);
    }
    crew.join();
}

// Runs `work` on a thread of its own until joined (at the latest when it
// goes); where no thread can be started, at once on the calling one.
class Beside {
public:
    template <typename Work> explicit Beside(Work work) {
        try {
            thread_ = std::thread(work);
        } catch (const std::system_error&) {
            work();
        }
    }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    ~Beside() { join(); }
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::thread thread_;
};

// A column again, element i taken from `from[i]`, or `fill` for none.
template <typename T>
void remap_column(std::vector<T>& column, const std::vector<uint32_t>& from, T fill) {
    std::vector<T> mapped;
    mapped.reserve(from.size());
    for (const uint32_t i : from) {
        mapped.push_back(i == PackedStamps::none ? fill : column[i]);
    }
    column = std::move(mapped);
}

uint32_t high(int64_t value) {
    return uint32_t(uint64_t(value) >> 32);
}
uint32_t low(int64_t value) {
    return uint32_t(uint64_t(value));
}

PackedStamps::Kind kind_of_stamp(const FileStamp& stamp) {
    PackedStamps::Kind kind;
    kind.exists = stamp.exists;
    kind.mode = stamp.mode;
    kind.uid = stamp.uid;
    kind.gid = stamp.gid;
    kind.size_high = high(stamp.size);
    kind.ino_high = uint32_t(stamp.ino >> 32);
    kind.ctime_high = high(stamp.ctime_ns);
    kind.dev = stamp.dev;
    return kind;
}

// libgit2's pass with `opts` into items, in its order.
int libgit2_pass(git_repository* repo, const git_status_options& opts, std::vector<Item>& items) {
    git_status_list* list = nullptr;
    const int error = git_status_list_new(&list, repo, &opts);
    const git_status_list_ptr statuses(list);
    if (error != 0) {
        return error;
    }
    items.clear();
    const size_t count = git_status_list_entrycount(list);
    items.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const git_status_entry* entry = git_status_byindex(list, i);
        Item item;
        item.path = entry->index_to_workdir != nullptr ? entry->index_to_workdir->new_file.path
                                                       : entry->head_to_index->new_file.path;
        if (entry->head_to_index != nullptr) {
            item.old_path = entry->head_to_index->old_file.path;
        }
        item.status = entry->status;
        items.push_back(std::move(item));
    }
    return 0;
}

// libgit2's pass with the ignore and attributes files read afresh: libgit2
// keeps those it read while their time and size stay, and the configured
// ones from its first look at the configuration.
int whole_libgit2_pass(git_repository* repo, const git_status_options& opts,
                       std::vector<Item>& items) {
    const int error = git_attr_cache_flush(repo);
    return error != 0 ? error : libgit2_pass(repo, opts, items);
}

// Every setting, with its level, as one text.
int configuration_text(git_repository* repo, std::string& text) {
    git_config* snapshot = nullptr;
    int error = git_repository_config_snapshot(&snapshot, repo);
    const git_config_ptr config(snapshot);
    git_config_iterator* iterator = nullptr;
    if (error == 0) {
        error = git_config_iterator_new(&iterator, snapshot);
    }
    const git_config_iterator_ptr entries(iterator);
    git_config_entry* entry = nullptr;
    while (error == 0 && (error = git_config_next(&entry, iterator)) == 0) {
        text.append(std::to_string(int(entry->level))).append(1, ' ').append(entry->name);
        text.append(1, '=').append(entry->value != nullptr ? entry->value : "").append(1, '\n');
    }
    return error == GIT_ITEROVER ? 0 : error;
}

} // namespace

namespace {

size_t varint_size(size_t value) {
    size_t size = 1;
    for (; value >= 0x80; value >>= 7) {
        ++size;
    }
    return size;
}

} // namespace

size_t PackedPaths::shared(const char* a, const char* b) {
    size_t length = 0;
    while (a[length] != '\0' && a[length] == b[length]) {
        ++length;
    }
    return length;
}

void PackedPaths::Sizer::add(const char* path) {
    const size_t common = count_ % whole_every == 0 ? 0 : shared(last_, path);
    bytes_ += varint_size(common) + std::strlen(path + common) + 1;
    last_ = path;
    ++count_;
}

void PackedPaths::clear() {
    text_ = std::string();
    starts_ = std::vector<uint32_t>();
    last_ = std::string();
    size_ = 0;
}

void PackedPaths::reserve(const Sizer& sizer) {
    text_.reserve(sizer.bytes());
    starts_.reserve((sizer.count() + whole_every - 1) / whole_every);
}

bool PackedPaths::add(const char* path) {
    const bool whole = size_ % whole_every == 0;
    size_t common = whole ? 0 : shared(last_.c_str(), path);
    const size_t rest = std::strlen(path + common);
    if (text_.size() + varint_size(common) + rest + 1 > UINT32_MAX) {
        return false;
    }
    if (whole) {
        starts_.push_back(uint32_t(text_.size()));
    }
    last_.resize(common);
    last_.append(path + common, rest);
    for (; common >= 0x80; common >>= 7) {
        text_.push_back(char(0x80 | (common & 0x7f)));
    }
    text_.push_back(char(common));
    text_.append(path + last_.size() - rest, rest + 1);
    ++size_;
    return true;
}

const char* PackedPaths::at(size_t i, Cursor& cursor) const {
    if (cursor.index == SIZE_MAX || i < cursor.index ||
        i / whole_every != cursor.index / whole_every) {
        cursor.index = i / whole_every * whole_every - 1; // before that block's first
        cursor.next = starts_[i / whole_every];
    }
    const unsigned char* text = reinterpret_cast<const unsigned char*>(text_.data());
    while (cursor.index + 1 <= i) {
        size_t common = 0;
        for (int shift = 0;; shift += 7) {
            const unsigned char byte = text[cursor.next++];
            common |= size_t(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        const char* rest = text_.data() + cursor.next;
        const size_t length = std::strlen(rest);
        cursor.path.resize(common);
        cursor.path.append(rest, length);
        cursor.next += length + 1;
        ++cursor.index;
    }
    return cursor.path.c_str();
}

void PackedStamps::clear() {
    kind_of_ = {};
    size_low_ = {};
    ino_low_ = {};
    mtime_ns_ = {};
    kind_slots_ = {};
    ctime_low_ = {};
    kinds_ = {};
}

void PackedStamps::assign(size_t count) {
    kind_of_.assign(count, no_kind);
    size_low_.assign(count, 0);
    ino_low_.assign(count, 0);
    mtime_ns_.assign(count, 0);
    ctime_low_.assign(count, 0);
    kinds_.reserve(first_slots / 2);
    if (kind_slots_.size() < first_slots) {
        kind_slots_.assign(first_slots, no_kind);
        for (size_t k = 0; k < kinds_.size(); ++k) {
            slot_of(kinds_[k]) = uint16_t(k);
        }
    }
}

uint16_t& PackedStamps::slot_of(const Kind& kind) {
    uint64_t hash = kind.dev;
    for (const uint64_t field :
         {uint64_t(kind.exists), uint64_t(kind.mode), uint64_t(kind.uid), uint64_t(kind.gid),
          uint64_t(kind.size_high), uint64_t(kind.ino_high), uint64_t(kind.ctime_high)}) {
        hash = (hash ^ field) * 0x100000001b3ULL;
    }
    const size_t mask = kind_slots_.size() - 1;
    for (size_t slot = size_t(hash ^ (hash >> 29));; ++slot) {
        uint16_t& found = kind_slots_[slot & mask];
        if (found == no_kind || kinds_[found] == kind) {
            return found;
        }
    }
}

void PackedStamps::set(size_t i, const FileStamp& stamp, bool trusted, Hint& hint) {
    kind_of_[i] = no_kind;
    if (!trusted) {
        return;
    }
    const Kind kind = kind_of_stamp(stamp);
    if (hint.index == no_kind || !(hint.kind == kind)) {
        const std::lock_guard<std::mutex> guard(kinds_lock_);
        if (slot_of(kind) == no_kind) {
            if (kinds_.size() + 1 >= no_kind) {
                // Past the bound a file is looked at again on each refresh,
                // the others still kept: slower, never a wrong answer.
                return;
            }
            if (2 * (kinds_.size() + 1) > kind_slots_.size()) {
                // Half full at most: all placed again in twice the room.
                kind_slots_.assign(std::max<size_t>(2 * kind_slots_.size(), first_slots), no_kind);
                for (size_t k = 0; k < kinds_.size(); ++k) {
                    slot_of(kinds_[k]) = uint16_t(k);
                }
            }
            kinds_.push_back(kind);
            slot_of(kind) = uint16_t(kinds_.size() - 1);
        }
        hint.index = slot_of(kind);
        hint.kind = kind;
    }
    kind_of_[i] = hint.index;
    size_low_[i] = low(stamp.size);
    ino_low_[i] = uint32_t(stamp.ino);
    mtime_ns_[i] = stamp.mtime_ns;
    ctime_low_[i] = low(stamp.ctime_ns);
}

bool PackedStamps::matches(size_t i, const FileStamp& stamp) const {
    // kinds_ only grows while files are set, never while they are matched.
    return kind_of_[i] != no_kind && kinds_[kind_of_[i]] == kind_of_stamp(stamp) &&
           size_low_[i] == low(stamp.size) && ino_low_[i] == uint32_t(stamp.ino) &&
           mtime_ns_[i] == stamp.mtime_ns && ctime_low_[i] == low(stamp.ctime_ns);
}

void PackedStamps::remap(const std::vector<uint32_t>& from) {
    remap_column(kind_of_, from, no_kind);
    remap_column(size_low_, from, uint32_t(0));
    remap_column(ino_low_, from, uint32_t(0));
    remap_column(mtime_ns_, from, int64_t(0));
    remap_column(ctime_low_, from, uint32_t(0));
}

bool StatusSnapshot::kind_of(const git_index_entry& entry, std::vector<EntryKind>& kinds,
                             uint16_t& kind) {
    EntryKind now;
    now.mode = entry.mode;
    now.flags = uint16_t(entry.flags & ~GIT_INDEX_ENTRY_NAMEMASK);
    now.flags_extended = entry.flags_extended;
    const auto found = std::find(kinds.begin(), kinds.end(), now);
    if (found == kinds.end() && kinds.size() > UINT16_MAX) {
        return false;
    }
    kind = uint16_t(found - kinds.begin());
    if (found == kinds.end()) {
        kinds.push_back(now);
    }
    return true;
}

bool StatusSnapshot::same_entry(size_t kept, const git_index_entry& entry) const {
    const EntryKind& kind = entry_kinds_[entry_kind_of_[kept]];
    return git_oid_equal(&entry_ids_[kept], &entry.id) && kind.mode == entry.mode &&
           kind.flags == uint16_t(entry.flags & ~GIT_INDEX_ENTRY_NAMEMASK) &&
           kind.flags_extended == entry.flags_extended;
}

int StatusSnapshot::list(git_repository* repo, const git_status_options& opts,
                         const std::string& prefix, std::vector<Item>& items) {
    Basis basis;
    bool provable = false;
    int error = read_basis(repo, opts, prefix, basis, provable);
    if (error != 0 || !provable) {
        kept_ = false;
        return error != 0 ? error : whole_libgit2_pass(repo, opts, items);
    }
    if (kept_ && basis.key == basis_.key && basis.configuration == basis_.configuration) {
        bool done = false;
        error = refresh(repo, opts, prefix, basis, items, done);
        if (error != 0 || done) {
            return error;
        }
    }
    return whole_pass(repo, opts, prefix, basis, items);
}

int StatusSnapshot::read_basis(git_repository* repo, const git_status_options& opts,
                               const std::string& prefix, Basis& basis, bool& provable) {
    provable = false;
    const char* workdir = git_repository_workdir(repo);
    if (!file_stamps_supported() || workdir == nullptr) {
        return 0;
    }
    basis.key = std::string(workdir) + '\0' + git_repository_path(repo) + '\0' + prefix + '\0' +
                std::to_string(opts.flags) + '\0' + std::to_string(int(opts.show));
    int error = git_reference_name_to_id(&basis.head, repo, "HEAD");
    if (error == GIT_ENOTFOUND || error == GIT_EUNBORNBRANCH) {
        git_error_clear(); // an unborn branch: no commit, an empty tree
        basis.head = git_oid();
        error = 0;
    }
    if (error == 0) {
        error = configuration_text(repo, basis.configuration);
    }
    git_index* held = nullptr;
    if (error == 0) {
        error = git_repository_index(&held, repo);
    }
    const git_index_ptr index(held);
    if (error != 0) {
        return error;
    }
    // As libgit2's pass would, the index is read again when its file
    // changed (a stage or a commit by git); then it must be the one on
    // disk, byte for byte.
    if (git_index_read(held, false) != 0) {
        git_error_clear(); // left to the pass, which reports it
    }
    basis.index = IndexBatch::on_disk(git_index_path(held));
    provable = basis.index.exists && basis.index == IndexBatch::held(held);
    return 0;
}

bool StatusSnapshot::unchanged(Looked& looked, std::vector<std::pair<size_t, FileStamp>>& changed) {
    std::vector<unsigned char> differs(watched_.size(), 0);
    in_parallel(watched_.size(), "", [&](size_t i, Worker& worker) {
        FileStamp stamp;
        differs[i] = !worker.reader.read(watched_[i].path.c_str(), stamp) ||
                     stamp != watched_[i].stamp || !trusted(stamp, watched_[i].seen_at);
    });
    std::vector<size_t> folders;
    for (size_t i = 0; i < differs.size(); ++i) {
        if (differs[i] && watched_[i].path.back() != '/') {
            return false; // a rule file
        }
        if (differs[i]) {
            folders.push_back(i);
        }
    }
    if (!folders.empty() && !relist(folders, looked)) {
        return false;
    }
    // Only the few stamps that changed are held.
    std::mutex lock;
    in_parallel(files_.size(), workdir_, [&](size_t i, Worker& worker) {
        FileStamp now;
        if (!worker.reader.read(files_.at(i, worker.cursor), now) ||
            !file_stamps_.matches(i, now)) {
            const std::lock_guard<std::mutex> guard(lock);
            changed.emplace_back(i, now);
        }
    });
    return true;
}

namespace {

// A folder's listing as kept: each entry's kind ('f', 'd' or 'l'), the
// length of what its name shares with the name before (a varint), the rest
// of the name and a NUL, in one block of its exact size. The names of a
// folder are in order and mostly alike, and a large project keeps thousands
// of listings for as long as the editor runs.
std::string packed_listing(const std::string& listing) {
    std::string packed;
    std::string_view last;
    for (size_t pass = 0; pass < 2; ++pass) {
        size_t bytes = 0;
        last = {};
        for (size_t start = 0; start < listing.size();) {
            const size_t end = listing.find('\0', start);
            const std::string_view name(listing.data() + start + 1, end - start - 1);
            size_t common = 0;
            while (common < name.size() && common < last.size() && name[common] == last[common]) {
                ++common;
            }
            if (pass == 0) {
                bytes += 1 + varint_size(common) + name.size() - common + 1;
            } else {
                packed.push_back(listing[start]);
                size_t value = common;
                for (; value >= 0x80; value >>= 7) {
                    packed.push_back(char(0x80 | (value & 0x7f)));
                }
                packed.push_back(char(value));
                packed.append(name.substr(common)).push_back('\0');
            }
            last = name;
            start = end + 1;
        }
        if (pass == 0) {
            packed.reserve(bytes);
        }
    }
    return packed;
}

// The entries of a kept listing, each its kind and name, in name order.
std::vector<std::string> listed_names(const std::string& packed) {
    std::vector<std::string> names;
    std::string name;
    for (size_t at = 0; at < packed.size();) {
        const char kind = packed[at++];
        size_t common = 0;
        for (int shift = 0;; shift += 7) {
            const unsigned char byte = static_cast<unsigned char>(packed[at++]);
            common |= size_t(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        const size_t end = packed.find('\0', at);
        name.resize(std::min(common, name.size()));
        name.append(packed, at, end - at);
        names.push_back(kind + name);
        at = end + 1;
    }
    return names;
}

bool is_beneath(const std::string& path, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
        return path.compare(0, folder.size(), folder) == 0;
    });
}

} // namespace

bool StatusSnapshot::relist(const std::vector<size_t>& folders, Looked& looked) {
    int64_t seen_at = 0;
    if (folders.size() > most_changed || !file_system_now(gitdir_, seen_at)) {
        return false;
    }
    std::string listing;
    std::vector<std::string> subfolders;
    std::vector<std::string> came;
    std::vector<std::string> gone; // absolute, with the final '/'
    for (const size_t i : folders) {
        Watched& folder = watched_[i];
        if (is_beneath(folder.path, gone)) {
            continue; // went with a folder above it
        }
        FileStamp stamp;
        bool holds_git = false;
        if (!read_stamp(folder.path, stamp) ||
            !list_folder(folder.path, listing, subfolders, holds_git) ||
            (holds_git && folder.path != workdir_)) {
            return false;
        }
        // Both listings are in name order: a merge of the two.
        std::string packed = packed_listing(listing);
        const std::vector<std::string> before = listed_names(folder.listing);
        const std::vector<std::string> after = listed_names(packed);
        const std::string relative = folder.path.substr(workdir_.size());
        const auto look = [&](std::string_view entry, bool added) {
            const std::string path = relative + std::string(entry.substr(1));
            if (entry[0] != 'd') {
                looked.insert(path);
            } else {
                looked.insert(path + '/');
                (added ? came : gone).push_back(workdir_ + path + '/');
            }
        };
        size_t b = 0;
        size_t a = 0;
        while (b < before.size() || a < after.size()) {
            const int order = b == before.size()  ? 1
                              : a == after.size() ? -1
                                                  : before[b].substr(1).compare(after[a].substr(1));
            if (order == 0 && before[b][0] == after[a][0]) {
                ++b;
                ++a;
                continue;
            }
            if (order <= 0) {
                look(before[b++], false);
            }
            if (order >= 0) {
                look(after[a++], true);
            }
        }
        folder.stamp = stamp;
        folder.seen_at = seen_at;
        folder.listing = std::move(packed);
    }
    if (looked.size() > most_changed) {
        return false;
    }
    // What went is no longer watched; what came is, as seen now.
    watched_.erase(
        std::remove_if(watched_.begin(), watched_.end(),
                       [&](const Watched& watched) { return is_beneath(watched.path, gone); }),
        watched_.end());
    return came.empty() || watch_folders(came, false, seen_at, Spread().threads);
}

bool StatusSnapshot::watch_folders(std::vector<std::string> folders, bool root_is_project,
                                   int64_t seen_at, size_t threads) {
    // A level of the tree at a time, its folders in parallel, each stamped
    // before it is listed.
    struct Listed {
        FileStamp stamp;
        std::string listing;
        std::vector<std::string> subfolders;
        bool read = false;
    };
    const size_t first_new = watched_.size();
    for (bool top = true; !folders.empty(); top = false) {
        std::vector<Listed> listed(folders.size());
        in_parallel(folders.size(), "",
                    [&](size_t i, Worker&) {
                        bool holds_git = false;
                        Listed& folder = listed[i];
                        std::string listing;
                        folder.read =
                            read_stamp(folders[i], folder.stamp) &&
                            list_folder(folders[i], listing, folder.subfolders, holds_git) &&
                            (!holds_git || folders[i] == workdir_);
                        folder.listing = packed_listing(listing);
                    },
                    {8, threads});
        std::vector<std::string> below;
        for (size_t i = 0; i < folders.size(); ++i) {
            Listed& folder = listed[i];
            if (!folder.read) {
                return false; // a nested repository, or one that cannot be listed
            }
            watched_.push_back({folders[i], folder.stamp, seen_at, std::move(folder.listing)});
            if (!top || !root_is_project) {
                for (const char* name : rule_files) {
                    watched_.push_back({folders[i] + name, {}, seen_at, ""});
                }
            }
            for (const std::string& name : folder.subfolders) {
                below.push_back(folders[i] + name + "/");
            }
        }
        folders = std::move(below);
    }
    if (root_is_project) {
        return true; // the rule files are stamped with the others
    }
    // libgit2 may hold rule files of a folder of that name from before: a
    // folder that came with some is a whole pass.
    for (size_t i = first_new; i < watched_.size(); ++i) {
        Watched& watched = watched_[i];
        if (watched.path.back() != '/' &&
            (!read_stamp(watched.path, watched.stamp) || watched.stamp.exists)) {
            return false;
        }
    }
    return true;
}

int StatusSnapshot::whole_pass(git_repository* repo, const git_status_options& opts,
                               const std::string& prefix, const Basis& basis,
                               std::vector<Item>& items) {
    kept_ = false;
    git_index* held = nullptr;
    int error = git_repository_index(&held, repo);
    const git_index_ptr index(held);
    if (error != 0) {
        return error;
    }
    // What lies outside the project's folders is stamped before libgit2's
    // pass; the project's folders, their rule files and the tracked files
    // beside it, each proven unchanged since the clock was read before the
    // pass (see `unchanged_since` and `watch_project`).
    const bool prepared = keep_tracked(repo, held, prefix) && stamp_outer_rules(repo, prefix);
    // Every tracked file, any time after seen_at_, on threads of the calling
    // thread's making (each stamp takes no memory).
    std::atomic<bool> files_stamped{prepared};
    const auto stamp = [&](size_t i, Worker& worker) {
        FileStamp now;
        if (!worker.reader.read(files_.at(i, worker.cursor), now)) {
            files_stamped = false;
            return;
        }
        file_stamps_.set(i, now, unchanged_since(now, seen_at_), worker.hint);
    };
    Crew<decltype(stamp)> files(prepared ? files_.size() : 0, workdir_, stamp, 1024);
    files.start(beside_pass);
    std::atomic<bool> folders_stamped{prepared};
    Beside folders([&] {
        if (folders_stamped && !watch_project(prefix)) {
            folders_stamped = false;
        }
    });
    error = whole_libgit2_pass(repo, opts, items);
    files.join();
    folders.join();
    const bool stamped = files_stamped && folders_stamped;
    // Kept only when the pass read the index that was stamped with. Its
    // ids are taken only now, once the pass has freed what it held, so that
    // they do not add to its peak; the entries are those the paths came from
    // (the index was not read again).
    if (error != 0 || !stamped || !files_stamped || IndexBatch::held(held) != basis.index ||
        !keep_ids(held, prefix)) {
        return error;
    }
    basis_ = basis;
    items_ = items;
    in_path_order_ = std::is_sorted(items_.begin(), items_.end(),
                                    [](const Item& a, const Item& b) { return a.path < b.path; }) &&
                     std::all_of(items_.begin(), items_.end(), [](const Item& item) {
                         return item.old_path.empty() || item.old_path == item.path;
                     });
    kept_ = true;
    return 0;
}

bool StatusSnapshot::keep_tracked(git_repository* repo, git_index* index,
                                  const std::string& prefix) {
    workdir_ = git_repository_workdir(repo);
    gitdir_ = git_repository_path(repo);
    watched_.clear();
    files_.clear();
    entry_ids_.clear();
    entry_kind_of_.clear();
    entry_kinds_ = {};
    file_stamps_.clear();
    if (!file_system_now(gitdir_, seen_at_)) {
        return false;
    }
    // The tracked files of the project; a submodule or a conflict has more
    // to it than a stamp says. Counted first, so that each column is made
    // at its size.
    const size_t count = git_index_entrycount(index);
    PackedPaths::Sizer sizer;
    for (size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (entry == nullptr || git_index_entry_stage(entry) != 0 ||
            entry->mode == GIT_FILEMODE_COMMIT) {
            return false;
        }
        if (std::strncmp(entry->path, prefix.c_str(), prefix.size()) == 0) {
            sizer.add(entry->path);
        }
    }
    if (!keep_paths(index, prefix, sizer)) {
        return false;
    }
    file_stamps_.assign(files_.size());
    return true;
}

bool StatusSnapshot::stamp_outer_rules(git_repository* repo, const std::string& prefix) {
    // The rule files of the folders above the project and of the project's
    // own folder, and those the configuration names.
    for (size_t slash = prefix.find('/'); slash != std::string::npos;
         slash = prefix.find('/', slash + 1)) {
        for (const char* name : rule_files) {
            watched_.push_back({workdir_ + prefix.substr(0, slash + 1) + name, {}, seen_at_, ""});
        }
    }
    for (const char* name : rule_files) {
        watched_.push_back({workdir_ + name, {}, seen_at_, ""});
    }
    git_config* snapshot = nullptr;
    if (git_repository_config_snapshot(&snapshot, repo) != 0) {
        git_error_clear();
        return false;
    }
    const git_config_ptr config(snapshot);
    for (std::string& path :
         outside_rule_files(repo, config.get(), IGNORE_RULES | ATTRIBUTE_RULES)) {
        watched_.push_back({std::move(path), {}, seen_at_, ""});
    }
    for (Watched& watched : watched_) {
        if (!read_stamp(watched.path, watched.stamp)) {
            return false;
        }
    }
    return true;
}

bool StatusSnapshot::watch_project(const std::string& prefix) {
    // Each folder is stamped, listed, and stamped again once all are
    // listed: a stamp unchanged and older than seen_at_ proves that no name
    // came or went in the folder from seen_at_ until the second stamp, so
    // that the listing is the one libgit2 saw, whenever in that time it
    // looked, and a change after the second stamp makes another. The rule
    // files of those folders are stamped between: one there must be older
    // than seen_at_ (see `unchanged_since`); one not there was not there
    // from seen_at_ until its folder's second stamp, as its folder's names
    // did not change.
    const size_t first = watched_.size();
    if (!watch_folders({workdir_ + prefix}, true, seen_at_, beside_pass)) {
        return false;
    }
    std::atomic<bool> proven{true};
    for (const bool folders : {false, true}) {
        in_parallel(watched_.size() - first, "",
                    [&](size_t i, Worker& worker) {
                        Watched& watched = watched_[first + i];
                        if ((watched.path.back() == '/') != folders) {
                            return;
                        }
                        FileStamp now;
                        if (!worker.reader.read(watched.path.c_str(), now) ||
                            (folders ? now != watched.stamp || !unchanged_since(now, seen_at_)
                                     : now.exists && !unchanged_since(now, seen_at_))) {
                            proven = false;
                        }
                        watched.stamp = now;
                    },
                    {1024, beside_pass});
    }
    return proven;
}

bool StatusSnapshot::keep_paths(git_index* index, const std::string& prefix,
                                const PackedPaths::Sizer& sizer) {
    // The old block goes first, so that the kept paths are never held twice.
    PackedPaths paths;
    files_.clear();
    paths.reserve(sizer);
    const size_t count = git_index_entrycount(index);
    for (size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (std::strncmp(entry->path, prefix.c_str(), prefix.size()) == 0 &&
            !paths.add(entry->path)) {
            return false;
        }
    }
    files_ = std::move(paths);
    return true;
}

bool StatusSnapshot::keep_ids(git_index* index, const std::string& prefix) {
    BlockColumn<git_oid> ids;
    BlockColumn<uint16_t> kinds;
    entry_ids_.clear();
    entry_kind_of_.clear();
    ids.reserve(files_.size());
    kinds.reserve(files_.size());
    const size_t count = git_index_entrycount(index);
    for (size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        uint16_t kind = 0;
        if (std::strncmp(entry->path, prefix.c_str(), prefix.size()) != 0) {
            continue;
        }
        if (!kind_of(*entry, entry_kinds_, kind)) {
            return false;
        }
        ids.push_back(entry->id);
        kinds.push_back(kind);
    }
    if (ids.size() != files_.size()) {
        return false; // not the entries the paths came from
    }
    entry_ids_ = std::move(ids);
    entry_kind_of_ = std::move(kinds);
    return true;
}

bool StatusSnapshot::take_index(git_index* index, const std::string& prefix, Looked& looked) {
    if ((git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0) {
        return false; // another order of paths, and other matches
    }
    // First which kept file each tracked file of the new index is, if any;
    // then each column again from the new index or the kept one, one at a
    // time, so that the kept files are not held twice.
    std::vector<uint32_t> from;
    PackedPaths::Sizer sizer;
    size_t kept = 0;
    PackedPaths::Cursor cursor;
    const auto kept_path = [&] { return files_.at(kept, cursor); };
    const auto look = [&](const char* path) {
        looked.insert(path);
        return looked.size() <= most_changed;
    };
    const size_t count = git_index_entrycount(index);
    from.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (entry == nullptr || git_index_entry_stage(entry) != 0 ||
            entry->mode == GIT_FILEMODE_COMMIT) {
            return false;
        }
        if (std::strncmp(entry->path, prefix.c_str(), prefix.size()) != 0) {
            continue;
        }
        for (; kept < files_.size() && std::strcmp(kept_path(), entry->path) < 0; ++kept) {
            if (!look(kept_path())) {
                return false; // out of the index
            }
        }
        sizer.add(entry->path);
        if (kept < files_.size() && std::strcmp(kept_path(), entry->path) == 0) {
            from.push_back(uint32_t(kept));
            if (!same_entry(kept, *entry) && !look(entry->path)) {
                return false;
            }
            ++kept;
        } else {
            // Not stamped yet: it differs from any file there now.
            from.push_back(PackedStamps::none);
            if (!look(entry->path)) {
                return false;
            }
        }
    }
    for (; kept < files_.size(); ++kept) {
        if (!look(kept_path())) {
            return false;
        }
    }
    if (from.size() >= PackedStamps::none) {
        return false;
    }
    if (!keep_paths(index, prefix, sizer) || !keep_ids(index, prefix)) {
        return false;
    }
    file_stamps_.remap(from);
    return true;
}

int StatusSnapshot::take_head(git_repository* repo, const git_oid& head, const std::string& prefix,
                              Looked& looked, bool& provable) {
    provable = false;
    git_tree* trees[2] = {nullptr, nullptr};
    const git_oid* commits[2] = {&basis_.head, &head};
    git_tree_ptr held[2];
    for (int side = 0; side < 2; ++side) {
        if (git_oid_is_zero(commits[side])) {
            continue; // an unborn branch: the empty tree
        }
        git_commit* found = nullptr;
        int error = git_commit_lookup(&found, repo, commits[side]);
        const git_commit_ptr commit(found);
        if (error == 0) {
            error = git_commit_tree(&trees[side], commit.get());
        }
        held[side].reset(trees[side]);
        if (error == GIT_ENOTFOUND) {
            git_error_clear(); // the kept commit is gone: nothing to compare with
            return 0;
        }
        if (error != 0) {
            return error;
        }
    }
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    char* project[] = {const_cast<char*>(prefix.c_str())};
    if (!prefix.empty()) {
        options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
        options.pathspec = {project, 1};
    }
    git_diff* made = nullptr;
    const int error = git_diff_tree_to_tree(&made, repo, trees[0], trees[1], &options);
    const git_diff_ptr diff(made);
    if (error != 0) {
        return error;
    }
    const size_t count = git_diff_num_deltas(made);
    if (count > most_changed) {
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(made, i);
        if (delta->old_file.mode == GIT_FILEMODE_COMMIT ||
            delta->new_file.mode == GIT_FILEMODE_COMMIT) {
            return 0;
        }
        looked.insert(delta->old_file.path);
        looked.insert(delta->new_file.path);
    }
    provable = looked.size() <= most_changed;
    return 0;
}

namespace {

// Whether `path` is one of `looked`, or beneath one of them as libgit2's
// path list matches: "dir" and "dir/" both take in "dir/any".
bool is_looked(const std::set<std::string>& looked, const std::string& path) {
    if (looked.count(path) != 0) {
        return true;
    }
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (looked.count(path.substr(0, slash)) != 0 ||
            looked.count(path.substr(0, slash + 1)) != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

int StatusSnapshot::refresh(git_repository* repo, const git_status_options& opts,
                            const std::string& prefix, const Basis& basis, std::vector<Item>& items,
                            bool& done) {
    done = false;
    kept_ = false; // until the list is whole again
    Looked looked;
    git_index* held = nullptr;
    int error = git_repository_index(&held, repo);
    const git_index_ptr index(held);
    if (error != 0) {
        return error;
    }
    const bool staged_changed =
        !(basis.index == basis_.index) || !git_oid_equal(&basis.head, &basis_.head);
    if (!(basis.index == basis_.index) && !take_index(held, prefix, looked)) {
        return 0;
    }
    if (!git_oid_equal(&basis.head, &basis_.head)) {
        bool provable = false;
        error = take_head(repo, basis.head, prefix, looked, provable);
        if (error != 0 || !provable) {
            return error;
        }
    }
    std::vector<std::pair<size_t, FileStamp>> changed;
    if (!unchanged(looked, changed)) {
        return 0;
    }
    if (looked.empty() && changed.empty()) {
        basis_ = basis;
        items = items_;
        kept_ = done = true;
        return 0;
    }
    if (!in_path_order_ || (git_index_caps(held) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0) {
        return 0; // a rename in the list, a change may undo it; paths matched in any case
    }
    PackedPaths::Cursor cursor;
    for (const auto& file : changed) {
        looked.insert(files_.at(file.first, cursor));
    }
    int64_t seen_at = 0;
    if (looked.size() > most_changed || !file_system_now(gitdir_, seen_at)) {
        return 0;
    }
    // Both sides of these paths, without renames: the whole list is
    // refused below where one could be found.
    std::vector<char*> pathspec;
    for (const std::string& path : looked) {
        pathspec.push_back(const_cast<char*>(path.c_str()));
    }
    git_status_options limited = opts;
    limited.flags &= ~unsigned(GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX);
    limited.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
    limited.pathspec = {pathspec.data(), pathspec.size()};
    std::vector<Item> found;
    error = libgit2_pass(repo, limited, found);
    if (error != 0) {
        return error;
    }
    git_oid head = {};
    if (IndexBatch::held(held) != basis.index ||
        (git_reference_name_to_id(&head, repo, "HEAD") == 0 ? !git_oid_equal(&head, &basis.head)
                                                            : !git_oid_is_zero(&basis.head))) {
        git_error_clear();
        return 0; // another index or HEAD came meanwhile
    }
    std::vector<Item> merged;
    merged.reserve(items_.size() + found.size());
    auto next = found.begin();
    for (const Item& item : items_) {
        for (; next != found.end() && next->path < item.path; ++next) {
            merged.push_back(*next);
        }
        if (next != found.end() && next->path == item.path) {
            merged.push_back(*next++);
        } else if (!is_looked(looked, item.path)) {
            merged.push_back(item);
        }
    }
    merged.insert(merged.end(), next, found.end());
    const auto any = [&](unsigned int bits) {
        return std::any_of(merged.begin(), merged.end(),
                           [bits](const Item& item) { return (item.status & bits) != 0; });
    };
    if (!std::is_sorted(merged.begin(), merged.end(),
                        [](const Item& a, const Item& b) { return a.path < b.path; }) ||
        (staged_changed && any(GIT_STATUS_INDEX_NEW) &&
         any(GIT_STATUS_INDEX_DELETED | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_TYPECHANGE))) {
        return 0; // a rename libgit2 could pair up
    }
    PackedStamps::Hint hint;
    for (const auto& [i, now] : changed) {
        file_stamps_.set(i, now, trusted(now, seen_at), hint);
    }
    basis_ = basis;
    items_ = std::move(merged);
    items = items_;
    kept_ = done = true;
    return 0;
}

} // namespace velto
