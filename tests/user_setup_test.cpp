// The user's own git set-up (push.default, remote.NAME.push,
// push.autoSetupRemote, pull.ff, pull.rebase, commit.gpgSign, identity): each case is run once with
// git and once through the plug-in on the same set-up against git daemon, and what each did is
// compared: the refs on the remote, the commit at HEAD, what was left behind.
#include "git_servers.h"
#include "remote_support.h"

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

namespace velto_test {
namespace {

// Runs each row of a table of git set-ups twice, on two repositories built the same way: once with
// the git command and once through the plug-in. The state each run leaves is boiled down to an
// Outcome made of words rather than commit ids, so the two sides can be compared. The plug-in's
// result is checked first against the row and then, unless the row says why they differ, against
// git's. The commits prepare records are shared fixture state that outcome reads, so each side
// must be prepared, operated on and read before the other side is prepared.
enum class Operation { Push, Pull };

// The table rows fill this by position, so the order of the fields is part of their meaning: a
// field added in the middle shifts the values after it in the rows. Rows may stop early, and the
// fields left out then take the defaults given here.
struct SetupCase {
    const char* label;
    Operation operation;
    // Set one by one with git config, so a key listed twice would keep only its last value. The
    // value "KEY" stands for the path of the signing key, which is known only once the fixture is
    // set up.
    std::vector<std::pair<std::string, std::string>> config; // set in the clone
    std::string branch = "main";                             // checked out, with a commit
    std::string upstream = "main";                           // its upstream on origin; "" for none
    std::string remote = "origin";                           // pushed to or pulled from
    bool colleague = false;                                  // a colleague pushed to main first
    bool conflict = false; // ... changing the file the local commit changes
    // What the plug-in must do (and git does too unless `git_differs`).
    bool refused = false;
    // Separated by spaces and sorted by ref name, the order in which git for-each-ref lists them,
    // for example "local2=local2 main=base". WHO is "base" for the first commit even when a local
    // branch also points to it.
    std::string remote_refs;           // push: "NAME=WHO ...", WHO a local branch or "base"
    // One of the words outcome can give: "unchanged", "theirs", "merge" or "mine on theirs". Push
    // rows leave it empty, as the test compares it with the row only for a pull.
    std::string head;                  // pull: what HEAD became
    // Left empty, it demands that no pop-up appears at all.
    std::string said;                  // the plug-in's reason, part of its pop-up
    // Any text here turns off the comparison with git's outcome; the plug-in is then held only to
    // the row itself.
    const char* git_differs = nullptr; // why the plug-in does not do what git does
    // When false the branch stays at the base commit, so a colleague's commit can be reached by a
    // plain fast-forward.
    bool local_commit = true;          // the branch has a commit the remote lacks
    bool signs = false;                // HEAD ends up signed and verified
    // Null and "" mean different things: null leaves the upstream unchecked against the row, while
    // "" demands that the branch has none.
    const char* follows = nullptr;     // push: the branch's upstream after it ("" none)
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by its label.
void PrintTo(const SetupCase& c, std::ostream* out) {
    *out << c.label;
}

// What one side did.
struct Outcome {
    // For git this is a non-zero exit; for the plug-in, a pop-up or an error line in its output.
    bool refused = false;
    std::string remote_refs;
    // A word describing HEAD in relation to known commits, not its id: the two sides make their
    // commits separately, so equal work can have different ids.
    std::string head;
    std::string content;   // of the file both sides change
    bool clean = true;     // no operation left in progress, nothing left unstaged
    bool verified = false; // git verify-commit HEAD
    std::string upstream;  // of the branch checked out, "" for none
    // Compares each of the fields, so a new field must be added here as well as in PrintTo, or a
    // difference in it would pass unnoticed.
    bool operator==(const Outcome& other) const {
        return refused == other.refused && remote_refs == other.remote_refs && head == other.head &&
               content == other.content && clean == other.clean && verified == other.verified &&
               upstream == other.upstream;
    }
};

void PrintTo(const Outcome& o, std::ostream* out) {
    *out << "{refused " << o.refused << ", remote [" << o.remote_refs << "], head " << o.head
         << ", content " << ::testing::PrintToString(o.content) << ", clean " << o.clean
         << ", verified " << o.verified << ", upstream " << o.upstream << "}";
}

// A new fixture object is made for each table row, so the keys, the daemon and the recorded
// commits are not carried from one case to the next.
class UserSetupTest : public PluginTest, public ::testing::WithParamInterface<SetupCase> {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        VELTO_REQUIRE_TOOLS(Tool::GitDaemon);
        // A fatal failure or a skip inside a called function ends only that function, so it has to
        // be looked at here before the daemon and the key are made.
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        daemon_ = std::make_unique<GitDaemon>();
        // A signing key, for the cases that sign ("KEY" in their configuration).
        key_ = (root() / "signing_key").string();
        // Writes the private key to key_ and the public one beside it with ".pub" added, which is
        // the file the signers line below is built from.
        run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key_});
        signers_ = (root() / "allowed_signers").string();
        // One line of ssh's allowed signers format: the identity, the option limiting the key to
        // the "git" namespace that git signs under, then the public key. Without such an entry
        // verify-commit would reject even a correctly signed commit.
        write_file(signers_, git_in(root(), {"config", "user.email"}) + " namespaces=\"git\" " +
                                 read_file(key_ + ".pub"));
    }

