/*
 * Each conversion calls the Windows function twice, first to measure, then to fill a string of
 * exactly that length.
 */
#include "wide.h"

#include <windows.h>

#include <cwchar>

namespace velto_host {

std::wstring widen(const std::string& text) {
    // Windows rejects a source length of zero, so empty text returns early.
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    // With an explicit size no terminator is counted: the two bytes of "é" give length 1.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

namespace {
std::string narrow_count(const wchar_t* text, size_t count) {
    if (count == 0) {
        return {};
    }
    const int size = static_cast<int>(count);
    // For CP_UTF8 the last two arguments must be null, or the call fails.
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}
} // namespace

std::string narrow(const std::wstring& text) {
    return narrow_count(text.data(), text.size());
}

std::string narrow(const wchar_t* text) {
    return text != nullptr ? narrow_count(text, std::wcslen(text)) : std::string();
}

std::string windows_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer and stores its address through the cast pointer; inserts
    // stay unexpanded because no arguments are passed.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length > 0 ? narrow_count(buffer, length) : std::string();
    // Freed only after the copy above; null is accepted.
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    // A code without a message, say 99999, yields "error 99999".
    if (text.empty()) {
        text = "error " + std::to_string(code);
    }
    return text;
}

} // namespace velto_host
