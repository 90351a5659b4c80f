// A remote as the repository's configuration describes it, read without
// libgit2's lookup (whose regular expressions leak on every call), and the
// user's proxy for it.
#pragma once

#include "git_url.h"

#include "git_compat.h"
#include "git_settings.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto {

// What the configuration says of one remote, and the URL rewrites.
struct RemoteSettings {
    bool exists = false;
    std::string url;
    std::string push_url;
    std::vector<std::string> fetch;
    std::vector<std::string> push; // remote.NAME.push, in order
    std::string tag_option;
    int prune = -1;                                              // remote.NAME.prune, -1 when unset
    int fetch_prune = -1;                                        // fetch.prune
    std::vector<std::pair<std::string, std::string>> instead_of; // (base, prefix)
    std::vector<std::pair<std::string, std::string>> push_instead_of;
    std::map<std::string, std::string> branch_remote; // branch.B.remote, by B
    std::map<std::string, std::string> branch_merge;  // branch.B.merge, by B
};

// One entry of the configuration, sorted into `settings` when it concerns `name`.
void take_setting(const git_config_entry& entry, const std::string& name, RemoteSettings& settings);
// The one remote reader, from a snapshot of the repository's configuration:
// libgit2's lookup and listing compile regular expressions that leak on
// every call. Every remote named by a url or pushurl, sorted, each once (as
// libgit2 lists them); and what the configuration says of remote `name`
// (`exists` false when it names none). A libgit2 code with the reason set.
int read_remote_names(git_repository* repo, std::vector<std::string>& names);
int read_remote_settings(git_repository* repo, const std::string& name, RemoteSettings& settings);

// The URL for `direction`, as git_remote_lookup would give it.
std::string url_for(const RemoteSettings& settings, git_direction direction);
// "remote.NAME.url" or "remote.NAME.pushurl": NAME, else nothing.
std::optional<std::string> remote_name_of(const char* entry);
// A setting of the section that applies to a URL (http.KEY, http.<url>.KEY).
struct UrlSetting {
    std::string key; // lower case
    std::string value;
};
// The entries of `section` ("http") that apply to `url`, in the
// configuration's order, as git picks them: SECTION.KEY applies everywhere,
// SECTION.<pattern>.KEY where the pattern's scheme, user (if it names one),
// host (a "*" matching one name between dots), port and path prefix (whole
// segments) match; for each KEY an entry is left out when one before it
// matched more closely (longer host, fewer wildcards, longer path, the user).
// The last value of a KEY wins; a list (extraHeader) takes them all.
// `Every` is git's rule for credential.*: every entry whose pattern matches
// applies, in order, however closely, and a pattern without a scheme
// ("host", "user@host/path") matches as a part of the URL (host and port,
// path and user, each compared whole where it is given).
enum class UrlMatching { Closest, Every };
std::vector<UrlSetting> url_settings(git_config* config, const std::string& section,
                                     const std::string& url,
                                     UrlMatching matching = UrlMatching::Closest);
} // namespace velto
