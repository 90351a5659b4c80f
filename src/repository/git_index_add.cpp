#include "git_index_add.h"

#include "git_change_monitor.h"
#include "git_file_stamp.h"
#include "git_file_system.h"
#include "git_handles.h"
#include "git_index_batch.h"
#include "git_paths.h"
#include "git_rule_files.h"
#include "git_settings.h"

#include <git2/sys/odb_backend.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {

namespace {

// Larger files are streamed by libgit2 rather than held whole in memory.
constexpr uint64_t held_whole = uint64_t(64) << 20;

using odb_ptr = unique_ptr_deleter<git_odb, git_odb_free>;

// The settings that decide how a file is stored, read from one snapshot of
// the configuration (the repository's index keeps what they were when it was
// opened).
struct Settings {
    bool readable = false;
    // core.autocrlf may convert line endings on their way in ("true",
    // "input", or what libgit2 reads its own way).
    bool converts_line_endings = true;
    bool attributes_file = true;          // core.attributesFile names one
    bool refuses_lossy_conversion = true; // core.safecrlf true
    bool trusts_executable_bit = true;
    bool symlinks = true;
    bool ignores_case = true;
    // The attributes and ignore files outside the working tree that libgit2
    // would read.
    std::vector<std::string> outside_attribute_files;
    std::vector<std::string> outside_ignore_files;
    // core.excludesFile names a file that cannot be found.
    bool excludes_file_unresolved = true;
    // The configuration includes other files, which its stamps do not cover.
    bool includes = true;

    Settings() = default;
    explicit Settings(git_repository* repo) {
        git_config* snapshot = nullptr;
        if (git_repository_config_snapshot(&snapshot, repo) != 0) {
            git_error_clear();
            return;
        }
        const git_config_ptr config(snapshot);
        includes = has_includes(config.get());
        const std::string autocrlf = setting_text(config.get(), "core.autocrlf");
        int enabled = 0;
        converts_line_endings = !autocrlf.empty() &&
                                (git_config_parse_bool(&enabled, autocrlf.c_str()) != 0 || enabled);
        attributes_file = !setting_text(config.get(), "core.attributesfile").empty();
        outside_attribute_files = outside_rule_files(repo, config.get(), ATTRIBUTE_RULES);
        outside_ignore_files = outside_rule_files(repo, config.get(), IGNORE_RULES);
        // The repository's info folder is also the common one, but once.
        for (std::vector<std::string>* files : {&outside_attribute_files, &outside_ignore_files}) {
            std::sort(files->begin(), files->end());
            files->erase(std::unique(files->begin(), files->end()), files->end());
        }
        OwnedBuf excludes;
        excludes_file_unresolved =
            !setting_text(config.get(), "core.excludesfile").empty() &&
            git_config_get_path(&excludes.buf, config.get(), "core.excludesfile") != 0;
        const std::string safecrlf = setting_text(config.get(), "core.safecrlf");
        refuses_lossy_conversion =
            !safecrlf.empty() &&
            (git_config_parse_bool(&enabled, safecrlf.c_str()) != 0 ? safecrlf != "warn"
                                                                    : enabled != 0);
        trusts_executable_bit = config_flag(config.get(), "core.filemode", true);
        symlinks = config_flag(config.get(), "core.symlinks", true);
        ignores_case = config_flag(config.get(), "core.ignorecase", false);
        git_error_clear();
        readable = true;
    }

