// Remotes, credentials and the network operations: fetch, pull and push.
#include "git_api.h"
#include "git_filters.h"
#include "git_hooks.h"
#include "git_platform_transport.h"
#include "git_process.h"
#include "git_proxy.h"
#include "git_remote_config.h"
#include "git_system.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace velto {

namespace {

// After the remote's name in the connect failure (a host String only once
// the host is there).
constexpr const char* connect_hint =
    "\". Are your credentials correct? Try using a PAT token (in case you are using Github) as "
    "your password";

// Why libgit2 would refuse to send an http.extraHeader, naming no value
// (a header often carries a token); nullptr when it can go.
const char* unsendable_header(const std::string& header) {
    const size_t colon = header.find(':');
    if (colon == std::string::npos || colon == 0 ||
        header.find_first_of("\r\n") != std::string::npos) {
        return "an http.extraHeader is not of the form \"Name: value\" on one line; nothing was "
               "sent";
    }
    const std::string name = lower_case(header.substr(0, colon));
    for (const char* own :
         {"user-agent", "host", "accept", "content-type", "transfer-encoding", "content-length"}) {
        if (name == own) {
            return "an http.extraHeader names a header that libgit2 sets itself (User-Agent, "
                   "Host, Accept, Content-Type, Transfer-Encoding or Content-Length); nothing "
                   "was sent";
        }
    }
    return nullptr;
}

// A path setting with "~/" expanded, as git reads one.
std::string setting_path(const std::string& value) {
    OwnedBuf owner;
    git_buf& path = owner.buf;
    if (git_config_parse_path(&path, value.c_str()) != 0) {
        git_error_clear();
        return value;
    }
    return std::string(path.ptr, path.size);
}

bool is_ssh(const std::optional<RemoteUrl>& server) {
    return server &&
           (server->scheme == "ssh" || server->scheme == "ssh+git" || server->scheme == "git+ssh");
}

// libssh2 goes where the user's ~/.ssh/config sends the host (a Host
// alias's HostName and Port; a port in the URL wins, as on ssh's command
// line), and the credentials and the host key check learn what it says.
void follow_ssh_config(const char* url, RemoteSession& session) {
    const RemoteUrl& server = *session.credentials.remote;
    const std::optional<SshAddress> address = parse_ssh_address(url != nullptr ? url : "");
    if (!address) {
        return;
    }
    SshHostConfig host = user_ssh_config(address->host);
    const bool config_port =
        !host.port.empty() && host.port.find_first_not_of("0123456789") == std::string::npos;
    const std::string port = !address->port.empty() ? address->port
                             : config_port          ? host.port
                                                    : server.port;
    if (host.host_name != address->host || port != server.port) {
        session.streams->route({address->host, server.port, host.host_name, port});
    }
    session.credentials.ssh_port = port;
    session.credentials.ssh_host = std::move(host);
}

int no_ssh_key_file(const std::string& path) {
    git_error_set_str(
        GIT_ERROR_SSH,
        ("the SSH key path \"" + path + "\" is not a regular file; nothing was sent").c_str());
    return -1;
}

// FETCH_HEAD as libgit2 writes it for a remote it looked up by name: the
// upstream once, marked for merge. Our remote has no name (make_remote), so
// the upstream is fetched first by a refspec of its own, and the configured
// refspecs then list it again, not for merge; that repeated line goes.
int drop_repeated_upstream_line(git_repository* repo) {
    const std::string path = std::string(git_repository_path(repo)) + "FETCH_HEAD";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return 0; // nothing was fetched
    }
    // A line: id TAB ("" or "not-for-merge") TAB description.
    std::vector<std::string> lines;
    std::set<std::string> merged;
    for (std::string line; std::getline(in, line);) {
        const size_t first = line.find('\t');
        const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == first + 1) {
            merged.insert(line.substr(0, first) + line.substr(second));
        }
        lines.push_back(line);
    }
    std::string kept;
    bool dropped = false;
    for (const std::string& line : lines) {
        const size_t first = line.find('\t');
        const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second != std::string::npos && second > first + 1 &&
            merged.count(line.substr(0, first) + line.substr(second)) != 0) {
            dropped = true;
            continue;
        }
        kept += line + "\n";
    }
    if (!dropped) {
        return 0;
    }
    // Written aside and renamed over, so a reader sees the old or the new file.
    const std::string aside = path + ".velto-new";
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    out << kept;
    out.close();
    if (!out || std::rename(aside.c_str(), path.c_str()) != 0) {
        git_error_set_str(GIT_ERROR_OS,
                          ("could not write '" + path + "': " + std::strerror(errno)).c_str());
        std::remove(aside.c_str());
        return -1;
    }
    return 0;
}