    // A repository NAME on the daemon with one commit on main, cloned to
    // `clone` and set up as the case says: its branch checked out with a
    // commit of its own, and a colleague's commit on the remote.
    void prepare(const std::string& name, const fs::path& clone, const SetupCase& c) {
        daemon_->make_bare_repo(name);
        const std::string url = daemon_->url(name);
        // This second clone plays the colleague: it makes the base commit and later, if the case
        // asks for it, the competing one.
        const fs::path seed = root() / (name + "-seed");
        git_in(root(), {"clone", "-q", url, seed.string()});
        write_file((seed / "shared.txt").string(), "one\ntwo\nthree\n");
        git_in(seed, {"add", "-A"});
        git_in(seed, {"commit", "-q", "-m", "base"});
        // Naming the destination puts the commit on main whatever the seed's own branch is called.
        git_in(seed, {"push", "-q", "origin", "HEAD:main"});
        // Set again on each call, so it belongs to the repository prepared last.
        base_ = rev_parse(seed, "HEAD");

        git_in(root(), {"clone", "-q", url, clone.string()});
        // The same repository under a second name: git treats it as a different remote from the
        // upstream's, yet the pushed refs land where outcome looks for them.
        git_in(clone, {"remote", "add", "other", url});
        git_in(clone, {"config", "gpg.ssh.allowedSignersFile", signers_});
        // Done before the local commit is made, so that commit.gpgSign already applies to it and
        // not only to what a rebase replays.
        for (const auto& [key, value] : c.config) {
            git_in(clone, {"config", key, value == "KEY" ? key_ : value});
        }
        // The new branch starts at the base commit and the local main stays there too, which is
        // why these rows expect "main=base" unless main itself is pushed to.
        if (c.branch != "main") {
            git_in(clone, {"checkout", "-q", "-b", c.branch});
        }
        if (c.upstream.empty()) {
            // A branch just created from the local main normally has no upstream, and git then
            // exits with an error here; the result is deliberately not looked at.
            run({"git", "branch", "--unset-upstream"}, clone);
        } else {
            // Acts on the branch checked out, so it must come after the checkout above.
            git_in(clone, {"branch", "-q", "--set-upstream-to=origin/" + c.upstream});
        }
        if (c.local_commit) {
            // Without a conflict the local line goes at the end and the colleague's at the start,
            // with three untouched lines between them, so both changes combine. With a conflict
            // both sides rewrite the second line, "two".
            write_file((clone / "shared.txt").string(),
                       c.conflict ? "one\nmine\nthree\n" : "one\ntwo\nthree\nmine\n");
            git_in(clone, {"commit", "-q", "-am", "mine"});
        }
        // Pushed after the clone was made, so the clone's origin/main still shows the base commit
        // and only the pull brings the new one in.
        if (c.colleague) {
            write_file((seed / "shared.txt").string(),
                       c.conflict ? "one\ntheirs\nthree\n" : "theirs\none\ntwo\nthree\n");
            git_in(seed, {"commit", "-q", "-am", "theirs"});
            git_in(seed, {"push", "-q", "origin", "HEAD:main"});
            // Stays empty when there is no colleague, and an empty string equals no commit id.
            theirs_ = rev_parse(seed, "HEAD");
        }
    }

