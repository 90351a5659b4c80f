// The running program's own file, where velto-host looks for the plug-in
// built or installed with it: /proc/self/exe on Linux
// (executable_path_linux.cpp), _NSGetExecutablePath on macOS
// (executable_path_macos.cpp), GetModuleFileNameW on Windows
// (executable_path_windows.cpp).
#pragma once

#include <filesystem>

namespace velto_host {

// Absolute; empty when the system does not tell.
std::filesystem::path executable_path();

} // namespace velto_host
