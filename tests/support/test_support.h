// What every test stands on: a temporary folder, its own HOME and Git
// configuration, git on the command line, and a plug-in session driven by
// method name through the editor stand-in.
#pragma once

#include "git_servers.h"

#include <plugin_host.h>
#include <value.h>
#include <velto/velto_abi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto_test {

namespace fs = std::filesystem;
using velto_host::CallResult;
using velto_host::OutputLine;
using velto_host::Value;
// The matchers the tests use, so that a failure shows what was there.
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// AddressSanitizer keeps freed memory in quarantine and adds shadow memory
// of its own: a peak measured there says nothing of the plug-in's.
#ifdef __SANITIZE_ADDRESS__
constexpr bool peak_memory_is_meaningful = false;
#else
constexpr bool peak_memory_is_meaningful = true;
#endif

// Base of the tests that drive the plug-in: a project folder, an isolated
// HOME, the plug-in loaded by the host, and helpers to check with git.
class PluginTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Whether the test's HOME has a user name and e-mail; override to false.
    virtual bool with_identity() const { return true; }

    CallResult call(const std::string& method, const std::vector<Value>& args = {});
    // _initialize on the project folder; fails the test unless it returns true.
    CallResult initialize();
    // Runs git in the project folder; fails the test on a non-zero status.
    std::string git(const std::vector<std::string>& args);
    CommandResult git_status(const std::vector<std::string>& args);
    // A new file (with folders) in the project, written as given.
    void write(const std::string& relative, const std::string& content);
    std::string read(const std::string& relative);
    // Makes a commit with git alone: stages everything, commits with `message`.
    std::string git_commit_all(const std::string& message);

    const fs::path& project() const { return project_; }
    fs::path root() const { return temp_.path(); }
    IsolatedEnvironment& environment() { return *environment_; }
    velto_host::PluginHost& host() { return *host_; }
    // Loads the plug-in afresh (after reload_host or in a test that unloads).
    void reload_host();

private:
    TempDir temp_;
    fs::path project_;
    std::unique_ptr<IsolatedEnvironment> environment_;
    std::unique_ptr<velto_host::PluginHost> host_;
    int open_sessions_ = 0; // _initialize calls not yet balanced by _shut_down
};

// One element of _get_modified_files_data, or one line of git's own status
// turned into what the plug-in must list.
struct StatusFile {
    std::string path;
    int64_t change_type = -1;
    int64_t area = -1;
    bool operator==(const StatusFile& other) const {
        return path == other.path && change_type == other.change_type && area == other.area;
    }
};
void PrintTo(const StatusFile& file, std::ostream* out);
// The change types and areas by the names the tests use.
constexpr int64_t NEW = VELTO_CHANGE_TYPE_NEW;
constexpr int64_t MODIFIED = VELTO_CHANGE_TYPE_MODIFIED;
constexpr int64_t RENAMED = VELTO_CHANGE_TYPE_RENAMED;
constexpr int64_t DELETED = VELTO_CHANGE_TYPE_DELETED;
constexpr int64_t TYPECHANGE = VELTO_CHANGE_TYPE_TYPECHANGE;
constexpr int64_t UNMERGED = VELTO_CHANGE_TYPE_UNMERGED;
constexpr int64_t COMMIT = VELTO_TREE_AREA_COMMIT;
constexpr int64_t STAGED = VELTO_TREE_AREA_STAGED;
constexpr int64_t UNSTAGED = VELTO_TREE_AREA_UNSTAGED;
// The status-file dictionaries of a result; a malformed element fails the test.
std::vector<StatusFile> status_files(const Value& result);
// A project the plug-in has opened, with a first commit of `files` made by
// git (so nothing is listed), for the tests of the working tree and index.
class ProjectTest : public PluginTest {
protected:
    void SetUp() override;
    virtual std::map<std::string, std::string> files() const {
        return {{"readme.txt", "readme\n"}};
    }
    // What the plug-in lists now.
    std::vector<StatusFile> listed();
    // What git itself says must be listed: `git status --porcelain=v2 -uall`
    // by path, case-sensitively, each path's unstaged entry before its staged.
    std::vector<StatusFile> git_listed();
    std::string rev(const std::string& revision); // git rev-parse, one line
};

// The parents of the commit `rev` names in `dir`, in order; fails the test
// when there is no such commit.
std::vector<std::string> parents(const fs::path& dir, const std::string& rev);

// Another program staging beside the plug-in: `git add theirsI` in `dir`
// for I from 0 to count - 1, one process each, in the background (the files
// must exist). The names git reported as added.
std::future<std::vector<std::string>> git_adds_meanwhile(const fs::path& dir, int count);

// Readable summaries for assertions.
std::vector<std::string> texts(const std::vector<OutputLine>& lines);
std::string describe(const CallResult& call);
// The output line and pop-up check_errors makes for `message`, ignoring
// libgit2's own text after the period.
::testing::AssertionResult reported(const CallResult& call, const std::string& message);
// Nothing printed, nothing popped up.
::testing::AssertionResult quiet(const CallResult& call);

} // namespace velto_test