    // The index's own record of the two settings, which libgit2's staging
    // follows; the case of paths stays as the index was opened with.
    void apply_to(git_index* index) const {
        const int held = git_index_caps(index);
        const int caps = (held & GIT_INDEX_CAPABILITY_IGNORE_CASE) |
                         (trusts_executable_bit ? 0 : GIT_INDEX_CAPABILITY_NO_FILEMODE) |
                         (symlinks ? 0 : GIT_INDEX_CAPABILITY_NO_SYMLINKS);
        if (caps != held && git_index_set_caps(index, caps) != 0) {
            git_error_clear();
        }
    }

private:
    static bool has_includes(git_config* config) {
        git_config_iterator* found = nullptr;
        if (git_config_iterator_glob_new(&found, config, "^include(if\\..*)?\\.path$") != 0) {
            git_error_clear();
            return true;
        }
        git_config_entry* entry = nullptr;
        const int next = git_config_next(&entry, found);
        git_config_iterator_free(found);
        git_error_clear();
        return next != GIT_ITEROVER;
    }
};

// The configuration files libgit2 reads for `repo`: the repository's (and a
// worktree's own), the user's, the XDG one, the system's.
std::vector<std::string> configuration_files(git_repository* repo) {
    std::vector<std::string> files = {std::string(git_repository_commondir(repo)) + "config",
                                      std::string(git_repository_path(repo)) + "config.worktree"};
    for (const auto find : {git_config_find_global, git_config_find_xdg, git_config_find_system,
                            git_config_find_programdata}) {
        OwnedBuf path;
        if (find(&path.buf) == 0) {
            files.emplace_back(path.buf.ptr, path.buf.size);
        }
    }
    git_error_clear();
    return files;
}

// The stamps of `files`; false when one cannot be read or is a symbolic link
// (whose target's changes its stamp does not show).
bool read_stamps(const std::vector<std::string>& files, std::vector<FileStamp>& stamps) {
    constexpr uint32_t type_bits = 0170000;
    constexpr uint32_t link_type = 0120000;
    stamps.resize(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        if (!read_stamp(files[i], stamps[i]) ||
            (stamps[i].exists && (stamps[i].mode & type_bits) == link_type)) {
            return false;
        }
    }
    return true;
}

} // namespace

struct StagingSettings::Kept {
    std::string git_folder; // the repository's
    std::vector<std::string> files;
    std::vector<FileStamp> stamps;
    Settings settings;
    bool proven = false;
    uint64_t looked_at_in = 0; // the call whose start they were last proven at
    // The change monitor's generation that has watched the files since
    // before they were last proven; 0 when none.
    uint64_t covered = 0;
};

StagingSettings::StagingSettings() : monitor_(ChangeMonitor::create()) {}
StagingSettings::~StagingSettings() = default;

ProvenFolders& StagingSettings::proven_folders() {
    folders_.monitor = monitor_.get();
    return folders_;
}

void StagingSettings::begin_call() {
    ++call_;
    if (monitor_ != nullptr) {
        monitor_->check();
    }
}

namespace {

// The generation of `monitor` (none: 0) that watches every one of `files`
// from now on; 0 when one cannot be watched.
uint64_t watch_all(ChangeMonitor* monitor, const std::vector<std::string>& files) {
    uint64_t generation = monitor != nullptr ? monitor->generation() : 0;
    for (const std::string& file : files) {
        if (generation != 0 && monitor->watch(file) != generation) {
            generation = 0;
        }
    }
    return generation;
}

// The settings as the configuration files are now: those kept, when their
// files still have the stamps taken before they were read, else read again
// (and kept when the stamps can prove them next time). Proven once, they
// stay proven without a look while the change monitor, watching the files
// since before that proof, tells of no change: the proof held when it was
// made, and nothing that could change its answer has happened since.
const Settings& current_settings(git_repository* repo, std::unique_ptr<StagingSettings::Kept>& kept,
                                 uint64_t call, ChangeMonitor* monitor) {
    const char* git_folder = git_repository_path(repo);
    const bool ours = kept != nullptr && kept->git_folder == git_folder;
    if (ours && (kept->looked_at_in == call || (kept->covered != 0 && monitor != nullptr &&
                                                kept->covered == monitor->generation()))) {
        kept->looked_at_in = call;
        return kept->settings; // read or proven at this call's start, or watched since
    }
    if (ours && kept->proven) {
        // Watched before the look, so that a change after it shows.
        const uint64_t watched = watch_all(monitor, kept->files);
        std::vector<FileStamp> now;
        if (read_stamps(kept->files, now) && now == kept->stamps) {
            kept->looked_at_in = call;
            kept->covered = watched;
            return kept->settings;
        }
    }
    kept = std::make_unique<StagingSettings::Kept>();
    kept->git_folder = git_folder;
    kept->files = configuration_files(repo);
    const uint64_t watched = watch_all(monitor, kept->files);
    // Stamps before the read: a file changed meanwhile shows next time.
    const bool stamped = file_stamps_supported() && read_stamps(kept->files, kept->stamps);
    kept->settings = Settings(repo);
    kept->proven =
        stamped &&
        std::all_of(kept->stamps.begin(), kept->stamps.end(),
                    [](const FileStamp& stamp) { return !stamp.exists || settled(stamp); }) &&
        kept->settings.readable && !kept->settings.includes;
    kept->looked_at_in = call;
    kept->covered = kept->proven ? watched : 0;
    return kept->settings;
}

// Whether `text`, as an ignore file, holds a rule: any line but an empty
// one and a comment.
bool holds_ignore_rules(std::string_view text) {
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end;
        const std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.front() != '#') {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Whether `text` may set `ident` or `filter`: a line sets an attribute only
// by its name, and so does a macro's definition. Any case, to be safe.
bool names_filter_attributes(std::string_view text) {
    const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    };
    for (const std::string_view word : {std::string_view("ident"), std::string_view("filter")}) {
        if (std::search(text.begin(), text.end(), word.begin(), word.end(), same) != text.end()) {
            return true;
        }
    }
    return false;
}

} // namespace

