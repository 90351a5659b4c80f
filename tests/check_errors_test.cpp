// check_errors, the one reporting path of every libgit2 failure.
#include "test_support.h"

#include <direct_session.h>
#include <git_api.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

using ::testing::StartsWith;
using velto_host::OutputLine;

// Calls check_errors directly and never opens a repository, so the session's project path need not
// exist. The session is a member and so exists before SetUp fills _owner from it.
class CheckErrorsTest : public ::testing::Test {
protected:
    // No _initialize runs here, so the fixture starts libgit2 itself; the git_error functions the
    // tests call need that, and TearDown gives the start back.
    void SetUp() override {
        velto::set_api(velto_host::DirectSession::api());
        git_libgit2_init();
        api = std::make_unique<velto::GitAPI>();
        api->_owner = session.object();
    }
    // Undoes SetUp in reverse: the GitAPI object goes while libgit2 is still up and the API table
    // is still set.
    void TearDown() override {
        api.reset();
        git_libgit2_shutdown();
        velto::set_api(nullptr);
    }
    velto_host::DirectSession session{"/nonexistent-project"};
    std::unique_ptr<velto::GitAPI> api;
};

TEST_F(CheckErrorsTest, SuccessReportsNothing) {
    // A text is planted first, so silence has to come from the code 0 and not from the lack of a
    // last error.
    git_error_set_str(GIT_ERROR_NET, "left over");
    EXPECT_FALSE(api->check_errors(0, "Could not get repository index", "_commit", "f.cpp", 3));
    EXPECT_TRUE(session.take_output().empty());
    EXPECT_TRUE(session.take_popups().empty());
}

TEST_F(CheckErrorsTest, FailureIsPrintedAndPoppedUp) {
    // Any code but 0 counts as a failure, positive ones too. With a last error the report gains
    // the code and the text: 7 and "seven" give ". Error 7: seven". Without one it ends after the
    // full stop and the code is left out, as for -1 and 2.
    const struct {
        int code;
        const char* libgit2_text; // nullptr: no last error
        const char* expected;
    } cases[] = {
        {-3, "reference 'refs/heads/x' not found",
         "Could not find branch. Error -3: reference 'refs/heads/x' not found"},
        {7, "seven", "Could not find branch. Error 7: seven"},
        {-1, nullptr, "Could not find branch."},
        {2, nullptr, "Could not find branch."},
    };
    for (const auto& c : cases) {
        if (c.libgit2_text) {
            git_error_set_str(GIT_ERROR_REFERENCE, c.libgit2_text);
        } else {
            // Makes the case stand by itself: without this it would rely on check_errors having
            // dropped the text of the turn before.
            git_error_clear();
        }
        EXPECT_TRUE(api->check_errors(c.code, "Could not find branch", "_checkout_branch",
                                      "/src/git_branch.cpp", 42));
        // Taking must also empty the session's list, since each turn expects exactly one line.
        const auto output = session.take_output();
        ASSERT_EQ(output.size(), 1u) << c.expected;
        EXPECT_EQ(output[0].kind, OutputLine::Kind::Error);
        // The printed line carries the "GitAPI: " prefix, while the pop-up below holds the bare
        // message.
        EXPECT_EQ(output[0].text, std::string("GitAPI: ") + c.expected);
        EXPECT_EQ(output[0].function, "_checkout_branch");
        EXPECT_EQ(output[0].file, "/src/git_branch.cpp");
        EXPECT_EQ(output[0].line, 42);
        EXPECT_EQ(session.take_popups(), std::vector<std::string>{c.expected});
    }
}

// libgit2 keeps its last error until another is set: a later failure that
// sets none would show an earlier, unrelated text.
TEST_F(CheckErrorsTest, EachReportCarriesOnlyTheErrorOfTheCallThatFailed) {
    git_error_set_str(GIT_ERROR_OS, "disk full");
    EXPECT_TRUE(api->check_errors(-1, "Could not write index to disk", "_commit", "f.cpp", 1));
    EXPECT_EQ(last_git_error(), nullptr);
    // Same code as the first failure but no new libgit2 error, so the message must stop at the
    // full stop instead of repeating "disk full".
    EXPECT_TRUE(api->check_errors(-1, "Could not create commit", "_commit", "f.cpp", 2));

    EXPECT_EQ(session.take_popups(),
              (std::vector<std::string>{"Could not write index to disk. Error -1: disk full",
                                        "Could not create commit."}));
}