    // Reads the state from the repositories after the operation. The caller passes in what can't
    // be read back from them: whether the side refused, and HEAD as it was beforehand.
    Outcome outcome(const std::string& name, const fs::path& clone, bool refused,
                    const std::string& mine, const std::string& branch) {
        Outcome o;
        o.refused = refused;
        // Gives for example "origin/main", or an empty result when the branch follows nothing.
        o.upstream =
            git_in(clone, {"for-each-ref", "--format=%(upstream:short)", "refs/heads/" + branch});
        // Each remote branch by the local branch (or the first commit) it holds.
        std::map<std::string, std::string> who = {{base_, "base"}};
        std::istringstream locals(git_in(clone, {"for-each-ref",
                                                 "--format=%(objectname) "
                                                 "%(refname:short)",
                                                 "refs/heads"}));
        // emplace keeps an entry that is already there. With local2 on its own commit and main
        // still at the base, the second line adds nothing, and the base commit goes on being
        // called "base".
        for (std::string id, branch; locals >> id >> branch;) {
            who.emplace(id, branch);
        }
        // Read straight from the bare repository on disk, so the answer doesn't depend on the
        // clone's remote-tracking refs, which may be out of date.
        std::istringstream remote(
            git_in(daemon_->root() + "/" + name + ".git",
                   {"for-each-ref", "--format=%(refname:short) %(objectname)", "refs/heads"}));
        for (std::string branch, id; remote >> branch >> id;) {
            // Local branches are tried before the colleague's commit: after a fast-forward pull
            // the remote main reads "main=main", but after a rebase, where no local branch points
            // at that commit, it reads "main=theirs". A "?" marks a commit that is none of these.
            o.remote_refs += (o.remote_refs.empty() ? "" : " ") + branch + "=" +
                             (who.count(id)   ? who[id]
                              : id == theirs_ ? "theirs"
                                              : "?");
        }
        const std::string head = rev_parse(clone, "HEAD");
        const std::vector<std::string> head_parents = parents(clone, "HEAD");
        // The tests run from exact ids to shape. In a rebase the replayed commit has a new id, so
        // it matches neither mine nor theirs_; it has one parent, and that parent is theirs_,
        // which gives "mine on theirs". A "?" means a result no row expects.
        o.head = head == mine                                        ? "unchanged"
                 : head == theirs_                                   ? "theirs"
                 : head_parents.size() == 2                          ? "merge"
                 : head_parents == std::vector<std::string>{theirs_} ? "mine on theirs"
                                                                     : "?";
        o.content = read_file((clone / "shared.txt").string());
        // Fails for an unsigned commit as well as for a bad signature, so it can be run in each
        // case and is simply false where nothing is signed.
        o.verified = run({"git", "verify-commit", "HEAD"}, clone).ok();
        const CommandResult state = run({"git", "status", "--porcelain"}, clone);
        // An empty status is not enough, because a merge or rebase can be paused with no changed
        // files; the marker file and directories git keeps during one are looked for too.
        o.clean = state.out.empty() && !fs::exists(clone / ".git" / "MERGE_HEAD") &&
                  !fs::exists(clone / ".git" / "rebase-merge") &&
                  !fs::exists(clone / ".git" / "rebase-apply");
        return o;
    }

    // Created in SetUp only after the checks there, so a skipped case starts no daemon, and
    // released together with the fixture.
    std::unique_ptr<GitDaemon> daemon_;
    std::string key_;
    std::string signers_;
    std::string base_;
    // Used both to name remote refs and to classify HEAD, so it must come from the same prepare
    // call as the repository being read.
    std::string theirs_;
};

// The call yields no exit status, so a refusal is recognised by what the user would see. Output
// lines of other kinds do not count.
bool reports_anything(const CallResult& call) {
    if (!call.popups.empty()) {
        return true;
    }
    return std::any_of(call.output.begin(), call.output.end(),
                       [](const OutputLine& line) { return line.kind == OutputLine::Kind::Error; });
}

