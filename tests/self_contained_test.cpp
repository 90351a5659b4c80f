// The built plug-in as it is handed to users: it needs only what every Linux
// desktop has (glibc and the system's OpenSSL), carries libgit2 and libssh2
// inside, and shows the editor's process nothing but its entry points.
#include "test_support.h"

#include <regex>
#include <set>
#include <sstream>

namespace velto_test {
namespace {

using ::testing::IsEmpty;

std::vector<std::string> needed_libraries() {
    const CommandResult dynamic = run({"readelf", "-d", "-W", VELTO_PLUGIN_PATH});
    EXPECT_EQ(dynamic.status, 0) << dynamic.err;
    const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    std::vector<std::string> names;
    for (std::sregex_iterator it(dynamic.out.begin(), dynamic.out.end(), needed), end; it != end;
         ++it) {
        names.push_back((*it)[1]);
    }
    return names;
}

bool allowed(const std::string& library) {
    // glibc (with its loader) and OpenSSL, so that the system's certificates
    // and security updates apply.
    std::string pattern = R"(libc\.so\.6|libm\.so\.6|ld-linux[-.\w]*\.so\.\d+|)"
                          R"(libssl\.so\.3|libcrypto\.so\.3)";
    if (VELTO_SANITIZED) {
        // The sanitizers' runtime, and the C++ runtime it must see.
        pattern += R"(|libasan\.so\.\d+|libubsan\.so\.\d+|libstdc\+\+\.so\.6|libgcc_s\.so\.1)";
    }
    if (!VELTO_PINNED_LIBGIT2) {
        pattern += R"(|libgit2\.so\.[\d.]+|libssh2\.so\.\d+)";
    }
    return std::regex_match(library, std::regex(pattern));
}

TEST(PluginLibrary, NeedsOnlyGlibcAndOpenSslAndCarriesLibgit2Inside) {
    const std::vector<std::string> needed = needed_libraries();
    ASSERT_FALSE(needed.empty());
    std::vector<std::string> refused;
    for (const std::string& library : needed) {
        if (!allowed(library)) {
            refused.push_back(library);
        }
    }
    EXPECT_THAT(refused, IsEmpty());
    if (VELTO_PINNED_LIBGIT2) {
        for (const std::string& library : needed) {
            EXPECT_EQ(library.find("libgit2"), std::string::npos) << library;
            EXPECT_EQ(library.find("libssh2"), std::string::npos) << library;
        }
    }
}

// Every defined dynamic symbol, of any kind (functions, data, weak or unique
// symbols of templates): only the entry points, so that no symbol of the
// libgit2 inside can meet another libgit2 in the editor's process.
TEST(PluginLibrary, ExportsItsEntryPointsAndNothingOfLibgit2) {
    const CommandResult exported = run({"nm", "-D", "--defined-only", VELTO_PLUGIN_PATH});
    ASSERT_EQ(exported.status, 0) << exported.err;
    std::set<std::string> names;
    std::istringstream lines(exported.out);
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(line.rfind(' ') + 1);
        // The sanitizers' instrumentation exports its own markers.
        if (VELTO_SANITIZED &&
            (name.rfind("__asan", 0) == 0 || name.rfind("__odr_asan", 0) == 0 ||
             name.rfind("__ubsan", 0) == 0 || name.rfind("__sanitizer", 0) == 0)) {
            continue;
        }
        names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"velto_plugin_init", "velto_plugin_nativescript_init",
                                            "velto_plugin_terminate", "velto_plugin_version"}))
        << exported.out;
}

} // namespace
} // namespace velto_test
