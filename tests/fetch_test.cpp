// _fetch against a bare repository reached by path and by file:// URL, and
// against addresses where no repository or no server is.
#include "remote_support.h"

#include <git_api.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>

namespace velto_test {
namespace {

// A loopback port where nothing listens (it was free a moment ago).
int closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the system to pick a free one when the socket is bound.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The chosen port can only be read back while the socket is still open, so this comes before
    // the close.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    // The port is stored in network byte order. On a little-endian machine 8080 would read as
    // 36895 without the conversion.
    return ntohs(address.sin_port);
}

std::string short_id(const std::string& id) {
    return id.substr(0, 7);
}

class FetchTest : public RemoteTest {};

TEST_F(FetchTest, AFailedOpeningPrintsTheStartLineAndItsReportOnly) {
    const std::string port = std::to_string(closed_port());
    call("_create_remote", {Value("missing"), Value((root() / "missing.git").string())});
    call("_create_remote", {Value("daemonless"), Value("git://127.0.0.1:" + port + "/r.git")});
    call("_create_remote", {Value("serverless"), Value("http://127.0.0.1:" + port + "/r.git")});
    // Starts with the quote that closes the remote's name, so each case below only has to join the
    // name and this tail.
    const std::string connect_hint =
        "\". Are your credentials correct? Try using a PAT token (in case you are using Github) "
        "as your password";
    // "nope" is never created and fails at the lookup. The other three are configured remotes, so
    // they pass the lookup and fail at the connection, with a different message.
    const struct {
        const char* remote;
        std::string message;
    } cases[] = {
        {"nope", "Could not lookup remote \"nope\""},
        {"missing", "Could not connect to remote \"missing" + connect_hint},
        {"daemonless", "Could not connect to remote \"daemonless" + connect_hint},
        {"serverless", "Could not connect to remote \"serverless" + connect_hint},
    };
    const std::string tracking = rev_parse(project(), "origin/main");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        const CallResult fetched = call("_fetch", {Value(c.remote)});
        EXPECT_TRUE(fetched.result.is_nil());
        EXPECT_TRUE(reported(fetched, c.message));
        // Fatal, because the second entry is read below.
        ASSERT_EQ(fetched.output.size(), 2u) << describe(fetched);
        EXPECT_EQ(prints(fetched), std::vector<std::string>{
                                       std::string("GitAPI: Performing fetch from ") + c.remote});
        EXPECT_EQ(fetched.output[1].function, "_fetch");
        EXPECT_EQ(fetched.popups.size(), 1u);
    }
    EXPECT_EQ(rev_parse(project(), "origin/main"), tracking);
    // A failed fetch must leave no FETCH_HEAD behind. This holds only as long as the fixture
    // itself never fetches in the project.
    EXPECT_FALSE(fs::exists(project() / ".git" / "FETCH_HEAD"));
}

// The same fetches by path and by file:// URL.
class FetchByUrlTest : public FetchTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        FetchTest::SetUp();
        if (GetParam()) {
            git({"remote", "set-url", "origin", "file://" + bare().string()});
        }
    }
};

