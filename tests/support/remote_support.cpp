/*
 * Prepares the project and remote that the transfer tests start from, and inspects what plug-in
 * calls show. RemoteTest::SetUp() opens and commits the project, then links it to a bare
 * repository next to it. From there commit_and_push() moves the remote ahead through a clone,
 * while commit_here() moves the project ahead, and a test combines the two to get histories that
 * are behind, ahead or diverged. Repository state is read with git itself, independently of the
 * plug-in.
 */
#include "remote_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace velto_test {

namespace {

// Removes line ends only: "abc \r\n" becomes "abc " with its space kept.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

} // namespace

const std::string test_password = "hunter2-Secret!pw";
const std::string test_passphrase = "correct horse battery staple";
// Without its first character the real password is not contained in this one, so a search for the
// one does not hit the other. It is built from test_password and must stay below it, as
// initialization follows the order in the file.
const std::string test_wrong_password = "not-" + test_password.substr(1);

std::string could_not_connect(const std::string& remote) {
    return "Could not connect to remote \"" + remote +
           "\". Are your credentials correct? Try using a PAT token (in case you are using "
           "Github) as your password";
}

std::string git_in(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult result = run(argv, dir);
    std::string line;
    for (const std::string& arg : args) {
        line += " " + arg;
    }
    // EXPECT does not stop the test, so the caller still gets the output of a failed command,
    // possibly empty.
    EXPECT_EQ(result.status, 0) << "git" << line << " in " << dir << "\n" << result.err;
    return trimmed(result.out);
}

// The ^{commit} suffix follows an annotated tag to its commit and rejects names of trees or blobs.
std::string rev_parse(const fs::path& dir, const std::string& rev) {
    const CommandResult result =
        run({"git", "rev-parse", "--verify", "--quiet", rev + "^{commit}"}, dir);
    return result.status == 0 ? trimmed(result.out) : "";
}

::testing::AssertionResult fsck_clean(const fs::path& dir) {
    const CommandResult result = run({"git", "fsck", "--full", "--no-progress"}, dir);
    // Exit status 0 is not enough: "error" anywhere on stderr fails the check too, while other
    // messages there pass.
    if (result.status == 0 && result.err.find("error") == std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "git fsck in " << dir << ": " << result.status << "\n"
                                         << result.out << result.err;
}

std::vector<std::string> prints(const CallResult& call) {
    std::vector<std::string> lines;
    for (const OutputLine& line : call.output) {
        if (line.kind == OutputLine::Kind::Print) {
            lines.push_back(line.text);
        }
    }
    return lines;
}

::testing::AssertionResult no_secrets(const CallResult& call,
                                      const std::vector<std::string>& secrets) {
    // Each output line adds three items and the pop-ups follow: after two lines, items 0 to 5 are
    // theirs and the first pop-up is item 6. The failure message uses these indexes.
    std::vector<std::string> seen;
    for (const OutputLine& line : call.output) {
        seen.insert(seen.end(), {line.text, line.function, line.file});
    }
    seen.insert(seen.end(), call.popups.begin(), call.popups.end());
    for (const std::string& secret : secrets) {
        for (size_t i = 0; i < seen.size(); ++i) {
            // An empty secret is skipped because find("") matches every string.
            if (!secret.empty() && seen[i].find(secret) != std::string::npos) {
                // Never repeat the secret: say where it was, not what it is.
                return ::testing::AssertionFailure()
                       << "secret number " << (&secret - secrets.data()) + 1
                       << " appears in captured item " << i;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Looks at lines of every kind, errors and warnings included, unlike prints().
bool printed(const CallResult& call, const std::string& line) {
    for (const OutputLine& entry : call.output) {
        if (entry.text == line) {
            return true;
        }
    }
    return false;
}

// LeakSanitizer counts disable and enable calls per thread, so the object must be destroyed on the
// thread that created it; active_ keeps the two calls paired.
LibraryLeaksIgnored::LibraryLeaksIgnored(bool active) : active_(active) {
#if defined(__SANITIZE_ADDRESS__)
    if (active_) {
        __lsan_disable();
    }
#endif
}

LibraryLeaksIgnored::~LibraryLeaksIgnored() {
#if defined(__SANITIZE_ADDRESS__)
    if (active_) {
        __lsan_enable();
    }
#endif
}

void RemoteTest::SetUp() {
    PluginTest::SetUp();
    // A fatal failure in the base SetUp() returns only from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) {
        return;
    }
    initialize();
    // The templates of the first-time setup, so that every test starts clean.
    git_commit_all("templates");
    git_in(root(), {"init", "-q", "--bare", bare().string()});
    call("_create_remote", {Value("origin"), Value(bare().string())});
    git({"push", "-q", "origin", "main"});
    // Must follow the push, which creates the origin/main that this refers to.
    git({"branch", "-q", "--set-upstream-to=origin/main"});
}

fs::path RemoteTest::colleague(const std::string& name) {
    const fs::path clone = root() / name;
    git_in(root(), {"clone", "-q", bare().string(), clone.string()});
    return clone;
}

std::string RemoteTest::commit_and_push(const fs::path& clone, const std::string& file,
                                        const std::string& content, const std::string& message) {
    write_file(clone / file, content);
    git_in(clone, {"add", "-A"});
    git_in(clone, {"commit", "-q", "-m", message});
    git_in(clone, {"push", "-q", "origin", "HEAD"});
    // The hash of the pushed commit; the project itself does not have it until it fetches.
    return rev_parse(clone, "HEAD");
}

std::string RemoteTest::commit_here(const std::string& file, const std::string& content,
                                    const std::string& message) {
    write(file, content);
    return git_commit_all(message);
}

} // namespace velto_test
