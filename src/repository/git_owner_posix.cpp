// Ownership of a path on POSIX systems, as git checks it.
#include "git_ownership.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velto {

namespace {

// The user id SUDO_UID names, when it names one.
bool sudo_user(uid_t& uid) {
    // A missing, empty or malformed variable leaves `uid` untouched, so the caller keeps the value
    // it passed in.
    const char* text = std::getenv("SUDO_UID");
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // Trailing characters ("1000x") are refused, and so is a number that changes on the way
    // through uid_t: with a 32-bit uid_t, 4294967296 would become 0, which is root.
    if (errno != 0 || *end != '\0' || value != static_cast<unsigned long>(uid_t(value))) {
        return false;
    }
    uid = uid_t(value);
    return true;
}

} // namespace

bool owned_by_current_user(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        return false;
    }
    uid_t user = geteuid();
    if (user == 0) {
        if (info.st_uid == 0) {
            return true;
        }
        // Without a usable SUDO_UID `user` stays 0, and the comparison below then refuses the
        // path, whose owner is not root.
        sudo_user(user);
    }
    return info.st_uid == user;
}

bool home_of_user(const std::string& user, std::string& home) {
    const struct passwd* entry = getpwnam(user.c_str());
    if (entry == nullptr || entry->pw_dir == nullptr) {
        return false;
    }
    // Copied at once, because getpwnam's entry may be overwritten by the next call.
    home = entry->pw_dir;
    return true;
}

bool same_safe_directory(const std::string& value, const std::string& path) {
    return value == path;
}

} // namespace velto
