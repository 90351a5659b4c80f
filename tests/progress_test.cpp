// The callbacks libgit2 calls during a transfer, called here directly with
// the values libgit2 would hand them: the lines they print, the credential
// they make, the commit they pick out of FETCH_HEAD.
#include <direct_session.h>
#include <git_api.h>

#include <git2/sys/credential.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using velto_host::OutputLine;

// Calls the transfer callbacks by hand, with no network and no repository, and checks what each
// leaves behind. A test builds the arguments, calls the callback, then compares the lines taken
// from the session, the id written through the payload or the credential made. The fixture sets
// the API and starts libgit2 before each test and undoes both after it. Taking the output empties
// the session, so each check sees only what came since the last one. A CredentialSession passed as
// payload carries state between calls: the unfinished line of server text and whether the password
// has gone out.
class CallbackTest : public ::testing::Test {
protected:
    // The session member is constructed before this runs and destroyed after TearDown, so the API
    // is set only while a session exists.
    void SetUp() override {
        velto::set_api(velto_host::DirectSession::api());
        git_libgit2_init();
    }
    void TearDown() override {
        // libgit2 counts its starts, so each git_libgit2_init needs one shutdown to match.
        git_libgit2_shutdown();
        velto::set_api(nullptr);
    }
    // The one plain line the last callback printed ("" and a failure otherwise).
    std::string line() {
        const std::vector<OutputLine> output = session.take_output();
        EXPECT_EQ(output.size(), 1u);
        // EXPECT_EQ records a failure but goes on, so this guard keeps output[0] from being read
        // in an empty vector.
        if (output.size() != 1) {
            return "";
        }
        EXPECT_EQ(output[0].kind, OutputLine::Kind::Print);
        return output[0].text;
    }
    velto_host::DirectSession session{"/nonexistent-project"};
};

// One network call's credential state, for a remote configured at `url`.
velto::CredentialSession session_for(const velto::Credentials& creds, const char* url) {
    velto::CredentialSession call;
    // Only the address is kept: creds must outlive the session, so the tests declare it first.
    call.creds = &creds;
    // The configured server is fixed here; credentials_cb gets the URL that is asking as an
    // argument of its own, and the two may differ.
    call.remote = velto::parse_remote_url(url);
    return call;
}

// Needs all 40 hex digits; text that does not parse marks the test as failed but does not stop it.
git_oid oid(const char* hex) {
    git_oid id;
    EXPECT_EQ(git_oid_fromstr(&id, hex), 0);
    return id;
}

