/*
 * Decides whether a remote's connection goes through an HTTP proxy and writes the answer in two
 * shapes. choose_proxy takes the first setting that proxy_setting finds, drops it when the value
 * is empty or no_proxy names the server, then parses it and refuses what is not an HTTP proxy.
 * What is left becomes a URL for libgit2 and, for a plain-HTTP server, an address for the timed
 * stream. Nothing is kept between calls; the environment and the configuration are read afresh.
 */
#include "git_proxy.h"

#include "git_remote_config.h"

#include "git_handles.h"
#include "git_settings.h"
#include "git_system.h"
#include "git_text.h"

#include <algorithm>
#include <cstdlib>

namespace velto {

namespace {

// no_proxy: "*", or names and domains (".studio.lan", "studio.lan") that go direct.
bool bypasses_proxy(const std::string& host) {
    // A no_proxy that is set but empty still hides NO_PROXY, so no host is then exempt.
    const std::optional<std::string> lower = environment_variable("no_proxy");
    const std::string entries = lower ? *lower : environment_variable("NO_PROXY").value_or("");
    // The end is capped at the text's size, so the last entry sets start one past it and ends the
    // loop. The text "a, b" gives an empty entry between comma and space, which the test below
    // passes over.
    for (size_t start = 0; start <= entries.size();) {
        const size_t end = std::min(entries.find_first_of(", ", start), entries.size());
        std::string entry = lower_case(entries.substr(start, end - start));
        start = end + 1;
        if (!entry.empty() && entry.front() == '.') {
            entry.erase(0, 1);
        }
        // Entries are in lower case here, while host is compared as given and so must come in
        // lower case. The dot test keeps whole names: "studio.lan" covers "git.studio.lan", whose
        // character before the match is a dot, but not "mystudio.lan".
        if (entry == "*" || (!entry.empty() &&
                             (host == entry ||
                              (host.size() > entry.size() &&
                               host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                               host[host.size() - entry.size() - 1] == '.')))) {
            return true;
        }
    }
    return false;
}

// The proxy setting that applies, with the name it was found under; a
// variable set to "" counts as set, as under git.
std::optional<std::pair<std::string, std::string>> proxy_setting(git_config* config,
                                                                 const std::string& remote_name,
                                                                 const std::string& remote_url,
                                                                 const RemoteUrl& server) {
    OwnedBuf buffer;
    const std::string remote_key = "remote." + remote_name + ".proxy";
    if (const char* value = string_setting(config, remote_key.c_str(), buffer.buf)) {
        return std::pair{std::string(value), remote_key};
    }
    std::optional<std::pair<std::string, std::string>> found;
    // The loop runs to the end because the last value wins: url_settings has already left out
    // entries that follow a closer match.
    for (const UrlSetting& setting : url_settings(config, "http", remote_url)) {
        if (setting.key == "proxy") {
            found = std::pair{setting.value, std::string("http.proxy")};
        }
    }
    if (found) {
        return found;
    }
    const bool https = server.scheme == "https";
    for (const char* variable : {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "",
                                 "all_proxy", "ALL_PROXY"}) {
        std::optional<std::string> value =
            *variable != '\0' ? environment_variable(variable) : std::nullopt;
        if (value) {
            return std::pair{std::move(*value), std::string(variable)};
        }
    }
    return std::nullopt;
}

} // namespace

int choose_proxy(git_config* config, const std::string& remote_name, const std::string& remote_url,
                 const RemoteUrl& server, ProxyChoice& choice) {
    // Cleared first, so each early return leaves "go direct" or, after a refusal, no proxy at all.
    choice = ProxyChoice();
    if (server.scheme != "http" && server.scheme != "https") {
        return 0; // git's proxies are for HTTP alone
    }
    const auto setting = proxy_setting(config, remote_name, remote_url, server);
    if (!setting || setting->first.empty() || bypasses_proxy(server.host)) {
        return 0;
    }
    const std::string& text = setting->first;
    const bool has_scheme = text.find("://") != std::string::npos;
    const std::optional<RemoteUrl> proxy = parse_remote_url(has_scheme ? text : "http://" + text);
    if (!proxy || proxy->scheme != "http" || proxy->host.empty()) {
        const std::string kind = proxy ? proxy->scheme + "://" : std::string("unreadable");
        git_error_set_str(GIT_ERROR_NET, ("the proxy that " + setting->second + " names is " +
                                          (proxy ? "a " + kind + " proxy" : kind) +
                                          "; the plug-in goes through HTTP proxies (http://) "
                                          "only, so nothing was sent")
                                             .c_str());
        return GIT_EINVALID;
    }
    // Without a port, curl (and so git) takes 1080.
    const size_t authority = has_scheme ? text.find("://") + 3 : 0;
    const size_t authority_end = std::min(text.find_first_of("/?#", authority), text.size());
    const std::string hostport = text.substr(authority, authority_end - authority);
    // The last "@" ends the user-info, so a password that itself holds an "@" stays whole.
    const size_t at = hostport.rfind('@');
    const std::string after_user = at == std::string::npos ? hostport : hostport.substr(at + 1);
    // The search for a port's colon starts at the "]" of an IPv6 address, whose own colons must
    // not count: "[::1]:3128" names a port, "[::1]" does not and gets 1080.
    const bool names_port = after_user.find(':', after_user.rfind(']') == std::string::npos
                                                     ? 0
                                                     : after_user.rfind(']')) != std::string::npos;
    const std::string port = names_port ? proxy->port : "1080";
    const bool ipv6 = proxy->host.find(':') != std::string::npos;
    // User-info is copied as written with its "@", and an IPv6 host gets brackets again so that
    // its colons stay apart from the port's.
    choice.url = "http://" + (at == std::string::npos ? "" : hostport.substr(0, at + 1)) +
                 (ipv6 ? "[" + proxy->host + "]" : proxy->host) + ":" + port;
    if (server.scheme == "http") {
        choice.stream = HttpProxy{proxy->host, port, server.host, server.port};
    }
    return 0;
}

} // namespace velto
