// The cases of the Windows run, driven through velto-host as a separate
// program: under wine for the Windows build (velto-host.exe and the DLL),
// or directly for the Linux build, so that the same cases keep both honest.
// The servers, folders and HOME are the Linux tests' own; every result is
// checked with the Linux git afterwards.
#pragma once

#include "remote_support.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace velto_wine {

namespace fs = std::filesystem;
using json = nlohmann::json;

// What the cases drive: the Linux build, or the Windows build under wine.
struct Target {
    bool windows = false;
    fs::path host;           // velto-host or velto-host.exe
    fs::path plugin;         // the shared library or the DLL
    fs::path programs;       // the folder of the test programs (hooks, filters)
    fs::path linux_programs; // the same programs built for Linux, for git's checks
    fs::path wine;           // wine64, for the Windows build
    fs::path prefix;         // its WINEPREFIX, made once per run
};
const Target& target();
void set_target(Target target);

// A Linux path as the program under test names it: itself on Linux;
// "Z:\tmp\..." under wine (wine's Z: drive is the Linux root).
std::string native(const fs::path& path);
// The same with '/' (for values in a git configuration file).
std::string native_slashes(const fs::path& path);
// The test program `name` (velto_test_hook, velto_test_filter) built for the target.
fs::path program(const std::string& name);

// One velto-host session: `calls` as JSON lines on standard input, one
// JSON record per call on standard output.
struct Session {
    velto_test::CommandResult run;
    std::vector<json> records; // _initialize and _shut_down included
    // The record of the `nth` call of `method`; a missing one fails the test
    // and gives null.
    const json& call(const std::string& method, int nth = 0) const;
    // Every output line and pop-up of every call, for failure messages.
    std::string describe() const;
    // Whether any output line or pop-up of any call holds `text`.
    bool mentions(const std::string& text) const;
};

// Runs velto-host on `project` (as handed over: native(path) unless a case
// hands over another form), in `cwd`, bounded in time.
Session session(const std::string& project, const std::vector<json>& calls, const fs::path& cwd,
                std::chrono::seconds timeout = std::chrono::seconds(180));

// A test in a temporary folder with its own HOME (the Linux git's and the
// program's); root() holds the project, remotes and clones.
class WineTest : public ::testing::Test {
protected:
    WineTest();
    fs::path root() const { return temp_.path(); }
    velto_test::IsolatedEnvironment& environment() { return environment_; }
    Session host(const fs::path& project, const std::vector<json>& calls) {
        return session(native(project), calls, root());
    }

private:
    velto_test::TempDir temp_;
    velto_test::IsolatedEnvironment environment_;
};

} // namespace velto_wine
