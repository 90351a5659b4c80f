// Every line a method reports names the registered method as its function,
// also when one of its steps found the fault: a caller that filters the
// output by method must see them all.
#include "test_support.h"

#include <fstream>
#include <functional>

namespace velto_test {
namespace {

class ErrorOriginTest : public ProjectTest {
protected:
    // A bare "origin" with a colleague's commit that adds `name`, which the
    // project then holds as a file of its own: the fast-forward cannot check
    // it out.
    void colleague_adds_over_own_file(const std::string& name) {
        const std::string remote = (root() / "origin.git").string();
        run({"git", "init", "-q", "--bare", remote});
        call("_create_remote", {Value("origin"), Value(remote)});
        git({"push", "-q", remote, "main"});
        const std::string clone = (root() / "colleague").string();
        run({"git", "clone", "-q", remote, clone});
        run({"git", "-C", clone, "config", "user.name", "Colleague"});
        run({"git", "-C", clone, "config", "user.email", "colleague@example.com"});
        std::ofstream(clone + "/" + name) << "theirs\n";
        run({"git", "-C", clone, "add", "-A"});
        run({"git", "-C", clone, "commit", "-q", "-m", "theirs"});
        run({"git", "-C", clone, "push", "-q", "origin", "main"});
        write(name, "mine\n");
    }
};

TEST_F(ErrorOriginTest, EveryReportedLineNamesTheRegisteredMethod) {
    const std::string tree = rev("HEAD^{tree}");
    const struct {
        const char* what;
        std::function<void()> prepare;
        std::string method;
        std::vector<Value> args;
        std::string message; // a line that shows the fault was reached
    } cases[] = {
        {"a commit diff of no revision",
         [] {},
         "_get_diff",
         {Value("no-such-revision"), Value(COMMIT)},
         "Could not get object at no-such-revision"},
        {"a commit diff of a tree",
         [] {},
         "_get_diff",
         {Value(tree), Value(COMMIT)},
         "Could not get commit " + tree},
        {"a branch name git refuses", [] {}, "_create_branch", {Value("bad..name")}, ""},
        {"commits left behind by a checkout",
         [this] {
             git({"checkout", "-q", "--detach"});
             write("readme.txt", "detached\n");
             git_commit_all("Detached work");
         },
         "_checkout_branch",
         {Value("main")},
         "GitAPI: Leaving 1 commit behind"},
        {"a pull from no such remote", [] {}, "_pull", {Value("nowhere")}, ""},
        {"a fast-forward that cannot check out",
         [this] { colleague_adds_over_own_file("theirs.txt"); },
         "_pull",
         {Value("origin")},
         "Failed to checkout HEAD reference"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        const CallResult result = call(c.method, c.args);
        bool reached = c.message.empty();
        int reported_lines = 0;
        for (const OutputLine& line : result.output) {
            if (line.kind == OutputLine::Kind::Error || line.kind == OutputLine::Kind::Warning) {
                ++reported_lines;
                EXPECT_EQ(line.function, c.method) << line.text;
            }
            reached = reached || line.text.find(c.message) != std::string::npos;
        }
        EXPECT_GT(reported_lines, 0) << describe(result);
        EXPECT_TRUE(reached) << describe(result);
    }
}

} // namespace
} // namespace velto_test
