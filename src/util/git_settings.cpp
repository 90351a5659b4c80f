#include "git_settings.h"

#include "git_handles.h"

namespace velto {

std::string setting_text(git_config* config, const std::string& name) {
    OwnedBuf buffer;
    const char* value = string_setting(config, name.c_str(), buffer.buf);
    return value != nullptr ? value : "";
}
const char* string_setting(git_config* config, const char* name, git_buf& buffer) {
    if (git_config_get_string_buf(&buffer, config, name) < 0) {
        git_error_clear();
        return nullptr;
    }
    return buffer.ptr;
}

} // namespace velto
