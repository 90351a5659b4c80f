#include "git_system.h"
#include "git_wide.h"

#include <windows.h>

#include <algorithm>

namespace velto {
namespace {

std::string variable(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value != nullptr ? narrow(value) : std::string();
}

} // namespace

std::string home_directory() {
    std::string home = variable(L"HOME");
    if (home.empty()) {
        home = variable(L"USERPROFILE");
    }
    if (home.empty()) {
        const std::string drive = variable(L"HOMEDRIVE");
        const std::string path = variable(L"HOMEPATH");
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
