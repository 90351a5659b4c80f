// Remote URLs: where a credential may go, and how a URL is shown.
#pragma once

#include "git_text.h"

#include <optional>
#include <string>
#include <string_view>

namespace velto {

// The parts of a remote URL that matter here. scp-like "user@host:path" is
// ssh; the port is filled in from the scheme when the URL names none.
struct RemoteUrl {
    std::string scheme; // lower case
    std::string user;   // from the user-info, without any password
    std::string host;   // lower case, without brackets
    std::string port;

    // Scheme, host and port: the one server a stored credential belongs to.
    bool same_server(const RemoteUrl& other) const {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
    // "scheme://host:port", for messages.
    std::string server() const;
};

// nullopt when `url` is neither form (no scheme, no host, a bad port).
std::optional<RemoteUrl> parse_remote_url(std::string_view url);

// `text` with the user-info of every URL in it (user name, password or
// token before the "@") replaced by "***".
std::string mask_url_secrets(std::string text);

} // namespace velto
