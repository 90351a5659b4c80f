/*
 * Answers the questions about user, process and time with plain POSIX calls, turning a null result
 * into an empty value or false.
 */
#include "git_system.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velto {

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

std::string home_directory() {
    // HOME unset and HOME set to nothing both give "".
    return environment_variable("HOME").value_or("");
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
