#include "git_status_snapshot.h"

#include "git_handles.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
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

// Calls each(i, reader) for every i below `count`, spread over a few threads
// when there are many, each with its own reader; each touches only what
// belongs to i.
template <typename Each> void in_parallel(size_t count, Each each) {
    constexpr size_t chunk = 1024;
    const size_t threads =
        std::min<size_t>({8, std::max(1u, std::thread::hardware_concurrency()), count / chunk});
    std::atomic<size_t> next{0};
    const auto work = [&] {
        StampReader reader;
        for (size_t start; (start = next.fetch_add(chunk)) < count;) {
            for (size_t i = start; i < std::min(start + chunk, count); ++i) {
                each(i, reader);
            }
        }
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break; // the threads there are do it all
        }
    }
    work();
    for (std::thread& thread : pool) {
        thread.join();
    }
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

// The ignore and attributes files outside the working tree that libgit2
// reads: the repository's, the configured ones, the user's and the system's.
std::vector<std::string> outside_rule_files(git_repository* repo) {
    std::vector<std::string> paths;
    for (const char* folder : {git_repository_path(repo), git_repository_commondir(repo)}) {
        paths.push_back(std::string(folder) + "info/exclude");
        paths.push_back(std::string(folder) + "info/attributes");
    }
    git_config* snapshot = nullptr;
    if (git_repository_config_snapshot(&snapshot, repo) == 0) {
        const git_config_ptr config(snapshot);
        for (const char* name : {"core.excludesfile", "core.attributesfile"}) {
            OwnedBuf path;
            if (git_config_get_path(&path.buf, snapshot, name) == 0) {
                paths.emplace_back(path.buf.ptr, path.buf.size);
            }
        }
    }
    const std::pair<int, std::vector<const char*>> searched[] = {
        {GIT_CONFIG_LEVEL_XDG, {"ignore", "attributes"}},
        {GIT_CONFIG_LEVEL_SYSTEM, {"gitattributes"}},
    };
    for (const auto& [level, names] : searched) {
        OwnedBuf list;
        if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &list.buf) != 0) {
            continue;
        }
        const std::string folders(list.buf.ptr, list.buf.size);
        for (size_t start = 0; start <= folders.size();) {
            size_t end = folders.find(GIT_PATH_LIST_SEPARATOR, start);
            end = end == std::string::npos ? folders.size() : end;
            if (end > start) {
                for (const char* name : names) {
                    paths.push_back(folders.substr(start, end - start) + "/" + name);
                }
            }
            start = end + 1;
        }
    }
    git_error_clear();
    return paths;
}

} // namespace