TEST_P(UserSetupTest, ThePluginDoesWhatGitDoes) {
    const SetupCase& c = GetParam();

    const fs::path git_side = root() / "git-side";
    prepare("git-side", git_side, c);
    // Taken before the operation, as this is the commit "unchanged" is measured against.
    const std::string git_mine = rev_parse(git_side, "HEAD");
    // No refspec or branch is given, so what is pushed or merged is left to the configuration
    // under test.
    const CommandResult by_git =
        run({"git", c.operation == Operation::Push ? "push" : "pull", "-q", c.remote}, git_side);
    // Must be read before the second prepare, which overwrites base_ and theirs_ with the commits
    // of the other repository.
    const Outcome git_did = outcome("git-side", git_side, !by_git.ok(), git_mine, c.branch);

    // The plug-in's side has a repository of its own on the daemon, so git's push cannot affect
    // it. It is prepared before initialize, so the plug-in starts with the whole set-up in place.
    prepare("plugin-side", project(), c);
    const std::string mine = rev_parse(project(), "HEAD");
    initialize();
    // The variable being declared hides the method of the same name, hence this->call.
    const CallResult call = c.operation == Operation::Push
                                ? this->call("_push", {Value(c.remote), Value(false)})
                                : this->call("_pull", {Value(c.remote)});
    const Outcome plugin_did =
        outcome("plugin-side", project(), reports_anything(call), mine, c.branch);

    // Checked for pushes too, so a row that doesn't set signs also asserts that HEAD carries no
    // verified signature.
    EXPECT_EQ(plugin_did.verified, c.signs) << describe(call);
    Outcome expected;
    expected.refused = c.refused;
    expected.remote_refs = c.remote_refs;
    expected.head = c.head;
    EXPECT_EQ(plugin_did.refused, expected.refused) << describe(call);
    // The row is compared only on what the operation is about: the remote's refs for a push, HEAD
    // for a pull. The remaining fields are covered by the comparison with git below.
    if (c.operation == Operation::Push) {
        EXPECT_EQ(plugin_did.remote_refs, expected.remote_refs) << describe(call);
        if (c.follows != nullptr) {
            EXPECT_EQ(plugin_did.upstream, c.follows) << describe(call);
        }
    } else {
        EXPECT_EQ(plugin_did.head, expected.head) << describe(call);
    }
    // Required of refused operations as well: a pull that stops on a conflict must leave no rebase
    // behind.
    EXPECT_TRUE(plugin_did.clean) << describe(call);
    if (!c.said.empty()) {
        // An assertion that ends the test, because front() on an empty list is undefined.
        ASSERT_FALSE(call.popups.empty()) << describe(call);
        EXPECT_THAT(call.popups.front(), HasSubstr(c.said));
    } else {
        EXPECT_THAT(call.popups, ::testing::IsEmpty());
    }
    // RebaseConflictStopsWithNothingChanged is one row that skips this: git is left in the middle
    // of a rebase, so its outcome could not equal the clean one asked of the plug-in.
    if (c.git_differs == nullptr) {
        // The same set-up, the same result: git's is what the user expects.
        Outcome same = plugin_did;
        // A pull sends nothing to the remote, so its refs are blanked on both sides and the
        // comparison rests on HEAD, content, upstream and the flags.
        same.remote_refs = c.operation == Operation::Push ? same.remote_refs : "";
        Outcome git_same = git_did;
        git_same.remote_refs = c.operation == Operation::Push ? git_same.remote_refs : "";
        EXPECT_EQ(git_same, same) << by_git.err << describe(call);
    }
}

