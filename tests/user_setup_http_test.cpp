// The user's own git set-up over HTTP (credential.<url>.*, the askpass
// program, proxies): each case is run once with git and once through the
// plug-in on the same set-up against the HTTP server, and what each did is
// compared: whether the fetch got through, what the helper scripts and the
// askpass program were told (their input logged to a file, every password
// masked there), and which proxy carried the requests.
#include "hostile_servers.h"
#include "remote_support.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

namespace velto_test {
namespace {

// The server, the helpers and the askpass scripts all take it from here. It is pasted into a
// single-quoted shell printf format, so it must hold no single quote, percent sign or backslash.
const std::string password = "studio-Pass-31";

// Settings and variables name the side's scripts, the server and the
// proxies by placeholders: {url} (http://127.0.0.1:PORT), {host}
// (127.0.0.1:PORT), {answer} (a helper that gives alice's password),
// {silent} (a helper that gives nothing), {password-only} (a helper that
// gives the password alone), {askpass} (answers alice and her password),
// {askpass-wrong} (a wrong password), {askpass-fails} (exits with 1),
// {proxyA}, {proxyB} (http://127.0.0.1:PORT), {proxyA-bare} (without the
// scheme). A value "<unset>" unsets the variable.
struct HttpCase {
    // Also the suffix of the test's name, so it must be unique among the cases and made of
    // characters that GoogleTest accepts in a name.
    const char* label;
    // A list of pairs and not a map, because a key may come twice and its order counts: an empty
    // helper value between two others drops those before it.
    std::vector<std::pair<std::string, std::string>> config; // added in order in each side
    std::vector<std::pair<std::string, std::string>> env;    // for both sides
    // What the plug-in must do (and git does too).
    bool fetched = true;
    // An entry may be just a part of a line or span several lines, as it is looked up as a
    // substring after its placeholders are filled in.
    std::vector<std::string> logged = {}; // each in the log, in this order
    std::vector<std::string> not_logged = {};
    std::string proxy = ""; // "A", "B", or "" for none
    std::string said = "";  // part of the plug-in's pop-up
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing case would be shown as raw bytes.
void PrintTo(const HttpCase& c, std::ostream* out) {
    *out << c.label;
}

// Holds nothing that differs between the two sides by design, such as their script directories, so
// that git's outcome and the plug-in's can be compared as a whole.
struct Outcome {
    bool fetched = false;
    std::string log;
    std::string proxy;
    bool operator==(const Outcome& other) const {
        return fetched == other.fetched && log == other.log && proxy == other.proxy;
    }
};

void PrintTo(const Outcome& o, std::ostream* out) {
    *out << "{fetched " << o.fetched << ", proxy \"" << o.proxy << "\", log:\n" << o.log << "}";
}

// Replaces each key of the map wherever it stands in the text. The closing brace is part of the
// key, so {proxyA} does not match inside {proxyA-bare}. A placeholder that the map lacks stays as
// it is.
std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [from, to] : values) {
        // A key must not be empty: find would then match at every position and the loop would not
        // end.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
            text.replace(at, from.size(), to);
            // Goes on after the inserted value, so a value that contains its own key is not
            // expanded again and again.
            at += to.size();
        }
    }
    return text;
}