int StatusSnapshot::list(git_repository* repo, const git_status_options& opts,
                         const std::string& prefix, std::vector<Item>& items) {
    Basis basis;
    bool provable = false;
    int error = read_basis(repo, opts, prefix, basis, provable);
    if (error != 0 || !provable) {
        kept_ = false;
        return error != 0 ? error : whole_libgit2_pass(repo, opts, items);
    }
    if (kept_ && basis == basis_) {
        std::vector<size_t> changed;
        std::vector<FileStamp> now;
        if (unchanged(changed, now)) {
            if (changed.empty()) {
                items = items_;
                return 0;
            }
            if (changed.size() <= most_changed && in_path_order_) {
                return partial_pass(repo, opts, prefix, basis, changed, now, items);
            }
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
    // The index libgit2 will use is the one on disk, byte for byte.
    basis.index = IndexBatch::on_disk(git_index_path(held));
    provable = basis.index.exists && basis.index == IndexBatch::held(held);
    return 0;
}

bool StatusSnapshot::unchanged(std::vector<size_t>& changed, std::vector<FileStamp>& now) {
    std::vector<unsigned char> differs(watched_.size(), 0);
    in_parallel(watched_.size(), [&](size_t i, StampReader& reader) {
        FileStamp stamp;
        differs[i] = !reader.read(watched_[i].path.c_str(), stamp) || stamp != watched_[i].stamp ||
                     !trusted(stamp, watched_[i].seen_at);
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
    if (!folders.empty() && !listings_unchanged(folders)) {
        return false;
    }
    now.assign(files_.size(), FileStamp());
    std::vector<unsigned char> file_differs(files_.size(), 0);
    in_parallel(files_.size(), [&](size_t i, StampReader& reader) {
        const bool read = reader.read(files_[i], now[i]);
        file_differs[i] = !read || now[i] != file_stamps_[i] || !trusted(now[i], file_seen_at_[i]);
    });
    for (size_t i = 0; i < file_differs.size(); ++i) {
        if (file_differs[i]) {
            changed.push_back(i);
        }
    }
    return true;
}

bool StatusSnapshot::listings_unchanged(const std::vector<size_t>& folders) {
    int64_t seen_at = 0;
    if (folders.size() > most_changed || !file_system_now(gitdir_, seen_at)) {
        return false;
    }
    std::string listing;
    std::vector<std::string> subfolders;
    for (const size_t i : folders) {
        Watched& folder = watched_[i];
        FileStamp stamp;
        bool holds_git = false;
        if (!read_stamp(folder.path, stamp) ||
            !list_folder(folder.path, listing, subfolders, holds_git) ||
            listing != folder.listing || (holds_git && folder.path != workdir_)) {
            return false;
        }
        folder.stamp = stamp;
        folder.seen_at = seen_at;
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
    const bool stamped = stamp_everything(repo, held, prefix);
    error = whole_libgit2_pass(repo, opts, items);
    // Kept only when the pass read the index that was stamped with.
    if (error != 0 || !stamped || IndexBatch::held(held) != basis.index) {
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

bool StatusSnapshot::stamp_everything(git_repository* repo, git_index* index,
                                      const std::string& prefix) {
    workdir_ = git_repository_workdir(repo);
    gitdir_ = git_repository_path(repo);
    watched_.clear();
    files_.clear();
    file_stamps_.clear();
    file_seen_at_.clear();
    if (!file_system_now(gitdir_, seen_at_)) {
        return false;
    }
    // The tracked files of the project; a submodule or a conflict has more
    // to it than a stamp says.
    const size_t count = git_index_entrycount(index);
    for (size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (entry == nullptr || git_index_entry_stage(entry) != 0 ||
            entry->mode == GIT_FILEMODE_COMMIT) {
            return false;
        }
        if (std::strncmp(entry->path, prefix.c_str(), prefix.size()) == 0) {
            files_.add(workdir_, entry->path);
        }
    }
    // The rule files of the folders above the project, and every folder of
    // the project, each stamped before it is listed; a nested repository
    // keeps its own state.
    for (size_t slash = prefix.find('/'); slash != std::string::npos;
         slash = prefix.find('/', slash + 1)) {
        for (const char* name : rule_files) {
            watched_.push_back({workdir_ + prefix.substr(0, slash + 1) + name, {}, seen_at_, ""});
        }
    }
    for (const char* name : rule_files) {
        watched_.push_back({workdir_ + name, {}, seen_at_, ""});
    }
    std::vector<std::string> folders = {workdir_ + prefix};
    std::vector<std::string> names;
    std::string listing;
    for (size_t next = 0; next < folders.size(); ++next) {
        const std::string folder = folders[next];
        FileStamp stamp;
        bool holds_git = false;
        if (!read_stamp(folder, stamp) || !list_folder(folder, listing, names, holds_git) ||
            (holds_git && folder != workdir_)) {
            return false;
        }
        watched_.push_back({folder, stamp, seen_at_, listing});
        if (next > 0) {
            for (const char* name : rule_files) {
                watched_.push_back({folder + name, {}, seen_at_, ""});
            }
        }
        for (const std::string& name : names) {
            folders.push_back(folder + name + "/");
        }
    }
    for (std::string& path : outside_rule_files(repo)) {
        watched_.push_back({std::move(path), {}, seen_at_, ""});
    }
    std::atomic<bool> read{true};
    in_parallel(watched_.size(), [&](size_t i, StampReader& reader) {
        if (watched_[i].path.back() != '/' &&
            !reader.read(watched_[i].path.c_str(), watched_[i].stamp)) {
            read = false;
        }
    });
    file_stamps_.assign(files_.size(), FileStamp());
    file_seen_at_.assign(files_.size(), seen_at_);
    in_parallel(files_.size(), [&](size_t i, StampReader& reader) {
        if (!reader.read(files_[i], file_stamps_[i])) {
            read = false;
        }
    });
    return read;
}

int StatusSnapshot::partial_pass(git_repository* repo, const git_status_options& opts,
                                 const std::string& prefix, const Basis& basis,
                                 const std::vector<size_t>& changed,
                                 const std::vector<FileStamp>& now, std::vector<Item>& items) {
    kept_ = false;
    int64_t seen_at = 0;
    git_index* held = nullptr;
    int error = git_repository_index(&held, repo);
    const git_index_ptr index(held);
    if (error != 0) {
        return error;
    }
    if (!file_system_now(gitdir_, seen_at)) {
        return whole_pass(repo, opts, prefix, basis, items);
    }
    std::vector<std::string> paths;
    std::vector<char*> pathspec;
    for (const size_t i : changed) {
        paths.emplace_back(files_[i] + workdir_.size());
    }
    for (std::string& path : paths) {
        pathspec.push_back(path.data());
    }
    // The working-tree side alone: the staged side, HEAD's whole tree
    // against the index, is as it was.
    git_status_options limited = opts;
    limited.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
    limited.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
    limited.pathspec = {pathspec.data(), pathspec.size()};
    std::vector<Item> found;
    error = libgit2_pass(repo, limited, found);
    if (error != 0) {
        return error;
    }
    if (IndexBatch::held(held) != basis.index) {
        return whole_pass(repo, opts, prefix, basis, items); // another index came meanwhile
    }
    // The staged side of these paths is as it was: the index and HEAD are.
    std::map<std::string, unsigned int> worktree;
    for (const std::string& path : paths) {
        worktree[path] = 0;
    }
    for (const Item& item : found) {
        const auto at = worktree.find(item.path);
        if (at != worktree.end()) {
            at->second = item.status & ~index_bits;
        }
    }
    std::vector<Item> merged;
    auto next = worktree.begin();
    const auto add_new_before = [&](const std::string* path) {
        for (; next != worktree.end() && (path == nullptr || next->first < *path); ++next) {
            if (next->second != 0) {
                merged.push_back({next->first, "", next->second});
            }
        }
    };
    for (const Item& item : items_) {
        add_new_before(&item.path);
        Item kept = item;
        if (next != worktree.end() && next->first == item.path) {
            kept.status = (item.status & index_bits) | next->second;
            ++next;
        }
        if (kept.status != 0) {
            merged.push_back(std::move(kept));
        }
    }
    add_new_before(nullptr);
    for (const size_t i : changed) {
        file_stamps_[i] = now[i];
        file_seen_at_[i] = seen_at;
    }
    items_ = std::move(merged);
    items = items_;
    kept_ = true;
    return 0;
}

} // namespace velto
