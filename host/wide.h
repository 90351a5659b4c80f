// UTF-8 inside, UTF-16 at the Windows boundary: the host's one conversion
// (wide_windows.cpp; the plug-in has its own in src/util). Windows only.
#pragma once

#include <string>

namespace velto_host {

// Invalid sequences become U+FFFD either way.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);
std::string narrow(const wchar_t* text);

// The system's message for a GetLastError() code, in UTF-8, without the
// trailing line break ("The specified module could not be found.").
std::string windows_error_text(unsigned long code);

} // namespace velto_host
