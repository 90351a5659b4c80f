// Facts about the user and the machine that each platform finds its own way
// (git_system_posix.cpp, git_system_windows.cpp). Any thread.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace velto {

// The environment variable `name` as the process has it now, in UTF-8 (on
// Windows read wide, as libgit2 reads it, so that a value outside the
// system's code page, a user name with an accent in a path, stays whole);
// none when it is unset. Code built for every platform reads the environment
// through here.
std::optional<std::string> environment_variable(const char* name);

// The user's home folder as git finds it: HOME, and on Windows, where HOME
// is unset, USERPROFILE (then HOMEDRIVE with HOMEPATH). Empty when there is
// none. On Windows the path uses '/' and keeps its drive ("C:/Users/ada").
std::string home_directory();

// The local login name, which ssh takes as the user when the URL names none;
// empty when it cannot be found.
std::string login_name();

// The id of the plug-in's process, for names of its own temporary files.
unsigned long process_id();

// The calendar time of `t` in UTC (gmtime_r; gmtime_s on Windows); false
// when it has none.
bool utc_calendar(time_t t, struct tm& calendar);

} // namespace velto