// A refused certificate, with the settings that made no difference to it
// named, so that the user knows why.
void explain_certificate_refusal(const RemoteSession& session, bool over_ssh) {
    const bool files_ignored = !over_ssh && !session.certificate_files_ignored.empty();
    if (session.verify_setting_ignored.empty() && !files_ignored) {
        return;
    }
    const git_error* last = last_git_error();
    std::string said = last != nullptr && last->message != nullptr ? last->message : "";
    if (!session.verify_setting_ignored.empty()) {
        said += "; " + session.verify_setting_ignored +
                ", which the plug-in does not follow: certificates are always checked " +
                (tls_reads_certificate_files()
                     ? "(name the server's certificate authority with http.sslCAInfo)"
                     : "(add the server's certificate authority to the Windows certificate "
                       "store)");
    }
    if (files_ignored) {
        said += "; the certificate authorities named by " + session.certificate_files_ignored +
                " are not used on Windows, where libgit2 (WinHTTP) trusts the Windows "
                "certificate store alone: add the server's certificate authority there "
                "(Trusted Root Certification Authorities)";
    }
    git_error_set_str(GIT_ERROR_SSL, said.c_str());
}

} // namespace

bool GitAPI::list_remote_names(std::vector<std::string>& names, const String& message) {
    return !check_errors(read_remote_names(repo.get(), names), message, __func__, __FILE__,
                         __LINE__);
}

Array GitAPI::_get_remotes() {
    std::vector<std::string> names;
    if (!list_remote_names(names, "Could not get list of remotes")) {
        return Array();
    }
    Array remotes;
    for (const std::string& name : names) {
        remotes.push_back(String(name.c_str()));
    }
    return remotes;
}

void GitAPI::_create_remote(const String remote_name, const String remote_url) {
    const std::string name(remote_name.bytes());
    int valid = 0;
    GIT2_CALL("Could not create remote", git_remote_name_is_valid, &valid, name.c_str());
    if (!valid) {
        git_error_set_str(GIT_ERROR_CONFIG, ("'" + name + "' is not a valid remote name").c_str());
        check_errors(GIT_EINVALIDSPEC, "Could not create remote", __func__, __FILE__, __LINE__);
        return;
    }
    std::vector<std::string> names;
    if (!list_remote_names(names, "Could not create remote")) {
        return;
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) {
        git_error_set_str(GIT_ERROR_CONFIG, ("remote '" + name + "' already exists").c_str());
        check_errors(GIT_EEXISTS, "Could not create remote", __func__, __FILE__, __LINE__);
        return;
    }
    if (remote_url.bytes().empty()) {
        git_error_set_str(GIT_ERROR_INVALID, "cannot set empty URL");
        check_errors(GIT_EINVALIDSPEC, "Could not create remote", __func__, __FILE__, __LINE__);
        return;
    }
    // Written as libgit2 writes a new remote, without its regular-expression
    // paths: the URL and the default fetch refspec.
    git_config_ptr config;
    GIT2_PTR("Could not create remote", git_repository_config, config, repo.get());
    GIT2_CALL("Could not create remote", secret_safe(git_config_set_string, creds), config.get(),
              ("remote." + name + ".url").c_str(), CString(remote_url).data);
    GIT2_CALL("Could not create remote", git_config_set_string, config.get(),
              ("remote." + name + ".fetch").c_str(),
              ("+refs/heads/*:refs/remotes/" + name + "/*").c_str());
}

