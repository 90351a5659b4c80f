/*
 * Reads libgit2 settings so that a failed read gives a default and clears libgit2's error, which
 * could otherwise be taken for the cause of a later failure. repository_flag() takes a snapshot of
 * the configuration and leaves the reading to config_flag().
 */
#include "git_settings.h"

#include "git_handles.h"

namespace velto {

std::string setting_text(git_config* config, const std::string& name) {
    OwnedBuf buffer;
    const char* value = string_setting(config, name.c_str(), buffer.buf);
    // value points into buffer, so the text is copied out before buffer goes.
    return value != nullptr ? value : "";
}
const char* string_setting(git_config* config, const char* name, git_buf& buffer) {
    if (git_config_get_string_buf(&buffer, config, name) < 0) {
        git_error_clear();
        return nullptr;
    }
    // Valid only as long as the caller keeps `buffer` unchanged.
    return buffer.ptr;
}

bool config_flag(git_config* config, const char* name, bool fallback) {
    int value = fallback;
    if (git_config_get_bool(&value, config, name) != 0) {
        git_error_clear();
        return fallback;
    }
    return value != 0;
}

bool repository_flag(git_repository* repo, const char* name, bool fallback) {
    git_config* config_ptr = nullptr;
    if (git_repository_config_snapshot(&config_ptr, repo) != 0) {
        git_error_clear();
        return fallback;
    }
    const git_config_ptr config(config_ptr);
    return config_flag(config.get(), name, fallback);
}

} // namespace velto
