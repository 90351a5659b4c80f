// The library's entry points, the only symbols the host looks up.
#include "git_api.h"

#include <array>
#include <cstdio>

#define VELTO_EXPORT extern "C" __attribute__((visibility("default")))

VELTO_EXPORT int velto_plugin_init(const velto_host_api* api) {
    if (api == nullptr || api->version != VELTO_ABI_VERSION) {
        return -1;
    }
    velto::set_api(api);
    return 0;
}

VELTO_EXPORT void velto_plugin_nativescript_init(void* library) {
    velto::set_library_handle(library);
    try {
        velto::register_class<velto::GitAPI>();
    } catch (...) {
        // Out of host memory while registering: the host then lacks the class.
    }
}

VELTO_EXPORT void velto_plugin_terminate() {
    velto::run_terminate_hooks();
    velto::set_library_handle(nullptr);
    velto::set_api(nullptr);
}

VELTO_EXPORT const char* velto_plugin_version() {
    // libgit2's version as loaded at run time, not the headers' one.
    static const std::array<char, 96> text = [] {
        std::array<char, 96> buffer{};
        int major = 0, minor = 0, revision = 0;
        git_libgit2_version(&major, &minor, &revision);
        std::snprintf(buffer.data(), buffer.size(), "velto-git-plugin %s\nlibgit2 %d.%d.%d",
                      VELTO_PLUGIN_VERSION_TEXT, major, minor, revision);
        return buffer;
    }();
    return text.data();
}