void GitAPI::_set_credentials(const String username, const String password,
                              const String ssh_public_key_path, const String ssh_private_key_path,
                              const String ssh_passphrase) {
    creds.username = username;
    creds.password = password;
    creds.ssh_public_key_path = ssh_public_key_path;
    creds.ssh_private_key_path = ssh_private_key_path;
    creds.ssh_passphrase = ssh_passphrase;
}

bool GitAPI::read_connection_settings(const String& remote, RemoteSession& session) {
    const String connect_failure = "Could not connect to remote \"" + remote + connect_hint;
    git_config* snapshot = nullptr;
    if (check_errors(git_repository_config_snapshot(&snapshot, repo.get()), connect_failure,
                     __func__, __FILE__, __LINE__)) {
        return false;
    }
    const git_config_ptr config(snapshot);
    const TransferLimits limits = read_transfer_limits(config.get());
    session.credentials.helper_timeout_s = limits.connect_timeout_s;
    session.credentials.agent_connect_timeout_s = limits.connect_timeout_s;
    session.credentials.agent_read_timeout_s = limits.read_timeout_s;
    // credential.* and credential.<url>.* for the remote's URL, as git applies them.
    const char* remote_url = git_remote_url(session.remote_object.get());
    const CredentialSettings credential_settings =
        read_credential_settings(config.get(), remote_url != nullptr ? remote_url : "");
    session.credentials.helpers = credential_settings.helpers;
    session.credentials.config_username = credential_settings.username;
    session.credentials.path = credential_settings.use_http_path
                                   ? credential_path(remote_url != nullptr ? remote_url : "")
                                   : "";
    session.credentials.askpass = find_askpass(config.get());

    // http.KEY and http.<url>.KEY for the remote's URL, as git picks them.
    std::string ca_file;
    std::string ca_path;
    std::vector<std::string> headers;
    for (const UrlSetting& setting :
         url_settings(config.get(), "http", remote_url != nullptr ? remote_url : "")) {
        if (setting.key == "sslcainfo") {
            ca_file = setting_path(setting.value);
        } else if (setting.key == "sslcapath") {
            ca_path = setting_path(setting.value);
        } else if (setting.key == "sslverify") {
            int verify = 1;
            session.verify_setting_ignored =
                git_config_parse_bool(&verify, setting.value.c_str()) == 0 && !verify
                    ? "http.sslVerify is false"
                    : "";
            git_error_clear();
        } else if (setting.key == "extraheader" && setting.value.empty()) {
            headers.clear(); // an empty value drops those named before it, as in git
        } else if (setting.key == "extraheader") {
            headers.push_back(setting.value);
        }
    }
    if (environment_variable("GIT_SSL_NO_VERIFY")) {
        session.verify_setting_ignored = "GIT_SSL_NO_VERIFY is set";
    }
    // Headers are HTTP's: an SSH or git:// remote gets none, as with git.
    const std::optional<RemoteUrl>& remote_server = session.credentials.remote;
    if (!remote_server || (remote_server->scheme != "http" && remote_server->scheme != "https")) {
        headers.clear();
    }
    for (const std::string& header : headers) {
        if (const char* why = unsendable_header(header)) {
            git_error_set_str(GIT_ERROR_INVALID, why);
            check_errors(GIT_EINVALID, connect_failure, __func__, __FILE__, __LINE__);
            return false;
        }
    }
    session.set_extra_headers(std::move(headers));

    // The user's certificate authorities, with the checks left on: git's
    // variables first, then the configuration, then OpenSSL's variables
    // (read when libgit2 started, named again in case they were set later).
    for (const auto& [variable, value] :
         {std::pair{"GIT_SSL_CAINFO", &ca_file}, std::pair{"GIT_SSL_CAPATH", &ca_path}}) {
        const std::string set = environment_variable(variable).value_or("");
        *value = !set.empty() ? set : *value;
    }
    const std::optional<std::string> cert_file = environment_variable("SSL_CERT_FILE");
    const std::optional<std::string> cert_dir = environment_variable("SSL_CERT_DIR");
    const char* file = !ca_file.empty() ? ca_file.c_str()
                       : cert_file      ? cert_file->c_str()
                                        : nullptr;
    const char* path = !ca_path.empty() ? ca_path.c_str() : cert_dir ? cert_dir->c_str() : nullptr;
    const bool names_authorities = file != nullptr || path != nullptr;
    if (names_authorities && !tls_reads_certificate_files()) {
        // WinHTTP has the Windows certificate store alone: said where it matters.
        session.certificate_files_ignored =
            !ca_file.empty() || !ca_path.empty()
                ? "http.sslCAInfo, http.sslCAPath, GIT_SSL_CAINFO or GIT_SSL_CAPATH"
                : "SSL_CERT_FILE or SSL_CERT_DIR";
    } else if (names_authorities &&
               check_errors(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, file, path),
                            connect_failure, __func__, __FILE__, __LINE__)) {
        return false;
    }

    ProxyChoice proxy;
    if (session.credentials.remote &&
        check_errors(choose_proxy(config.get(), std::string(remote.bytes()),
                                  remote_url != nullptr ? remote_url : "",
                                  *session.credentials.remote, proxy),
                     connect_failure, __func__, __FILE__, __LINE__)) {
        return false;
    }
    session.proxy_url = proxy.url;
    session.streams.emplace(limits, proxy.stream);

    const std::optional<RemoteUrl>& server = session.credentials.remote;
    // Over SSH, the user's own ssh command where one is configured, as git
    // runs it; else libssh2, sent where ~/.ssh/config says.
    if (!is_ssh(server)) {
        return true;
    }
    if (std::optional<SshCommand> command = configured_ssh_command(config.get())) {
        session.ssh_command.emplace(std::move(*command), limits, working_directory(repo.get()));
        return !check_errors(session.ssh_command->registered(), connect_failure, __func__, __FILE__,
                             __LINE__);
    }
    follow_ssh_config(remote_url, session);
    return true;
}

