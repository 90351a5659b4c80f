// A bool argument is taken only when it is a boolean beyond doubt: the force
// flag of a push read wrongly loses a colleague's commits on the remote.
#include "test_support.h"

namespace velto_test {
namespace {

// Gives each test an empty bare repository in a local folder as the remote, registered as "origin"
// through the plug-in's own call, so pushes need no network.
class BoolArgumentTest : public PluginTest {
protected:
    void SetUp() override {
        // The base sets up first: initialize() and root() below build on it.
        PluginTest::SetUp();
        initialize();
        remote_ = (root() / "remote.git").string();
        run({"git", "init", "-q", "--bare", remote_});
        call("_create_remote", {Value("origin"), Value(remote_)});
    }
    // The text keeps git's newline; it is only compared with another result of this function.
    std::string remote_head() { return run({"git", "-C", remote_, "rev-parse", "main"}).out; }
    std::string remote_;
};

TEST_F(BoolArgumentTest, OnlyClearBooleansAreTakenAnythingElseRefusesTheCall) {
    const std::string push_line = "GitAPI: Performing push to origin";
    // Only the first output line is compared: it shows that the argument was accepted and the push
    // began, whatever became of the push itself.
    for (const Value& taken :
         {Value(false), Value(true), Value(0), Value(1), Value("false"), Value("true")}) {
        const CallResult push = call("_push", {Value("origin"), taken});
        ASSERT_FALSE(push.output.empty()) << describe(push);
        EXPECT_EQ(push.output[0].text, push_line) << describe(push);
    }

    // Near misses count as refusals: "False" differs from "false" by one capital, 2 and -1 are
    // integers other than 0 and 1, and 1.0 is a real number although the integer 1 is taken.
    const struct {
        Value given;
        const char* described;
    } refused[] = {
        {Value("yes"), "a string"},
        {Value("False"), "a string"},
        {Value(""), "a string"},
        {Value(2), "the integer 2"},
        {Value(-1), "the integer -1"},
        {Value(1.0), "a real number"},
        {Value(), "nil"},
        {Value(velto_host::Array{Value(true)}), "an array"},
        {Value(velto_host::Dictionary{}), "a dictionary"},
    };
    for (const auto& c : refused) {
        // Read anew for each case, so a push that did go out is pinned to the value that let it
        // through.
        const std::string before = remote_head();
        const CallResult push = call("_push", {Value("origin"), c.given});
        EXPECT_TRUE(push.result.is_nil());
        // Exactly one line: the refusal comes instead of the "Performing push" line, not after it.
        ASSERT_EQ(push.output.size(), 1u) << describe(push);
        EXPECT_EQ(push.output[0].kind, OutputLine::Kind::Error);
        EXPECT_EQ(push.output[0].text,
                  std::string("GitAPI._push takes true or false (or 1, 0, \"true\", \"false\") as "
                              "argument 2, but the call gave ") +
                      c.described + ". Nothing was done.");
        EXPECT_EQ(push.output[0].function, "_push");
        EXPECT_TRUE(push.popups.empty());
        EXPECT_EQ(remote_head(), before);
    }
}

// Both sides commit on top of the same pushed commit, so the histories diverge. A plain push is
// then rejected and a forced one would replace the colleague's commit, which makes the remote's
// head show how the flag was read.
TEST_F(BoolArgumentTest, TheStringFalseNoLongerForcesAwayAColleaguesCommit) {
    // Puts main on the remote, so that the clone has a commit to build on.
    call("_push", {Value("origin"), Value(false)});
    // A colleague pushes; the editor's own commit is not based on it.
    const std::string colleague = (root() / "colleague").string();
    run({"git", "clone", "-q", remote_, colleague});
    write_file(colleague + "/level.txt", "level\n");
    run({"git", "-C", colleague, "add", "level.txt"});
    run({"git", "-C", colleague, "commit", "-q", "-m", "Colleague's level"});
    run({"git", "-C", colleague, "push", "-q", "origin", "main"});
    const std::string theirs = remote_head();
    write("player.vt", "speed = 25\n");
    call("_stage_file", {Value("player.vt")});
    call("_commit", {Value("Faster player")});
    // The plug-in is shut down here before separate host processes open the same project.
    call("_shut_down");

    // The call now goes through the host program as a line of JSON. "no" is refused before
    // anything starts: status 1, the error on stderr and nothing on stdout.
    const CommandResult refused =
        run({VELTO_HOST_PATH, "project", "-"}, root(), "[\"_push\", \"origin\", \"no\"]\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("ERROR: GitAPI._push takes true or false")) << refused.err;
    EXPECT_EQ(refused.out, "") << "the push did not start";
    EXPECT_EQ(remote_head(), theirs);

    // "false" as a string is false: the push is refused by the remote, not forced.
    const CommandResult plain =
        run({VELTO_HOST_PATH, "project", "-"}, root(), "[\"_push\", \"origin\", \"false\"]\n");
    // This line shows that "false" was accepted as an argument; the unchanged head below shows
    // that it did not force.
    EXPECT_THAT(plain.out, HasSubstr("GitAPI: Performing push to origin"));
    EXPECT_EQ(remote_head(), theirs) << plain.out << plain.err;
    EXPECT_EQ(run({"git", "-C", remote_, "log", "-1", "--format=%s", "main"}).out,
              "Colleague's level\n");
}

} // namespace
} // namespace velto_test
