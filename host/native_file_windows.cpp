/*
 * Widens the mode one character at a time, because _wfopen takes both path and mode as wide
 * strings.
 */
#include "native_file.h"

#include <string>

namespace velto_host {

std::FILE* open_native_file(const std::filesystem::path& path, const char* mode) {
    // The modes are ASCII.
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(path.c_str(), wide_mode.c_str());
}

} // namespace velto_host
