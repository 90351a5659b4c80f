// Commits where the user's configuration asks for a signature
// (commit.gpgSign) or gives no identity: each case made once with git commit
// and once through the plug-in on the same set-up, and compared: signed and
// verified by git, or refused with the staged change still staged.
#include "remote_support.h"
#include "test_support.h"

#include <functional>
#include <sstream>

namespace velto_test {
namespace {

struct SigningCase {
    const char* label;
    // Configuration beyond commit.gpgSign; "KEY" and "SIGNERS" stand for the
    // test's key file and allowed-signers file.
    std::vector<std::pair<std::string, std::string>> config;
    bool signed_commit;     // else refused, nothing committed
    std::string said;       // part of the plug-in's pop-up when refused
    bool verifiable = true; // a real signature, which git verify-commit accepts
};

void PrintTo(const SigningCase& c, std::ostream* out) {
    *out << c.label;
}

// What a commit attempt did in `dir`.
struct CommitOutcome {
    bool committed = false;
    bool verified = false; // git verify-commit HEAD
    std::string signature; // the gpgsig header's first line, and what a fake one names
    std::string staged;    // what is still staged
    bool operator==(const CommitOutcome& o) const {
        return committed == o.committed && verified == o.verified && signature == o.signature &&
               staged == o.staged;
    }
};

void PrintTo(const CommitOutcome& o, std::ostream* out) {
    *out << "{committed " << o.committed << ", verified " << o.verified << ", signature "
         << ::testing::PrintToString(o.signature) << ", staged [" << o.staged << "]}";
}

class CommitSigningTest : public PluginTest, public ::testing::WithParamInterface<SigningCase> {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        VELTO_REQUIRE_TOOLS(Tool::SshServer); // for ssh-keygen
        key_ = (root() / "signing_key").string();
        run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "signer", "-f", key_});
        const std::string email = git_in(root(), {"config", "user.email"});
        signers_ = (root() / "allowed_signers").string();
        write_file(signers_, email + " namespaces=\"git\" " + read_file(key_ + ".pub"));
        // gpg as git talks to it: the key after -bsau, the text on standard
        // input, the armoured signature out, SIG_CREATED on the status channel
        // (unless told to leave it out).
        for (const bool says_created : {true, false}) {
            std::string& path = says_created ? fake_gpg_ : silent_gpg_;
            path = (root() / (says_created ? "fake-gpg" : "silent-gpg")).string();
            write_file(
                path,
                std::string("#!/bin/sh\n"
                            "[ \"$1\" = --status-fd=2 ] && [ \"$2\" = -bsau ] || exit 2\n"
                            "cat >/dev/null\n"
                            "echo '[GNUPG:] KEY_CONSIDERED FAKE 0' >&2\n") +
                    (says_created ? "echo '[GNUPG:] SIG_CREATED D 22 8 00 1 FAKE' >&2\n" : "") +
                    "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nfake %s\\n"
                    "-----END PGP SIGNATURE-----\\n' \"$3\"\n",
                0755);
        }
    }

    // A repository at `dir` with a first commit, the case's configuration
    // and a change staged.
    void prepare(const fs::path& dir, const SigningCase& c) {
        git_in(root(), {"init", "-q", "-b", "main", dir.string()});
        write_file((dir / "scene.txt").string(), "first\n");
        git_in(dir, {"add", "-A"});
        git_in(dir, {"commit", "-q", "-m", "first"});
        git_in(dir, {"config", "commit.gpgSign", "true"});
        git_in(dir, {"config", "gpg.ssh.allowedSignersFile", signers_});
        for (auto [key, value] : c.config) {
            value = value == "KEY"          ? key_
                    : value == "FAKE_GPG"   ? fake_gpg_
                    : value == "SILENT_GPG" ? silent_gpg_
                                            : value;
            git_in(dir, {"config", key, value});
        }
        write_file((dir / "scene.txt").string(), "second\n");
        git_in(dir, {"add", "scene.txt"});
        first_ = rev_parse(dir, "HEAD");
    }

    CommitOutcome outcome(const fs::path& dir) {
        CommitOutcome o;
        o.committed = rev_parse(dir, "HEAD") != first_;
        o.verified = run({"git", "verify-commit", "HEAD"}, dir).ok();
        std::istringstream object(git_in(dir, {"cat-file", "-p", "HEAD"}));
        for (std::string line; std::getline(object, line);) {
            if (line.rfind("gpgsig ", 0) == 0 || line.rfind(" fake ", 0) == 0) {
                o.signature += line + "\n";
            }
        }
        o.staged = git_in(dir, {"diff", "--cached", "--name-only"});
        return o;
    }

    std::string key_;
    std::string signers_;
    std::string fake_gpg_;
    std::string silent_gpg_;
    std::string first_;
};

