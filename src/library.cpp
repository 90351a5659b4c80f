// The library's entry points, the only symbols the host looks up.
#include "git_api.h"

#include <libssh2.h>

#include <array>
#include <cstdio>

// Exported: the entry points of library.map, nothing else (on Windows a DLL
// exports exactly what is marked dllexport).
#ifdef _WIN32
#define VELTO_EXPORT extern "C" __declspec(dllexport)
#else
#define VELTO_EXPORT extern "C" __attribute__((visibility("default")))
#endif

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
    // libgit2's and libssh2's versions as linked, not the headers' ones.
    static const std::array<char, 128> text = [] {
        std::array<char, 128> buffer{};
        int major = 0, minor = 0, revision = 0;
        git_libgit2_version(&major, &minor, &revision);
        const char* libssh2 = libssh2_version(0);
        std::snprintf(buffer.data(), buffer.size(),
                      "velto-git-plugin %s\nlibgit2 %d.%d.%d\nlibssh2 %s",
                      VELTO_PLUGIN_VERSION_TEXT, major, minor, revision,
                      libssh2 != nullptr ? libssh2 : "unknown");
        return buffer;
    }();
    return text.data();
}
