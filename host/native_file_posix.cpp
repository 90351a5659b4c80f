/*
 * Hands the path's own bytes to fopen as they are, unconverted.
 */
#include "native_file.h"

namespace velto_host {

std::FILE* open_native_file(const std::filesystem::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

} // namespace velto_host
