// A HOME of its own for git and everything the tests start, so that nothing
// of the user's configuration applies and nothing of theirs is touched.
#pragma once

#include "process.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velto_test {

// HOME with its own .gitconfig: default branch main, no advice, and a user
// name and e-mail unless told otherwise. env() points a child at it and
// nowhere else.
class IsolatedHome {
public:
    // In a temporary folder of its own.
    IsolatedHome();
    // At `home`, created if need be; the caller owns the folder.
    explicit IsolatedHome(const fs::path& home, bool with_identity = true);
    IsolatedHome(const IsolatedHome&) = delete;
    IsolatedHome& operator=(const IsolatedHome&) = delete;

    const fs::path& home() const { return home_; }
    // home() / relative
    std::string path(const std::string& relative) const { return (home_ / relative).string(); }
    // The complete environment of a child that runs in this HOME.
    Env env() const;
    // Writes user.name and user.email into the global configuration.
    void set_identity(const std::string& name = "Test User",
                      const std::string& email = "test@example.com");

private:
    void prepare(bool with_identity);

    std::optional<TempDir> owned_;
    fs::path home_;
};

// An IsolatedHome that this process's own environment points at while the
// object lives: HOME, no system or XDG configuration, no terminal prompts,
// no agent, no proxy, and no network but the loopback. Children that inherit
// the environment (run() without an Env, the plug-in's libgit2) see only it.
class IsolatedEnvironment : public IsolatedHome {
public:
    explicit IsolatedEnvironment(const fs::path& home, bool with_identity = true);
    ~IsolatedEnvironment();

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace velto_test
