#include "git_system.h"
#include "git_wide.h"

#include <windows.h>

#include <algorithm>

namespace velto {

std::optional<std::string> environment_variable(const char* name) {
    // The process's own block, not the C runtime's copy made at start-up:
    // the editor may set a variable after the plug-in was loaded.
    const std::wstring wide_name = widen(name);
    const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        return std::nullopt; // unset (an empty value takes one for its end)
    }
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    value.resize(length < size ? length : 0);
    return narrow(value);
}

namespace {

std::string variable(const char* name) {
    return environment_variable(name).value_or("");
}

} // namespace

std::string home_directory() {
    std::string home = variable("HOME");
    if (home.empty()) {
        home = variable("USERPROFILE");
    }
    if (home.empty()) {
        const std::string drive = variable("HOMEDRIVE");
        const std::string path = variable("HOMEPATH");
        if (!drive.empty() && !path.empty()) {
            home = drive + path;
        }
    }
    std::replace(home.begin(), home.end(), '\\', '/');
    return home;
}

std::string login_name() {
    wchar_t name[256];
    DWORD size = static_cast<DWORD>(std::size(name));
    return GetUserNameW(name, &size) && size > 0 ? narrow(std::wstring_view(name, size - 1))
                                                 : std::string();
}

unsigned long process_id() {
    return GetCurrentProcessId();
}

bool utc_calendar(time_t t, struct tm& calendar) {
    return gmtime_s(&calendar, &t) == 0;
}

} // namespace velto
