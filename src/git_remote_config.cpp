/*
 * Turns git configuration entries into what a connection to a remote needs: its URL for each
 * direction, its refspecs and options, and the HTTP proxy. take_setting receives the entries one
 * at a time and sorts them into a RemoteSettings; url_for then applies the rewriting rules, so it
 * must wait until the last entry is in, as a rule may come after the URL it changes. Keys are
 * compared in the form libgit2 reports them, with section and variable names in lower case, hence
 * ".insteadof". The proxy lookup reads the configuration and the environment directly.
 */
#include "git_remote_config.h"

#include "git_api.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace velto {

namespace {

bool ends_with(const std::string& text, const std::string& end) {
    // The size is tested first because the subtraction would wrap around for a text shorter than
    // `end`, and compare would throw.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}
// Gives 1 or 0 for a value git reads as a boolean, and -1 for null or other text, which keeps "no
// usable value" apart from false.
int boolean(const char* value) {
    int result = 0;
    return value != nullptr && git_config_parse_bool(&result, value) == 0 ? result : -1;
}
// git's url.BASE.insteadOf: the longest matching prefix is replaced by BASE.
std::optional<std::string>
rewritten(const std::string& url, const std::vector<std::pair<std::string, std::string>>& rules) {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& rule : rules) {
        // Each rule is a pair of BASE and prefix. With ("a/", "w:") and ("b/", "w:team/"),
        // "w:team/game" matches both, and the longer prefix makes it "b/game". Of two equally long
        // matches the first one stays.
        if (url.rfind(rule.second, 0) == 0 && (!best || rule.second.size() > best->second.size())) {
            best = &rule;
        }
    }
    // Nothing, rather than the unchanged URL, so that url_for can tell that no push rule matched
    // and go on to the ordinary rules.
    if (best == nullptr) {
        return std::nullopt;
    }
    return best->first + url.substr(best->second.size());
}
// A missing setting and an empty one both give "". The text is copied into the result before
// `owner` releases the buffer.
std::string setting_text(git_config* config, const std::string& name) {
    git_buf buffer = GIT_BUF_INIT;
    const std::unique_ptr<git_buf, FunctionDeleter<git_buf_dispose>> owner(&buffer);
    const char* value = string_setting(config, name.c_str(), buffer);
    return value != nullptr ? value : "";
}
// no_proxy: "*", or names and domains (".studio.lan", "studio.lan") that go direct.
bool bypasses_proxy(const std::string& host) {
    const char* list = std::getenv("no_proxy");
    // The upper-case name counts only when the lower-case one is not set at all; an empty no_proxy
    // still takes precedence.
    list = list != nullptr ? list : std::getenv("NO_PROXY");
    std::string entries = list != nullptr ? list : "";
    // "a, b" is read as "a", "" and "b": the comma and the space each end an entry, and the empty
    // one matches nothing. `start` always moves past `end`, so the loop finishes.
    for (size_t start = 0; start <= entries.size();) {
        const size_t end = std::min(entries.find_first_of(", ", start), entries.size());
        std::string entry = entries.substr(start, end - start);
        start = end + 1;
        if (!entry.empty() && entry.front() == '.') {
            entry.erase(0, 1);
        }
        // The character before the matched ending must be a dot: "studio.lan" covers "studio.lan"
        // and "git.studio.lan", but not "mystudio.lan".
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
} // namespace

// One entry of the configuration, sorted into `settings` when it concerns `name`.
void take_setting(const git_config_entry& entry, const std::string& name,
                  RemoteSettings& settings) {
    const std::string key = entry.name;
    const std::string value = entry.value != nullptr ? entry.value : "";
    const std::string prefix = "remote." + name + ".";
    if (key.rfind(prefix, 0) == 0) {
        // For the remote "origin", the key "remote.origin.x.url" of another remote named
        // "origin.x" leaves "x.url" here, which matches no field and is ignored.
        const std::string field = key.substr(prefix.size());
        if (field == "url") {
            // Only a URL makes a remote exist; a section with nothing but fetch or prune lines
            // does not.
            settings.exists = true;
            // A later entry replaces an earlier one, so the last one wins, whereas fetch refspecs
            // add up.
            settings.url = value;
        } else if (field == "pushurl") {
            settings.exists = true;
            settings.push_url = value;
        } else if (field == "fetch") {
            settings.fetch.push_back(value);
        } else if (field == "tagopt") {
            settings.tag_option = value;
        } else if (field == "prune") {
            // The raw entry.value is passed, not `value`, so that null is not mistaken for an
            // empty text.
            settings.prune = boolean(entry.value);
        }
    } else if (key.rfind("branch.", 0) == 0 && ends_with(key, ".remote")) {
        // The 7s are the lengths of "branch." and ".remote": "branch.main.remote" has 18
        // characters, and 18 - 7 - 7 = 4 leaves "main". A branch name may itself contain dots.
        settings.branch_remote[key.substr(7, key.size() - 7 - 7)] = value;
    } else if (key.rfind("branch.", 0) == 0 && ends_with(key, ".merge")) {
        settings.branch_merge[key.substr(7, key.size() - 7 - 6)] = value;
    } else if (key == "fetch.prune") {
        settings.fetch_prune = boolean(entry.value);
    } else if (key.rfind("url.", 0) == 0 && ends_with(key, ".insteadof")) {
        // Stored as BASE, then prefix, the order `rewritten` expects. The dot in ".insteadof"
        // keeps "pushinsteadof" keys out of this case.
        settings.instead_of.emplace_back(key.substr(4, key.size() - 4 - 10), value);
    } else if (key.rfind("url.", 0) == 0 && ends_with(key, ".pushinsteadof")) {
        settings.push_instead_of.emplace_back(key.substr(4, key.size() - 4 - 14), value);
    }
}
// The URL for `direction`, as git_remote_lookup would give it.
std::string url_for(const RemoteSettings& settings, git_direction direction) {
    // As in git, an explicit push URL is subject to insteadOf but not to pushInsteadOf, which
    // serves only remotes without one.
    if (direction == GIT_DIRECTION_PUSH && !settings.push_url.empty()) {
        return rewritten(settings.push_url, settings.instead_of).value_or(settings.push_url);
    }
    if (direction == GIT_DIRECTION_PUSH) {
        if (const std::optional<std::string> push =
                rewritten(settings.url, settings.push_instead_of)) {
            return *push;
        }
    }
    return rewritten(settings.url, settings.instead_of).value_or(settings.url);
}
// "remote.NAME.url" or "remote.NAME.pushurl": NAME, else nothing.
std::optional<std::string> remote_name_of(const char* entry) {
    const std::string name = entry;
    const std::string prefix = "remote.";
    for (const std::string suffix : {".url", ".pushurl"}) {
        // Strictly greater, so the name has at least one character. "remote.origin.pushurl" has
        // 21, and 21 - 7 - 8 = 6 gives "origin".
        if (name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        }
    }
    return std::nullopt;
}
// Made for libgit2's walk over configuration entries: `payload` must be a vector of strings, and
// returning 0 keeps the walk going.
int collect_helper(const git_config_entry* entry, void* payload) {
    auto* helpers = static_cast<std::vector<std::string>*>(payload);
    // An empty value clears the helpers named before it, as in git.
    if (entry->value == nullptr || *entry->value == '\0') {
        helpers->clear();
    } else {
        helpers->push_back(entry->value);
    }
    return 0;
}
// The result points into `buffer`, so it is valid only until the caller disposes of that. An unset
// name is an ordinary case: the error is cleared so that it does not turn up in a later report.
const char* string_setting(git_config* config, const char* name, git_buf& buffer) {
    if (git_config_get_string_buf(&buffer, config, name) < 0) {
        git_error_clear();
        return nullptr;
    }
    return buffer.ptr;
}
// The proxy git would use for a plain-HTTP remote: remote.NAME.proxy,
// http.proxy, then http_proxy; an empty setting means none.
std::optional<HttpProxy> http_proxy_for(git_config* config, const std::string& remote_name,
                                        const RemoteUrl& server) {
    if (server.scheme != "http") {
        return std::nullopt;
    }
    std::string url = setting_text(config, "remote." + remote_name + ".proxy");
    url = url.empty() ? setting_text(config, "http.proxy") : url;
    for (const char* variable : {"http_proxy", "HTTP_PROXY"}) {
        const char* value = std::getenv(variable);
        if (url.empty() && value != nullptr) {
            url = value;
        }
    }
    // The bypass list is matched against the server to be reached, not against the proxy.
    if (url.empty() || bypasses_proxy(server.host)) {
        return std::nullopt;
    }
    // A proxy is often given without a scheme, as in "proxy:3128"; it is then taken as plain HTTP.
    // One with another scheme counts as no proxy.
    const std::optional<RemoteUrl> proxy =
        parse_remote_url(url.find("://") == std::string::npos ? "http://" + url : url);
    if (!proxy || proxy->scheme != "http") {
        return std::nullopt;
    }
    // The text itself is searched for a port, since the parsed one may be the scheme's default.
    // "proxy:3128" keeps 3128, while a bare "proxy" gets 1080, curl's default for proxies.
    const bool default_port = url.find(':', url.find("://") + 3) == std::string::npos;
    return HttpProxy{proxy->host, default_port ? "1080" : proxy->port, server.host, server.port};
}
} // namespace velto
