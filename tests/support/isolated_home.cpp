/*
 * Builds a home folder whose .gitconfig the git children read, and can point this process's own
 * environment at it too. Both constructors go through prepare(), which writes the base
 * configuration before set_identity() has git add the user to it. The derived class then swaps a
 * fixed set of variables and keeps the old values in saved_ for its destructor to put back.
 */
#include "isolated_home.h"

#include "support_detail.h"

#include <cstdlib>

namespace velto_test {

namespace {

const char* const base_config = "[init]\n"
                                "\tdefaultBranch = main\n"
                                "[advice]\n"
                                "\tdetachedHead = false\n";

} // namespace

// owned_ is declared before home_, so the temporary folder exists when its path is read here.
IsolatedHome::IsolatedHome() : owned_(TempDir("velto-home")), home_(owned_->path()) {
    prepare(true);
}

IsolatedHome::IsolatedHome(const fs::path& home, bool with_identity) : home_(home) {
    fs::create_directories(home_);
    prepare(with_identity);
}

void IsolatedHome::prepare(bool with_identity) {
    write_file((home_ / ".gitconfig").string(), base_config);
    if (with_identity) {
        set_identity();
    }
}

Env IsolatedHome::env() const {
    return base_env(home_.string());
}

void IsolatedHome::set_identity(const std::string& name, const std::string& email) {
    const std::string config = (home_ / ".gitconfig").string();
    // A repeated call replaces the single name and e-mail in this file instead of adding a second
    // pair.
    detail::must_run({"git", "config", "--file", config, "user.name", name}, "/", env());
    detail::must_run({"git", "config", "--file", config, "user.email", email}, "/", env());
}

IsolatedEnvironment::IsolatedEnvironment(const fs::path& home, bool with_identity)
    : IsolatedHome(home, with_identity) {
    // The parameter hides the home() method, hence this->. A nullopt means the variable must be
    // absent, not empty.
    const std::map<std::string, std::optional<std::string>> wanted = {
        {"HOME", this->home().string()},
        {"XDG_CONFIG_HOME", (this->home() / ".config").string()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_GLOBAL", std::nullopt},
        {"GIT_CONFIG_SYSTEM", std::nullopt},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GIT_ASKPASS", std::nullopt},
        {"SSH_ASKPASS", std::nullopt},
        {"SSH_AUTH_SOCK", std::nullopt},
        {"GIT_SSH", std::nullopt},
        {"GIT_SSH_COMMAND", std::nullopt},
        {"GIT_SSH_VARIANT", std::nullopt},
        {"GIT_DIR", std::nullopt},
        {"GIT_WORK_TREE", std::nullopt},
        {"GIT_INDEX_FILE", std::nullopt},
        {"GIT_AUTHOR_NAME", std::nullopt},
        {"GIT_AUTHOR_EMAIL", std::nullopt},
        {"GIT_COMMITTER_NAME", std::nullopt},
        {"GIT_COMMITTER_EMAIL", std::nullopt},
        {"GIT_SSL_CAINFO", std::nullopt},
        {"GIT_SSL_CAPATH", std::nullopt},
        {"GIT_SSL_NO_VERIFY", std::nullopt},
        {"EMAIL", std::nullopt},
        {"http_proxy", std::nullopt},
        {"https_proxy", std::nullopt},
        {"HTTP_PROXY", std::nullopt},
        {"HTTPS_PROXY", std::nullopt},
        {"ALL_PROXY", std::nullopt},
        {"no_proxy", "*"},
        {"LC_ALL", "C"},
        {"TZ", "UTC"},
    };
    for (const auto& [name, value] : wanted) {
        const char* old = std::getenv(name.c_str());
        // Copied before setenv() can invalidate the pointer. A variable that was set but empty is
        // saved as "", so it comes back set.
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

// Nested objects must go in reverse order: destroying the outer one first would leave its HOME set
// after both are gone.
IsolatedEnvironment::~IsolatedEnvironment() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

} // namespace velto_test
