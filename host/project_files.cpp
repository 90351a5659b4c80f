// The editor's File for project paths. "res://" is the project folder; a path
// that would lead outside it, by ".." or through a symbolic link, is refused.
#include "host_state.h"
#include "native_file.h"

#include <cstdio>
#include <memory>

struct velto_file {
    struct Closer {
        void operator()(std::FILE* f) const noexcept { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> stream;
};

namespace velto_host {

namespace fs = std::filesystem;

fs::path resolve_project_path(const fs::path& project_dir, const std::string& path) {
    static const std::string prefix = "res://";
    if (path.compare(0, prefix.size(), prefix) != 0 || path.find('\0') != std::string::npos) {
        return {};
    }
    const fs::path relative = fs::u8path(path.substr(prefix.size())).lexically_normal();
    // Nor a drive ("res://C:x") or a root of its own ("res://\\x" on Windows).
    if (relative.empty() || relative.has_root_path() || *relative.begin() == "..") {
        return {};
    }
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(project_dir, ec);
    if (ec) {
        return {};
    }
    // weakly_canonical stops at a symbolic link whose target is missing and
    // keeps the rest as written, so a write would follow the link anywhere.
    fs::path step = project_dir;
    for (const fs::path& part : relative) {
        step /= part;
        if (fs::is_symlink(fs::symlink_status(step, ec)) && !fs::exists(step, ec)) {
            return {};
        }
    }
    const fs::path target = fs::weakly_canonical(root / relative, ec);
    if (ec) {
        return {};
    }
    const fs::path inside = target.lexically_relative(root);
    if (inside.empty() || *inside.begin() == ".." || inside == ".") {
        return {};
    }
    return target;
}

namespace {
fs::path resolve(const velto_value* path) {
    const PluginHost::State* state = active_state();
    if (state == nullptr || path == nullptr || path->value.type() != Value::Type::String) {
        return {};
    }
    return resolve_project_path(state->project_dir, path->value.string());
}
} // namespace

velto_file* file_new() noexcept {
    return new (std::nothrow) velto_file();
}

void file_free(velto_file* file) noexcept {
    delete file;
}

int file_exists(velto_file*, const velto_value* path) noexcept {
    try {
        const fs::path target = resolve(path);
        std::error_code ec;
        return !target.empty() && fs::is_regular_file(target, ec) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int file_open(velto_file* file, const velto_value* path, int mode) noexcept {
    if (file == nullptr) {
        return -1;
    }
    try {
        file->stream.reset();
        const fs::path target = resolve(path);
        if (target.empty()) {
            return -1;
        }
        const char* how = mode == VELTO_FILE_WRITE  ? "wb"
                          : mode == VELTO_FILE_READ ? "rb"
                                                    : nullptr;
        if (how == nullptr) {
            return -1;
        }
        file->stream.reset(open_native_file(target, how));
        return file->stream ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

void file_store_string(velto_file* file, const velto_value* text) noexcept {
    if (file == nullptr || !file->stream || text == nullptr ||
        text->value.type() != Value::Type::String) {
        return;
    }
    const std::string& bytes = text->value.string();
    std::fwrite(bytes.data(), 1, bytes.size(), file->stream.get());
}

void file_close(velto_file* file) noexcept {
    if (file != nullptr) {
        file->stream.reset();
    }
}

} // namespace velto_host
