/*
 * Reads remotes, URL rewrites and URL-bound settings straight from the entries of the git
 * configuration. One path walks a snapshot of a repository's configuration through
 * for_each_setting, which hands entries to remote_name_of or take_setting; url_for later applies
 * the collected rewrites to the remote's URL. The other path, url_settings, splits the wanted URL
 * and the pattern in an entry's name into MatchUrl parts, ranks the match and drops entries that
 * follow a closer one. Values are copied into strings, so results outlive the iterators, and the
 * order of the entries matters throughout, since later values override earlier ones.
 */
#include "git_remote_config.h"

#include "git_handles.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace velto {

namespace {

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}
int boolean(const char* value) {
    int result = 0;
    // Text that is not a git boolean gives -1, the same as a setting that is absent.
    return value != nullptr && git_config_parse_bool(&result, value) == 0 ? result : -1;
}
// git's url.BASE.insteadOf: the longest matching prefix is replaced by BASE.
std::optional<std::string>
rewritten(const std::string& url, const std::vector<std::pair<std::string, std::string>>& rules) {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& rule : rules) {
        // Only a strictly longer prefix replaces the best one, so of two rules with equally long
        // prefixes the first in the configuration wins.
        if (url.rfind(rule.second, 0) == 0 && (!best || rule.second.size() > best->second.size())) {
            best = &rule;
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return best->first + url.substr(best->second.size());
}
// A URL as git compares them for SECTION.<url>.KEY: scheme and host in lower
// case, the scheme's own port left out, the path from its "/" without a query.
struct MatchUrl {
    std::string scheme;
    std::string user;
    bool has_user = false;
    std::string host;
    std::string port;
    std::string path = "/";
};
std::optional<MatchUrl> match_url(const std::string& text) {
    const size_t scheme_end = text.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0) {
        return std::nullopt;
    }
    MatchUrl url;
    url.scheme = lower_case(text.substr(0, scheme_end));
    const size_t authority_start = scheme_end + 3;
    const size_t path_start = std::min(text.find_first_of("/?#", authority_start), text.size());
    std::string authority = text.substr(authority_start, path_start - authority_start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        url.has_user = true;
        // Leaves out a password. A colon found after the "@" belongs to the port, and the smaller
        // of the two positions then ends the user at the "@".
        url.user = authority.substr(0, std::min(authority.find(':'), at));
        authority.erase(0, at + 1);
    }
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    // A colon inside the brackets of an IPv6 address is not a port separator; only one after the
    // "]" counts.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        url.port = authority.substr(colon + 1);
        authority.erase(colon);
    }
    url.host = lower_case(authority);
    if ((url.scheme == "http" && url.port == "80") ||
        (url.scheme == "https" && url.port == "443")) {
        url.port.clear();
    }
    if (path_start < text.size() && text[path_start] == '/') {
        // Without a query, find_first_of gives npos; the length is then still past the end of the
        // text, and substr cuts it to what is there.
        url.path = text.substr(path_start, text.find_first_of("?#", path_start) - path_start);
    }
    return url;
}
bool host_matches(const std::string& host, const std::string& pattern) {
    size_t h = 0;
    size_t p = 0;
    // Compares label by label from the left, and both names must run out at the same label. So
    // "*.studio.lan" matches "git.studio.lan" but neither "studio.lan" nor "a.git.studio.lan".
    for (;;) {
        const size_t h_end = std::min(host.find('.', h), host.size());
        const size_t p_end = std::min(pattern.find('.', p), pattern.size());
        const std::string label = pattern.substr(p, p_end - p);
        if (label != "*" && label != host.substr(h, h_end - h)) {
            return false;
        }
        const bool host_done = h_end == host.size();
        const bool pattern_done = p_end == pattern.size();
        if (host_done || pattern_done) {
            return host_done && pattern_done;
        }
        h = h_end + 1;
        p = p_end + 1;
    }
}
// The length of the path match, counting the final "/" even where it is
// implied; 0 when `prefix` is not a whole-segment prefix of `path`.
size_t path_match(const std::string& path, std::string prefix) {
    if (prefix.empty() || prefix == "/") {
        return 1;
    }
    if (prefix.back() == '/') {
        prefix.pop_back();
    }
    if (path.compare(0, prefix.size(), prefix) != 0) {
        return 0;
    }
    // The prefix has lost its final "/" here, so the next character of the path decides. "/team/"
    // against "/team/repo" gives 5 + 1 = 6, while "/teamwork" gives 0 because "w" follows "/team".
    // The index is in range: the prefix was found in the path and the equal size is tested first.
    return path.size() == prefix.size() || path[prefix.size()] == '/' ? prefix.size() + 1 : 0;
}
// How closely a pattern matched, as git ranks them; larger is closer.
struct MatchRank {
    size_t host = 0;
    size_t wildcards = 0;
    size_t path = 0;
    bool user = false;
    bool operator<(const MatchRank& other) const {
        // The fields are compared in order of weight, and a later one counts only when those
        // before it are equal. "git.lan" (7) beats "*.lan" (5) by length; "a.lan" and "*.lan" are
        // both 5 long, so the wildcard count decides, where fewer is closer.
        if (host != other.host) {
            return host < other.host;
        }
        if (wildcards != other.wildcards) {
            return wildcards > other.wildcards;
        }
        if (path != other.path) {
            return path < other.path;
        }
        return !user && other.user;
    }
};
std::optional<MatchRank> rank_of(const MatchUrl& url, const MatchUrl& pattern) {
    if (url.scheme != pattern.scheme || (pattern.has_user && pattern.user != url.user) ||
        !host_matches(url.host, pattern.host) || url.port != pattern.port) {
        return std::nullopt;
    }
    const size_t path = path_match(url.path, pattern.path);
    if (path == 0) {
        return std::nullopt;
    }
    return MatchRank{pattern.host.size(),
                     static_cast<size_t>(std::count(pattern.host.begin(), pattern.host.end(), '*')),
                     path, pattern.has_user};
}
// git's fallback for a credential.<pattern> without a scheme: the pattern
// read as a part of a URL, each part it names compared whole (the host with
// its port as the URL writes it, the path without its outer slashes).
bool partial_match(const MatchUrl& url, const std::string& pattern) {
    const size_t path_start = std::min(pattern.find_first_of("/?#"), pattern.size());
    std::string authority = pattern.substr(0, path_start);
    const size_t at = authority.find('@');
    if (at != std::string::npos) {
        if (authority.substr(0, std::min(authority.find(':'), at)) != url.user) {
            return false;
        }
        authority.erase(0, at + 1);
    }
    const std::string host = url.host + (url.port.empty() ? "" : ":" + url.port);
    // An empty authority, as in a pattern that starts with "/", puts no condition on the host.
    if (!authority.empty() && lower_case(authority) != host) {
        return false;
    }
    const auto trimmed = [](std::string path) {
        path.erase(0, std::min(path.find_first_not_of('/'), path.size()));
        while (!path.empty() && path.back() == '/') {
            path.pop_back();
        }
        return path;
    };
    const std::string path = trimmed(pattern.substr(path_start));
    // Unlike path_match, this wants the whole path: "host/team" does not match a URL whose path is
    // "/team/repo". A pattern without a path matches any.
    return path.empty() || path == trimmed(url.path);
}
} // namespace

