#include "git_credentials.h"

#include "git_callback_guard.h"
#include "git_credential_system.h"
#include "git_handles.h"
#include "git_process.h"
#include "git_system.h"
#include "git_timed_stream.h"
#include "git_transfer_callbacks.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace velto {

namespace {

std::string text(const String& value) {
    return std::string(value.bytes());
}

int refuse(const std::string& reason) {
    git_error_set_str(GIT_ERROR_CALLBACK, reason.c_str());
    return GIT_EUSER;
}

// --- git's credential protocol ---

// The most of a helper's answer that is read.
constexpr size_t helper_output_limit = 65536;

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
    ChildOptions options;
    options.argv = {"/bin/sh", "-c", helper_command(helper, action)};
    options.total_limit = timeout;
    // What it says goes no further than the answer's size.
    std::string output;
    options.on_output = [&output](std::string_view piece) {
        output.append(piece.substr(0, std::min(piece.size(), helper_output_limit - output.size())));
    };
    // As under git, what it says on its standard error goes to ours.
    options.on_errors = [](std::string_view piece) {
        while (!piece.empty()) {
            const ssize_t written = write(STDERR_FILENO, piece.data(), piece.size());
            if (written <= 0) {
                return;
            }
            piece.remove_prefix(size_t(written));
        }
    };
    const ChildResult result = run_child(options, input, timeout);
    if (!result.started || !result.error.empty() || result.status != 0) {
        return std::nullopt;
    }
    return output;
}