bool GitAPI::make_remote(const String& remote, git_direction direction, RemoteSession& session) {
    const String lookup_failure = "Could not lookup remote \"" + remote + "\"";
    const std::string name(remote.bytes());
    RemoteSettings settings;
    if (check_errors(read_remote_settings(repo.get(), name, settings), lookup_failure, __func__,
                     __FILE__, __LINE__)) {
        return false;
    }
    int valid = 0;
    git_remote_name_is_valid(&valid, name.c_str());
    if (!valid || !settings.exists) {
        git_error_set_str(GIT_ERROR_CONFIG, ("remote '" + name + "' does not exist").c_str());
        check_errors(GIT_ENOTFOUND, lookup_failure, __func__, __FILE__, __LINE__);
        return false;
    }

    git_remote_create_options options = GIT_REMOTE_CREATE_OPTIONS_INIT;
    options.repository = repo.get();
    options.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
    // The first refspec also names the tracking branch a push updates.
    options.fetchspec = settings.fetch.empty() ? nullptr : settings.fetch.front().c_str();
    git_remote* made = nullptr;
    if (check_errors(secret_safe(git_remote_create_with_opts,
                                 creds)(&made, url_for(settings, direction).c_str(), &options),
                     lookup_failure, __func__, __FILE__, __LINE__)) {
        return false;
    }
    session.remote_object.reset(made);
    session.fetch_refspecs = settings.fetch;
    // The current branch's upstream on this remote is the entry of FETCH_HEAD
    // marked for merge, which libgit2 finds only for a remote it looked up.
    git_reference* head = nullptr;
    if (git_repository_head(&head, repo.get()) == 0) {
        const git_reference_ptr head_owner(head);
        const std::string branch =
            git_reference_is_branch(head) ? git_reference_shorthand(head) : "";
        const auto remote_of = settings.branch_remote.find(branch);
        const auto merge_of = settings.branch_merge.find(branch);
        if (remote_of != settings.branch_remote.end() && remote_of->second == name &&
            merge_of != settings.branch_merge.end()) {
            session.fetch_refspecs.insert(session.fetch_refspecs.begin(), merge_of->second);
        }
    }
    git_error_clear(); // an unborn or detached HEAD has no upstream
    const int prune = settings.prune >= 0 ? settings.prune : settings.fetch_prune;
    session.prune = prune < 0 ? GIT_FETCH_PRUNE_UNSPECIFIED
                    : prune   ? GIT_FETCH_PRUNE
                              : GIT_FETCH_NO_PRUNE;
    session.download_tags = settings.tag_option == "--no-tags" ? GIT_REMOTE_DOWNLOAD_TAGS_NONE
                            : settings.tag_option == "--tags"
                                ? GIT_REMOTE_DOWNLOAD_TAGS_ALL
                                : GIT_REMOTE_DOWNLOAD_TAGS_UNSPECIFIED;
    return true;
}

