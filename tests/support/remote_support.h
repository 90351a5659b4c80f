// What the transfer tests share: a project with a remote, colleagues' clones
// made with git, and checks on every line a network call printed.
#pragma once

#include "test_support.h"

#include <string>
#include <vector>

namespace velto_test {

// The password and key passphrase the transfer tests hand the plug-in:
// secrets that nothing it shows may hold.
extern const std::string test_password;
extern const std::string test_passphrase;
// A password the HTTP server refuses.
extern const std::string test_wrong_password;
// What a network call reports when it cannot reach `remote` or is refused.
std::string could_not_connect(const std::string& remote);

// Runs git in `dir`; fails the test on a non-zero status. Output trimmed.
std::string git_in(const fs::path& dir, const std::vector<std::string>& args);
// The commit `rev` names in `dir`, or "" when it names none.
std::string rev_parse(const fs::path& dir, const std::string& rev);
// `git fsck --full` finds nothing wrong.
::testing::AssertionResult fsck_clean(const fs::path& dir);

// The plain lines (no errors or warnings) of a call, in order.
std::vector<std::string> prints(const CallResult& call);
// No output line (text, function or file) and no pop-up holds any of `secrets`.
::testing::AssertionResult no_secrets(const CallResult& call,
                                      const std::vector<std::string>& secrets);
// One line of `call` is exactly `line`.
bool printed(const CallResult& call, const std::string& line);

// In sanitizer builds, nothing this thread allocates while the object lives is
// leak-checked: for calls that run into a leak of libgit2's own, to be used
// only where the same plug-in code is leak-checked by another case.
class LibraryLeaksIgnored {
public:
    explicit LibraryLeaksIgnored(bool active = true);
    ~LibraryLeaksIgnored();
    LibraryLeaksIgnored(const LibraryLeaksIgnored&) = delete;
    LibraryLeaksIgnored& operator=(const LibraryLeaksIgnored&) = delete;

private:
    bool active_;
};

// A project opened by the plug-in, its templates committed, pushed with git
// to a bare repository ROOT/remote.git, which the project knows as "origin"
// (main tracks origin/main).
class RemoteTest : public PluginTest {
protected:
    void SetUp() override;

    fs::path bare() const { return root() / "remote.git"; }
    // A clone of the bare repository by another user: ROOT/name.
    fs::path colleague(const std::string& name = "colleague");
    // Writes `file` in `clone`, commits it and pushes the branch checked out.
    std::string commit_and_push(const fs::path& clone, const std::string& file,
                                const std::string& content, const std::string& message);
    // Commits `file` in the project with git (no push).
    std::string commit_here(const std::string& file, const std::string& content,
                            const std::string& message);
};

} // namespace velto_test
