/*
 * Records the reason in libgit2, then returns the caller's code unchanged.
 */
#include "git_error.h"

namespace velto {

int refuse(int code, const std::string& reason) {
    git_error_set_str(GIT_ERROR_INVALID, reason.c_str());
    return code;
}

} // namespace velto
