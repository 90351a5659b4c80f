// git's credential protocol is one "key=value" per line. A user name, a URL
// part or a helper's answer holding a line break or a NUL must never let a
// helper answer for another server, or hand the remote another server's
// token. Checked with git's own credential-store and credential-cache and a
// script helper, the remote a real HTTP server.
#include "hostile_servers.h"
#include "remote_support.h"

#include <chrono>

namespace velto_test {
namespace {

using namespace std::chrono_literals;

// The token the user keeps for another server. The remote accepts it, so
// a fetch that sent it would succeed: nothing may.
const std::string other_token = "other-host-Token-7f3a";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class CredentialProtocolTest : public RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        VELTO_REQUIRE_TOOLS(Tool::HttpServer);
    }
    // `server` serves the bare repository as "r", and is origin.
    void serve(const HttpGitServer& server) {
        const fs::path served = server.make_bare_repo("r");
        git_in(bare(), {"push", "-q", served.string(), "main"});
        git({"remote", "set-url", "origin", server.url("r")});
    }
    void set_user(const std::string& user) {
        call("_set_credentials",
             {Value(user.data(), user.size()), Value(""), Value(""), Value(""), Value("")});
    }
    CallResult fetch() {
        CallResult fetched = call("_fetch", {Value("origin")});
        EXPECT_TRUE(no_secrets(fetched, {other_token}));
        return fetched;
    }
    // No request carried credentials the server took.
    static void expect_nothing_accepted(const HttpGitServer& server) {
        for (const std::string& request : server.requests()) {
            EXPECT_EQ(request.rfind("401 ", 0), 0u) << request;
        }
    }
    void expect_refused(const CallResult& fetched, const std::string& why) {
        EXPECT_TRUE(reported(fetched, could_not_connect("origin"))) << describe(fetched);
        ASSERT_EQ(fetched.popups.size(), 1u) << describe(fetched);
        EXPECT_TRUE(contains(fetched.popups[0], why)) << describe(fetched);
    }
};

TEST_F(CredentialProtocolTest, AFieldWithALineBreakOrNulNeverReachesAHelper) {
    HttpGitServer server("alice", other_token);
    serve(server);
    const std::string injected_host = "protocol=http\nhost=other.example";
    const struct {
        const char* label;
        std::string user;
    } users[] = {
        {"line feed", "alice\n" + injected_host},
        {"carriage return", "alice\r\n" + injected_host},
        {"NUL", std::string("alice\0", 6) + "\n" + injected_host},
    };

    // git credential-store, holding the other server's token.
    const fs::path store = environment().home() / ".git-credentials";
    write_file(store, "http://alice:" + other_token + "@other.example\n", 0600);
    // git credential-cache, told the same token (its daemon ends with the test).
    const TempDir cache_dir("cc");
    const std::string socket = cache_dir / "s";
    const std::string cache = "cache --timeout 120 --socket " + socket;
    ASSERT_TRUE(
        run({"git", "credential-cache", "--timeout", "120", "--socket", socket, "store"}, root(),
            "protocol=http\nhost=other.example\nusername=alice\npassword=" + other_token + "\n\n")
            .ok());
    struct CacheExit {
        std::string socket;
        ~CacheExit() { run({"git", "credential-cache", "--socket", socket, "exit"}); }
    } cache_exit{socket};
    // A script that answers anything with the token, and logs its calls.
    LoggingCredentialHelper script(root().string(), "alice", other_token);

    for (const std::string& helper : {std::string("store"), cache, script.path()}) {
        git({"config", "credential.helper", helper});
        for (const auto& user : users) {
            SCOPED_TRACE(helper + ", " + user.label);
            set_user(user.user);
            server.reset_request_counts();
            const CallResult fetched = fetch();
            expect_refused(fetched, "user name holds a line feed, a carriage return or a NUL; the "
                                    "credential helper was not asked");
            expect_nothing_accepted(server);
        }
    }
    EXPECT_TRUE(script.actions().empty()) << script.log();
    EXPECT_EQ(read_file(store), "http://alice:" + other_token + "@other.example\n");
}

TEST_F(CredentialProtocolTest, AHelpersAnswerIsReadStrictly) {
    const std::string password = "right-Pass-9";
    HttpGitServer server("alice", password);
    serve(server);
    const std::string own_host = "host=127.0.0.1:" + std::to_string(server.port()) + "\n";
    const struct {
        const char* label;
        std::string answer;
        bool taken;
    } cases[] = {
        // The answer names another server: that line is ignored, the
        // credential is used for (and kept for) the server that was asked about.
        {"another server in the answer",
         "protocol=https\nhost=other.example\npath=x\nusername=alice\npassword=" + password + "\n",
         true},
        {"carriage return in the password", "username=alice\npassword=" + password + "\rx\n",
         false},
        {"carriage return at the end of a line", "username=alice\r\npassword=" + password + "\n",
         false},
        {"NUL in the password", "username=alice\npassword=" + password + std::string("\0x\n", 3),
         false},
        {"NUL in the user name",
         std::string("username=alice\0", 15) + "\npassword=" + password + "\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const TempDir dir("helper");
        const std::string answer = dir / "answer";
        write_file(answer, c.answer);
        const std::string helper = dir / "helper";
        write_file(helper,
                   "#!/bin/sh\n{ echo \"ACTION $1\"; cat; } >> '" + dir / "log" +
                       "'\n[ \"$1\" = get ] && cat '" + answer + "'\nexit 0\n",
                   0755);
        git({"config", "credential.helper", helper});
        git({"update-ref", "-d", "refs/remotes/origin/main"});
        server.reset_request_counts();
        const CallResult fetched = fetch();
        const std::string log = read_file(dir / "log");
        if (c.taken) {
            EXPECT_EQ(prints(fetched).back(), "GitAPI: Fetch ended") << describe(fetched);
            EXPECT_TRUE(contains(log, "ACTION store\nprotocol=http\n" + own_host)) << log;
            EXPECT_FALSE(contains(log, "other.example")) << log;
        } else {
            expect_refused(fetched, "a credential helper answered with a carriage return or a "
                                    "NUL in a value; its answer was not used");
            expect_nothing_accepted(server);
            EXPECT_EQ(rev_parse(project(), "refs/remotes/origin/main"), "");
            EXPECT_EQ(log, "ACTION get\nprotocol=http\n" + own_host) << log;
        }
    }
}

} // namespace
} // namespace velto_test
