/*
 * Wraps dlopen, dlsym and dlclose, and takes the reason for a failed load from dlerror.
 */
#include "plugin_library.h"

#include <dlfcn.h>

namespace velto_host {

void LibraryCloser::operator()(void* handle) const noexcept {
    dlclose(handle);
}

LibraryHandle open_library(const std::string& path, std::string& error) {
    // Clears any older error, so the reason read below belongs to this dlopen.
    dlerror();
    LibraryHandle library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library) {
        const char* reason = dlerror();
        error = "cannot load " + path + ": " + (reason ? reason : "unknown reason");
    }
    return library;
}

void* library_symbol(void* library, const char* name) noexcept {
    return dlsym(library, name);
}

} // namespace velto_host
