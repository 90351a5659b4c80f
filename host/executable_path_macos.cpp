// Written for macOS, not built here (docs/macos.md).
#include "executable_path.h"

#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

namespace velto_host {

std::filesystem::path executable_path() {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        return {};
    }
    // The path the program was started by, perhaps through a link.
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::canonical(buffer.data(), ec);
    return ec ? std::filesystem::path(buffer.data()) : path;
}

} // namespace velto_host
