/*
 * Converts between UTF-8 and UTF-16 in two calls each way, the first to measure and the second to
 * fill, and words Windows error codes through narrow().
 */
#include "git_wide.h"

#include <windows.h>

namespace velto {

std::wstring widen(std::string_view text) {
    // The system call fails on a length of 0, so empty text is answered here.
    if (text.empty()) {
        return {};
    }
    // The length is passed explicitly, so the measured size counts no NUL.
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string narrow_text(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow_text.data(),
                        size, nullptr, nullptr);
    return narrow_text;
}

std::string windows_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own memory in buffer, hence the
    // cast; LocalFree() must release it, after the words are copied.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string words = length != 0 ? narrow(std::wstring_view(buffer, length))
                                    : "system error " + std::to_string(code);
    LocalFree(buffer);
    // "Access is denied.\r\n" becomes "Access is denied".
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                              words.back() == '.')) {
        words.pop_back();
    }
    return words;
}

} // namespace velto