bool GitAPI::check_key_paths(const String& remote) {
    for (const String* path : {&creds.ssh_public_key_path, &creds.ssh_private_key_path}) {
        const std::string key(path->bytes());
        // libssh2 reads what it is given to its end: a FIFO or a device never ends.
        if (!key.empty() && !is_key_file(key)) {
            check_errors(no_ssh_key_file(key),
                         "Could not connect to remote \"" + remote + connect_hint, __func__,
                         __FILE__, __LINE__);
            return false;
        }
    }
    return true;
}

bool GitAPI::open_remote(const String& remote, git_direction direction, RemoteSession& session) {
    if (!make_remote(remote, direction, session)) {
        return false;
    }
    const char* url = git_remote_url(session.remote_object.get());
    session.credentials.remote = parse_remote_url(url != nullptr ? url : "");
    if (!read_connection_settings(remote, session)) {
        return false;
    }
    // libssh2's connection; the user's ssh command does all of this itself.
    const bool over_ssh = is_ssh(session.credentials.remote) && !session.ssh_command;
    if (over_ssh && !check_key_paths(remote)) {
        return false;
    }
    if (over_ssh) {
        session.streams->watch_from_outside();
        // Before the connection exists, so that its watchdog is not kept waiting.
        session.credentials.check_agent();
    }

    git_remote_callbacks& remote_cbs = session.remote_cbs;
    remote_cbs.credentials = &credentials_cb;
    remote_cbs.update_tips = &update_cb;
    remote_cbs.sideband_progress = &progress_cb;
    remote_cbs.transfer_progress = &transfer_progress_cb;
    remote_cbs.payload = &session.credentials;
    remote_cbs.push_transfer_progress = &push_transfer_progress_cb;
    remote_cbs.push_update_reference = &push_update_reference_cb;
    remote_cbs.certificate_check = over_ssh ? &ssh_host_key_cb : nullptr;

    // The user's proxy (http.proxy, https_proxy, ...); no redirect to another server.
    git_remote_connect_options connect_options = GIT_REMOTE_CONNECT_OPTIONS_INIT;
    connect_options.callbacks = remote_cbs;
    connect_options.proxy_opts = session.proxy_options();
    connect_options.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
    connect_options.custom_headers = session.custom_headers();
    const int connected = secret_safe(git_remote_connect_ext, creds)(session.remote_object.get(),
                                                                     direction, &connect_options);
    if (connected < 0 && over_ssh) {
        session.credentials.explain_ssh_failure();
    }
    if (connected == GIT_ECERTIFICATE) {
        explain_certificate_refusal(session, over_ssh);
    }
    if (check_errors(connected, "Could not connect to remote \"" + remote + connect_hint, __func__,
                     __FILE__, __LINE__)) {
        return false;
    }
    session.credentials.approve();
    return true;
}

git_fetch_options GitAPI::fetch_options(const RemoteSession& session) {
    git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
    opts.callbacks = session.remote_cbs;
    opts.prune = session.prune;
    opts.download_tags = session.download_tags;
    opts.proxy_opts = session.proxy_options();
    opts.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
    opts.custom_headers = session.custom_headers();
    return opts;
}

git_push_options GitAPI::push_options(const RemoteSession& session) {
    git_push_options opts = GIT_PUSH_OPTIONS_INIT;
    opts.callbacks = session.remote_cbs;
    opts.proxy_opts = session.proxy_options();
    opts.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
    opts.custom_headers = session.custom_headers();
    return opts;
}

