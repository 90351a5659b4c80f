// The pure pieces of a connection, called in-process: how a URL names its
// server, and how a URL's secret is masked in a message.
#include <git_url.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RemoteUrlTest, TheServerOfEachFormOfUrl) {
    const struct {
        const char* url;
        const char* server; // nullptr: not a URL with a server
        const char* user;
    } cases[] = {
        {"https://example.com/team/game.git", "https://example.com:443", ""},
        {"http://Alice:pw@Example.COM:8080/r.git", "http://example.com:8080", "Alice"},
        {"ssh://git@host/team/game.git", "ssh://host:22", "git"},
        {"git@host:team/game.git", "ssh://host:22", "git"},
        {"host:team/game.git", "ssh://host:22", ""},
        {"git://127.0.0.1/r.git", "git://127.0.0.1:9418", ""},
        {"ssh://[::1]:2222/r.git", "ssh://[::1]:2222", ""},
        {"http://host:99x/r.git", nullptr, ""},
        {"http://[::1/r.git", nullptr, ""},
        {"/srv/git/r.git", nullptr, ""},
        {"./r.git", nullptr, ""},
        {"https:///r.git", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::optional<velto::RemoteUrl> parsed = velto::parse_remote_url(c.url);
        ASSERT_EQ(parsed.has_value(), c.server != nullptr);
        if (parsed) {
            EXPECT_EQ(parsed->server(), c.server);
            EXPECT_EQ(parsed->user, c.user);
        }
    }
}

TEST(RemoteUrlTest, UserInfoIsMaskedWhereverAUrlAppears) {
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"malformed URL 'http://alice:s3cret@host:99x/r.git'",
         "malformed URL 'http://***@host:99x/r.git'"},
        {"unknown scheme for URL 'bogus://tok3n@h/r.git'",
         "unknown scheme for URL 'bogus://***@h/r.git'"},
        // A password holding "/" and "@" is masked whole.
        {"at http://a:p/w@x@host/r.git now", "at http://***@host/r.git now"},
        {"two: https://u:1@a/x and ssh://v:2@b/y", "two: https://***@a/x and ssh://***@b/y"},
        {"no user: https://host/r.git", "no user: https://host/r.git"},
        {"no URL at all", "no URL at all"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(velto::mask_url_secrets(c.text), c.masked);
    }
}

} // namespace
