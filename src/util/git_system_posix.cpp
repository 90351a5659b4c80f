#include "git_system.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velto {

std::string home_directory() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : "";
}

std::string login_name() {
    const passwd* account = getpwuid(getuid());
    return account != nullptr ? account->pw_name : "";
}

unsigned long process_id() {
    return static_cast<unsigned long>(getpid());
}

bool utc_calendar(time_t t, struct tm& calendar) {
    return gmtime_r(&t, &calendar) != nullptr;
}

} // namespace velto