void GitAPI::_fetch(const String remote) {
    Velto::print("GitAPI: Performing fetch from " + remote);
    RemoteSession session(creds);
    if (!open_remote(remote, GIT_DIRECTION_FETCH, session)) {
        return;
    }

    const git_fetch_options opts = fetch_options(session);
    const git_strarray refspecs = session.configured_refspecs();
    GIT2_CALL("Could not fetch data from remote", secret_safe(git_remote_fetch, creds),
              session.remote_object.get(), &refspecs, &opts, "fetch");
    GIT2_CALL("Could not write \"FETCH_HEAD\" file", drop_repeated_upstream_line, repo.get());

    Velto::print("GitAPI: Fetch ended");
}

void GitAPI::_pull(const String remote) {
    Velto::print("GitAPI: Performing pull from " + remote);
    String branch_name;
    if (!pull_fetch(remote, branch_name)) {
        return;
    }
    if (!pull_may_merge(remote)) {
        return;
    }
    const FilterScope filters;
    git_oid fetched_oid = {};
    if (!pull_read_fetch_head(branch_name, fetched_oid)) {
        return;
    }
    git_annotated_commit_ptr fetched;
    git_merge_analysis_t merge_analysis;
    if (!pull_analyse(fetched_oid, fetched, merge_analysis)) {
        return;
    }

    // A possible fast-forward also counts as a normal merge: it is tested first,
    // whatever the repository prefers.
    // Diverged: the user's configuration may ask for a rebase, or allow
    // neither a rebase nor a merge commit.
    bool rebase = false;
    if (!(merge_analysis & GIT_MERGE_ANALYSIS_FASTFORWARD) &&
        (merge_analysis & GIT_MERGE_ANALYSIS_NORMAL) &&
        !pull_may_diverge(remote, branch_name, rebase)) {
        return;
    }
    if (rebase) {
        if (!pull_rebase(remote, fetched)) {
            return;
        }
    } else if (merge_analysis & GIT_MERGE_ANALYSIS_FASTFORWARD) {
        if (!pull_fast_forward(fetched_oid)) {
            return;
        }
    } else if (merge_analysis & GIT_MERGE_ANALYSIS_NORMAL) {
        if (!pull_merge(fetched, fetched_oid)) {
            return;
        }
    } else if (merge_analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) {
        Velto::print("GitAPI: Already up to date");
    } else {
        Velto::print("GitAPI: Can not merge");
    }

    Velto::print("GitAPI: Pull ended");
}

bool GitAPI::pull_fetch(const String& remote, String& branch_name) {
    RemoteSession session(creds);
    if (!open_remote(remote, GIT_DIRECTION_FETCH, session)) {
        return false;
    }

    const git_fetch_options fetch_opts = fetch_options(session);

    // Only the branch of the same name, and no destination: FETCH_HEAD gets it.
    branch_name = _get_current_branch_name();
    CString ref_spec_str("refs/heads/" + branch_name);
    char* ref[] = {ref_spec_str.data};
    const git_strarray refspec = {ref, 1};
    GIT2_CALL_R("Could not fetch data from remote", false, secret_safe(git_remote_fetch, creds),
                session.remote_object.get(), &refspec, &fetch_opts, "pull");
    return true;
}

// As git, a pull does not go over a merge (or another operation) waiting to
// be concluded: its state and index stay the user's to commit or abort.
bool GitAPI::pull_may_merge(const String& remote) {
    const char* operation = operation_in_progress();
    if (operation != nullptr) {
        report_refusal("Could not pull from remote \"" + remote + "\". " + operation, __func__,
                       __FILE__, __LINE__);
        return false;
    }
    git_index_ptr index;
    GIT2_PTR_R("Could not get repository index", false, git_repository_index, index, repo.get());
    // Git may have changed the index since the repository read it.
    GIT2_CALL_R("Could not get repository index", false, git_index_read, index.get(), false);
    if (git_index_has_conflicts(index.get())) {
        report_refusal("Could not pull from remote \"" + remote +
                           "\". The index has unresolved conflicts. Resolve and commit them first",
                       __func__, __FILE__, __LINE__);
        return false;
    }
    return true;
}