// Each attributes file's answer to names_filter_attributes, kept with the
// stamp the file had before it was read, and each attributes object's.
struct StagingSettings::Scans {
    struct Scan {
        FileStamp stamp;
        bool settled = false; // the stamp proves the content from now on
        bool names = true;    // may set `ident` or `filter`, as an attributes file
        bool rules = true;    // holds a rule, as an ignore file
        // The change monitor's generation that has watched the file since
        // before it was last found missing or proven by a settled stamp;
        // 0 when none.
        uint64_t covered = 0;
    };
    std::string git_folder;           // the repository's
    ChangeMonitor* monitor = nullptr; // borrowed; none on some platforms
    std::map<std::string, Scan> files;
    std::map<std::string, bool> objects; // by id
};

namespace {

// What the rules file `file` holds, as it is now: `exists` false when it is
// missing; nullptr when nothing can be proven of it (no stamps on this
// platform, not a plain file: a symbolic link's target may change unseen).
// Kept while the file's stamp, taken before it was read, is the same. A file
// found missing, or proven by a settled stamp, after the change monitor
// began to watch it is not looked at again while the monitor tells of no
// change: it is still missing, or still holds what was read.
const StagingSettings::Scans::Scan* scanned(const std::string& file, StagingSettings::Scans& scans,
                                            bool& exists) {
    ChangeMonitor* monitor = scans.monitor;
    const auto known = monitor != nullptr ? scans.files.find(file) : scans.files.end();
    if (known != scans.files.end() && known->second.covered != 0 &&
        known->second.covered == monitor->generation()) {
        exists = known->second.stamp.exists;
        return exists ? &known->second : nullptr;
    }
    // Watched before the look, so that a change after it shows.
    const uint64_t watched = monitor != nullptr ? monitor->watch(file) : 0;
    FileStamp stamp;
    if (!file_stamps_supported() || !read_stamp(file, stamp)) {
        exists = look_at(file).kind != FileInfo::Missing;
        return nullptr;
    }
    exists = stamp.exists;
    if (file_info_of(stamp).kind != FileInfo::File) {
        if (!stamp.exists && watched != 0) {
            StagingSettings::Scans::Scan& missing = scans.files[file];
            missing = StagingSettings::Scans::Scan();
            missing.covered = watched;
        } else {
            scans.files.erase(file);
        }
        return nullptr;
    }
    StagingSettings::Scans::Scan& kept = scans.files[file];
    if (kept.stamp != stamp || !kept.settled) {
        std::string text;
        kept.stamp = stamp;
        kept.settled = settled(stamp);
        const bool unread = bool(read_file(file, text)); // then nothing is proven
        kept.names = unread || names_filter_attributes(text);
        kept.rules = unread || holds_ignore_rules(text);
    }
    kept.covered = kept.settled ? watched : 0;
    return &kept;
}

// Calls `each` with the rules file `name` of every folder on the way to
// `path`, as a path in the working tree: "name", "a/name" and "a/b/name"
// for "a/b/c".
template <typename Each>
void for_each_rules_file(const std::string& path, const char* name, Each each) {
    each(std::string(name));
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        each(path.substr(0, slash + 1) + name);
    }
}

// The scans kept for `repo`'s files; none of another repository's.
StagingSettings::Scans& scans_of(git_repository* repo,
                                 std::unique_ptr<StagingSettings::Scans>& scans,
                                 ChangeMonitor* monitor) {
    const char* git_folder = git_repository_path(repo);
    if (scans == nullptr || scans->git_folder != git_folder) {
        scans = std::make_unique<StagingSettings::Scans>();
        scans->git_folder = git_folder;
    }
    scans->monitor = monitor;
    return *scans;
}

