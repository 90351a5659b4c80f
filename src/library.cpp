// The library's entry points, the only symbols the host looks up.
#include "git_api.h"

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