int fetchhead_foreach_cb(const char* ref_name, const char* remote_url, const git_oid* oid,
                         unsigned int is_merge, void* payload) {
    (void)ref_name;
    (void)remote_url;
    if (is_merge != 0) {
        git_oid_cpy(static_cast<git_oid*>(payload), oid);
    }
    return 0;
}

bool GitAPI::pull_read_fetch_head(const String& branch_name, git_oid& fetched_oid) {
    GIT2_CALL_R("Could not read \"FETCH_HEAD\" file", false, git_repository_fetchhead_foreach,
                repo.get(), fetchhead_foreach_cb, &fetched_oid);
    if (git_oid_is_zero(&fetched_oid)) {
        popup_error("GitAPI: Could not find remote branch HEAD for " + branch_name +
                    ". Try pushing the branch first.");
        return false;
    }
    return true;
}

bool GitAPI::pull_analyse(const git_oid& fetched_oid, git_annotated_commit_ptr& fetched,
                          git_merge_analysis_t& merge_analysis) {
    GIT2_PTR_R("Could not get merge commit", false, git_annotated_commit_lookup, fetched,
               repo.get(), &fetched_oid);
    const git_annotated_commit* merge_heads[] = {fetched.get()};
    git_merge_preference_t preference = GIT_MERGE_PREFERENCE_NONE;
    // libgit2 1.5 cannot walk a shallow clone's history past its cut, where
    // the analysis looks for the merge base.
    const String reason =
        !libgit2_follows_shallow_history && git_repository_is_shallow(repo.get()) == 1
            ? ". This is a shallow clone, whose history libgit2 cannot follow past its cut; "
              "complete it with git fetch --unshallow, then pull again"
            : "";
    GIT2_CALL_R("Merge analysis failed" + reason, false, git_merge_analysis, &merge_analysis,
                &preference, repo.get(), merge_heads, 1);
    return true;
}

bool GitAPI::pull_fast_forward(const git_oid& fetched_oid, const bool rebased) {
    git_checkout_options ff_checkout_options = GIT_CHECKOUT_OPTIONS_INIT;
    git_reference_ptr target_ref;
    git_object_ptr head_commit;
    git_object_ptr target;
    git_reference_ptr new_target_ref;

    GIT2_PTR_R("Failed to get HEAD reference", false, git_repository_head, target_ref, repo.get());
    GIT2_PTR_R("Failed to get HEAD reference", false, git_reference_peel, head_commit,
               target_ref.get(), GIT_OBJECT_COMMIT);
    GIT2_PTR_R("Failed to lookup OID " + String(oid_hex(fetched_oid).text), false,
               git_object_lookup, target, repo.get(), &fetched_oid, GIT_OBJECT_COMMIT);
    ff_checkout_options.checkout_strategy = GIT_CHECKOUT_SAFE;
    CheckoutUndo undo;
    if (!prepare_undo(head_commit.get(), target.get(), undo)) {
        return false;
    }
    // The branch moves only once the working tree has taken the new commit.
    // Should either stop part of the way, the colleague's changes must not
    // stay behind as the user's own.
    if (check_errors(checkout_attributes_first(repo.get(), target.get(), &ff_checkout_options),
                     "Failed to checkout HEAD reference", __func__, __FILE__, __LINE__) ||
        check_errors(git_checkout_tree(repo.get(), target.get(), &ff_checkout_options),
                     "Failed to checkout HEAD reference", __func__, __FILE__, __LINE__)) {
        undo_checkout(undo);
        return false;
    }
    git_reference* moved = nullptr;
    const int error = git_reference_set_target(&moved, target_ref.get(), &fetched_oid, nullptr);
    new_target_ref.reset(moved);
    if (check_errors(error, "Failed to move HEAD reference", __func__, __FILE__, __LINE__)) {
        undo_checkout(undo);
        return false;
    }
    if (rebased) {
        Velto::print("GitAPI: Rebased onto the fetched commit");
        return true;
    }
    Velto::print("GitAPI: Fast Forwarded");
    run_hook(repo.get(), "post-merge", {"0"});
    return true;
}