// The attributes files libgit2 reads for `path`, as they are now: whether
// there is any, and whether any may set `ident` or `filter` (true unless
// proven otherwise). libgit2 reads the repository's info/attributes,
// core.attributesFile (else the user's), the system's, and on the path's
// way each folder's .gitattributes both from the working tree and from the
// index. Macros are defined only in the root's and the files outside the
// tree, which apply to every path and are among these; the built-in one,
// `binary`, sets neither. Every file is looked at on every call; what one
// held is kept only while its stamp (taken before it was read) is the same,
// an object's by its id. Nothing is proven where the platform has no stamps
// or a file is not a plain file (a symbolic link's target may change unseen).
struct AttributeFiles {
    bool any = false;
    bool names_filter_attributes = false;
};

AttributeFiles attribute_files(git_repository* repo, git_index* index, const Settings& settings,
                               const std::string& workdir, const std::string& path,
                               StagingSettings::Scans& scans) {
    AttributeFiles found;
    found.any = settings.attributes_file;
    const auto unproven = [&found] {
        found.any = true;
        found.names_filter_attributes = true;
    };
    const auto look_at_file = [&](const std::string& file) {
        bool exists = true;
        const StagingSettings::Scans::Scan* scan = scanned(file, scans, exists);
        found.any = found.any || exists;
        found.names_filter_attributes =
            found.names_filter_attributes || (exists && (scan == nullptr || scan->names));
    };
    const auto look_at_object = [&](const git_oid& id) {
        found.any = true;
        const std::string key(reinterpret_cast<const char*>(id.id), sizeof(id.id));
        const auto kept = scans.objects.find(key);
        if (kept != scans.objects.end()) {
            found.names_filter_attributes = found.names_filter_attributes || kept->second;
            return;
        }
        git_blob* blob_handle = nullptr;
        bool names = true;
        if (git_blob_lookup(&blob_handle, repo, &id) == 0) {
            const git_blob_ptr blob(blob_handle);
            names = names_filter_attributes(
                std::string_view(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                 size_t(git_blob_rawsize(blob.get()))));
            scans.objects.emplace(key, names);
        }
        found.names_filter_attributes = found.names_filter_attributes || names;
    };
    for (const std::string& file : settings.outside_attribute_files) {
        look_at_file(file);
    }
    for_each_rules_file(path, ".gitattributes", [&](const std::string& in_tree) {
        look_at_file(workdir + in_tree);
        for (const git_index_entry* held : entries_at(index, in_tree)) {
            if (GIT_INDEX_ENTRY_STAGE(held) == 0) {
                look_at_object(held->id);
            } else {
                unproven(); // which side libgit2 reads is its own affair
            }
        }
    });
    git_error_clear();
    return found;
}

// Whether the filters may store the file `path` with `content` otherwise
// than as it is. Without line-ending conversion by core.autocrlf, libgit2's
// line-ending filter passes a file through (as git's does) unless an
// attribute says otherwise, and every other filter (ident, the drivers)
// needs an attribute: so where no attributes file exists, none applies.
// Where one does, and neither `ident` nor `filter` applies to the file,
// only the line-ending filter may: it removes the CR of CRLF and refuses
// only with core.safecrlf true, so a content without CR is stored as it
// is. Either spares libgit2's lookup of the attributes, one per filter;
// where no attributes file may set `ident` or `filter`, so is the lookup
// of those two.
bool may_filter(git_repository* repo, git_index* index, const Settings& settings,
                const std::string& workdir, const std::string& path, const std::string& content,
                StagingSettings::Scans& scans) {
    const AttributeFiles files = attribute_files(repo, index, settings, workdir, path, scans);
    if (!settings.converts_line_endings && !files.any) {
        return false;
    }
    if (settings.refuses_lossy_conversion || content.find('\r') != std::string::npos) {
        return true;
    }
    if (!files.names_filter_attributes) {
        return false;
    }
    const char* names[] = {"ident", "filter"};
    const char* values[2] = {};
    if (git_attr_get_many(values, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(), 2, names) !=
        0) {
        git_error_clear();
        return true; // libgit2's own lookup reports it
    }
    return git_attr_value(values[0]) != GIT_ATTR_VALUE_UNSPECIFIED ||
           git_attr_value(values[1]) != GIT_ATTR_VALUE_UNSPECIFIED;
}

