// The one way code below the methods refuses: the reason set as libgit2's
// error, a libgit2-style code returned, for the method to report.
#pragma once

#include "git_compat.h"

#include <string>

namespace velto {

// Sets libgit2's error text to `reason` and returns `code`: a refusal of the
// plug-in's own, reported by check_errors like a libgit2 failure.
int refuse(int code, const std::string& reason);

} // namespace velto
