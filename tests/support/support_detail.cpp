/*
 * Turns failures into exceptions and runs the helper programs that fixtures need. When a program
 * fails, must_run throws a message built with command_name and redact, which keeps arguments past
 * the subcommand and the given secret out of it.
 */
#include "support_detail.h"

#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace velto_test::detail {

void fail(const std::string& what) {
    throw std::runtime_error(what);
}

void fail_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string find_program(const std::string& name, const std::string& search_path) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    std::stringstream dirs(search_path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry means the current folder: in "/bin::/usr/bin" the second one tries
        // "./name".
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

std::string command_name(const std::vector<std::string>& argv) {
    std::string text = argv.empty() ? "" : argv[0];
    // {"git", "commit", "-m"} gives "git commit", but {"ssh-keygen", "-t"} gives only
    // "ssh-keygen".
    if (argv.size() > 1 && !argv[1].empty() && argv[1][0] != '-') {
        text += " " + argv[1];
    }
    return text;
}

void make_dirs(const std::string& path, std::filesystem::perms perms) {
    std::filesystem::create_directories(path);
    // Only the last folder gets `perms`, even if it already existed; parents created above keep
    // the default mode.
    std::filesystem::permissions(path, perms);
}

std::string must_run(const std::vector<std::string>& argv, const std::string& cwd, const Env& env,
                     const std::string& secret) {
    const CommandResult result = run(argv, cwd, env);
    if (!result.ok()) {
        fail(command_name(argv) + " failed (exit " + std::to_string(result.status) +
             "): " + redact(result.err, secret));
    }
    return result.out;
}

} // namespace velto_test::detail
