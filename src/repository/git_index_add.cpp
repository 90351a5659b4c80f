#include "git_index_add.h"

#include "git_file_system.h"
#include "git_handles.h"
#include "git_rule_files.h"
#include "git_settings.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace velto {

namespace {

// Larger files are streamed by libgit2 rather than held whole in memory.
constexpr std::uintmax_t held_whole = 64u << 20;

using odb_ptr = unique_ptr_deleter<git_odb, git_odb_free>;

// The settings that decide how a file is stored, read afresh from one
// snapshot of the configuration on each call (the repository's index keeps
// what they were when it was opened).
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
    // The attributes files outside the working tree that libgit2 would read.
    std::vector<std::string> outside_attribute_files;

    explicit Settings(git_repository* repo) {
        git_config* snapshot = nullptr;
        if (git_repository_config_snapshot(&snapshot, repo) != 0) {
            git_error_clear();
            return;
        }
        const git_config_ptr config(snapshot);
        const std::string autocrlf = setting_text(config.get(), "core.autocrlf");
        int enabled = 0;
        converts_line_endings = !autocrlf.empty() &&
                                (git_config_parse_bool(&enabled, autocrlf.c_str()) != 0 || enabled);
        attributes_file = !setting_text(config.get(), "core.attributesfile").empty();
        outside_attribute_files = outside_rule_files(repo, config.get(), ATTRIBUTE_RULES);
        const std::string safecrlf = setting_text(config.get(), "core.safecrlf");
        refuses_lossy_conversion =
            !safecrlf.empty() &&
            (git_config_parse_bool(&enabled, safecrlf.c_str()) != 0 ? safecrlf != "warn"
                                                                    : enabled != 0);
        trusts_executable_bit = flag(config.get(), "core.filemode", true);
        symlinks = flag(config.get(), "core.symlinks", true);
        ignores_case = flag(config.get(), "core.ignorecase", false);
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
    static bool flag(git_config* config, const char* name, bool fallback) {
        int value = fallback;
        return git_config_get_bool(&value, config, name) == 0 ? value != 0 : fallback;
    }
};

// Whether there is provably no attributes file for `path`, as they are
// now: none in the working tree (nor in the index) on its way, none in the
// repository's info folder, no core.attributesFile, none of the user's or
// the system's. Looked at on every call, nothing kept.
bool no_attributes_files(git_index* index, const Settings& settings, const std::string& workdir,
                         const std::string& path) {
    if (settings.attributes_file) {
        return false;
    }
    std::vector<std::string> in_tree = {".gitattributes"};
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        in_tree.push_back(path.substr(0, slash + 1) + ".gitattributes");
    }
    for (const std::string& file : in_tree) {
        if (git_index_get_bypath(index, file.c_str(), 0) != nullptr) {
            return false;
        }
    }
    git_error_clear();
    std::vector<std::string> files = settings.outside_attribute_files;
    for (const std::string& file : in_tree) {
        files.push_back(workdir + file);
    }
    for (const std::string& file : files) {
        if (look_at(file).kind != FileInfo::Missing) {
            return false;
        }
    }
    return true;
}

// Whether the filters may store the file `path` with `content` otherwise
// than as it is. Without line-ending conversion by core.autocrlf, libgit2's
// line-ending filter passes a file through (as git's does) unless an
// attribute says otherwise, and every other filter (ident, the drivers)
// needs an attribute: so where no attributes file exists, none applies.
// Where one does, and neither `ident` nor `filter` applies to the file,
// only the line-ending filter may: it removes the CR of CRLF and refuses
// only with core.safecrlf true, so a content without CR is stored as it
// is. Either spares libgit2's lookup of the attributes, one per filter.
bool may_filter(git_repository* repo, git_index* index, const Settings& settings,
                const std::string& workdir, const std::string& path, const std::string& content) {
    if (!settings.converts_line_endings && no_attributes_files(index, settings, workdir, path)) {
        return false;
    }
    if (settings.refuses_lossy_conversion || content.find('\r') != std::string::npos) {
        return true;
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
    const git_index_entry* held = git_index_get_bypath(index, path.c_str(), 0);
    if (held == nullptr) {
        held = git_index_get_bypath(index, path.c_str(), 2); // "ours" of a conflict
    }
    git_error_clear();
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

// Whether `path` has entries of a merge's sides; staging it resolves the
// conflict, which libgit2 records for its undo as git does.
bool in_conflict(git_index* index, const std::string& path) {
    bool found = false;
    for (int stage = 1; stage <= 3 && !found; ++stage) {
        found = git_index_get_bypath(index, path.c_str(), stage) != nullptr;
    }
    git_error_clear();
    return found;
}

} // namespace

int add_work_tree_file(git_repository* repo, git_index* index, const std::string& path) {
    const char* workdir = git_repository_workdir(repo);
    const std::string full = std::string(workdir != nullptr ? workdir : "") + path;
    // A symbolic link, rare in a project, is libgit2's to read as its
    // platform keeps them.
    const FileInfo file = look_at(full);
    git_index_entry entry = {};
    const bool regular =
        workdir != nullptr && file.kind == FileInfo::File && read_index_file_data(full, entry);
    if (!regular) {
        return file.kind == FileInfo::Link && read_index_file_data(full, entry)
                   ? add_by_libgit2(index, path, &entry)
                   : git_index_add_bypath(index, path.c_str());
    }
    const Settings settings(repo);
    if (settings.readable) {
        settings.apply_to(index);
    }
    std::error_code unsized;
    const std::uintmax_t size = std::filesystem::file_size(std::filesystem::u8path(full), unsized);
    const bool ours = settings.readable && !settings.ignores_case &&
                      (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) == 0 && !unsized &&
                      size <= held_whole && !in_conflict(index, path);
    std::string content;
    const FileError unread = ours ? read_file(full, content) : FileError();
    // A file that a filter changes is read whole by libgit2 and hashed
    // before it is written, as here.
    if (!ours || unread || may_filter(repo, index, settings, workdir, path, content)) {
        return add_by_libgit2(index, path, &entry); // which names a failure to read
    }
    git_odb* odb_handle = nullptr;
    int error = git_repository_odb(&odb_handle, repo);
    const odb_ptr odb(odb_handle);
    // git_odb_write hashes first: an object the repository has is
    // freshened (as git add does) and not written again.
    if (error == 0) {
        error =
            git_odb_write(&entry.id, odb.get(), content.data(), content.size(), GIT_OBJECT_BLOB);
    }
    if (error != 0) {
        return error;
    }
    entry.path = path.c_str();
    entry.mode = recorded_mode(index, settings, path, file);
    return git_index_add(index, &entry);
}

} // namespace velto
