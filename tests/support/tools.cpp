/*
 * Finds out which programs and files the test servers and clients need but the machine lacks.
 * missing_tools goes through the needs of each requested tool, tests them with installed, and
 * builds one message naming the missing paths and their Debian packages. servers_required reads
 * the environment variable that tells whether servers are demanded.
 */
#include "tools.h"

#include "support_detail.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace velto_test {

namespace {

struct Need {
    std::string path; // a program looked up in PATH, or an absolute file
    std::string package;
};

std::vector<Need> needs_of(Tool tool) {
    const std::string git_core = "/usr/lib/git-core";
    const std::string modules = detail::lighttpd_modules;
    switch (tool) {
    case Tool::Git:
        return {{"git", "git"}};
    case Tool::GitDaemon:
        return {{"git", "git"}, {git_core + "/git-daemon", "git"}};
    case Tool::HttpServer:
        return {{"git", "git"},
                {git_core + "/git-http-backend", "git"},
                {detail::lighttpd_program, "lighttpd"},
                {modules + "/mod_cgi.so", "lighttpd"},
                {modules + "/mod_auth.so", "lighttpd"},
                {modules + "/mod_authn_file.so", "lighttpd"},
                {modules + "/mod_accesslog.so", "lighttpd"},
                {"/bin/cat", "coreutils"}};
    case Tool::HttpsServer: {
        // HTTPS needs everything HTTP does, so an addition to that list counts for both.
        std::vector<Need> needs = needs_of(Tool::HttpServer);
        needs.push_back({modules + "/mod_openssl.so", "lighttpd-mod-openssl"});
        needs.push_back({"openssl", "openssl"});
        return needs;
    }
    case Tool::SshServer:
        return {{"git", "git"},
                {detail::sshd_program, "openssh-server"},
                {"ssh-keygen", "openssh-client"}};
    case Tool::SshClient:
        return {{"ssh", "openssh-client"}, {"ssh-keygen", "openssh-client"}};
    case Tool::Curl:
        return {{"curl", "curl"}};
    }
    return {};
}

bool installed(const Need& need) {
    // A bare name must be an executable in the fixed default_path, whatever PATH the tests run
    // with. A path with a slash only has to exist, since modules are loaded and not run.
    if (need.path.find('/') == std::string::npos) {
        return !detail::find_program(need.path, detail::default_path).empty();
    }
    return ::access(need.path.c_str(), F_OK) == 0;
}

void add_once(std::vector<std::string>& list, const std::string& item) {
    // Keeps the order of first mention. Two missing lighttpd modules are both listed, but their
    // package is named once.
    if (std::find(list.begin(), list.end(), item) == list.end()) {
        list.push_back(item);
    }
}

} // namespace

std::optional<std::string> missing_tools(const std::vector<Tool>& tools) {
    std::vector<std::string> missing;
    std::vector<std::string> packages;
    for (Tool tool : tools) {
        for (const Need& need : needs_of(tool)) {
            if (!installed(need)) {
                add_once(missing, need.path);
                add_once(packages, need.package);
            }
        }
    }
    // No value means that everything is there. With only curl missing the message is "not
    // installed: curl; install the Debian packages with: apt-get install -y curl".
    if (missing.empty()) {
        return std::nullopt;
    }
    std::string message = "not installed:";
    for (const std::string& path : missing) {
        message += " " + path;
    }
    message += "; install the Debian packages with: apt-get install -y";
    for (const std::string& package : packages) {
        message += " " + package;
    }
    return message;
}

bool servers_required() {
    const char* value = std::getenv("VELTO_REQUIRE_SERVERS");
    // Only the exact value "1" counts; unset, empty or "true" gives false.
    return value && std::string(value) == "1";
}

} // namespace velto_test