TEST_P(FetchByUrlTest, NewAndMovedBranchesAreFetchedAndPrintedLocalBranchesStay) {
    // Taken before the colleague pushes. It later serves both as the old end of the printed range
    // and as the value the local main must keep.
    const std::string old_main = rev_parse(project(), "main");
    const fs::path clone = colleague();
    const std::string new_main = commit_and_push(clone, "a.txt", "a\n", "colleague's main");
    git_in(clone, {"checkout", "-q", "-b", "feature"});
    const std::string feature = commit_and_push(clone, "b.txt", "b\n", "colleague's feature");
    // An uncommitted file makes the status non-empty, so comparing it before and after shows that
    // the fetch left index and working tree alone. Without --branch the status has no ahead and
    // behind counts, which the fetch would change.
    write("local.txt", "uncommitted\n");
    const std::string status = git({"status", "--porcelain=v2"});

    const CallResult fetched = call("_fetch", {Value("origin")});
    const std::vector<std::string> lines = prints(fetched);
    ASSERT_FALSE(lines.empty()) << describe(fetched);
    EXPECT_EQ(lines.front(), "GitAPI: Performing fetch from origin");
    EXPECT_EQ(lines.back(), "GitAPI: Fetch ended");
    EXPECT_TRUE(fetched.popups.empty()) << describe(fetched);
    EXPECT_THAT(texts(fetched.output),
                Contains("* [new] " + short_id(feature) + " refs/remotes/origin/feature"))
        << describe(fetched);
    EXPECT_THAT(texts(fetched.output), Contains("[updated] " + short_id(old_main) + "..." +
                                                short_id(new_main) + " refs/remotes/origin/main"))
        << describe(fetched);

    EXPECT_EQ(rev_parse(project(), "refs/remotes/origin/main"), new_main);
    EXPECT_EQ(rev_parse(project(), "refs/remotes/origin/feature"), feature);
    // The newest reflog entry of the tracking branch must carry the message "fetch".
    EXPECT_EQ(git({"log", "-g", "-1", "--format=%gs", "refs/remotes/origin/feature"}), "fetch\n");
    // FETCH_HEAD resolves to the id on its first line, so main has to be written ahead of feature.
    EXPECT_EQ(rev_parse(project(), "FETCH_HEAD"), new_main);
    EXPECT_EQ(rev_parse(project(), "main"), old_main);
    EXPECT_EQ(rev_parse(project(), "feature"), "");
    EXPECT_EQ(git({"status", "--porcelain=v2"}), status);
    EXPECT_TRUE(fsck_clean(project()));

    // Nothing has moved since, so no branch line may appear. The size check also catches entries
    // that prints() leaves out, such as errors.
    const CallResult again = call("_fetch", {Value("origin")});
    EXPECT_EQ(prints(again), (std::vector<std::string>{"GitAPI: Performing fetch from origin",
                                                       "GitAPI: Fetch ended"}))
        << describe(again);
    EXPECT_EQ(again.output.size(), 2u) << describe(again);
}

// FETCH_HEAD as libgit2's own fetch of the remote, looked up by name with its
// configured refspecs, writes it: the upstream once, marked for merge, then
// every other branch, not for merge. (libgit2 lists an auto-followed tag
// there too, for a remote it looked up only; that line is not compared.)
TEST_P(FetchByUrlTest, FetchHeadHoldsTheLinesOfLibgit2sOwnFetch) {
    const fs::path clone = colleague();
    const std::string new_main = commit_and_push(clone, "a.txt", "a\n", "colleague's main");
    // Pushing a branch does not carry its tags along, so v1 is pushed on its own.
    git_in(clone, {"tag", "-a", "-m", "first", "v1"});
    git_in(clone, {"push", "-q", "origin", "v1"});
    git_in(clone, {"checkout", "-q", "-b", "feature"});
    commit_and_push(clone, "b.txt", "b\n", "colleague's feature");
    const fs::path twin = root() / "twin";
    const auto branch_lines = [](const std::string& text) {
        std::istringstream lines(text);
        std::string kept;
        for (std::string line; std::getline(lines, line);) {
            // The description is the last tab-separated field of a line. With the tab in the
            // search text, only a description that begins with tag matches.
            if (line.find("\ttag '") == std::string::npos) {
                kept += line + "\n";
            }
        }
        return kept;
    };
    // Copied before the project fetches, so that both fetches start from the same refs and
    // objects.
    fs::copy(project(), twin, fs::copy_options::recursive);

    const CallResult fetched = call("_fetch", {Value("origin")});
    ASSERT_TRUE(printed(fetched, "GitAPI: Fetch ended")) << describe(fetched);
    const std::string ours = read(".git/FETCH_HEAD");
    std::istringstream lines(ours);
    std::vector<std::string> main_lines;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("branch 'main'") != std::string::npos) {
            main_lines.push_back(line);
        }
    }
    ASSERT_EQ(main_lines.size(), 1u) << ours;
    // A search from the end limited to position 0 is a prefix test. The empty field between the
    // two tabs marks the line for merge; other lines have not-for-merge there.
    EXPECT_EQ(main_lines[0].rfind(new_main + "\t\tbranch 'main' of ", 0), 0u) << ours;
    EXPECT_EQ(ours.rfind(main_lines[0], 0), 0u) << ours;

    // The same fetch by libgit2 alone, in this process, into a copy of the
    // project as it was.
    ASSERT_GE(git_libgit2_init(), 1);
    {
        // The inner block releases the remote and then the repository before libgit2 is shut down.
        git_repository* opened = nullptr;
        ASSERT_EQ(git_repository_open(&opened, twin.c_str()), 0);
        const velto::git_repository_ptr repo(opened);
        git_remote* found = nullptr;
        ASSERT_EQ(git_remote_lookup(&found, repo.get(), "origin"), 0);
        const velto::git_remote_ptr remote(found);
        const git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
        // Null refspecs make libgit2 use those configured for the remote.
        ASSERT_EQ(git_remote_fetch(remote.get(), nullptr, &options, "fetch"), 0);
    }
    git_libgit2_shutdown();
    EXPECT_EQ(branch_lines(ours), branch_lines(read_file(twin / ".git/FETCH_HEAD")));
}

