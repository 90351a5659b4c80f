// The user's own SSH set-up (~/.ssh/config Host aliases, core.sshCommand,
// GIT_SSH_COMMAND, GIT_SSH): each case is pushed once with git and once
// through the plug-in on the same set-up against the real sshd, and what
// each did is compared: the refs on the remote, and the key sshd accepted.
#include "remote_support.h"

#include <git_ssh_command.h>
#include <git_ssh_config.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>

namespace velto_test {
namespace {

using namespace std::chrono_literals;

// Sets one variable of this process while it lives (the isolated
// environment takes them out again at the end of the test).
class ScopedVariable {
public:
    ScopedVariable(const std::string& name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name.c_str())) {
            old_ = old;
        }
        set(value);
    }
    ~ScopedVariable() { set(old_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

// {NAME} in `text` replaced from `values`.
std::string filled(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        const std::string mark = "{" + name + "}";
        for (size_t at = text.find(mark); at != std::string::npos;
             at = text.find(mark, at + value.size())) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

// The alias among others, as a studio's file holds it: patterns that do not
// match it, a Match block, a later block that must not win, and the alias
// itself in an included file. OpenSSH reads "~" as the account's home, not
// HOME, so the paths are written out.
const char* const alias_config = R"(# the studio's hosts
Include {HOME}/.ssh/config.d/*.conf
Host *.example.org !work-alias other
    Port 1
Match exec "false"
    Port 2
    User nobody
Host build ci-?? work-* !work-alias
    HostName 192.0.2.1
    Include {HOME}/.ssh/config.d/*.conf
Host work-*
    Port 3
    IdentityFile {HOME}/.ssh/other_key
)";

const char* const alias_block = R"(Host   other work-alias
    HostName 127.0.0.1
    Port={PORT}
    User "{ALIAS_USER}"
    IdentityFile {KEY}
    UserKnownHostsFile {HOME}/.ssh/known_hosts
{EXTRA}
)";

// OpenSSH's own client, told where the test's files are.
const char* const openssh = "/usr/bin/ssh -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o "
                            "UserKnownHostsFile={HOME}/.ssh/known_hosts -i {WORK_KEY}";

struct SshSetupCase {
    const char* label;
    bool alias = false;           // the remote is work-alias:PATH, the alias above
    std::string key = "WORK_KEY"; // the alias's IdentityFile: WORK_KEY or UNKNOWN_KEY
    bool hashed_known_hosts = false;
    std::string alias_extra;  // more lines of the alias's block
    bool default_key = false; // ~/.ssh/id_ed25519 is a key the server takes too
    std::vector<std::pair<std::string, std::string>> config; // set in the clone
    std::vector<std::pair<std::string, std::string>> env;    // set for both
    // What the plug-in must do (and git does too unless `git_differs`).
    bool refused = false;
    std::vector<std::string> said;  // parts of the plug-in's pop-up
    bool work_key_accepted = false; // sshd's log names the work key as accepted
    const char* git_differs = nullptr;
    bool url_user = false; // the URL names the user, the alias another one
};

void PrintTo(const SshSetupCase& c, std::ostream* out) {
    *out << c.label;
}

class UserSshSetupTest : public PluginTest, public ::testing::WithParamInterface<SshSetupCase> {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        VELTO_REQUIRE_TOOLS(Tool::SshServer);
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        server_ = std::make_unique<SshGitServer>("");
        const fs::path ssh = environment().home() / ".ssh";
        work_key_ = (ssh / "work_key").string();
        unknown_key_ = (ssh / "unknown_key").string();
        fs::create_directories(ssh / "config.d");
        for (const std::string& key : {work_key_, unknown_key_}) {
            run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "k", "-f", key});
        }
        // The server takes its own client key and the work key.
        write_file(server_->dir() + "/authorized_keys",
                   read_file(server_->client_public_key_path()) + read_file(work_key_ + ".pub"),
                   0600);
        server_->write_known_hosts(environment().home());
        std::string fingerprint = run({"ssh-keygen", "-l", "-E", "sha256", "-f", work_key_}).out;
        fingerprint = fingerprint.substr(fingerprint.find(' ') + 1);
        work_fingerprint_ = fingerprint.substr(0, fingerprint.find(' '));
        script_ = (root() / "bin" / "studio-ssh").string();
        script_log_ = (root() / "studio-ssh.log").string();
        fs::create_directories(root() / "bin");
        write_file(
            script_,
            filled("#!/bin/sh\necho \"$@\" >> {LOG}\nexec " + std::string(openssh) + " \"$@\"\n",
                   values({{"LOG", script_log_}})),
            0755);
    }

    std::map<std::string, std::string> values(std::map<std::string, std::string> more = {}) {
        more.insert({{"HOME", environment().home().string()},
                     {"PORT", std::to_string(server_->port())},
                     {"USER", server_->user()},
                     {"WORK_KEY", work_key_},
                     {"UNKNOWN_KEY", unknown_key_},
                     {"SCRIPT", script_}});
        return more;
    }

    // A repository NAME on the server with one commit on main, cloned to
    // `clone` with the remote's URL as the case says, and a commit of its own.
    void prepare(const std::string& name, const fs::path& clone, const SshSetupCase& c) {
        const std::string served = server_->make_bare_repo(name);
        const fs::path seed = root() / (name + "-seed");
        git_in(root(), {"clone", "-q", served, seed.string()});
        write_file((seed / "shared.txt").string(), "one\n");
        git_in(seed, {"add", "-A"});
        git_in(seed, {"commit", "-q", "-m", "base"});
        git_in(seed, {"push", "-q", "origin", "HEAD:main"});
        base_ = rev_parse(seed, "HEAD");
        git_in(root(), {"clone", "-q", served, clone.string()});
        const std::string user = c.url_user ? server_->user() + "@" : "";
        git_in(clone, {"remote", "set-url", "origin",
                       c.alias ? user + "work-alias:" + served : server_->url(name)});
        for (const auto& [key, value] : c.config) {
            git_in(clone, {"config", key, filled(value, values())});
        }
        write_file((clone / "shared.txt").string(), "one\nmine\n");
        git_in(clone, {"commit", "-q", "-am", "mine"});
    }

    // "main=mine" or "main=base": what the push left on the remote.
    std::string remote_main(const std::string& name, const fs::path& clone) {
        const std::string remote = rev_parse(server_->root() + "/" + name + ".git", "main");
        return remote == base_                      ? "main=base"
               : remote == rev_parse(clone, "HEAD") ? "main=mine"
                                                    : "?";
    }

    // Whether sshd accepted the work key since its log held `from` bytes.
    bool work_key_accepted_since(size_t from) {
        const std::string log = server_->log();
        const std::string since = log.size() > from ? log.substr(from) : "";
        return since.find("Accepted publickey for " + server_->user()) != std::string::npos &&
               since.find(work_fingerprint_) != std::string::npos;
    }

    std::unique_ptr<SshGitServer> server_;
    std::string work_key_;
    std::string unknown_key_;
    std::string work_fingerprint_;
    std::string script_;
    std::string script_log_;
    std::string base_;
};

TEST_P(UserSshSetupTest, ThePluginDoesWhatGitDoes) {
    const SshSetupCase& c = GetParam();
    const fs::path ssh = environment().home() / ".ssh";
    write_file((ssh / "config").string(), filled(alias_config, values()), 0600);
    write_file(
        (ssh / "config.d" / "work.conf").string(),
        filled(alias_block, values({{"KEY", c.key == "WORK_KEY" ? work_key_ : unknown_key_},
                                    {"EXTRA", c.alias_extra},
                                    {"ALIAS_USER", c.url_user ? "nobody-here" : server_->user()}})),
        0600);
    if (c.alias_extra.find("HostKeyAlias") != std::string::npos) {
        // Known under the alias alone, as ssh looks it up.
        write_file((ssh / "known_hosts").string(),
                   "studio-git " + server_->host_public_key() + "\n", 0600);
    }
    if (c.default_key) {
        fs::copy_file(server_->client_private_key_path(), ssh / "id_ed25519");
        fs::copy_file(server_->client_public_key_path(), ssh / "id_ed25519.pub");
    }
    if (c.hashed_known_hosts) {
        ASSERT_TRUE(run({"ssh-keygen", "-q", "-H", "-f", (ssh / "known_hosts").string()}).ok());
    }
    std::vector<std::unique_ptr<ScopedVariable>> variables;
    for (const auto& [name, value] : c.env) {
        variables.push_back(std::make_unique<ScopedVariable>(name, filled(value, values())));
    }

    const fs::path git_side = root() / "git-side";
    prepare("git-side", git_side, c);
    size_t log_from = server_->log().size();
    CommandResult by_git;
    {
        // OpenSSH finds ~/.ssh/config in the account's home, not in HOME.
        std::optional<ScopedVariable> config_for_git;
        if (c.alias) {
            config_for_git.emplace("GIT_SSH_COMMAND", "ssh -F " + (ssh / "config").string());
        }
        by_git = run({"git", "push", "-q", "origin", "main"}, git_side, {}, 15s);
    }
    const std::string git_did = remote_main("git-side", git_side);
    const bool git_key = work_key_accepted_since(log_from);

    prepare("plugin-side", project(), c);
    initialize();
    log_from = server_->log().size();
    const auto start = std::chrono::steady_clock::now();
    CallResult call;
    {
        // libssh2 loses a small buffer on a refused key, none of the
        // plug-in's; the same plug-in code is leak-checked by the alias
        // rows that log in.
        const LibraryLeaksIgnored ignored(c.alias && c.refused);
        call = this->call("_push", {Value("origin"), Value(false)});
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << describe(call);
    const std::string plugin_did = remote_main("plugin-side", project());

    EXPECT_EQ(plugin_did, c.refused ? "main=base" : "main=mine") << describe(call);
    EXPECT_EQ(!call.popups.empty(), c.refused) << describe(call);
    for (const std::string& part : c.said) {
        ASSERT_FALSE(call.popups.empty()) << describe(call);
        EXPECT_THAT(call.popups.front(), HasSubstr(filled(part, values()))) << describe(call);
    }
    EXPECT_EQ(work_key_accepted_since(log_from), c.work_key_accepted) << server_->log();
    // The transfer's progress, whichever program carried it.
    EXPECT_EQ(std::any_of(call.output.begin(), call.output.end(),
                          [](const OutputLine& line) {
                              return line.text.rfind("Writing Objects: 100%", 0) == 0;
                          }),
              !c.refused)
        << describe(call);
    if (c.git_differs == nullptr) {
        EXPECT_EQ(git_did, plugin_did) << by_git.err << describe(call);
        EXPECT_EQ(!by_git.ok(), c.refused) << by_git.err;
        EXPECT_EQ(git_key, c.work_key_accepted) << by_git.err << server_->log();
    } else {
        EXPECT_TRUE(by_git.timed_out) << c.git_differs;
    }
}

const SshSetupCase ssh_setup_cases[] = {
    {"AliasNamesHostPortUserAndKey",
     true,
     "WORK_KEY",
     false,
     "    IdentitiesOnly yes",
     false,
     {},
     {},
     false,
     {},
     true},
    {"AliasWithHashedKnownHosts", true, "WORK_KEY", true, "", false, {}, {}, false, {}, true},
    // The alias's key before the default ~/.ssh/id_ed25519, which it replaces.
    {"AliasKeyBeforeTheDefaultKey", true, "WORK_KEY", false, "", true, {}, {}, false, {}, true},
    // As on ssh's command line, the URL's user before the alias's User.
    {"TheUrlsUserBeforeTheAliasUser",
     true,
     "WORK_KEY",
     false,
     "",
     false,
     {},
     {},
     false,
     {},
     true,
     nullptr,
     true},
    {"AliasWithHostKeyAlias",
     true,
     "WORK_KEY",
     false,
     "    HostKeyAlias studio-git",
     false,
     {},
     {},
     false,
     {},
     true},
    {"AliasWhoseKeyIsRefused",
     true,
     "UNKNOWN_KEY",
     false,
     "    IdentitiesOnly yes",
     true,
     {},
     {},
     true,
     {"the server accepted none of the SSH keys"},
     false},
    {"CoreSshCommandIsOpenSsh",
     false,
     "WORK_KEY",
     false,
     "",
     false,
     {{"core.sshCommand", openssh}},
     {},
     false,
     {},
     true},
    {"GitSshCommandOverCoreSshCommand",
     false,
     "WORK_KEY",
     false,
     "",
     false,
     {{"core.sshCommand", "false"}},
     {{"GIT_SSH_COMMAND", openssh}},
     false,
     {},
     true},
    {"GitSshRunsAScript",
     false,
     "WORK_KEY",
     false,
     "",
     false,
     {},
     {{"GIT_SSH", "{SCRIPT}"}},
     false,
     {},
     true},
    {"AFailingCommandSaysItsOwnWords",
     false,
     "WORK_KEY",
     false,
     "",
     false,
     // The variant set: an unknown program would be asked -G first, which
     // this one fails, and the "simple" variant takes no port.
     {{"core.sshCommand",
       "sh -c 'echo \"ssh: Could not resolve hostname studio.invalid\" >&2; exit 255'"},
      {"ssh.variant", "ssh"}},
     {},
     true,
     {"the ssh command (core.sshCommand) failed (exit status 255): ssh: Could not resolve "
      "hostname studio.invalid"},
     false},
    {"AHangingCommandIsBounded",
     false,
     "WORK_KEY",
     false,
     "",
     false,
     {{"core.sshCommand", "sh -c 'sleep 600'"}, {"ssh.variant", "ssh"}, {"velto.readTimeout", "2"}},
     {},
     true,
     {"timed out: the ssh command (core.sshCommand) sent nothing in 2 seconds"},
     false,
     "git waits for the command for as long as it runs"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UserSshSetupTest, ::testing::ValuesIn(ssh_setup_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// GIT_SSH's script is given git's arguments, for a push and for a fetch: the
// port as OpenSSH takes it (the script's name is unknown, so it is asked -G
// first, as git asks), the user and host, and the service with the quoted path.
TEST_F(UserSshSetupTest, GitSshIsGivenGitsArguments) {
    const ScopedVariable program("GIT_SSH", script_);
    SshSetupCase plain;
    plain.label = "script";
    prepare("repo", project(), plain);
    initialize();
    const CallResult call = this->call("_push", {Value("origin"), Value(false)});
    EXPECT_TRUE(call.popups.empty()) << describe(call);
    const std::string user_host = server_->user() + "@127.0.0.1";
    const std::string port = std::to_string(server_->port());
    const std::string served = server_->root() + "/repo.git";
    EXPECT_EQ(read_file(script_log_), "-G -p " + port + " " + user_host + "\n-p " + port + " " +
                                          user_host + " git-receive-pack '" + served + "'\n");

    // A colleague's commit comes back through the script too.
    const fs::path seed = root() / "repo-seed";
    git_in(seed, {"pull", "-q", "origin", "main"});
    write_file((seed / "news.txt").string(), "news\n");
    git_in(seed, {"add", "-A"});
    git_in(seed, {"commit", "-q", "-m", "news"});
    git_in(seed, {"push", "-q", "origin", "HEAD:main"});
    write_file(script_log_, "");
    const CallResult fetched = this->call("_fetch", {Value("origin")});
    EXPECT_TRUE(fetched.popups.empty()) << describe(fetched);
    EXPECT_EQ(rev_parse(project(), "refs/remotes/origin/main"), rev_parse(seed, "HEAD"));
    EXPECT_EQ(read_file(script_log_), "-G -p " + port + " " + user_host + "\n-p " + port + " " +
                                          user_host + " git-upload-pack '" + served + "'\n");
}

// A command that sends references without end is stopped by the memory
// bound, as a server that does over a socket; what it left running goes too.
TEST_F(UserSshSetupTest, AnEndlessAdvertisementFromTheCommandIsStopped) {
    SshSetupCase endless;
    endless.label = "endless";
    endless.config = {{"core.sshCommand",
                       "sh -c 'while :; do printf \"0043%040d refs/heads/aaaaaaaaaa\\n\" 1; done'"},
                      {"ssh.variant", "ssh"},
                      {"velto.transferMemoryLimit", "1m"}};
    prepare("repo", project(), endless);
    initialize();
    const auto start = std::chrono::steady_clock::now();
    const CallResult call = this->call("_fetch", {Value("origin")});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << describe(call);
    ASSERT_EQ(call.popups.size(), 1u) << describe(call);
    EXPECT_THAT(call.popups[0],
                HasSubstr("the ssh command (core.sshCommand) sent more before any pack data than "
                          "fits in 1048576 bytes of memory"));
}

} // namespace

// The pieces: what ~/.ssh/config says of a host, and the command line git
// gives an ssh command, where the cases are too many for a server each.
TEST(SshConfigReader, ReadsAsOpenSshReads) {
    const TempDir dir;
    const std::string home = dir.path();
    fs::create_directories(fs::path(home) / ".ssh" / "conf.d");
    const std::string file = home + "/.ssh/config";
    write_file(file, "User everyone\n"
                     "Host a* !admin\n"
                     "  HostName %h.studio.lan\n"
                     "  IdentityFile ~/.ssh/id_%h\n"
                     "  IdentityFile %d/keys/%r@%n\n"
                     "Match host art\n"
                     "  Port 9\n"
                     "Host art\n"
                     "  Include conf.d/*.conf\n"
                     "  Port 2222\n"
                     "Host *\n"
                     "  IdentitiesOnly yes\n"
                     "  HostKeyAlias studio-key\n");
    write_file(home + "/.ssh/conf.d/b.conf", "Port 7000\nHost other\n  Port 1\n");
    write_file(home + "/.ssh/conf.d/a.conf", "IdentityFile ~/.ssh/art_key\n");
    write_file(home + "/.ssh/conf.d/skip.txt", "Port 1\n");

    const velto::SshHostConfig art =
        velto::read_ssh_config(file, "Art", home + "/.ssh", home, "ada");
    EXPECT_EQ(art.host_name, "art.studio.lan");
    EXPECT_EQ(art.port, "7000"); // the include's, before the block's own, past the Match
    EXPECT_EQ(art.user, "everyone");
    EXPECT_EQ(art.identity_files,
              (std::vector<std::string>{home + "/.ssh/id_art.studio.lan",
                                        home + "/keys/everyone@Art", home + "/.ssh/art_key"}));
    EXPECT_TRUE(art.identities_only);
    EXPECT_EQ(art.host_key_alias, "studio-key");

    const velto::SshHostConfig admin =
        velto::read_ssh_config(file, "admin", home + "/.ssh", home, "ada");
    EXPECT_EQ(admin.host_name, "admin");
    EXPECT_EQ(admin.port, "");
    EXPECT_TRUE(admin.identity_files.empty());

    // The include in art's block says nothing of other, not even its own Host other.
    EXPECT_EQ(velto::read_ssh_config(file, "other", home + "/.ssh", home, "ada").port, "");

    const velto::SshHostConfig none =
        velto::read_ssh_config(home + "/missing", "art", home + "/.ssh", home, "ada");
    EXPECT_EQ(none.host_name, "art");
    EXPECT_FALSE(none.names_anything());
}

TEST(SshCommandLine, IsGitsCommandLine) {
    const struct {
        const char* command;
        bool through_shell;
        const char* variant;
        const char* url;
        std::vector<std::string> arguments; // empty: refused
        const char* refusal;
    } cases[] = {
        {"ssh -i key",
         true,
         "",
         "ssh://git@studio:2222/~/game.git",
         {"-p", "2222", "git@studio", "git-upload-pack '~/game.git'"},
         ""},
        {"/opt/plink.exe",
         false,
         "",
         "ssh://studio:22/team/it's.git",
         {"-P", "22", "studio", "git-upload-pack '/team/it'\\''s.git'"},
         ""},
        {"tortoiseplink",
         false,
         "",
         "git@studio:team/game.git",
         {"-batch", "git@studio", "git-upload-pack 'team/game.git'"},
         ""},
        {"'/usr/bin/ssh' -v",
         true,
         "simple",
         "ssh://studio/a%20b.git",
         {"studio", "git-upload-pack '/a b.git'"},
         ""},
        {"whatever",
         true,
         "simple",
         "ssh://studio:2222/game.git",
         {},
         "ssh variant 'simple' does not support setting port"},
        {"ssh",
         true,
         "",
         "ssh://-oProxyCommand=x/game.git",
         {},
         "strange hostname '-oProxyCommand=x' blocked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        velto::SshCommand command;
        command.command = c.command;
        command.through_shell = c.through_shell;
        command.variant = c.variant;
        command.origin = "core.sshCommand";
        std::string refusal;
        const auto arguments = velto::ssh_command_arguments(command, c.url, "git-upload-pack",
                                                            std::chrono::seconds(5), refusal);
        if (c.arguments.empty()) {
            EXPECT_FALSE(arguments);
            EXPECT_EQ(refusal, c.refusal);
        } else {
            ASSERT_TRUE(arguments) << refusal;
            EXPECT_EQ(*arguments, c.arguments);
        }
    }
}

} // namespace velto_test