// git's credential protocol is one "key=value" per line: a value holding a
// line feed, a carriage return or a NUL would end its line early and start a
// key of its own (say, host= of another server). git refuses them since its
// 2020 credential fixes, and so does this; a URL part is tested decoded too.
bool fits_one_line(std::string_view value) {
    return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

bool fits_one_line_decoded(std::string_view value) {
    std::string lowered(value);
    for (char& ch : lowered) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return fits_one_line(value) && lowered.find("%0a") == std::string::npos &&
           lowered.find("%0d") == std::string::npos && lowered.find("%00") == std::string::npos;
}

// What the helpers are told: the remote's server as git writes it, then
// `fields`. Nothing when a value would not fit its line; `refusal` then says
// which one (never the value: it may be a secret).
std::optional<std::string>
helper_input(const RemoteUrl& remote,
             const std::vector<std::pair<const char*, std::string>>& fields, std::string& refusal) {
    const bool usual_port = (remote.scheme == "http" && remote.port == "80") ||
                            (remote.scheme == "https" && remote.port == "443");
    const bool ipv6 = remote.host.find(':') != std::string::npos;
    const std::string host =
        (ipv6 ? "[" + remote.host + "]" : remote.host) + (usual_port ? "" : ":" + remote.port);
    if (!fits_one_line_decoded(remote.scheme) || !fits_one_line_decoded(host)) {
        refusal = "the remote's URL holds a line feed, a carriage return or a NUL in its scheme "
                  "or host; the credential helper was not asked";
        return std::nullopt;
    }
    std::string input = "protocol=" + remote.scheme + "\nhost=" + host + "\n";
    for (const auto& [key, value] : fields) {
        if (!fits_one_line(value)) {
            refusal = std::string("the ") + (std::string(key) == "username" ? "user name" : key) +
                      " holds a line feed, a carriage return or a NUL; the credential helper "
                      "was not asked";
            return std::nullopt;
        }
        input += std::string(key) + "=" + value + "\n";
    }
    return input + "\n";
}

// Reads a helper's answer strictly: a value holding a carriage return or a
// NUL refuses the whole answer. Only the user name, the password and quit
// are taken; protocol=, host= and path= cannot send the credential anywhere
// else (it goes to the server that was asked about, and is stored for it).
struct HelperAnswer {
    std::optional<HelperCredential> credential;
    bool quit = false;
    bool malformed = false;
};

HelperAnswer read_helper_answer(const std::string& answer, const std::string& username) {
    HelperAnswer read;
    HelperCredential credential{username, ""};
    bool has_password = false;
    std::istringstream lines(answer);
    for (std::string line; std::getline(lines, line);) {
        if (line.find_first_of(std::string_view("\r\0", 2)) != std::string::npos) {
            read.malformed = true;
            return read;
        }
        const size_t equals = line.find('=');
        const std::string key = line.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        if (key == "username") {
            credential.username = value;
        } else if (key == "password") {
            credential.password = value;
            has_password = true;
        } else if (key == "quit") {
            read.quit = value == "1" || value == "true";
        }
    }
    if (has_password) {
        read.credential = credential;
    }
    return read;
}

// Asks the helpers in turn; the first to give a password wins. `refusal`
// says why none was asked or an answer was refused.
std::optional<HelperCredential> fill_from_helpers(const CredentialSession& session,
                                                  const std::string& username,
                                                  std::string& refusal) {
    std::vector<std::pair<const char*, std::string>> fields;
    if (!username.empty()) {
        fields.emplace_back("username", username);
    }
    const std::optional<std::string> input = helper_input(*session.remote, fields, refusal);
    if (!input) {
        return std::nullopt;
    }
    for (const std::string& helper : session.helpers) {
        const std::optional<std::string> answer =
            run_helper(helper, "get", *input, std::chrono::seconds(session.helper_timeout_s));
        if (!answer) {
            continue;
        }
        const HelperAnswer read = read_helper_answer(*answer, username);
        if (read.malformed) {
            refusal = "a credential helper answered with a carriage return or a NUL in a value; "
                      "its answer was not used";
            return std::nullopt;
        }
        if (read.credential || read.quit) {
            return read.credential;
        }
    }
    return std::nullopt;
}

// "store" or "erase" the credential in every helper, as git does.
void tell_helpers(const CredentialSession& session, const HelperCredential& credential,
                  const char* action) {
    std::string refusal;
    const std::optional<std::string> input = helper_input(
        *session.remote, {{"username", credential.username}, {"password", credential.password}},
        refusal);
    if (!input) {
        return;
    }
    for (const std::string& helper : session.helpers) {
        run_helper(helper, action, *input, std::chrono::seconds(session.helper_timeout_s));
    }
}

// --- the SSH agent ---

enum class AgentAnswer { Keys, NoKeys, Silent, Unreachable };

// libssh2 talks to the agent with reads that wait without a limit, out of
// reach of the connection's watchdog: an agent that accepts and never answers
// would hold the call for ever. So the agent is asked for its keys here, with
// the call's bounds, before libssh2 may use it.
AgentAnswer ask_agent_for_keys(const AgentPlace& agent, int64_t connect_timeout_s,
                               int64_t read_timeout_s) {
    // SSH_AGENTC_REQUEST_IDENTITIES (11); the answer starts with its length,
    // SSH_AGENT_IDENTITIES_ANSWER (12) and the number of keys.
    const char request[] = {0, 0, 0, 1, 11};
    const AgentReply reply = exchange_with_agent(agent, std::string_view(request, sizeof(request)),
                                                 9, connect_timeout_s, read_timeout_s);
    if (reply.outcome != AgentReply::Outcome::Answered) {
        return reply.outcome == AgentReply::Outcome::Silent ? AgentAnswer::Silent
                                                            : AgentAnswer::Unreachable;
    }
    const std::string& answer = reply.answer;
    if (answer[4] != 12) {
        return AgentAnswer::Unreachable;
    }
    const bool none = answer[5] == 0 && answer[6] == 0 && answer[7] == 0 && answer[8] == 0;
    return none ? AgentAnswer::NoKeys : AgentAnswer::Keys;
}

// --- what each kind offers ---

int offer_password(git_credential** out, CredentialSession& session) {
    const Credentials& creds = *session.creds;
    const bool stored = !creds.username.bytes().empty() || !creds.password.bytes().empty();
    const bool helpers = !session.helpers.empty() &&
                         (session.remote->scheme == "http" || session.remote->scheme == "https");
    if (!session.stored_password_offered && (stored || !helpers)) {
        session.stored_password_offered = true;
        return git_cred_userpass_plaintext_new(out, CString(creds.username).data,
                                               CString(creds.password).data);
    }
    if (session.helper_credential) {
        tell_helpers(session, *session.helper_credential, "erase");
        session.helper_credential.reset();
        return refuse("the server refused the user name and password of the credential helper");
    }
    if (helpers && !session.helper_asked) {
        session.helper_asked = true;
        std::string refusal;
        session.helper_credential = fill_from_helpers(session, text(creds.username), refusal);
        if (!refusal.empty()) {
            return refuse(refusal);
        }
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

// --- SSH key files ---

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (const char ch : text) {
        int value = -1;
        if (ch >= 'A' && ch <= 'Z') {
            value = ch - 'A';
        } else if (ch >= 'a' && ch <= 'z') {
            value = ch - 'a' + 26;
        } else if (ch >= '0' && ch <= '9') {
            value = ch - '0' + 52;
        } else if (ch == '+') {
            value = 62;
        } else if (ch == '/') {
            value = 63;
        } else if (ch == '=' || std::isspace(static_cast<unsigned char>(ch))) {
            continue;
        } else {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if ((count += 6) >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

std::string base64_encode(const unsigned char* data, size_t length) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < length; i += 3) {
        const uint32_t chunk = (uint32_t(data[i]) << 16) |
                               (i + 1 < length ? uint32_t(data[i + 1]) << 8 : 0) |
                               (i + 2 < length ? uint32_t(data[i + 2]) : 0);
        for (size_t j = 0; j < 4 && i * 8 + j * 6 < length * 8; ++j) {
            out += digits[(chunk >> (18 - 6 * j)) & 63];
        }
    }
    return out; // without padding, as ssh shows fingerprints
}

// One SSH "string" (length, then bytes) read off the front of `data`.
std::optional<std::string_view> ssh_string(std::string_view& data) {
    if (data.size() < 4) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const size_t length = (size_t(bytes[0]) << 24) | (size_t(bytes[1]) << 16) |
                          (size_t(bytes[2]) << 8) | size_t(bytes[3]);
    if (data.size() - 4 < length) {
        return std::nullopt;
    }
    const std::string_view value = data.substr(4, length);
    data.remove_prefix(4 + length);
    return value;
}

// --- the server's host key ---

// OpenSSH's host patterns: "*" and "?" only ("[" is the bracket of "[host]:port").
bool matches_pattern(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) {
        return name.empty();
    }
    if (pattern.front() == '*') {
        for (size_t skip = 0; skip <= name.size(); ++skip) {
            if (matches_pattern(pattern.substr(1), name.substr(skip))) {
                return true;
            }
        }
        return false;
    }
    return !name.empty() && (pattern.front() == '?' || pattern.front() == name.front()) &&
           matches_pattern(pattern.substr(1), name.substr(1));
}

// What ~/.ssh/known_hosts says of the server whose key libgit2 did not accept.
struct KnownHost {
    enum class Kind { Unknown, Changed, Revoked, Same } kind = Kind::Unknown;
    size_t line = 0;     // the line that says so
    bool hashed = false; // the file has hashed names, which are not read here
};

KnownHost look_up_known_host(const std::string& file, const std::string& name,
                             std::string_view server_key) {
    KnownHost found;
    const std::string content = read_small_file(file, size_t(16) << 20);
    std::istringstream lines(content);
    size_t number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        std::istringstream fields(line);
        std::string marker, hosts, type, key;
        fields >> hosts;
        if (!hosts.empty() && hosts.front() == '@') {
            marker = hosts;
            fields >> hosts;
        }
        fields >> type >> key;
        if (hosts.empty() || hosts.front() == '#' || marker == "@cert-authority") {
            continue;
        }
        if (hosts.rfind("|1|", 0) == 0) {
            found.hashed = true;
            continue;
        }
        bool matched = false;
        std::istringstream patterns(hosts);
        for (std::string pattern; std::getline(patterns, pattern, ',');) {
            if (!pattern.empty() && pattern.front() == '!') {
                if (matches_pattern(std::string_view(pattern).substr(1), name)) {
                    matched = false;
                    break;
                }
            } else {
                matched = matched || matches_pattern(pattern, name);
            }
        }
        if (!matched) {
            continue;
        }
        const std::optional<std::string> decoded = base64_decode(key);
        const bool same = decoded && *decoded == server_key;
        if (same && marker == "@revoked") {
            return {KnownHost::Kind::Revoked, number, found.hashed};
        }
        if (same && found.kind != KnownHost::Kind::Same) {
            found.kind = KnownHost::Kind::Same;
            found.line = number;
        } else if (!same && marker.empty() && found.kind == KnownHost::Kind::Unknown) {
            found.kind = KnownHost::Kind::Changed;
            found.line = number;
        }
    }
    return found;
}

// What a private key file says of itself without being decrypted.
struct KeyFile {
    bool encrypted = false;
    std::string type; // "ssh-ed25519", "ssh-rsa", ...; "" when the file does not say
};

KeyFile inspect_key_file(const std::string& path) {
    KeyFile key;
    const std::string content = read_small_file(path, 65536);
    const std::string openssh = "-----BEGIN OPENSSH PRIVATE KEY-----";
    const size_t begin = content.find(openssh);
    if (begin != std::string::npos) {
        // openssh-key-v1: magic, cipher, KDF, its options, the number of
        // keys, then the public key in the clear.
        const size_t body = begin + openssh.size();
        const std::optional<std::string> decoded = base64_decode(
            std::string_view(content).substr(body, content.find("-----", body) - body));
        const std::string magic("openssh-key-v1\0", 15);
        if (!decoded || decoded->compare(0, magic.size(), magic) != 0) {
            return key;
        }
        std::string_view rest = std::string_view(*decoded).substr(magic.size());
        const std::optional<std::string_view> cipher = ssh_string(rest);
        key.encrypted = cipher && *cipher != "none";
        if (ssh_string(rest) && ssh_string(rest) && rest.size() >= 4) {
            rest.remove_prefix(4);
            if (std::optional<std::string_view> public_key = ssh_string(rest)) {
                if (const std::optional<std::string_view> type = ssh_string(*public_key)) {
                    key.type = std::string(*type);
                }
            }
        }
        return key;
    }
    // PEM: the kind is in the first line, the encryption in the headers.
    key.encrypted = content.find("Proc-Type: 4,ENCRYPTED") != std::string::npos ||
                    content.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string::npos;
    key.type = content.find("BEGIN RSA PRIVATE KEY") != std::string::npos   ? "ssh-rsa"
               : content.find("BEGIN EC PRIVATE KEY") != std::string::npos  ? "ecdsa"
               : content.find("BEGIN DSA PRIVATE KEY") != std::string::npos ? "ssh-dss"
                                                                            : "";
    return key;
}

// The public key file holds a certificate, which only it can give.
bool is_certificate(const std::string& public_key) {
    if (public_key.empty()) {
        return false;
    }
    const std::string start = read_small_file(public_key, 127).substr(0, 127);
    return std::string_view(start.c_str()).find("-cert-v01@openssh.com") != std::string::npos;
}

// Offers one key file, unless it plainly cannot work: it needs a passphrase
// and none is set. Nothing when it was passed over (the reason is noted).
std::optional<int> offer_key_file(git_credential** out, CredentialSession& session,
                                  const std::string& user, const std::string& private_key,
                                  std::string public_key) {
    const KeyFile key = inspect_key_file(private_key);
    const std::string passphrase = text(session.creds->ssh_passphrase);
    if (key.encrypted && passphrase.empty()) {
        session.notes.push_back("the key " + private_key +
                                " needs its passphrase, and none is set");
        return std::nullopt;
    }
    // With the public key file, libssh2 sends the public key first and opens
    // the private one only to sign, so a wrong passphrase looks like a key
    // the server refused. Without it, libssh2 opens the private key first and
    // says so: the same key goes to the server either way.
    if (key.encrypted && !is_certificate(public_key)) {
        public_key.clear();
    }
    session.offered_keys.push_back({private_key, key.type});
    return git_credential_ssh_key_new(out, user.c_str(),
                                      public_key.empty() ? nullptr : public_key.c_str(),
                                      private_key.c_str(), passphrase.c_str());
}

// Why no key got through, in the user's words.
std::string no_key_accepted(const CredentialSession& session) {
    const bool none_offered = session.offered_keys.empty() && !session.agent_offered;
    std::string words = !none_offered ? "the server accepted none of the SSH keys (the key set in "
                                        "the editor, the SSH agent's, ~/.ssh)"
                        : session.notes.empty()
                            ? "there is no SSH key to offer: none is set in the editor, no SSH "
                              "agent holds one, and ~/.ssh has no id_ed25519, id_ecdsa or id_rsa"
                            : "no SSH key was offered";
    for (size_t i = 0; i < session.notes.size(); ++i) {
        words += (none_offered && i == 0 ? ": " : "; ") + session.notes[i];
    }
    for (const auto& [path, type] : session.offered_keys) {
        if (type == "ssh-rsa") {
            words += "; the RSA key " + path +
                     " may have been refused for its signature algorithm: libssh2 before 1.11 "
                     "signs with SHA-1 (ssh-rsa), which OpenSSH 8.8 and later refuse unless "
                     "the server allows ssh-rsa; use an ed25519 key";
        }
    }
    return words;
}

int offer_key(git_credential** out, CredentialSession& session, const std::string& user) {
    const Credentials& creds = *session.creds;
    if (!session.stored_key_offered && !creds.ssh_private_key_path.bytes().empty()) {
        session.stored_key_offered = true;
        if (const std::optional<int> offered =
                offer_key_file(out, session, user, text(creds.ssh_private_key_path),
                               text(creds.ssh_public_key_path))) {
            return *offered;
        }
    }
    if (!session.agent_offered && session.agent_has_keys) {
        session.agent_offered = true;
        return git_credential_ssh_key_from_agent(out, user.c_str());
    }
    static const char* const key_files[] = {"id_ed25519", "id_ecdsa", "id_rsa"};
    const std::string home = home_directory();
    while (!home.empty() && session.key_files_offered < std::size(key_files)) {
        const std::string key = home + "/.ssh/" + key_files[session.key_files_offered++];
        if (is_key_file(key)) {
            // Without the .pub file libssh2 derives the public key itself.
            const std::string public_key = key + ".pub";
            if (const std::optional<int> offered = offer_key_file(
                    out, session, user, key, is_key_file(public_key) ? public_key : "")) {
                return *offered;
            }
        }
    }
    return refuse(no_key_accepted(session));
}

// The URL's user, else the stored one, else the local login name (as ssh does).
std::string ssh_user(const CredentialSession& session, const char* username_from_url) {
    if (username_from_url != nullptr && *username_from_url != '\0') {
        return username_from_url;
    }
    if (!session.creds->username.bytes().empty()) {
        return text(session.creds->username);
    }
    return login_name();
}

} // namespace

int ssh_host_key_cb(git_cert* cert, int valid, const char* host, void* payload) {
    return guarded(
        [&] {
            CredentialSession& session = *static_cast<CredentialSession*>(payload);
            if (valid || cert == nullptr || cert->cert_type != GIT_CERT_HOSTKEY_LIBSSH2 ||
                !session.remote) {
                return static_cast<int>(GIT_PASSTHROUGH);
            }
            const auto* hostkey = reinterpret_cast<const git_cert_hostkey*>(cert);
            const std::string_view key =
                (hostkey->type & GIT_CERT_SSH_RAW) != 0
                    ? std::string_view(hostkey->hostkey, hostkey->hostkey_len)
                    : std::string_view();
            std::string_view blob = key;
            const std::optional<std::string_view> type = ssh_string(blob);
            const std::string offered =
                std::string(type ? *type : "unknown") +
                ((hostkey->type & GIT_CERT_SSH_SHA256) != 0
                     ? " key SHA256:" + base64_encode(hostkey->hash_sha256, 32)
                     : std::string(" key"));
            // known_hosts names a server on another port than 22 "[host]:port".
            const std::string server_host = host != nullptr ? host : session.remote->host;
            const std::string name = session.remote->port == "22"
                                         ? server_host
                                         : "[" + server_host + "]:" + session.remote->port;
            const std::string file = home_directory() + "/.ssh/known_hosts";
            const KnownHost known = look_up_known_host(file, name, key);
            const std::string where = file + " line " + std::to_string(known.line);
            std::string words;
            switch (known.kind) {
            case KnownHost::Kind::Changed:
                words = "WARNING: THE SSH HOST KEY OF " + name +
                        " HAS CHANGED. Someone may be intercepting the connection (a "
                        "man-in-the-middle attack), or the server's key was replaced. The known "
                        "key is in " +
                        where + "; the server now offers the " + offered +
                        ". Nothing was sent. Replace that line only once the server's "
                        "administrator confirms the new key";
                break;
            case KnownHost::Kind::Revoked:
                words = "the SSH host key of " + name + " is revoked (@revoked) in " + where +
                        ": refused, nothing was sent";
                break;
            case KnownHost::Kind::Same:
                // libgit2 1.5 asks for the key type of a host's first line only.
                words = "the SSH host key of " + name + " is the one in " + where +
                        ", yet libgit2 refused it: keep a single line for this host there";
                break;
            case KnownHost::Kind::Unknown:
                words = "the host " + name + " is unknown: it is not in " + file +
                        (known.hashed ? " (hashed names there are not read)" : "") + ". Its " +
                        offered +
                        "; check it with the server's administrator, then add the host with "
                        "ssh-keyscan" +
                        (session.remote->port == "22" ? "" : " -p " + session.remote->port) + " " +
                        server_host + " >> ~/.ssh/known_hosts. Nothing was sent";
                break;
            }
            // Kept too: libgit2 may put its own text over the error.
            session.host_key_refusal = words;
            git_error_set_str(GIT_ERROR_SSH, words.c_str());
            return static_cast<int>(GIT_ECERTIFICATE);
        },
        GIT_ECERTIFICATE);
}

void CredentialSession::check_agent() {
    const AgentPlace agent = find_agent();
    if (agent.address.empty()) {
        return;
    }
    const AgentAnswer answer =
        ask_agent_for_keys(agent, agent_connect_timeout_s, agent_read_timeout_s);
    agent_has_keys = answer == AgentAnswer::Keys;
    if (answer == AgentAnswer::Silent) {
        Velto::print_warning("GitAPI: The SSH agent (" + String(agent.name.c_str()) +
                                 ") did not answer within " +
                                 String::num_int64(agent_read_timeout_s, 10, false) +
                                 " s (velto.readTimeout, velto.connectTimeout); going on "
                                 "without it",
                             __func__, __FILE__, __LINE__);
    }
}

void CredentialSession::explain_ssh_failure() const {
    if (!host_key_refusal.empty()) {
        git_error_set_str(GIT_ERROR_SSH, host_key_refusal.c_str());
        return;
    }
    const git_error* last = last_git_error();
    if (last == nullptr || last->message == nullptr) {
        return;
    }
    // libssh2's and libgit2's texts for a refused SSH connection, and the
    // user's words for them. Matched loosely, in lower case: the texts differ
    // between versions. The first match wins.
    static const struct {
        const char* part;
        const char* words;
    } ssh_texts[] = {
        {"wrong passphrase", "the passphrase set for the SSH key is wrong (or the key file is "
                             "not one libssh2 can read)"},
        {"unable to extract public key", "the SSH key file could not be read"},
        {"unable to open public key file", "the SSH public key file could not be read"},
        {"known_hosts", "~/.ssh/known_hosts could not be read"},
        {"hostkey", "the server's host key could not be checked against ~/.ssh/known_hosts"},
        {"unable to exchange encryption keys",
         "the server and libssh2 share no key exchange, host key or cipher algorithm"},
    };
    std::string message = last->message;
    std::string lowered = message;
    for (char& ch : lowered) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    for (const auto& text : ssh_texts) {
        if (lowered.find(text.part) != std::string::npos) {
            std::string words = text.words;
            if (std::string_view(text.part) == "wrong passphrase" && !offered_keys.empty()) {
                words += ": " + offered_keys.back().first;
            }
            message = words + " (" + message + ")";
            break;
        }
    }
    git_error_set_str(last->klass, message.c_str());
}

void CredentialSession::approve() {
    if (helper_credential) {
        tell_helpers(*this, *helper_credential, "store");
        helper_credential.reset();
    }
}

int credentials_cb(git_credential** out, const char* url, const char* username_from_url,
                   unsigned int allowed_types, void* payload) {
    return guarded(
        [&] {
            CredentialSession& session = *static_cast<CredentialSession*>(payload);
            // A redirect or another server gets nothing of the user's.
            const std::optional<RemoteUrl> asking =
                url != nullptr ? parse_remote_url(url) : std::nullopt;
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
    const int klass = last->klass;
    // The text may quote the server ("remote error: ..."): shown visibly.
    std::string message(visible_text(mask_url_secrets(last->message)).bytes());
    for (const String* secret : {&creds.password, &creds.ssh_passphrase}) {
        const std::string value = text(*secret);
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

bool is_key_file(const std::string& path) {
    return is_regular_file(path);
}

} // namespace velto
