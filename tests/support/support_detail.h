// What the support files share among themselves: failures as exceptions,
// folders, helper programs that must succeed, and where the server programs
// live. Not for the tests.
#pragma once

#include "process.h"

#include <filesystem>
#include <string>
#include <vector>

namespace velto_test::detail {

inline constexpr const char* default_path =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr const char* sshd_program = "/usr/sbin/sshd";
inline constexpr const char* lighttpd_program = "/usr/sbin/lighttpd";
inline constexpr const char* lighttpd_modules = "/usr/lib/lighttpd";

// A fixture that cannot be set up throws; the test then fails with `what`.
[[noreturn]] void fail(const std::string& what);
[[noreturn]] void fail_errno(const std::string& what);

// `name` itself when it has a slash, else the first executable of that name
// in the colon-separated `search_path`; "" when there is none.
std::string find_program(const std::string& name, const std::string& search_path);

// Only the program and its subcommand: arguments may carry passphrases.
std::string command_name(const std::vector<std::string>& argv);

// Creates `path` and its parents, readable by everyone unless told otherwise.
void make_dirs(const std::string& path,
               std::filesystem::perms perms = std::filesystem::perms::owner_all |
                                              std::filesystem::perms::group_read |
                                              std::filesystem::perms::group_exec |
                                              std::filesystem::perms::others_read |
                                              std::filesystem::perms::others_exec);

// Runs a helper program of a fixture with exactly `env`; a failure throws
// with its standard error, `secret` redacted. Returns standard output.
std::string must_run(const std::vector<std::string>& argv, const std::string& cwd, const Env& env,
                     const std::string& secret = {});

} // namespace velto_test::detail