TEST_P(CommitSigningTest, SignedAsGitSignsOrRefused) {
    const SigningCase& c = GetParam();
    const fs::path git_side = root() / "git-side";
    prepare(git_side, c);
    const CommandResult by_git = run({"git", "commit", "-q", "-m", "second"}, git_side);
    const CommitOutcome git_did = outcome(git_side);

    prepare(project(), c);
    initialize();
    const CallResult call = this->call("_commit", {Value("second")});
    const CommitOutcome plugin_did = outcome(project());

    EXPECT_EQ(plugin_did.committed, c.signed_commit) << describe(call);
    EXPECT_EQ(plugin_did.verified, c.signed_commit && c.verifiable);
    EXPECT_EQ(plugin_did.signature.empty(), !c.signed_commit);
    EXPECT_EQ(plugin_did.staged, c.signed_commit ? "" : "scene.txt");
    EXPECT_EQ(git_did, plugin_did) << by_git.err;
    if (c.signed_commit) {
        EXPECT_TRUE(quiet(call)) << describe(call);
        EXPECT_EQ(git_in(project(), {"log", "-1", "--format=%s%n%P"}), "second\n" + first_);
        EXPECT_THAT(git_in(project(), {"reflog", "-1", "--format=%gs"}), "commit: second");
    } else {
        ASSERT_FALSE(call.popups.empty()) << describe(call);
        EXPECT_THAT(call.popups.front(), HasSubstr("Could not sign commit"));
        EXPECT_THAT(call.popups.front(), HasSubstr(c.said));
    }
}

const SigningCase signing_cases[] = {
    {"SshKeyFile", {{"gpg.format", "ssh"}, {"user.signingKey", "KEY"}}, true, ""},
    {"SshWithoutAKey", {{"gpg.format", "ssh"}}, false, "user.signingKey is not set"},
    {"SshProgramThatFails",
     {{"gpg.format", "ssh"}, {"user.signingKey", "KEY"}, {"gpg.ssh.program", "false"}},
     false,
     "false could not sign the commit"},
    {"OpenPgpAsGitRunsItWithTheCommittersIdentity", {{"gpg.program", "FAKE_GPG"}}, true, "", false},
    {"OpenPgpKeyAndProgramOfItsOwn",
     {{"gpg.program", "no-such-gpg-program"},
      {"gpg.openpgp.program", "FAKE_GPG"},
      {"user.signingKey", "ABCD1234"}},
     true,
     "",
     false},
    {"OpenPgpWithoutSigCreatedIsNoSignature",
     {{"gpg.program", "SILENT_GPG"}},
     false,
     "could not sign the commit"},
    {"OpenPgpProgramMissing",
     {{"gpg.program", "no-such-gpg-program"}},
     false,
     "no-such-gpg-program could not sign the commit"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommitSigningTest, ::testing::ValuesIn(signing_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// libgit2 never guesses an identity; with user.useConfigOnly git does not
// either. Both refuse, and the plug-in says how to set one.
class NoIdentityTest : public PluginTest {
protected:
    bool with_identity() const override { return false; }
};

TEST_F(NoIdentityTest, ACommitWithoutAnIdentitySaysHowToSetOne) {
    git_in(root(), {"init", "-q", "-b", "main", project().string()});
    git({"-c", "user.name=Setup", "-c", "user.email=setup@example.com", "commit", "-q",
         "--allow-empty", "-m", "first"});
    initialize();
    git({"config", "user.useConfigOnly", "true"});
    write("scene.txt", "x\n");
    call("_stage_file", {Value("scene.txt")});
    const std::string head = rev_parse(project(), "HEAD");
    const CommandResult by_git = run({"git", "commit", "-q", "-m", "x"}, project());
    EXPECT_FALSE(by_git.ok());
    EXPECT_THAT(by_git.err, HasSubstr("git config --global user.email"));

    const CallResult call = this->call("_commit", {Value("x")});
    EXPECT_TRUE(reported(call, "Could not get default signature")) << describe(call);
    ASSERT_FALSE(call.popups.empty());
    EXPECT_THAT(call.popups.front(), HasSubstr("git config --global user.name \"Your Name\""));
    EXPECT_THAT(call.popups.front(), HasSubstr("git config --global user.email"));
    EXPECT_EQ(rev_parse(project(), "HEAD"), head);
}

} // namespace
} // namespace velto_test