// The mode libgit2 and git record for a file: as on disk, but where the
// repository trusts no executable bit (core.filemode false) or has no
// symbolic links (core.symlinks false), what the index held for the path.
uint32_t recorded_mode(git_index* index, const Settings& settings, const std::string& path,
                       const FileInfo& file) {
    const git_index_entry* held = nullptr;
    for (const git_index_entry* entry : entries_at(index, path)) {
        const int stage = GIT_INDEX_ENTRY_STAGE(entry);
        if (stage == 0 || (stage == 2 && held == nullptr)) { // 2: "ours" of a conflict
            held = entry;
        }
    }
    if (file.kind == FileInfo::File && held != nullptr && !settings.symlinks &&
        held->mode == GIT_FILEMODE_LINK) {
        return held->mode;
    }
    if (file.kind == FileInfo::File && !settings.trusts_executable_bit) {
        const bool regular = held != nullptr && (held->mode == GIT_FILEMODE_BLOB ||
                                                 held->mode == GIT_FILEMODE_BLOB_EXECUTABLE);
        return regular ? held->mode : uint32_t(GIT_FILEMODE_BLOB);
    }
    return file.git_mode();
}

// libgit2's own staging of `path`, with the file data git records: libgit2
// takes the device of a special file (0) for a file's.
int add_by_libgit2(git_index* index, const std::string& path, const git_index_entry* data) {
    const int error = git_index_add_bypath(index, path.c_str());
    if (error != 0) {
        return error;
    }
    const git_index_entry* added = git_index_get_bypath(index, path.c_str(), 0);
    if (data != nullptr && added != nullptr && added->mode != GIT_FILEMODE_COMMIT) {
        const_cast<git_index_entry*>(added)->dev = data->dev; // in place, as libgit2 smudges
    }
    git_error_clear();
    return 0;
}

// Stores `content` as a blob, as git add does: hashed first, an object the
// repository has freshened and not written again, a missing one written
// loose. git_odb_write does the same but looks for new packs on every object
// it misses (a listing of the pack folder per new file): here the lookup
// uses the packs known already, so an object that only a pack made since
// holds is written loose once more, which is harmless. With more than one
// backend that writes (alternates), git_odb_write picks the right one.
int store_blob(git_odb* odb, const std::string& content, git_oid& id) {
    int error = git_odb_hash(&id, content.data(), content.size(), GIT_OBJECT_BLOB);
    if (error != 0) {
        return error;
    }
    git_odb_backend* writer = nullptr;
    size_t writers = 0;
    const size_t count = git_odb_num_backends(odb);
    for (size_t i = 0; i < count; ++i) {
        git_odb_backend* backend = nullptr;
        if (git_odb_get_backend(&backend, odb, i) != 0 || backend == nullptr) {
            writers = 2; // unknown: libgit2's own way
            continue;
        }
        if (backend->freshen != nullptr
                ? backend->freshen(backend, &id) == 0
                : backend->exists != nullptr && backend->exists(backend, &id) != 0) {
            git_error_clear();
            return 0;
        }
        if (backend->write != nullptr) {
            writer = backend;
            ++writers;
        }
    }
    git_error_clear(); // "not found" of the backends that lack it
    if (writers != 1) {
        return git_odb_write(&id, odb, content.data(), content.size(), GIT_OBJECT_BLOB);
    }
    return writer->write(writer, &id, content.data(), content.size(), GIT_OBJECT_BLOB);
}

// libgit2 checks that the object of an entry it adds exists by reading its
// header back; for an object just found or written that is a second open
// of it. The check is a process-wide option of libgit2, which the plug-in
// otherwise leaves on; no other libgit2 work of the plug-in runs while a
// stage call holds the batch. The editor's thread.
class SparedObjectCheck {
public:
    SparedObjectCheck() { git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0); }
    SparedObjectCheck(const SparedObjectCheck&) = delete;
    SparedObjectCheck& operator=(const SparedObjectCheck&) = delete;
    ~SparedObjectCheck() { git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 1); }
};

