/*
 * Reads the program's path from the /proc/self/exe link.
 */
#include "executable_path.h"

#include <unistd.h>

#include <climits>

namespace velto_host {

std::filesystem::path executable_path() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        return {};
    }
    // readlink writes no terminating zero, so the length bounds the text.
    return std::filesystem::path(std::string(buffer, size_t(length)));
}

} // namespace velto_host