// label, operation, config, branch, upstream, remote, colleague, conflict,
// then what the plug-in does: refused, remote refs, HEAD, its reason; then
// why git does otherwise, and whether the branch has a commit of its own.
const SetupCase setup_cases[] = {
    // push.default
    {"SimpleSameName",
     Operation::Push,
     {},
     "main",
     "main",
     "origin",
     false,
     false,
     false,
     "main=main",
     "",
     "",
     nullptr,
     true},
    {"SimpleUpstreamOfAnotherName",
     Operation::Push,
     {},
     "local2",
     "main",
     "origin",
     false,
     false,
     true,
     "main=base",
     "",
     "The upstream branch of your current branch does not match",
     nullptr,
     true},
    {"SimpleToAnotherRemotePushesTheSameName",
     Operation::Push,
     {},
     "local2",
     "main",
     "other",
     false,
     false,
     false,
     "local2=local2 main=base",
     "",
     "",
     nullptr,
     true},
    {"Upstream",
     Operation::Push,
     {{"push.default", "upstream"}},
     "local-work",
     "main",
     "origin",
     false,
     false,
     false,
     "main=local-work",
     "",
     "",
     nullptr,
     true},
    {"UpstreamToAnotherRemote",
     Operation::Push,
     {{"push.default", "upstream"}},
     "local-work",
     "main",
     "other",
     false,
     false,
     true,
     "main=base",
     "",
     "which is not the upstream of your current branch 'local-work'",
     nullptr,
     true},
    {"Nothing",
     Operation::Push,
     {{"push.default", "nothing"}},
     "main",
     "main",
     "origin",
     false,
     false,
     true,
     "main=base",
     "",
     "push.default is \"nothing\"",
     nullptr,
     true},
    {"Current",
     Operation::Push,
     {{"push.default", "current"}},
     "local-work",
     "main",
     "origin",
     false,
     false,
     false,
     "local-work=local-work main=base",
     "",
     "",
     nullptr,
     true},
    {"MatchingPushesOnlyWhatTheRemoteHas",
     Operation::Push,
     {{"push.default", "matching"}},
     "local-work",
     "main",
     "origin",
     false,
     false,
     false,
     "main=base",
     "",
     "",
     nullptr,
     true},
    // remote.NAME.push and push.autoSetupRemote
    {"RemotePushRefspec",
     Operation::Push,
     {{"remote.origin.push", "refs/heads/main:refs/heads/review/main"}},
     "main",
     "main",
     "origin",
     false,
     false,
     false,
     "main=base review/main=main",
     "",
     "",
     nullptr,
     true,
     false,
     "origin/main"},
    {"RemotePushComesBeforePushDefault",
     Operation::Push,
     {{"push.default", "nothing"}, {"remote.origin.push", "HEAD:refs/heads/from-head"}},
     "local-work",
     "main",
     "origin",
     false,
     false,
     false,
     "from-head=local-work main=base",
     "",
     "",
     nullptr,
     true,
     false,
     "origin/main"},
    {"RemotePushPattern",
     Operation::Push,
     {{"remote.origin.push", "refs/heads/*:refs/heads/team/*"}},
     "local-work",
     "main",
     "origin",
     false,
     false,
     false,
     "main=base team/local-work=local-work team/main=base",
     "",
     "",
     nullptr,
     true,
     false,
     "origin/main"},
    {"RemotePushShortDestination",
     Operation::Push,
     {{"remote.origin.push", "local-work:shared"}},
     "local-work",
     "main",
     "origin",
     false,
     false,
     false,
     "main=base shared=local-work",
     "",
     "",
     nullptr,
     true,
     false,
     "origin/main"},
    {"RemotePushUnknownSource",
     Operation::Push,
     {{"remote.origin.push", "nosuch:refs/heads/x"}},
     "main",
     "main",
     "origin",
     false,
     false,
     true,
     "main=base",
     "",
     "src refspec nosuch does not match any",
     nullptr,
     true,
     false,
     "origin/main"},
    {"RemotePushSetsNoUpstream",
     Operation::Push,
     {{"remote.origin.push", "HEAD"}, {"push.autoSetupRemote", "true"}},
     "local-work",
     "",
     "origin",
     false,
     false,
     false,
     "local-work=local-work main=base",
     "",
     "",
     nullptr,
     true,
     false,
     ""},
    {"AutoSetupRemote",
     Operation::Push,
     {{"push.autoSetupRemote", "true"}},
     "local-work",
     "",
     "origin",
     false,
     false,
     false,
     "local-work=local-work main=base",
     "",
     "",
     nullptr,
     true,
     false,
     "origin/local-work"},
    {"NoUpstreamFollowsAsWithDashU",
     Operation::Push,
     {},
     "local-work",
     "",
     "origin",
     false,
     false,
     false,
     "local-work=local-work main=base",
     "",
     "",
     "git asks for --set-upstream, which the editor cannot give: the branch goes to its own name "
     "and follows it, as with git push -u",
     true,
     false,
     "origin/local-work"},
    {"CurrentWithoutUpstreamSetsNone",
     Operation::Push,
     {{"push.default", "current"}},
     "local-work",
     "",
     "origin",
     false,
     false,
     false,
     "local-work=local-work main=base",
     "",
     "",
     nullptr,
     true,
     false,
     ""},
    {"CurrentAutoSetupRemote",
     Operation::Push,
     {{"push.default", "current"}, {"push.autoSetupRemote", "true"}},
     "local-work",
     "",
     "origin",
     false,
     false,
     false,
     "local-work=local-work main=base",
     "",
     "",
     nullptr,
     true,
     false,
     "origin/local-work"},
    {"UpstreamAutoSetupRemote",
     Operation::Push,
     {{"push.default", "upstream"}, {"push.autoSetupRemote", "true"}},
     "local-work",
     "",
     "origin",
     false,
     false,
     false,
     "local-work=local-work main=base",
     "",
     "",
     nullptr,
     true,
     false,
     "origin/local-work"},
    {"NoUpstreamToAnotherRemoteSetsNone",
     Operation::Push,
     {},
     "local-work",
     "",
     "other",
     false,
     false,
     false,
     "local-work=local-work main=base",
     "",
     "",
     nullptr,
     true,
     false,
     ""},
    {"UpstreamModeWithoutUpstreamToAnotherRemote",
     Operation::Push,
     {{"push.default", "upstream"}},
     "local-work",
     "",
     "other",
     false,
     false,
     true,
     "main=base",
     "",
     "which is not the upstream of your current branch 'local-work'",
     nullptr,
     true,
     false,
     ""},
    // pull.ff and pull.rebase
    {"FfOnlyDiverged",
     Operation::Pull,
     {{"pull.ff", "only"}},
     "main",
     "main",
     "origin",
     true,
     false,
     true,
     "",
     "unchanged",
     "Not possible to fast-forward, aborting",
     nullptr,
     true},
    {"FfOnlyFastForwards",
     Operation::Pull,
     {{"pull.ff", "only"}},
     "main",
     "main",
     "origin",
     true,
     false,
     false,
     "",
     "theirs",
     "",
     nullptr,
     false},
    {"RebaseTrue",
     Operation::Pull,
     {{"pull.rebase", "true"}},
     "main",
     "main",
     "origin",
     true,
     false,
     false,
     "",
     "mine on theirs",
     "",
     nullptr,
     true},
    {"BranchRebaseOverPullMerge",
     Operation::Pull,
     {{"pull.rebase", "false"}, {"branch.main.rebase", "true"}},
     "main",
     "main",
     "origin",
     true,
     false,
     false,
     "",
     "mine on theirs",
     "",
     nullptr,
     true},
    {"RebaseSignsWhatItReplays",
     Operation::Pull,
     {{"pull.rebase", "true"},
      {"commit.gpgSign", "true"},
      {"gpg.format", "ssh"},
      {"user.signingKey", "KEY"}},
     "main",
     "main",
     "origin",
     true,
     false,
     false,
     "",
     "mine on theirs",
     "",
     nullptr,
     true,
     true},
    {"RebaseConflictStopsWithNothingChanged",
     Operation::Pull,
     {{"pull.rebase", "true"}},
     "main",
     "main",
     "origin",
     true,
     true,
     true,
     "",
     "unchanged",
     "conflicts, so the pull stopped",
     "git stops in the middle of the rebase; the plug-in leaves nothing half-done",
     true},
};

// The label becomes the last part of the test's name, so labels must be unique and made of letters
// and digits, with no spaces or dashes. A single case can then be picked with a filter such as
// *SimpleSameName.
INSTANTIATE_TEST_SUITE_P(Cases, UserSetupTest, ::testing::ValuesIn(setup_cases),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace velto_test
