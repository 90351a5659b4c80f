// Opening a file by its path at the system's boundary, for the host's File
// functions: fopen on Linux and macOS (native_file_posix.cpp), _wfopen with
// the path's UTF-16 name on Windows (native_file_windows.cpp).
#pragma once

#include <cstdio>
#include <filesystem>

namespace velto_host {

// std::fopen's modes ("rb", "wb"); nullptr when it cannot be opened. The
// caller owns the stream.
std::FILE* open_native_file(const std::filesystem::path& path, const char* mode);

} // namespace velto_host
