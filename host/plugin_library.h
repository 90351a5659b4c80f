// Loading the plug-in's shared library and finding its entry points, one
// implementation per platform: dlopen on Linux and macOS
// (plugin_library_posix.cpp), LoadLibraryW on Windows
// (plugin_library_windows.cpp). Called on the host's thread.
#pragma once

#include <memory>
#include <string>

namespace velto_host {

struct LibraryCloser {
    void operator()(void* handle) const noexcept;
};
// An open library; unloaded when it goes.
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

// Loads the library at `path` (UTF-8), every symbol bound at once. Empty on
// failure, with `error` set to "cannot load PATH: " and the system's reason.
LibraryHandle open_library(const std::string& path, std::string& error);

// The address of the exported function `name` in `library` (borrowed);
// nullptr when it exports none.
void* library_symbol(void* library, const char* name) noexcept;

} // namespace velto_host
