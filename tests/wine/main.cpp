// The Windows run's entry: picks the target, makes wine's prefix once for
// the whole run, runs the cases, and takes the prefix away again.
//
//   velto_wine_tests                 the Linux build (velto-host, the .so)
//   velto_wine_tests --windows [DIR] the Windows build in DIR (or
//                                    $VELTO_WINDOWS_BUILD) under wine
//
// Without a Windows build or wine, --windows skips with a message (exit
// status 77), unless VELTO_REQUIRE_SERVERS=1 (CI): then it fails.
#include "wine_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using velto_wine::Target;

constexpr int skipped = 77;
const char* const wine_program = "/usr/lib/wine/wine64";
const char* const wineserver_program = "/usr/lib/wine/wineserver";

// The first file called one of `names` below `dir`.
std::optional<fs::path> find_file(const fs::path& dir, const std::vector<std::string>& names) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
        for (const std::string& name : names) {
            if (it->path().filename() == name && it->is_regular_file(error)) {
                return it->path();
            }
        }
    }
    return std::nullopt;
}

// Why the Windows build cannot be run, or nothing when `target` is complete.
std::optional<std::string> windows_target(const std::string& dir, Target& target) {
    if (dir.empty()) {
        return "no Windows build named (pass --windows DIR or set VELTO_WINDOWS_BUILD; "
               "scripts/test-windows.sh builds one)";
    }
    if (!fs::exists(wine_program)) {
        return std::string("no wine at ") + wine_program + " (Debian package wine64)";
    }
    const auto host = find_file(dir, {"velto-host.exe"});
    const auto plugin = find_file(dir, {"velto-git-plugin.dll", "libvelto-git-plugin.dll"});
    const auto hook = find_file(dir, {"velto_test_hook.exe"});
    if (!host || !plugin || !hook || !find_file(dir, {"velto_test_filter.exe"})) {
        return "the Windows build in " + dir +
               " lacks velto-host.exe, velto-git-plugin.dll or the test programs "
               "(scripts/build-windows.sh builds them)";
    }
    target.windows = true;
    target.host = fs::absolute(*host);
    target.plugin = fs::absolute(*plugin);
    target.programs = fs::absolute(*hook).parent_path();
    target.wine = wine_program;
    return std::nullopt;
}

std::vector<std::string> wine_command(const Target& target, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "WINEPREFIX=" + target.prefix.string(),
                                     "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool wine(const Target& target, const std::vector<std::string>& args) {
    const velto_test::CommandResult result = velto_test::run(
        wine_command(target, args), fs::path(), std::string(), std::chrono::seconds(60));
    if (!result.ok()) {
        std::cerr << "velto_wine_tests: " << args[0] << " failed (" << result.status
                  << "): " << result.err << "\n";
    }
    return result.ok();
}

// The prefix's wineserver, kept for the whole run, and wine's own services
// (services.exe, rpcss, ...) started once: started later by the first
// program, they would inherit its standard error and hold a test's pipe open.
class Wine {
public:
    Wine(const Target& target, const fs::path& logs)
        : server_(wine_command(target, {wineserver_program, "--foreground", "--persistent"}),
                  velto_test::base_env(target.prefix.string()), {},
                  (logs / "wineserver.log").string()),
          target_(target), boot_log_(logs / "wineboot.log") {}
    ~Wine() {
        wine(target_, {wineserver_program, "-k"});
        server_.stop();
    }
    // Makes the prefix; false (and why on standard error) when it fails.
    bool boot() {
        // The server listens once its socket is there (wine's own naming).
        struct stat prefix {};
        ::stat(target_.prefix.c_str(), &prefix);
        char name[64];
        std::snprintf(name, sizeof name, "/tmp/.wine-%u/server-%llx-%llx/socket", ::getuid(),
                      static_cast<unsigned long long>(prefix.st_dev),
                      static_cast<unsigned long long>(prefix.st_ino));
        const auto listening = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(name) && server_.running() &&
               std::chrono::steady_clock::now() < listening) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        velto_test::ChildProcess boot(wine_command(target_, {wine_program, "wineboot", "-i"}),
                                      velto_test::base_env(target_.prefix.string()), {},
                                      boot_log_.string());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (boot.running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (boot.running() || !server_.running()) {
            std::cerr << "velto_wine_tests: wineboot did not finish within 180 s:\n"
                      << velto_test::read_file(boot_log_.string());
            return false;
        }
        return true;
    }

private:
    velto_test::ChildProcess server_;
    const Target& target_;
    fs::path boot_log_;
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    Target target;
    target.host = VELTO_HOST_PATH;
    target.plugin = VELTO_PLUGIN_PATH;
    target.programs = VELTO_WINE_PROGRAMS_DIR;
    target.linux_programs = VELTO_WINE_PROGRAMS_DIR;
    bool windows = false;
    std::string windows_dir;
    if (const char* dir = std::getenv("VELTO_WINDOWS_BUILD")) {
        windows_dir = dir;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--windows") == 0) {
            windows = true;
            if (i + 1 < argc) {
                windows_dir = argv[++i];
            }
        } else {
            std::cerr << "usage: velto_wine_tests [--windows [DIR]] [--gtest_...]\n";
            return 2;
        }
    }
    if (!windows) {
        velto_wine::set_target(target);
        return RUN_ALL_TESTS();
    }
    if (const auto why = windows_target(windows_dir, target)) {
        const bool required = velto_test::servers_required();
        std::cerr << "velto_wine_tests: " << (required ? "cannot run" : "skipped") << ": " << *why
                  << (required ? " (VELTO_REQUIRE_SERVERS=1)" : "") << "\n";
        return required ? 1 : skipped;
    }
    // One prefix for the run (its first start takes seconds), served by one
    // wineserver that stays until the end.
    velto_test::TempDir prefix("velto-wineprefix");
    target.prefix = prefix.path();
    velto_wine::set_target(target);
    velto_test::TempDir logs("velto-wine-logs");
    const auto started = std::chrono::steady_clock::now();
    Wine wine(velto_wine::target(), logs.path());
    if (!wine.boot()) {
        return 1;
    }
    std::cout << "velto_wine_tests: wine's prefix made in "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  started)
                     .count()
              << " s\n";
    return RUN_ALL_TESTS();
}