std::vector<UrlSetting> url_settings(git_config* config, const std::string& section,
                                     const std::string& url, UrlMatching matching) {
    std::vector<UrlSetting> settings;
    // When the URL has no scheme the target is empty, and only entries without a pattern, such as
    // http.proxy, can apply.
    const std::optional<MatchUrl> target = match_url(url);
    git_config_iterator* iterator = nullptr;
    if (git_config_iterator_new(&iterator, config) != 0) {
        git_error_clear();
        return settings;
    }
    const git_config_iterator_ptr entries(iterator);
    std::map<std::string, MatchRank> best;
    git_config_entry* entry = nullptr;
    while (git_config_next(&entry, entries.get()) == 0) {
        const std::string name = entry->name;
        const size_t last_dot = name.rfind('.');
        if (name.compare(0, section.size() + 1, section + ".") != 0) {
            continue;
        }
        const std::string key = lower_case(name.substr(last_dot + 1));
        // An entry without a pattern keeps this all-zero rank. It is below that of any pattern
        // matched by rank_of, whose path length is at least 1.
        MatchRank rank;
        // In "http.proxy" the last dot is at 4, the length of "http", so there is no pattern; a
        // dot further on means that text lies between section and key.
        if (last_dot > section.size()) {
            const std::string pattern_text =
                name.substr(section.size() + 1, last_dot - section.size() - 1);
            const std::optional<MatchUrl> pattern = match_url(pattern_text);
            if (!pattern && matching == UrlMatching::Every) {
                if (!target || !partial_match(*target, pattern_text)) {
                    continue;
                }
            } else {
                const std::optional<MatchRank> matched =
                    target && pattern ? rank_of(*target, *pattern) : std::nullopt;
                if (!matched) {
                    continue;
                }
                rank = *matched;
            }
        }
        const auto before = best.find(key);
        if (matching == UrlMatching::Closest && before != best.end() && rank < before->second) {
            continue; // a closer match came first
        }
        // Under Closest, an entry that gets here ranks at least as high as the one stored, so the
        // map holds the closest match so far for the key.
        best[key] = rank;
        settings.push_back({key, entry->value != nullptr ? entry->value : ""});
    }
    git_error_clear(); // the end of the entries
    return settings;
}

