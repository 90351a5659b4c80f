// Whether the programs a test needs are installed, and what to do if not.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velto_test {

// What a test needs; each server kind stands for everything it runs.
enum class Tool {
    Git,         // git
    GitDaemon,   // git daemon
    HttpServer,  // lighttpd with its CGI/auth modules, git http-backend
    HttpsServer, // HttpServer plus mod_openssl and openssl for the certificate
    SshServer,   // sshd and ssh-keygen
    SshClient,   // ssh
    Curl,
};

// Empty when every tool is there; otherwise a message naming the missing
// tools and the Debian packages that provide them.
std::optional<std::string> missing_tools(const std::vector<Tool>& tools);

// CI sets VELTO_REQUIRE_SERVERS=1: then a missing tool is a failure, not a skip.
bool servers_required();

} // namespace velto_test

// Skips the current test (or fails it when VELTO_REQUIRE_SERVERS=1) unless all
// the given tools are installed. Use in a TEST body or in SetUp().
#define VELTO_REQUIRE_TOOLS(...)                                                                   \
    do {                                                                                           \
        if (auto velto_missing_ = ::velto_test::missing_tools({__VA_ARGS__})) {                    \
            if (::velto_test::servers_required()) {                                                \
                GTEST_FAIL() << *velto_missing_ << " (VELTO_REQUIRE_SERVERS=1)";                   \
            } else {                                                                               \
                GTEST_SKIP() << *velto_missing_;                                                   \
            }                                                                                      \
        }                                                                                          \
    } while (0)
