// One setting of a libgit2 configuration, read the one way every room reads
// them: unset (or unreadable) is no setting, and leaves no error behind.
#pragma once

#include "git_compat.h"

#include <string>

namespace velto {

// A string setting into `buffer`; nullptr when unset.
const char* string_setting(git_config* config, const char* name, git_buf& buffer);
// A string setting; "" when unset.
std::string setting_text(git_config* config, const std::string& name);
// A boolean setting; `fallback` when unset or unreadable.
bool config_flag(git_config* config, const char* name, bool fallback);
// A boolean setting of `repo`'s configuration; `fallback` when unset or
// unreadable.
bool repository_flag(git_repository* repo, const char* name, bool fallback);

} // namespace velto
