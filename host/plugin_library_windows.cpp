#include "plugin_library.h"
#include "wide.h"

#include <windows.h>

namespace velto_host {

void LibraryCloser::operator()(void* handle) const noexcept {
    FreeLibrary(static_cast<HMODULE>(handle));
}

LibraryHandle open_library(const std::string& path, std::string& error) {
    // The plug-in's own folder is searched for what it needs, not the
    // current one; it needs only system DLLs, so this is for another
    // plug-in given with --plugin.
    LibraryHandle library(
        LoadLibraryExW(widen(path).c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
    if (!library) {
        error = "cannot load " + path + ": " + windows_error_text(GetLastError());
    }
    return library;
}

void* library_symbol(void* library, const char* name) noexcept {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

} // namespace velto_host