// The file data an index entry keeps, as read_index_file_data takes them,
// from the file's stamp. Always true.
bool file_data_of(const FileStamp& stamp, git_index_entry& entry) {
    constexpr int64_t second = 1000000000;
    const auto time_of = [](int64_t ns) {
        int64_t seconds = ns / second;
        int64_t rest = ns % second;
        if (rest < 0) { // before 1970: the seconds below, the rest above
            rest += second;
            --seconds;
        }
        return git_index_time{int32_t(seconds), uint32_t(rest)};
    };
    entry.ctime = time_of(stamp.ctime_ns);
    entry.mtime = time_of(stamp.mtime_ns);
    entry.dev = uint32_t(stamp.dev);
    entry.ino = uint32_t(stamp.ino);
    entry.uid = stamp.uid;
    entry.gid = stamp.gid;
    entry.file_size = uint32_t(stamp.size);
    return true;
}

// Whether `path` has entries of a merge's sides; staging it resolves the
// conflict, which libgit2 records for its undo as git does.
bool in_conflict(git_index* index, const std::string& path) {
    const std::vector<const git_index_entry*> entries = entries_at(index, path);
    return std::any_of(entries.begin(), entries.end(), [](const git_index_entry* entry) {
        return GIT_INDEX_ENTRY_STAGE(entry) != 0;
    });
}

} // namespace

int add_work_tree_file(git_repository* repo, git_index* index, StagingSettings& kept,
                       const std::string& path, const FileStamp& seen) {
    const char* workdir = git_repository_workdir(repo);
    const std::string full = std::string(workdir != nullptr ? workdir : "") + path;
    const FileInfo file = seen.exists ? file_info_of(seen) : look_at(full);
    git_index_entry entry = {};
    const bool has_data =
        seen.exists ? file_data_of(seen, entry) : read_index_file_data(full, entry);
    // A symbolic link, rare in a project, is libgit2's to read as its
    // platform keeps them.
    const bool regular = workdir != nullptr && file.kind == FileInfo::File && has_data;
    if (!regular) {
        return file.kind == FileInfo::Link && has_data ? add_by_libgit2(index, path, &entry)
                                                       : git_index_add_bypath(index, path.c_str());
    }
    const Settings& settings = current_settings(repo, kept.kept_, kept.call_, kept.monitor_.get());
    if (settings.readable) {
        settings.apply_to(index);
    }
    const bool ours = settings.readable && !settings.ignores_case &&
                      (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) == 0 &&
                      file.size <= held_whole && !in_conflict(index, path);
    std::string content;
    const FileError unread = ours ? read_file(full, content) : FileError();
    // A file that a filter changes is read whole by libgit2 and hashed
    // before it is written, as here.
    if (!ours || unread ||
        may_filter(repo, index, settings, workdir, path, content,
                   scans_of(repo, kept.scans_, kept.monitor_.get()))) {
        return add_by_libgit2(index, path, &entry); // which names a failure to read
    }
    git_odb* odb_handle = nullptr;
    int error = git_repository_odb(&odb_handle, repo);
    const odb_ptr odb(odb_handle);
    if (error == 0) {
        error = store_blob(odb.get(), content, entry.id);
    }
    if (error != 0) {
        return error;
    }
    entry.path = path.c_str();
    entry.mode = recorded_mode(index, settings, path, file);
    const SparedObjectCheck stored;
    return git_index_add(index, &entry);
}

int is_ignored(bool& ignored, git_repository* repo, StagingSettings& kept,
               const std::string& path) {
    ignored = false;
    const char* workdir = git_repository_workdir(repo);
    const Settings& settings = current_settings(repo, kept.kept_, kept.call_, kept.monitor_.get());
    bool proven = workdir != nullptr && settings.readable && !settings.excludes_file_unresolved;
    StagingSettings::Scans& scans = scans_of(repo, kept.scans_, kept.monitor_.get());
    // Up to the first file that holds a rule: libgit2 answers then.
    const auto look_at_file = [&](const std::string& file) {
        bool exists = true;
        const StagingSettings::Scans::Scan* scan = proven ? scanned(file, scans, exists) : nullptr;
        proven = proven && (!exists || (scan != nullptr && !scan->rules));
    };
    for (const std::string& file : settings.outside_ignore_files) {
        look_at_file(file);
    }
    for_each_rules_file(path, ".gitignore",
                        [&](const std::string& in_tree) { look_at_file(workdir + in_tree); });
    if (proven) {
        return 0;
    }
    int found = 0;
    const int error = git_ignore_path_is_ignored(&found, repo, path.c_str());
    ignored = found != 0;
    return error;
}

} // namespace velto
