// Windows only: the plug-in keeps every text in UTF-8 and converts at the
// system's wide-character calls, here and nowhere else. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace velto {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's own words for an error code (GetLastError(), WSAGetLastError()),
// in UTF-8 without the trailing line end.
std::string windows_error_text(unsigned long code);

} // namespace velto