// Variables set for one case, restored after it.
class CaseEnvironment {
public:
    void set(const std::string& name, const std::string& value) {
        // Only the first call for a name saves the old value. A second one would otherwise save
        // the case's own value and restore that.
        if (saved_.count(name) == 0) {
            const char* old = std::getenv(name.c_str());
            // Copied at once, since the pointer from getenv may not survive the setenv or unsetenv
            // below. A variable that is set but empty is saved as an empty string, which is not
            // the same as unset.
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value == "<unset>") {
            unsetenv(name.c_str());
        } else {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // Takes out again the variables that were not there before, so the variables for git's run,
    // which name git's scripts, are gone before the plug-in's run sets its own.
    ~CaseEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    // No value means that the variable was not set before the case.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Both sides share one server and the two proxies but have a repository and a script directory
// each, so their logs stay apart while the proxies' request lists run on from one side to the
// other.
class UserSetupHttpTest : public PluginTest, public ::testing::WithParamInterface<HttpCase> {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        VELTO_REQUIRE_TOOLS(Tool::HttpServer);
        // A fatal failure or a skip inside PluginTest::SetUp or the macro does not by itself end
        // this function, so it is checked here before a server is started.
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        server_ = std::make_unique<HttpGitServer>("alice", password);
        const fs::path served = server_->make_bare_repo("r");
        const fs::path seed = root() / "seed";
        git_in(root(), {"init", "-q", seed.string()});
        write_file(seed / "a.txt", "a\n");
        git_in(seed, {"add", "-A"});
        git_in(seed, {"commit", "-q", "-m", "a"});
        // Pushed to the repository's path on disk and not through the server's URL, so seeding
        // needs no credentials and leaves the proxies and helper logs untouched.
        git_in(seed, {"push", "-q", served.string(), "HEAD:main"});
        // The commit that origin/main must name after a fetch that got through.
        commit_ = rev_parse(seed, "HEAD");
    }

    // The scripts of one side, logging to DIR/log, and the placeholders.
    std::map<std::string, std::string> side_values(const fs::path& dir) {
        const std::string log = (dir / "log").string();
        // Each helper appends its name and action, then its input from stdin, to the log in one
        // redirected group; for a get it also prints its answer. Asked to get, the first one logs
        // "answer get", "protocol=http" and so on. The final exit 0 is needed because the test
        // before printf is false for store and erase and would leave status 1. The doubled
        // backslashes in the answers reach the shell as \n, which printf turns into line ends.
        const auto helper = [&](const std::string& name, const std::string& answer) {
            const std::string path = (dir / ("helper-" + name)).string();
            write_file(path,
                       "#!/bin/sh\n{ echo \"" + name +
                           " $1\"; sed 's/^password=.*/password=<secret>/'; } >> '" + log +
                           "'\n[ \"$1\" = get ] && printf '" + answer + "'\nexit 0\n",
                       0755);
            return path;
        };
        // The prompt comes as the first argument: one that starts with Username is answered with
        // alice, anything else with the password. Only the prompt is logged, never the answer.
        // With status 1 the script still prints its answer, so what that case tests is that the
        // exit status counts.
        const auto askpass = [&](const std::string& name, const std::string& answer_password,
                                 int status) {
            const std::string path = (dir / name).string();
            write_file(path,
                       "#!/bin/sh\necho \"" + name + " $1\" >> '" + log +
                           "'\ncase \"$1\" in Username*) echo alice ;; *) echo '" +
                           answer_password + "' ;; esac\nexit " + std::to_string(status) + "\n",
                       0755);
            return path;
        };
        const std::string host = "127.0.0.1:" + std::to_string(server_->port());
        // All the scripts are written for every case, but one that no setting or variable names
        // should leave no trace in the log, which is what not_logged checks.
        return {
            {"{url}", "http://" + host},
            {"{host}", host},
            {"{answer}", helper("answer", "username=alice\\npassword=" + password + "\\n")},
            {"{silent}", helper("silent", "")},
            {"{password-only}", helper("password-only", "password=" + password + "\\n")},
            {"{askpass}", askpass("askpass", password, 0)},
            {"{askpass-wrong}", askpass("askpass-wrong", "not-" + password, 0)},
            {"{askpass-fails}", askpass("askpass-fails", password, 1)},
            {"{proxyA}", proxy_a_->url()},
            {"{proxyA-bare}", "127.0.0.1:" + std::to_string(proxy_a_->port())},
            {"{proxyB}", proxy_b_->url()},
        };
    }

    // Sets the side's repository up as the case says.
    void prepare(const fs::path& dir, const HttpCase& c,
                 const std::map<std::string, std::string>& values) {
        git_in(dir, {"remote", "add", "origin", server_->url("r")});
        for (const auto& [key, value] : c.config) {
            // Keys are filled in as well as values, since a URL can stand inside the key, as in
            // credential.{url}.helper. With --add a repeated key keeps its earlier values instead
            // of replacing them.
            git_in(dir, {"config", "--add", replaced(key, values), replaced(value, values)});
        }
    }

    // What one side did; its scripts log to SCRIPTS/log, named there as SCRIPTS.
    Outcome outcome(const fs::path& dir, const fs::path& scripts, size_t a_before,
                    size_t b_before) {
        Outcome o;
        // Judged by the remote-tracking ref and not by an exit status or a message, so the same
        // measure serves for git and for the plug-in.
        o.fetched = rev_parse(dir, "refs/remotes/origin/main") == commit_;
        // The scripts create the log when they first run, so a missing file means that none was
        // asked and counts as an empty log.
        o.log = fs::exists(scripts / "log") ? read_file(scripts / "log") : "";
        o.log = replaced(o.log, {{scripts.string(), "SCRIPTS"}});
        // The proxies have been running since before git's turn, so only request lines beyond the
        // count taken just before this side's fetch belong to it. If both had been used the result
        // would be "AB", which matches no case.
        const bool a = proxy_a_->request_lines().size() > a_before;
        const bool b = proxy_b_->request_lines().size() > b_before;
        o.proxy = std::string(a ? "A" : "") + (b ? "B" : "");
        return o;
    }

    std::unique_ptr<HttpGitServer> server_;
    // Made with the fixture itself, so their ports are known by the time side_values fills in the
    // placeholders.
    std::unique_ptr<LoggingProxy> proxy_a_ = std::make_unique<LoggingProxy>();
    std::unique_ptr<LoggingProxy> proxy_b_ = std::make_unique<LoggingProxy>();
    std::string commit_;
};

TEST_P(UserSetupHttpTest, ThePluginDoesWhatGitDoes) {
    const HttpCase& c = GetParam();

    const fs::path git_side = root() / "git-side";
    git_in(root(), {"init", "-q", git_side.string()});
    const fs::path git_scripts = root() / "git-scripts";
    fs::create_directories(git_scripts);
    // Each side gets scripts of its own, with the same names and answers but another log, so what
    // git's helpers were told cannot pass for what the plug-in's were told.
    const std::map<std::string, std::string> git_values = side_values(git_scripts);
    prepare(git_side, c, git_values);

    const fs::path plugin_scripts = root() / "plugin-scripts";
    fs::create_directories(plugin_scripts);
    const std::map<std::string, std::string> plugin_values = side_values(plugin_scripts);
    initialize();
    prepare(project(), c, plugin_values);

    Outcome git_did;
    {
        CaseEnvironment env;
        for (const auto& [name, value] : c.env) {
            env.set(name, replaced(value, git_values));
        }
        const size_t a = proxy_a_->request_lines().size();
        const size_t b = proxy_b_->request_lines().size();
        // The result is not checked here: in some cases the fetch must fail, and outcome reads
        // from the ref whether it got through.
        run({"git", "fetch", "-q", "origin"}, git_side);
        git_did = outcome(git_side, git_scripts, a, b);
    }
    CallResult call;
    Outcome plugin_did;
    {
        CaseEnvironment env;
        for (const auto& [name, value] : c.env) {
            env.set(name, replaced(value, plugin_values));
        }
        const size_t a = proxy_a_->request_lines().size();
        const size_t b = proxy_b_->request_lines().size();
        // Written with this-> because the local variable call hides the method of that name.
        call = this->call("_fetch", {Value("origin")});
        plugin_did = outcome(project(), plugin_scripts, a, b);
    }
    EXPECT_TRUE(no_secrets(call, {password, "not-" + password}));

    EXPECT_EQ(plugin_did.fetched, c.fetched) << describe(call);
    EXPECT_EQ(plugin_did.proxy, c.proxy) << describe(call);
    // Where the next search starts. Each part is looked for after the end of the one before, so
    // "silent get", "answer get", "silent store", "answer store" must come in that order, though
    // other text may stand between them. After a miss the position stays, so the remaining parts
    // are still checked.
    size_t at = 0;
    for (const std::string& part : c.logged) {
        const std::string expected = replaced(part, plugin_values);
        const size_t found = plugin_did.log.find(expected, at);
        EXPECT_NE(found, std::string::npos) << expected << " in\n" << plugin_did.log;
        at = found == std::string::npos ? at : found + expected.size();
    }
    // Searched in the whole log, not just after the last part found.
    for (const std::string& part : c.not_logged) {
        EXPECT_THAT(plugin_did.log, Not(HasSubstr(replaced(part, plugin_values))));
    }
    if (!c.said.empty()) {
        // An ASSERT and not an EXPECT, as back() on an empty list is undefined.
        ASSERT_FALSE(call.popups.empty()) << describe(call);
        EXPECT_THAT(call.popups.back(), HasSubstr(replaced(c.said, plugin_values)));
    }
    // The same set-up, the same result: git's is what the user expects.
    EXPECT_EQ(git_did, plugin_did) << describe(call);
}

// The last lines a helper is given on store or erase, after the protocol, host and any path. It
// must be defined before http_cases, whose initializers append it, since globals in one file are
// initialized from top to bottom.
const std::string store_alice = "username=alice\npassword=<secret>\n";

const HttpCase http_cases[] = {
    // credential.<url>.* as git matches it
    {"UrlScopedHelper",
     {{"credential.{url}.helper", "{answer}"}},
     {},
     true,
     {"answer get\nprotocol=http\nhost={host}\n",
      "answer store\nprotocol=http\nhost={host}\n" + store_alice}},
    {"HelperForAnotherPathIsNotAsked",
     {{"credential.{url}/other/.helper", "{answer}"}},
     {},
     false,
     {},
     {"answer"}},
    {"HelperForThePathIsAsked",
     {{"credential.{url}/git/.helper", "{answer}"}},
     {},
     true,
     {"answer get", "answer store"}},
    {"HelperForAnotherPortIsNotAsked",
     {{"credential.http://127.0.0.1:1.helper", "{answer}"}},
     {},
     false,
     {},
     {"answer"}},
    {"PartialPatternWithoutScheme",
     {{"credential.{host}.helper", "{answer}"}},
     {},
     true,
     {"answer get", "answer store"}},
    {"EveryMatchingHelperInOrder",
     {{"credential.helper", "{silent}"}, {"credential.{url}.helper", "{answer}"}},
     {},
     true,
     {"silent get", "answer get", "silent store", "answer store"}},
    {"EmptyHelperResetsTheList",
     {{"credential.helper", "{silent}"},
      {"credential.{url}.helper", ""},
      {"credential.{url}.helper", "{answer}"}},
     {},
     true,
     {"answer get", "answer store"},
     {"silent"}},
    {"UseHttpPathSendsThePath",
     {{"credential.helper", "{answer}"}, {"credential.useHttpPath", "true"}},
     {},
     true,
     {"answer get\nprotocol=http\nhost={host}\npath=git/r.git\n",
      "answer store\nprotocol=http\nhost={host}\npath=git/r.git\n" + store_alice}},
    {"UrlScopedUseHttpPath",
     {{"credential.helper", "{answer}"}, {"credential.{url}/git.useHttpPath", "true"}},
     {},
     true,
     {"path=git/r.git"}},
    {"CredentialUsernameGoesToTheHelper",
     {{"credential.{url}.username", "alice"}, {"credential.helper", "{password-only}"}},
     {},
     true,
     {"password-only get\nprotocol=http\nhost={host}\nusername=alice\n", "password-only store"}},
    // the askpass program
    {"GitAskPassAfterTheHelpers",
     {{"credential.helper", "{silent}"}},
     {{"GIT_ASKPASS", "{askpass}"}},
     true,
     {"silent get\nprotocol=http\nhost={host}\n", "askpass Username for 'http://{host}': \n",
      "askpass Password for 'http://alice@{host}': \n",
      "silent store\nprotocol=http\nhost={host}\n" + store_alice}},
    {"CoreAskPass",
     {{"core.askPass", "{askpass}"}},
     {},
     true,
     {"askpass Username for 'http://{host}': ", "askpass Password for 'http://alice@{host}': "}},
    {"SshAskPass",
     {},
     {{"SSH_ASKPASS", "{askpass}"}},
     true,
     {"askpass Username for 'http://{host}': ", "askpass Password for 'http://alice@{host}': "}},
    {"GitAskPassBeforeCoreAskPass",
     {{"core.askPass", "{askpass-fails}"}},
     {{"GIT_ASKPASS", "{askpass}"}},
     true,
     {"askpass Username", "askpass Password"},
     {"askpass-fails"}},
    {"AskPassWithTheUrlsPathAndConfiguredUser",
     {{"credential.useHttpPath", "true"}, {"credential.username", "alice"}},
     {{"GIT_ASKPASS", "{askpass}"}},
     true,
     {"askpass Password for 'http://alice@{host}/git/r.git': \n"},
     {"Username"}},
    {"AskPassRefusedIsErased",
     {{"credential.helper", "{silent}"}},
     {{"GIT_ASKPASS", "{askpass-wrong}"}},
     false,
     {"silent get", "askpass-wrong Username", "askpass-wrong Password",
      "silent erase\nprotocol=http\nhost={host}\n" + store_alice},
     {"silent store"},
     "",
     "given to the askpass program (GIT_ASKPASS)"},
    {"AskPassThatFails",
     {},
     {{"GIT_ASKPASS", "{askpass-fails}"}},
     false,
     {"askpass-fails Username for 'http://{host}': \n"},
     {"Password"},
     "",
     "could not read Username for 'http://{host}': the askpass program that GIT_ASKPASS names"},
    // proxies: remote.NAME.proxy, http.proxy, http_proxy, all_proxy, no_proxy
    {"AllProxy",
     {{"credential.helper", "{answer}"}},
     {{"no_proxy", "<unset>"}, {"all_proxy", "{proxyA}"}},
     true,
     {},
     {},
     "A"},
    {"AllProxyInCapitals",
     {{"credential.helper", "{answer}"}},
     {{"no_proxy", "<unset>"}, {"ALL_PROXY", "{proxyA}"}},
     true,
     {},
     {},
     "A"},
    {"AllProxyWithoutScheme",
     {{"credential.helper", "{answer}"}},
     {{"no_proxy", "<unset>"}, {"all_proxy", "{proxyA-bare}"}},
     true,
     {},
     {},
     "A"},
    {"HttpProxyBeforeAllProxy",
     {{"credential.helper", "{answer}"}},
     {{"no_proxy", "<unset>"}, {"all_proxy", "{proxyA}"}, {"http_proxy", "{proxyB}"}},
     true,
     {},
     {},
     "B"},
    {"HttpProxyInCapitalsIsNotRead",
     {{"credential.helper", "{answer}"}},
     {{"no_proxy", "<unset>"}, {"HTTP_PROXY", "{proxyA}"}},
     true,
     {},
     {},
     ""},
    {"HttpProxySettingBeforeTheVariables",
     {{"credential.helper", "{answer}"}, {"http.proxy", "{proxyA}"}},
     {{"no_proxy", "<unset>"}, {"http_proxy", "{proxyB}"}, {"all_proxy", "{proxyB}"}},
     true,
     {},
     {},
     "A"},
    {"RemoteProxyBeforeHttpProxy",
     {{"credential.helper", "{answer}"},
      {"http.proxy", "{proxyA}"},
      {"remote.origin.proxy", "{proxyB}"}},
     {{"no_proxy", "<unset>"}},
     true,
     {},
     {},
     "B"},
    {"UrlScopedHttpProxy",
     {{"credential.helper", "{answer}"},
      {"http.{url}/git/.proxy", "{proxyB}"},
      {"http.proxy", "{proxyA}"}},
     {{"no_proxy", "<unset>"}},
     true,
     {},
     {},
     "B"},
    {"EmptyRemoteProxyGoesDirect",
     {{"credential.helper", "{answer}"}, {"remote.origin.proxy", ""}},
     {{"no_proxy", "<unset>"}, {"all_proxy", "{proxyA}"}},
     true,
     {},
     {},
     ""},
    {"NoProxyNamesTheServer",
     {{"credential.helper", "{answer}"}, {"http.proxy", "{proxyB}"}},
     {{"no_proxy", "localhost,127.0.0.1"}, {"all_proxy", "{proxyA}"}},
     true,
     {},
     {},
     ""},
    {"SocksProxyIsRefused",
     {{"credential.helper", "{answer}"}},
     {{"no_proxy", "<unset>"}, {"all_proxy", "socks5://127.0.0.1:1"}},
     false,
     {},
     {"answer"},
     "",
     "the proxy that all_proxy names is a socks5:// proxy"},
};

// Names each test after its label instead of its index, so that a single case can be picked with a
// filter, such as one ending in /UrlScopedHelper.
INSTANTIATE_TEST_SUITE_P(Cases, UserSetupHttpTest, ::testing::ValuesIn(http_cases),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace velto_test
