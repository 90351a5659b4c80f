// Remotes as the editor lists and adds them, checked against git's own view.
#include "remote_support.h"

namespace velto_test {
namespace {

// Remotes are added through "_create_remote" and listed through "_get_remotes", while git's
// configuration serves as the second opinion on both. Each test calls initialize() before any
// other method, and what the calls share is the project's repository. No remote is contacted, so
// the addresses need not lead anywhere.
class RemoteListTest : public PluginTest {};

TEST_F(RemoteListTest, NoRemotesGiveAnEmptyListQuietly) {
    initialize();
    const CallResult remotes = call("_get_remotes");
    // No remotes must give an empty array and not nil, so a caller can loop over the result.
    EXPECT_EQ(remotes.result, Value(velto_host::Array{}));
    EXPECT_TRUE(quiet(remotes));
}

TEST_F(RemoteListTest, CreatedRemotesAreConfiguredAndListedAsGitListsThem) {
    initialize();
    const fs::path bare = root() / "shared.git";
    const CallResult created =
        call("_create_remote", {Value("upstream"), Value("https://example.invalid/u.git")});
    EXPECT_TRUE(created.result.is_nil());
    EXPECT_TRUE(quiet(created));
    EXPECT_TRUE(quiet(call("_create_remote", {Value("origin"), Value(bare.string())})));

    EXPECT_EQ(git_in(project(), {"config", "remote.upstream.url"}),
              "https://example.invalid/u.git");
    EXPECT_EQ(git_in(project(), {"config", "remote.origin.url"}), bare.string());
    // The usual fetch refspec has to be written along with the address; it is what maps the
    // remote's branches to refs/remotes/origin.
    EXPECT_EQ(git_in(project(), {"config", "remote.origin.fetch"}),
              "+refs/heads/*:refs/remotes/origin/*");

    const CallResult remotes = call("_get_remotes");
    EXPECT_TRUE(quiet(remotes));
    velto_host::Array expected;
    // "upstream" was created first, so this order shows sorting by name and not by creation.
    for (const char* name : {"origin", "upstream"}) { // git remote's order
        expected.push_back(Value(name));
    }
    EXPECT_EQ(git_in(project(), {"remote"}), "origin\nupstream");
    EXPECT_EQ(remotes.result, Value(expected));
}

TEST_F(RemoteListTest, ABadOrTakenNameIsReportedAndChangesNothing) {
    initialize();
    ASSERT_TRUE(quiet(call("_create_remote", {Value("origin"), Value("/srv/first.git")})));
    const std::string before = git_in(project(), {"config", "--get-regexp", "^remote\\."});
    // The first name is taken already; the others cannot be part of a reference name, being empty
    // or holding a space or two dots.
    for (const char* name : {"origin", "", "bad name", "a..b"}) {
        SCOPED_TRACE(name);
        const CallResult created = call("_create_remote", {Value(name), Value("/srv/second.git")});
        EXPECT_TRUE(reported(created, "Could not create remote"));
        // Comparing the whole remote section also shows that the second address did not replace
        // the first one under "origin".
        EXPECT_EQ(git_in(project(), {"config", "--get-regexp", "^remote\\."}), before);
    }
}

TEST_F(RemoteListTest, CredentialsAreTakenWithoutAWord) {
    initialize();
    EXPECT_TRUE(quiet(
        call("_set_credentials", {Value("u"), Value("p"), Value("a"), Value("b"), Value("c")})));
    EXPECT_TRUE(
        quiet(call("_set_credentials", {Value(""), Value(""), Value(""), Value(""), Value("")})));
}

} // namespace
} // namespace velto_test
