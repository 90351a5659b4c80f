/*
 * Asks Windows for the running program's file, giving an empty path if the call fails.
 */
#include "executable_path.h"

#include <windows.h>

#include <string>

namespace velto_host {

std::filesystem::path executable_path() {
    // Long paths are allowed: grow until the name fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        // A truncated name returns the full buffer size, so only a smaller length is complete.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        // Doubling from 260 ends at 33280, tried before giving up.
        if (buffer.size() >= 32768) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace velto_host