// libgit2 sets errors on its way to a success, too (a file it looked for and
// did without): none of them may reach a later report. Needs the plug-in's
// own start of libgit2, so a repository opened through _initialize.
struct Initialize {
    using type = bool (velto::GitAPI::*)(velto::String);
    // Declared here without a body; the matching Expose instantiation supplies it. The tag
    // argument lets argument-dependent lookup find the function.
    friend type pointer(Initialize);
};
struct ShutDown {
    using type = bool (velto::GitAPI::*)();
    friend type pointer(ShutDown);
};
// Gives a test a pointer to a member it could not name itself: access is not checked on the
// arguments of an explicit instantiation. Instantiating it defines the friend function, which
// returns the pointer.
template <class Tag, typename Tag::type member> struct Expose {
    friend typename Tag::type pointer(Tag) { return member; }
};
// Without these instantiations pointer() would be declared for the tags but never defined, and the
// test would not link.
template struct Expose<Initialize, &velto::GitAPI::_initialize>;
template struct Expose<ShutDown, &velto::GitAPI::_shut_down>;

TEST(CheckErrorsOpenTest, AnErrorLeftByACallThatSucceededIsNotReported) {
    velto_test::TempDir temp;
    const velto_test::IsolatedEnvironment environment(temp / "home");
    const std::string project = temp / "project";
    std::filesystem::create_directories(project);
    ASSERT_EQ(velto_test::run({"git", "init", "-q"}, project).status, 0);
    ASSERT_EQ(
        velto_test::run({"git", "commit", "-q", "--allow-empty", "-m", "base"}, project).status, 0);
    velto_host::DirectSession session(project);
    velto::set_api(velto_host::DirectSession::api());
    auto api = std::make_unique<velto::GitAPI>();
    api->_owner = session.object();
    ASSERT_TRUE(((*api).*pointer(Initialize{}))(project.c_str()));

    // Unlike SuccessReportsNothing, this also asks that a success wipes the planted error, so the
    // failure that follows has no text to show.
    git_error_set_str(GIT_ERROR_REFERENCE, "left over by a call that succeeded");
    EXPECT_FALSE(api->check_errors(0, "Could not get parent ID", "_commit", "f.cpp", 3));
    EXPECT_EQ(last_git_error(), nullptr);
    EXPECT_TRUE(api->check_errors(-1, "Could not create commit", "_commit", "f.cpp", 4));
    EXPECT_EQ(session.take_popups(), std::vector<std::string>{"Could not create commit."});

    EXPECT_TRUE(((*api).*pointer(ShutDown{}))());
    api.reset();
    velto::set_api(nullptr);
}

// The reporting pattern as a method uses it, with check_errors in scope.
struct MacroUser {
    velto::GitAPI& api;
    // Forwards to the real object, so a report made inside open_into ends up in the session.
    bool check_errors(int e, velto::String m, velto::String f, velto::String file, int line) {
        return api.check_errors(e, m, f, file, line);
    }
    // Counts the calls that got past the macro; one that returned early leaves it unchanged.
    int reached = 0;
    bool open_into(velto::git_repository_ptr& handle, const char* path) {
        GIT2_PTR_R("Could not open repository", false, git_repository_open, handle, path);
        ++reached;
        return true;
    }
};

TEST_F(CheckErrorsTest, FailedPtrCallLeavesTheHandleAndReturnsAtOnce) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/velto-check-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    git_repository* made = nullptr;
    ASSERT_EQ(git_repository_init(&made, folder, 0), 0);
    git_repository_free(made);

    MacroUser user{*api};
    velto::git_repository_ptr handle;
    ASSERT_TRUE(user.open_into(handle, folder));
    // Kept to compare addresses: the failed open must leave this very repository in the handle,
    // not an empty or a new one.
    git_repository* const held = handle.get();
    ASSERT_NE(held, nullptr);

    EXPECT_FALSE(user.open_into(handle, "/nonexistent/velto/repository"));
    EXPECT_EQ(handle.get(), held);
    // Still 1 from the first call, so the second returned inside the macro.
    EXPECT_EQ(user.reached, 1);
    const auto output = session.take_output();
    ASSERT_EQ(output.size(), 1u);
    // The code and the prefix are fixed; the rest is libgit2's own wording and is left open.
    EXPECT_THAT(output[0].text, StartsWith("GitAPI: Could not open repository. Error -3: "));
    EXPECT_EQ(output[0].function, "open_into");
    EXPECT_EQ(output[0].file, __FILE__);
    // Closes the repository before its folder is removed.
    handle.reset();
    std::filesystem::remove_all(folder);
}

} // namespace
