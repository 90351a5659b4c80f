// A server that accepts and never says a word: the plug-in gives up within
// velto.readTimeout and says so, over git:// (its own stream, on Winsock
// under Windows) and over http:// (under Windows libgit2's WinHTTP
// transport, patched to follow the time-outs the plug-in sets); nothing is
// fetched.
#include "hostile_servers.h"
#include "support_detail.h"
#include "wine_session.h"

#include <chrono>

namespace velto_wine {
namespace {

using namespace std::chrono_literals;
using velto_test::git_in;

struct SilentCase {
    const char* name;
    const char* scheme;
};

class SilentServerTest : public WineTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentServerTest, AFetchEndsWithinTheReadTimeout) {
    VELTO_REQUIRE_TOOLS(velto_test::Tool::Git);
    velto_test::HostileOptions options;
    options.connection_lifetime = 120s;
    velto_test::HostileServer server(velto_test::Misbehaviour::Silent, options);
    const fs::path project = root() / "game";
    git_in(root(), {"init", "-q", "game"});
    git_in(project, {"remote", "add", "origin", server.url(GetParam().scheme, "/game.git")});
    git_in(project, {"config", "velto.readTimeout", "2"});

    const auto start = std::chrono::steady_clock::now();
    const Session fetched = host(project, {{"_fetch", "origin"}});
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(fetched.run.status, 1) << fetched.describe();
    EXPECT_TRUE(fetched.mentions(velto_test::could_not_connect("origin"))) << fetched.describe();
    EXPECT_GE(server.connections(), 1u);
    // Unbounded, the server would hold the call for its whole lifetime.
    EXPECT_LT(took, 60s) << fetched.describe();
    EXPECT_EQ(velto_test::rev_parse(project, "refs/remotes/origin/main"), "");
}

INSTANTIATE_TEST_SUITE_P(Schemes, SilentServerTest,
                         ::testing::Values(SilentCase{"Git", "git"}, SilentCase{"Http", "http"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace velto_wine
