/*
 * Answers libgit2 when a server asks for credentials, and runs git's credential helpers as child
 * processes. credentials_cb checks which server asks, then makes one offer; libgit2 calls it again
 * after a refusal. The flags in the CredentialSession remember what was tried, so each call moves
 * on to the next source until a refusal ends the connection. A helper's credential stays in the
 * session until approve stores it or a repeated password request erases it. mask_error_secrets
 * works afterwards, on the error text libgit2 holds.
 */
#include "git_credentials.h"

#include "git_api.h"
#include "git_callback_guard.h"
#include "git_timed_stream.h"
#include "git_transfer_callbacks.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace velto {

namespace {

std::string text(const String& value) {
    return std::string(value.bytes());
}

// The reason becomes libgit2's last error, and the negative code ends the authentication instead
// of letting it ask again.
int refuse(const std::string& reason) {
    git_error_set_str(GIT_ERROR_CALLBACK, reason.c_str());
    return GIT_EUSER;
}

// --- git's credential protocol ---

class Fd {
public:
    Fd() = default;
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes the descriptor held so far, then owns `fd`. Without an argument it only closes, which
    // is how run_helper gives up a pipe end early; -1 marks an empty holder, so the destructor
    // does not close it a second time.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// Builds the shell command for a helper as git reads its setting: `!` starts a shell command, a
// leading slash is a path, and the rest is a git subcommand. For example "store --file x" with
// "get" gives "git credential-store --file x get". `helper` must not be empty.
std::string helper_command(const std::string& helper, const char* action) {
    if (helper.front() == '!') {
        return helper.substr(1) + " " + action;
    }
    if (helper.front() == '/') {
        return helper + " " + action;
    }
    return "git credential-" + helper + " " + action;
}

// Runs one helper with `input` on its standard input and returns what it
// wrote, or nothing when it could not run, failed or outlived `timeout`.
std::optional<std::string> run_helper(const std::string& helper, const char* action,
                                      const std::string& input, std::chrono::seconds timeout) {
    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps the parent's pipe ends out of the helper: with its own copy of the write
    // end it would not see the end of its input. The copies that adddup2 makes on standard input
    // and output stay open.
    if (pipe2(to_child, O_CLOEXEC) < 0) {
        return std::nullopt;
    }
    Fd child_in, write_end, read_end, child_out;
    child_in.reset(to_child[0]);
    write_end.reset(to_child[1]);
    if (pipe2(from_child, O_CLOEXEC) < 0) {
        return std::nullopt;
    }
    read_end.reset(from_child[0]);
    child_out.reset(from_child[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_in.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child_out.get(), STDOUT_FILENO);
    // The helper gets the signals as a shell would, not the transfer's mask.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe_only);
    // Without these flags posix_spawn ignores the mask and the default signals set above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string command = helper_command(helper, action);
    char shell[] = "/bin/sh";
    char dash_c[] = "-c";
    std::string command_copy = command;
    char* argv[] = {shell, dash_c, command_copy.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, shell, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    child_in.reset();
    // The parent's copy has to go, or the read loop would not reach the end of the output after
    // the helper exits.
    child_out.reset();
    // posix_spawn returns its error instead of setting errno. A helper the shell cannot find is no
    // failure here; it shows later as a non-zero exit status.
    if (spawned != 0) {
        return std::nullopt;
    }

    // One deadline covers both writing and reading, so a slow write leaves less time for the
    // answer.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // Clamped to 0, because poll takes a negative timeout as waiting without end.
        return static_cast<int>(left > 0 ? left : 0);
    };
    size_t written = 0;
    // Non-blocking, so that a helper that does not read its input cannot hold up a write larger
    // than the pipe's free space; poll waits for room within the deadline.
    fcntl(write_end.get(), F_SETFL, O_NONBLOCK);
    while (written < input.size()) {
        pollfd fd = {write_end.get(), POLLOUT, 0};
        if (poll(&fd, 1, left_ms()) <= 0) {
            break;
        }
        const ssize_t sent = write(write_end.get(), input.data() + written, input.size() - written);
        // A helper may exit without reading everything. That alone is no failure: its output and
        // exit status decide.
        if (sent <= 0) {
            break;
        }
        written += static_cast<size_t>(sent);
    }
    // Closing the pipe is the end of input that a helper reading to the end waits for.
    write_end.reset();
    std::string output;
    bool finished = false;
    while (!finished) {
        pollfd fd = {read_end.get(), POLLIN, 0};
        if (poll(&fd, 1, left_ms()) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t got = read(read_end.get(), buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        finished = got <= 0;
        // Past 65536 bytes the output is still read but dropped, so the helper does not block on a
        // full pipe. As the size is tested before a block of up to 4096 is added, at most 69631
        // bytes are kept.
        if (got > 0 && output.size() < 65536) {
            output.append(buffer, static_cast<size_t>(got));
        }
    }
    // The output did not end in time: without the kill, waitpid below could wait on the helper
    // without limit.
    if (!finished) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

// protocol= and host= of the remote's server, as git writes them.
std::string describe_server(const RemoteUrl& remote) {
    // The scheme's usual port is left out, so that helpers find entries saved without one: https
    // on port 443 gives host=HOST, on port 8443 host=HOST:8443. An IPv6 host gets brackets to keep
    // its colons apart from the port's.
    const bool usual_port = (remote.scheme == "http" && remote.port == "80") ||
                            (remote.scheme == "https" && remote.port == "443");
    const bool ipv6 = remote.host.find(':') != std::string::npos;
    const std::string host = ipv6 ? "[" + remote.host + "]" : remote.host;
    return "protocol=" + remote.scheme + "\nhost=" + host + (usual_port ? "" : ":" + remote.port) +
           "\n";
}

// Asks the helpers in turn; the first to give a password wins.
std::optional<HelperCredential> fill_from_helpers(const CredentialSession& session,
                                                  const std::string& username) {
    // The user name is sent only when known, to narrow the search; the empty line at the end
    // closes the description.
    const std::string input = describe_server(*session.remote) +
                              (username.empty() ? "" : "username=" + username + "\n") + "\n";
    for (const std::string& helper : session.helpers) {
        const std::optional<std::string> answer =
            run_helper(helper, "get", input, std::chrono::seconds(session.helper_timeout_s));
        if (!answer) {
            continue;
        }
        // Starts with the name that was asked for, since a helper may answer with the password
        // alone.
        HelperCredential credential{username, ""};
        bool has_password = false;
        bool quit = false;
        std::istringstream lines(*answer);
        for (std::string line; std::getline(lines, line);) {
            // Split at the first `=` only, so "password=a=b" gives the password "a=b". A line
            // without one becomes a key with an empty value.
            const size_t equals = line.find('=');
            const std::string key = line.substr(0, equals);
            const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
            if (key == "username") {
                credential.username = value;
            } else if (key == "password") {
                credential.password = value;
                // Kept apart from the value, so that an empty password still counts as an answer.
                has_password = true;
            } else if (key == "quit") {
                quit = value == "1" || value == "true";
            }
        }
        if (has_password) {
            return credential;
        }
        // A helper can end the search this way; a password in the same answer has already won
        // above.
        if (quit) {
            break;
        }
    }
    return std::nullopt;
}

// "store" or "erase" the credential in every helper, as git does.
void tell_helpers(const CredentialSession& session, const HelperCredential& credential,
                  const char* action) {
    const std::string input = describe_server(*session.remote) + "username=" + credential.username +
                              "\npassword=" + credential.password + "\n\n";
    for (const std::string& helper : session.helpers) {
        // The result is dropped, so one failing helper does not keep the others from being told.
        // The timeout counts per helper: 3 helpers at 10 s each can take about 30 s.
        run_helper(helper, action, input, std::chrono::seconds(session.helper_timeout_s));
    }
}

// --- what each kind offers ---

int offer_password(git_credential** out, CredentialSession& session) {
    const Credentials& creds = *session.creds;
    const bool stored = !creds.username.bytes().empty() || !creds.password.bytes().empty();
    const bool helpers = !session.helpers.empty() &&
                         (session.remote->scheme == "http" || session.remote->scheme == "https");
    // The stored pair goes first, once. With nothing stored, helpers are asked at once if there
    // are some; otherwise the empty pair is offered a single time before the refusal.
    if (!session.stored_password_offered && (stored || !helpers)) {
        session.stored_password_offered = true;
        return git_cred_userpass_plaintext_new(out, CString(creds.username).data,
                                               CString(creds.password).data);
    }
    // A credential still held here was offered before, and the server asks again, so it was
    // refused. The helpers erase it, or they would give the same one next time.
    if (session.helper_credential) {
        tell_helpers(session, *session.helper_credential, "erase");
        session.helper_credential.reset();
        return refuse("the server refused the user name and password of the credential helper");
    }
    if (helpers && !session.helper_asked) {
        // Set before the helpers run, so that a search without a result is not repeated on the
        // next request.
        session.helper_asked = true;
        session.helper_credential = fill_from_helpers(session, text(creds.username));
        if (session.helper_credential) {
            return git_credential_userpass_plaintext_new(
                out, session.helper_credential->username.c_str(),
                session.helper_credential->password.c_str());
        }
    }
    if (session.stored_password_offered && stored) {
        return refuse("the server refused the user name and password; they are not offered "
                      "again in this call");
    }
    return refuse("the server asks for a user name and password: none are set" +
                  std::string(helpers ? " and no credential helper gave one" : ""));
}

// Offers one key per call and marks its source as used: the key set in the editor, then the agent,
// then the files in ~/.ssh in the order of `key_files`. The stored passphrase goes with the key
// files too.
int offer_key(git_credential** out, CredentialSession& session, const std::string& user) {
    const Credentials& creds = *session.creds;
    const CString passphrase(creds.ssh_passphrase);
    if (!session.stored_key_offered && !creds.ssh_private_key_path.bytes().empty()) {
        session.stored_key_offered = true;
        return git_credential_ssh_key_new(
            out, user.c_str(), CString(creds.ssh_public_key_path).data,
            CString(creds.ssh_private_key_path).data, passphrase.data);
    }
    const char* agent = std::getenv("SSH_AUTH_SOCK");
    if (!session.agent_offered && agent != nullptr && *agent != '\0') {
        session.agent_offered = true;
        return git_credential_ssh_key_from_agent(out, user.c_str());
    }
    static const char* const key_files[] = {"id_ed25519", "id_ecdsa", "id_rsa"};
    const char* home = std::getenv("HOME");
    // The counter lives in the session and moves past missing files as well. If only id_rsa
    // exists, one call steps over the first two, offers it and leaves the counter at 3; the next
    // call skips the loop.
    while (home != nullptr && session.key_files_offered < std::size(key_files)) {
        const std::string key =
            std::string(home) + "/.ssh/" + key_files[session.key_files_offered++];
        if (is_key_file(key)) {
            // Without the .pub file libssh2 derives the public key itself.
            const std::string public_key = key + ".pub";
            return git_credential_ssh_key_new(
                out, user.c_str(), is_key_file(public_key) ? public_key.c_str() : nullptr,
                key.c_str(), passphrase.data);
        }
    }
    // Still unset only when no private key path is stored. That setting is offered once as it is,
    // and the flag sends the next call to the refusal.
    if (!session.stored_key_offered) {
        session.stored_key_offered = true;
        return git_credential_ssh_key_new(
            out, user.c_str(), CString(creds.ssh_public_key_path).data,
            CString(creds.ssh_private_key_path).data, passphrase.data);
    }
    return refuse("the server accepted none of the SSH keys (the key set in the editor, the "
                  "SSH agent's, ~/.ssh)");
}

// The URL's user, else the stored one, else the local login name (as ssh does).
std::string ssh_user(const CredentialSession& session, const char* username_from_url) {
    if (username_from_url != nullptr && *username_from_url != '\0') {
        return username_from_url;
    }
    if (!session.creds->username.bytes().empty()) {
        return text(session.creds->username);
    }
    const passwd* account = getpwuid(getuid());
    // A user id without an account entry gives an empty name.
    return account != nullptr ? account->pw_name : "";
}

} // namespace

// To be called once the server has accepted the credential. Clearing it makes a second call do
// nothing, and keeps a later password request from taking it as refused and erasing it.
void CredentialSession::approve() {
    if (helper_credential) {
        tell_helpers(*this, *helper_credential, "store");
        helper_credential.reset();
    }
}

int credentials_cb(git_credential** out, const char* url, const char* username_from_url,
                   unsigned int allowed_types, void* payload) {
    // A C++ exception must not pass through libgit2's C code, so the whole answer is worked out
    // inside guarded.
    return guarded(
        [&] {
            CredentialSession& session = *static_cast<CredentialSession*>(payload);
            // A redirect or another server gets nothing of the user's.
            const std::optional<RemoteUrl> asking =
                url != nullptr ? parse_remote_url(url) : std::nullopt;
            // A missing or unreadable URL counts as another server. Past this test session.remote
            // is set, which describe_server relies on.
            if (!session.remote || !asking || !session.remote->same_server(*asking)) {
                return refuse("credentials are sent only to " +
                              (session.remote ? session.remote->server()
                                              : std::string("the remote's own server")) +
                              "; " + (asking ? asking->server() : std::string("another server")) +
                              " asked for them and got none");
            }
            if (allowed_types & GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
                return offer_password(out, session);
            }
            if (allowed_types & GIT_CREDENTIAL_SSH_KEY) {
                return offer_key(out, session, ssh_user(session, username_from_url));
            }
            // libgit2 asks for the name alone when an SSH URL has none, and then calls again for
            // the key. Both answers use ssh_user, because the name must not change between them.
            if (allowed_types & GIT_CREDENTIAL_USERNAME) {
                return git_credential_username_new(out,
                                                   ssh_user(session, username_from_url).c_str());
            }
            return static_cast<int>(GIT_EUSER);
        },
        GIT_EUSER);
}

void mask_error_secrets(const Credentials& creds) {
    const git_error* last = last_git_error();
    if (last == nullptr || last->message == nullptr) {
        return;
    }
    // Copied now, because git_error_set_str below replaces the error that `last` points to.
    const int klass = last->klass;
    // The text may quote the server ("remote error: ..."): shown visibly.
    std::string message(visible_text(mask_url_secrets(last->message)).bytes());
    for (const String* secret : {&creds.password, &creds.ssh_passphrase}) {
        const std::string value = text(*secret);
        // An empty secret is skipped, as it would match at every position. The search goes on
        // behind the mask, so a secret of "*" does not match its own stars: with "ab", "xabyab"
        // becomes "x***yab" and then "x***y***".
        for (size_t at = value.empty() ? std::string::npos : message.find(value);
             at != std::string::npos; at = message.find(value, at + 3)) {
            message.replace(at, value.size(), "***");
        }
    }
    // What ended the connection, where libgit2 put a text of its own over it.
    const std::string reason = transfer_stop_reason();
    if (!reason.empty() && message.find(reason) == std::string::npos) {
        message += " (" + reason + ")";
    }
    git_error_set_str(klass, message.c_str());
}

// stat follows links, so a linked key counts; a folder or a missing path does not.
bool is_key_file(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace velto