bool GitAPI::pull_merge(const git_annotated_commit_ptr& fetched, const git_oid& fetched_oid) {
    git_merge_options merge_opts = GIT_MERGE_OPTIONS_INIT;
    git_checkout_options checkout_opts = GIT_CHECKOUT_OPTIONS_INIT;
    git_index* index_ptr = nullptr;
    git_index_ptr index;
    const git_annotated_commit* merge_heads[] = {fetched.get()};

    merge_opts.file_favor = GIT_MERGE_FILE_FAVOR_NORMAL;
    merge_opts.file_flags = GIT_MERGE_FILE_STYLE_DIFF3 | GIT_MERGE_FILE_DIFF_MINIMAL;
    checkout_opts.checkout_strategy =
        GIT_CHECKOUT_SAFE | GIT_CHECKOUT_ALLOW_CONFLICTS | GIT_CHECKOUT_CONFLICT_STYLE_MERGE;
    git_object_ptr head_commit;
    git_object_ptr theirs;
    GIT2_PTR_R("Merge Failed", false, git_revparse_single, head_commit, repo.get(),
               "HEAD^{commit}");
    GIT2_PTR_R("Merge Failed", false, git_object_lookup, theirs, repo.get(), &fetched_oid,
               GIT_OBJECT_COMMIT);
    // The merge can change only what differs between the two commits. Should
    // it stop part of the way, no merged file may stay behind without the
    // merge in progress that would commit it.
    CheckoutUndo undo;
    if (!prepare_undo(head_commit.get(), theirs.get(), undo)) {
        return false;
    }
    if (check_errors(git_merge(repo.get(), merge_heads, 1, &merge_opts, &checkout_opts),
                     "Merge Failed", __func__, __FILE__, __LINE__) ||
        check_errors(git_repository_index(&index_ptr, repo.get()), "Could not get repository index",
                     __func__, __FILE__, __LINE__)) {
        undo_checkout(undo);
        git_repository_state_cleanup(repo.get());
        return false;
    }
    index.reset(index_ptr);
    smudge_merged_files(repo.get());
    pull_merge_oid = fetched_oid;
    if (git_index_has_conflicts(index.get())) {
        popup_error("GitAPI: Index has conflicts, Solve conflicts and make a merge commit.");
    } else {
        run_hook(repo.get(), "post-merge", {"0"});
        popup_error("GitAPI: Change are staged, make a merge commit.");
    }
    // The merge state in the repository makes the next _commit a merge commit.
    has_merge = true;
    return true;
}

void GitAPI::_push(const String remote, const bool force) {
    Velto::print("GitAPI: Performing push to " + remote);
    RemoteSession session(creds);
    if (!open_remote(remote, GIT_DIRECTION_PUSH, session)) {
        return;
    }

    // Where git push REMOTE would push the current branch.
    const String branch_name = _get_current_branch_name();
    std::vector<std::string> specs;
    bool set_upstream = false;
    if (!push_refspecs(remote, branch_name, force, session.remote_object.get(), specs,
                       set_upstream)) {
        return;
    }
    if (specs.empty()) {
        Velto::print("GitAPI: No refs in common and none specified; doing nothing");
        Velto::print("GitAPI: Push ended");
        return;
    }
    std::vector<char*> spec_pointers;
    for (std::string& spec : specs) {
        spec_pointers.push_back(spec.data());
    }
    const git_strarray refspec = {spec_pointers.data(), spec_pointers.size()};

    const git_push_options push_opts = push_options(session);
    GIT2_CALL("Failed to push", run_pre_push_hook, repo.get(), session.remote_object.get(), remote,
              specs);
    GIT2_CALL("Failed to push", secret_safe(git_remote_push, creds), session.remote_object.get(),
              &refspec, &push_opts);
    if (set_upstream) {
        track_pushed_branch(session.remote_object.get(), branch_name);
    }

    Velto::print("GitAPI: Push ended");
}

} // namespace velto
