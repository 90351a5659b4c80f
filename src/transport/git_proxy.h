// The proxy an HTTP(S) remote is reached through, chosen as git 2.39 (with
// curl) chooses it, in one place for both schemes.
#pragma once

#include "git_timed_stream.h"
#include "git_url.h"

#include "git_compat.h"

#include <optional>
#include <string>

namespace velto {

struct ProxyChoice {
    // "http://[user-info@]host:port" as libgit2 takes it; "" to go direct.
    std::string url;
    // For a plain-HTTP remote, where the timed stream connects instead of
    // the server (libgit2 writes the request for a proxy but connects to
    // the server itself).
    std::optional<HttpProxy> stream;
};

// The first of these that is set wins, and an empty value means no proxy:
// remote.NAME.proxy, http.proxy (also as http.<url>.proxy), then https_proxy
// or HTTPS_PROXY for https:// (http_proxy, lower case only, for http://),
// then all_proxy or ALL_PROXY. no_proxy (else NO_PROXY) sends the hosts it
// names direct, whichever source named the proxy. Only HTTP proxies are
// used; any other kind (socks5://, https://) refuses with the reason set,
// naming the source and never the proxy's user-info. A libgit2-style code.
int choose_proxy(git_config* config, const std::string& remote_name, const std::string& remote_url,
                 const RemoteUrl& server, ProxyChoice& choice);

} // namespace velto