INSTANTIATE_TEST_SUITE_P(PathAndFileUrl, FetchByUrlTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FileUrl" : "Path"; });

// Enough objects, many of them deltas, for libgit2 to report progress.
TEST_F(FetchTest, ABigTransferPrintsReceiveAndDeltaProgress) {
    const fs::path clone = colleague();
    std::string text;
    for (int line = 0; line < 400; ++line) {
        text += "line " + std::to_string(line * 7919 % 10007) + " of a long shared text\n";
    }
    // Three rounds of 60 files make 180 distinct blobs that differ only in their last line, which
    // suits delta compression. With a tree and a commit per round that is 186 objects, pushed
    // together so that one fetch brings them all.
    for (int round = 0; round < 3; ++round) {
        for (int file = 0; file < 60; ++file) {
            write_file(clone / ("f" + std::to_string(file) + ".txt"),
                       text + "round " + std::to_string(round) + " file " + std::to_string(file));
        }
        git_in(clone, {"add", "-A"});
        git_in(clone, {"commit", "-q", "-m", "round " + std::to_string(round)});
    }
    git_in(clone, {"push", "-q", "origin", "main"});

    const CallResult fetched = call("_fetch", {Value("origin")});
    const std::regex received(R"(Received (\d+)/(\d+) objects \((\d+)\) in (\d+) bytes)");
    const std::regex deltas(R"(Resolving deltas (\d+)/(\d+))");
    int received_lines = 0;
    unsigned long last_indexed = 0, last_total_deltas = 0, delta_lines = 0;
    for (const std::string& line : prints(fetched)) {
        std::smatch m;
        if (std::regex_match(line, m, received)) {
            ++received_lines;
            // Strictly less: a receive line is expected only while objects are still outstanding.
            EXPECT_LT(std::stoul(m[1]), std::stoul(m[2])) << line;
            EXPECT_LE(std::stoul(m[3]), std::stoul(m[1])) << line;
            EXPECT_EQ(delta_lines, 0u) << "received after resolving: " << line;
        } else if (std::regex_match(line, m, deltas)) {
            ++delta_lines;
            // Overwritten by each delta line, so after the loop both values are those of the last
            // one.
            last_indexed = std::stoul(m[1]);
            last_total_deltas = std::stoul(m[2]);
        }
    }
    EXPECT_GT(received_lines, 0) << describe(fetched);
    EXPECT_GT(delta_lines, 0u) << describe(fetched);
    // Without this, the comparison below would also pass as 0 equal to 0.
    EXPECT_GT(last_total_deltas, 0u) << describe(fetched);
    EXPECT_EQ(last_indexed, last_total_deltas);
    EXPECT_EQ(prints(fetched).back(), "GitAPI: Fetch ended");
    EXPECT_EQ(rev_parse(project(), "origin/main"), rev_parse(clone, "HEAD"));
    EXPECT_TRUE(fsck_clean(project()));
}

} // namespace
} // namespace velto_test
