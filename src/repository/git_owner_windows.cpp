// Ownership of a path on Windows, as Git for Windows checks it: the owner
// recorded in the path's security descriptor against the account the
// plug-in runs as.
#include "git_ownership.h"
#include "git_wide.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

namespace velto {

namespace {

struct LocalFreer {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};

// The SID of the account the process runs as, in `buffer`; nullptr when it
// cannot be had.
PSID current_user_sid(std::vector<unsigned char>& buffer) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return nullptr;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    const bool read =
        size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != 0;
    CloseHandle(token);
    return read ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
}

std::wstring system_form(const std::string& path) {
    std::wstring wide = widen(path);
    for (wchar_t& c : wide) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return wide;
}

} // namespace

bool owned_by_current_user(const std::string& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring wide = system_form(path);
    const DWORD error =
        GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor);
    const std::unique_ptr<void, LocalFreer> held(descriptor);
    if (error != ERROR_SUCCESS || owner == nullptr || !IsValidSid(owner)) {
        return false;
    }
    std::vector<unsigned char> buffer;
    const PSID user = current_user_sid(buffer);
    if (user != nullptr && IsValidSid(user) && EqualSid(owner, user)) {
        return true;
    }
    // What an administrator makes in an elevated process belongs to the
    // Administrators group: the same people, so the same owner.
    BOOL member = FALSE;
    return IsWellKnownSid(owner, WinBuiltinAdministratorsSid) &&
           CheckTokenMembership(nullptr, owner, &member) && member;
}

bool home_of_user(const std::string& user, std::string& home) {
    (void)user;
    (void)home;
    return false;
}

bool same_safe_directory(const std::string& value, const std::string& path) {
    std::wstring one = system_form(value);
    std::wstring other = system_form(path);
    return CompareStringOrdinal(one.c_str(), int(one.size()), other.c_str(), int(other.size()),
                                TRUE) == CSTR_EQUAL;
}

} // namespace velto