// Each line of the server's text (git ends them with "\r" while a count runs,
// "\n" once it is done, several in one packet) is a line of its own.
TEST_F(CallbackTest, RemoteTextIsPrintedLineByLineStripped) {
    using Lines = std::vector<std::string>;
    // A len of -1 stands for the whole of bytes, and any other value is passed as it is. Each case
    // expects at least one line, since even empty or blank text prints "remote: ".
    const struct {
        std::string bytes;
        int len;
        Lines expected;
    } cases[] = {
        {"Counting objects: 5, done.\r", -1, {"remote: Counting objects: 5, done."}},
        {"Compressing objects:  50% (1/2)\n", -1, {"remote: Compressing objects:  50% (1/2)"}},
        {"\t hello \r\n", -1, {"remote: hello"}},
        {"", 0, {"remote: "}},
        {" \r\n\t ", -1, {"remote: "}},
        // libgit2 gives no NUL: only `len` bytes count.
        {"abcdef", 3, {"remote: abc"}},
        {"Counting objects:   6% (2/33)\rCounting objects:   9% (3/33)\r\n"
         "Counting objects: 100% (33/33), done.\nCompressing objects:  50% (1/2)\r",
         -1,
         {"remote: Counting objects:   6% (2/33)", "remote: Counting objects:   9% (3/33)",
          "remote: Counting objects: 100% (33/33), done.",
          "remote: Compressing objects:  50% (1/2)"}},
        // The server cannot repaint the terminal or start a line of its own:
        // every line it sends begins with "remote: ".
        {"ok \x1b[2J\x1b]0;title\x07 done\r", -1, {"remote: ok \\x1b[2J\\x1b]0;title\\x07 done"}},
        {"one\nGitAPI: Push ended\n", -1, {"remote: one", "remote: GitAPI: Push ended"}},
        {"tab\tin\vside\f", -1, {"remote: tab\\x09in\\x0bside"}},
        {"csi \xc2\x9b"
         "31m red \x7f",
         -1,
         {"remote: csi \\u009b"
          "31m red \\x7f"}},
        {"caf\xc3\xa9", -1, {"remote: caf\xc3\xa9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.front());
        const int len = c.len < 0 ? static_cast<int>(c.bytes.size()) : c.len;
        // With no session as payload there is nowhere to keep an unfinished line, so text without
        // a line end, such as "abc", is printed at once.
        EXPECT_EQ(velto::progress_cb(c.bytes.data(), len, nullptr), 0);
        Lines printed;
        for (const OutputLine& output : session.take_output()) {
            EXPECT_EQ(output.kind, OutputLine::Kind::Print);
            printed.push_back(output.text);
        }
        // In the case of several counts, "\r", "\r\n", "\n" and "\r" end one line each, giving
        // four lines: the pair "\r\n" adds no blank one. Blanks are cut at both ends, while a tab
        // inside a line shows as \x09.
        EXPECT_EQ(printed, c.expected);
    }
}

// A line that a packet boundary split is printed whole once its end comes;
// what never ends is printed when the call's session ends.
TEST_F(CallbackTest, ALineSplitBetweenPacketsIsPrintedWhole) {
    using Lines = std::vector<std::string>;
    const velto::Credentials creds;
    // Empties the session, so the second call sees only what was printed after the first.
    auto take = [&] {
        Lines printed;
        for (const OutputLine& output : session.take_output()) {
            printed.push_back(output.text);
        }
        return printed;
    };
    {
        // The inner block bounds the session's life: its end is what prints the text still held.
        velto::CredentialSession call = session_for(creds, "ssh://host/r.git");
        // The first packet prints one line at its "\r" and leaves "Counting obj" held until "ects:
        // 100% (4/4), done.\n" completes it. "Compress", "ing", "" and " \n" make one
        // "Compressing": the empty packet neither ends the line nor loses it, and the blank before
        // the end is cut.
        for (const std::string packet :
             {"Counting objects: 100% (4/4)\rCounting obj", "ects: 100% (4/4), done.\nCompress",
              "ing", "", " \n", "Total 3 (delta 0)\n", "no end"}) {
            EXPECT_EQ(velto::progress_cb(packet.data(), static_cast<int>(packet.size()), &call), 0);
        }
        // "no end" must not be here yet, as no line end has come for it.
        EXPECT_EQ(take(), (Lines{"remote: Counting objects: 100% (4/4)",
                                 "remote: Counting objects: 100% (4/4), done.",
                                 "remote: Compressing", "remote: Total 3 (delta 0)"}));
    }
    EXPECT_EQ(take(), Lines{"remote: no end"});
}

TEST_F(CallbackTest, ReferenceUpdatesShowSevenDigitIds) {
    const git_oid zero = {};
    const git_oid a = oid("0123456789abcdef0123456789abcdef01234567");
    const git_oid b = oid("fedcba9876543210fedcba9876543210fedcba98");
    // An old id of all zeros is how libgit2 reports a reference that did not exist before, hence
    // "[new]" and a single id.
    EXPECT_EQ(velto::update_cb("refs/remotes/origin/feature", &zero, &b, nullptr), 0);
    EXPECT_EQ(line(), "* [new] fedcba9 refs/remotes/origin/feature");
    EXPECT_EQ(velto::update_cb("refs/remotes/origin/main", &a, &b, nullptr), 0);
    EXPECT_EQ(line(), "[updated] 0123456...fedcba9 refs/remotes/origin/main");
    // One more than the seven digits in the lines above: the constant is not itself the number of
    // digits shown.
    EXPECT_EQ(velto::short_commit_length, 8u);
}

// Received equal to total selects the delta line, even at 0 of 0; otherwise a total above zero
// gives the "Received" line, and a total of zero gives none. So 10 of 10 with deltas 3 of 5 prints
// "Resolving deltas 3/5", although only 8 objects are indexed.
TEST_F(CallbackTest, TransferProgressLines) {
    const struct {
        unsigned total, indexed, received, total_deltas, indexed_deltas;
        // Wider than the object counts: 5368709120 bytes does not fit 32 bits and must be printed
        // whole.
        size_t bytes;
        const char* expected; // nullptr: nothing printed
    } cases[] = {
        {0, 0, 0, 0, 0, 0, "Resolving deltas 0/0"},
        {10, 10, 10, 0, 0, 900, "Resolving deltas 0/0"},
        {10, 8, 10, 5, 3, 900, "Resolving deltas 3/5"},
        {10, 2, 3, 0, 0, 4096, "Received 3/10 objects (2) in 4096 bytes"},
        {10, 0, 0, 0, 0, 0, "Received 0/10 objects (0) in 0 bytes"},
        {4294967295u, 7, 4294967294u, 0, 0, 2147483648u,
         "Received 4294967294/4294967295 objects (7) in 2147483648 bytes"},
        {3, 1, 2, 0, 0, 5368709120u, "Received 2/3 objects (1) in 5368709120 bytes"},
        {0, 0, 5, 0, 0, 10, nullptr}, // more received than announced, and none announced
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected ? c.expected : "(nothing)");
        git_indexer_progress stats = {};
        stats.total_objects = c.total;
        stats.indexed_objects = c.indexed;
        stats.received_objects = c.received;
        stats.total_deltas = c.total_deltas;
        stats.indexed_deltas = c.indexed_deltas;
        stats.received_bytes = c.bytes;
        EXPECT_EQ(velto::transfer_progress_cb(&stats, nullptr), 0);
        if (c.expected) {
            EXPECT_EQ(line(), c.expected);
        } else {
            // line() would record a failure on empty output, so silence is checked directly.
            EXPECT_TRUE(session.take_output().empty());
        }
    }
}

// The percentage is rounded down: 2 of 3 is 200 / 3, shown as 66%. A total of zero shows 100% and
// must not be divided by.
TEST_F(CallbackTest, PushProgressLines) {
    const struct {
        unsigned current, total;
        size_t bytes;
        const char* expected;
    } cases[] = {
        {0, 0, 0, "Writing Objects: 100% (0/0), 0 bytes, done."},
        {1, 3, 120, "Writing Objects: 33% (1/3), 120 bytes, done."},
        {2, 3, 240, "Writing Objects: 66% (2/3), 240 bytes, done."},
        {3, 3, 360, "Writing Objects: 100% (3/3), 360 bytes, done."},
        {0, 5, 0, "Writing Objects: 0% (0/5), 0 bytes, done."},
        // current * 100 does not fit 32 bits here.
        {4000000000u, 4294967295u, 3221225472u,
         "Writing Objects: 93% (4000000000/4294967295), 3221225472 bytes, done."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(velto::push_transfer_progress_cb(c.current, c.total, c.bytes, nullptr), 0);
        EXPECT_EQ(line(), c.expected);
    }
}

TEST_F(CallbackTest, PushedReferencesAcceptedOrRefused) {
    // A null status means the server took the reference; any text is its reason for refusing.
    EXPECT_EQ(velto::push_update_reference_cb("refs/heads/main", nullptr, nullptr), 0);
    EXPECT_EQ(line(), "[updated] refs/heads/main");
    EXPECT_EQ(velto::push_update_reference_cb("refs/heads/main", "hook declined", nullptr), 0);
    EXPECT_EQ(line(), "[rejected] refs/heads/main hook declined");
    // Both the name and the reason are escaped. Unlike in progress_cb, "\r\n" does not start a new
    // line here but shows as \x0d\x0a, so one reference stays one line.
    EXPECT_EQ(velto::push_update_reference_cb("refs/heads/\x1b[31mx", "no\r\nGitAPI: ok", nullptr),
              0);
    EXPECT_EQ(line(), "[rejected] refs/heads/\\x1b[31mx no\\x0d\\x0aGitAPI: ok");
}

TEST_F(CallbackTest, FetchHeadKeepsTheLastEntryMarkedForMerge) {
    const git_oid first = oid("1111111111111111111111111111111111111111");
    const git_oid second = oid("2222222222222222222222222222222222222222");
    const git_oid other = oid("3333333333333333333333333333333333333333");
    const git_oid before = oid("9999999999999999999999999999999999999999");
    const struct {
        std::vector<std::pair<const git_oid*, unsigned>> entries;
        const git_oid* expected;
    } cases[] = {
        {{}, &before},
        {{{&other, 0}, {&other, 0}}, &before},
        {{{&first, 1}}, &first},
        {{{&first, 1}, {&other, 0}, {&second, 1}, {&other, 0}}, &second},
    };
    for (const auto& c : cases) {
        // Starts from a known id, so a list with no entry for merge can be seen to leave the
        // payload untouched.
        git_oid payload = before;
        for (const auto& [id, is_merge] : c.entries) {
            // A return of 0 lets libgit2's loop go on to the next entry. In the last case the
            // payload becomes first, stays so past other, becomes second and keeps it.
            EXPECT_EQ(
                velto::fetchhead_foreach_cb("refs/heads/main", "/r.git", id, is_merge, &payload),
                0);
        }
        EXPECT_TRUE(git_oid_equal(&payload, c.expected)) << git_oid_tostr_s(&payload);
    }
    EXPECT_TRUE(session.take_output().empty());
}

// The stored values go to the credential unchanged; nothing is printed.
TEST_F(CallbackTest, CredentialKindsAreOfferedInTheirOrder) {
    // Every kind has its values filled in, so the allowed bits alone decide which one is made.
    velto::Credentials creds;
    creds.username = "stored-user";
    creds.password = "pw-not-shown";
    creds.ssh_public_key_path = "/keys/id.pub";
    creds.ssh_private_key_path = "/keys/id";
    creds.ssh_passphrase = "phrase-not-shown";
    const unsigned userpass = GIT_CREDENTIAL_USERPASS_PLAINTEXT;
    const unsigned key = GIT_CREDENTIAL_SSH_KEY;
    const unsigned name = GIT_CREDENTIAL_USERNAME;
    // Kinds the callback does not make: alone they lead to GIT_EUSER, and next to a supported kind
    // they change nothing.
    const unsigned others = GIT_CREDENTIAL_DEFAULT | GIT_CREDENTIAL_SSH_CUSTOM |
                            GIT_CREDENTIAL_SSH_INTERACTIVE | GIT_CREDENTIAL_SSH_MEMORY;
    const struct {
        // A bit mask. When several bits are set, user name with password comes before the SSH key,
        // and the key before the bare user name.
        unsigned allowed;
        int expected; // the kind made, or 0 for none
    } cases[] = {
        {userpass, GIT_CREDENTIAL_USERPASS_PLAINTEXT},
        {userpass | key | name | others, GIT_CREDENTIAL_USERPASS_PLAINTEXT},
        {key, GIT_CREDENTIAL_SSH_KEY},
        {key | name | others, GIT_CREDENTIAL_SSH_KEY},
        {name, GIT_CREDENTIAL_USERNAME},
        {name | others, GIT_CREDENTIAL_USERNAME},
        {GIT_CREDENTIAL_DEFAULT, 0},
        {GIT_CREDENTIAL_SSH_CUSTOM | GIT_CREDENTIAL_SSH_INTERACTIVE | GIT_CREDENTIAL_SSH_MEMORY, 0},
        {0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allowed);
        // A new session for each case, since a password already given in one call would be refused
        // in the next.
        velto::CredentialSession call = session_for(creds, "ssh://url-user@host/r.git");
        git_credential* out = nullptr;
        const int result =
            velto::credentials_cb(&out, "ssh://url-user@host/r.git", "url-user", c.allowed, &call);
        // In a transfer libgit2 would free the credential; here the test owns it. A null out is
        // fine, as unique_ptr does not call its deleter then.
        const std::unique_ptr<git_credential, decltype(&git_credential_free)> owned(
            out, &git_credential_free);
        if (c.expected == 0) {
            EXPECT_EQ(result, GIT_EUSER);
            EXPECT_EQ(out, nullptr);
            continue;
        }
        // ASSERT rather than EXPECT: the lines below read through out.
        ASSERT_EQ(result, 0);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->credtype, c.expected);
        // Over SSH the URL's user name comes first; a password goes with the stored one.
        EXPECT_STREQ(git_credential_get_username(out),
                     c.expected == GIT_CREDENTIAL_USERPASS_PLAINTEXT ? "stored-user" : "url-user");
        // Compared without printing: a failure must not show the secret.
        if (c.expected == GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
            // The cast holds because credtype was compared above and libgit2's credential structs
            // begin with the common git_credential.
            EXPECT_TRUE(
                std::string(reinterpret_cast<git_credential_userpass_plaintext*>(out)->password) ==
                "pw-not-shown");
        } else if (c.expected == GIT_CREDENTIAL_SSH_KEY) {
            const auto* ssh = reinterpret_cast<git_credential_ssh_key*>(out);
            EXPECT_STREQ(ssh->publickey, "/keys/id.pub");
            EXPECT_STREQ(ssh->privatekey, "/keys/id");
            EXPECT_TRUE(std::string(ssh->passphrase) == "phrase-not-shown");
        }
    }
    EXPECT_TRUE(session.take_output().empty());
    EXPECT_TRUE(session.take_popups().empty());
}

TEST_F(CallbackTest, EmptyCredentialsAreOfferedAsEmpty) {
    velto::Credentials creds; // what a GitAPI starts with
    velto::CredentialSession call = session_for(creds, "http://h/r.git");
    git_credential* out = nullptr;
    // Empty strings still make a credential instead of a refusal, and the null user name from the
    // URL is accepted.
    ASSERT_EQ(velto::credentials_cb(&out, "http://h/r.git", nullptr,
                                    GIT_CREDENTIAL_USERPASS_PLAINTEXT, &call),
              0);
    const std::unique_ptr<git_credential, decltype(&git_credential_free)> owned(
        out, &git_credential_free);
    const auto* userpass = reinterpret_cast<git_credential_userpass_plaintext*>(out);
    EXPECT_STREQ(userpass->username, "");
    EXPECT_STREQ(userpass->password, "");
}

// A stored password goes once per call, and only to the configured server.
TEST_F(CallbackTest, AStoredPasswordGoesOnceAndOnlyToItsServer) {
    velto::Credentials creds;
    creds.username = "stored-user";
    creds.password = "pw-not-shown";
    const unsigned userpass = GIT_CREDENTIAL_USERPASS_PLAINTEXT;
    const struct {
        const char* configured;
        const char* asking;
        bool offered;
    } cases[] = {
        {"http://host:8080/r.git", "http://host:8080/r.git/info/refs", true},
        {"http://user:x@HOST:8080/r.git", "http://host:8080/other", true},
        {"http://host/r.git", "http://host:80/r.git", true},
        {"http://host:8080/r.git", "http://evil:8080/r.git", false},
        {"http://host:8080/r.git", "http://host:8081/r.git", false},
        {"http://host:8080/r.git", "https://host:8080/r.git", false},
        {"https://host/r.git", "http://host:443/r.git", false},
        {"http://host:99999999x/r.git", "http://host:8080/r.git", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.configured) + " asked by " + c.asking);
        velto::CredentialSession call = session_for(creds, c.configured);
        git_credential* out = nullptr;
        const int first = velto::credentials_cb(&out, c.asking, nullptr, userpass, &call);
        const std::unique_ptr<git_credential, decltype(&git_credential_free)> owned(
            out, &git_credential_free);
        EXPECT_EQ(first, c.offered ? 0 : GIT_EUSER);
        EXPECT_EQ(out != nullptr, c.offered);
        if (!c.offered) {
            // The error text may reach the user, so it must not contain the password.
            EXPECT_EQ(std::string(git_error_last()->message).find("pw-not-shown"),
                      std::string::npos);
            continue;
        }
        // libgit2 asks again after a refusal: nothing more is offered.
        git_credential* again = nullptr;
        // The same session is passed again on purpose: it remembers that the password went out,
        // and the second answer is GIT_EUSER with a message that speaks of the refusal.
        EXPECT_EQ(velto::credentials_cb(&again, c.asking, nullptr, userpass, &call), GIT_EUSER);
        EXPECT_EQ(again, nullptr);
        EXPECT_NE(std::string(git_error_last()->message).find("refused"), std::string::npos);
    }
    EXPECT_TRUE(session.take_output().empty());
}

} // namespace