// One entry of the configuration, sorted into `settings` when it concerns `name`.
void take_setting(const git_config_entry& entry, const std::string& name,
                  RemoteSettings& settings) {
    const std::string key = entry.name;
    const std::string value = entry.value != nullptr ? entry.value : "";
    const std::string prefix = "remote." + name + ".";
    if (key.rfind(prefix, 0) == 0) {
        // For remote "a", an entry of a remote "a.b" also starts with "remote.a.", but its field
        // is then "b.url", which equals none of the names below.
        const std::string field = key.substr(prefix.size());
        if (field == "url") {
            // Only a url or pushurl makes the remote exist; a fetch or prune line alone does not.
            // A repeated url replaces the one before, while refspecs add up.
            settings.exists = true;
            settings.url = value;
        } else if (field == "pushurl") {
            settings.exists = true;
            settings.push_url = value;
        } else if (field == "fetch") {
            settings.fetch.push_back(value);
        } else if (field == "push") {
            settings.push.push_back(value);
        } else if (field == "tagopt") {
            settings.tag_option = value;
        } else if (field == "prune") {
            settings.prune = boolean(entry.value);
        }
    } else if (key.rfind("branch.", 0) == 0 && ends_with(key, ".remote")) {
        // Cuts off "branch." (7) and ".remote" (7): "branch.main.remote" has 18 characters, which
        // leaves 4 for "main". The numbers in the lines below are likewise the lengths of their
        // prefix and suffix and must change with them.
        settings.branch_remote[key.substr(7, key.size() - 7 - 7)] = value;
    } else if (key.rfind("branch.", 0) == 0 && ends_with(key, ".merge")) {
        settings.branch_merge[key.substr(7, key.size() - 7 - 6)] = value;
    } else if (key == "fetch.prune") {
        settings.fetch_prune = boolean(entry.value);
    } else if (key.rfind("url.", 0) == 0 && ends_with(key, ".insteadof")) {
        // The suffixes are in lower case because libgit2 gives key names that way. The leading dot
        // keeps ".insteadof" from also matching a name that ends in ".pushinsteadof".
        settings.instead_of.emplace_back(key.substr(4, key.size() - 4 - 10), value);
    } else if (key.rfind("url.", 0) == 0 && ends_with(key, ".pushinsteadof")) {
        settings.push_instead_of.emplace_back(key.substr(4, key.size() - 4 - 14), value);
    }
}
namespace {

// Each entry of a snapshot of the repository's configuration, to `take`.
template <class F> int for_each_setting(git_repository* repo, F&& take) {
    git_config* snapshot = nullptr;
    if (const int error = git_repository_config_snapshot(&snapshot, repo)) {
        return error;
    }
    const git_config_ptr config(snapshot);
    git_config_iterator* iterator = nullptr;
    if (const int error = git_config_iterator_new(&iterator, config.get())) {
        return error;
    }
    // Declared after the snapshot's owner, so the iterator is freed before the configuration it
    // walks.
    const git_config_iterator_ptr entries(iterator);
    git_config_entry* entry = nullptr;
    while (git_config_next(&entry, entries.get()) == 0) {
        // The entry belongs to the iterator, so `take` must copy what it wants to keep.
        take(*entry);
    }
    git_error_clear(); // the end of the entries
    return 0;
}

} // namespace

int read_remote_names(git_repository* repo, std::vector<std::string>& names) {
    const int error = for_each_setting(repo, [&](const git_config_entry& entry) {
        if (const std::optional<std::string> name = remote_name_of(entry.name)) {
            names.push_back(*name);
        }
    });
    // Sorting comes first because unique drops only neighbours; a remote with both url and pushurl
    // was added twice. Names already in the list on entry are kept and sorted in.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return error;
}

int read_remote_settings(git_repository* repo, const std::string& name, RemoteSettings& settings) {
    // Adds to `settings` without clearing it, so pass a fresh object or the refspecs and rewrite
    // rules of an earlier read remain.
    return for_each_setting(
        repo, [&](const git_config_entry& entry) { take_setting(entry, name, settings); });
}

// The URL for `direction`, as git_remote_lookup would give it.
std::string url_for(const RemoteSettings& settings, git_direction direction) {
    // An explicit pushurl is rewritten by insteadOf alone; the pushInsteadOf rules apply only to a
    // push that falls back on url.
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
        // The size must be strictly greater so that a name of at least one character is left:
        // "remote..url" has exactly 7 + 4 characters and gives nothing, while "remote.origin.url"
        // has 17 and gives the 6 of "origin".
        if (name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        }
    }
    return std::nullopt;
}
} // namespace velto
