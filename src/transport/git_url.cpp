/*
 * Splits a remote URL into scheme, user, host and port, and masks the user-info of URLs inside
 * longer text. Parsing cuts out the authority first, then takes the user off its front and the
 * port off its end, which leaves the host. Scheme and host are lowered and a missing port is
 * filled in, so two parsed URLs can be compared as plain strings. Masking does not go through the
 * parser.
 */
#include "git_url.h"

#include <algorithm>
#include <cctype>

namespace velto {

namespace {

// An unlisted scheme gives an empty port, and the URL still parses.
std::string default_port(const std::string& scheme) {
    if (scheme == "http") {
        return "80";
    }
    if (scheme == "https") {
        return "443";
    }
    if (scheme == "ssh" || scheme == "ssh+git" || scheme == "git+ssh") {
        return "22";
    }
    if (scheme == "git") {
        return "9418";
    }
    return "";
}

bool all_digits(std::string_view text) {
    // isdigit needs a non-negative value, hence the unsigned char parameter.
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Where a URL written in a message ends. A password may hold "/" or "#",
// so the whole word is taken: masking some of the path does no harm.
size_t url_end(const std::string& text, size_t from) {
    const size_t end = text.find_first_of(" \t\r\n'\"<>`", from);
    return end == std::string::npos ? text.size() : end;
}

} // namespace

std::string RemoteUrl::server() const {
    const bool ipv6 = host.find(':') != std::string::npos;
    return scheme + "://" + (ipv6 ? "[" + host + "]" : host) + ":" + port;
}

std::optional<RemoteUrl> parse_remote_url(std::string_view url) {
    RemoteUrl parsed;
    std::string_view authority;
    const size_t scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos) {
        parsed.scheme = lower_case(url.substr(0, scheme_end));
        const std::string_view rest = url.substr(scheme_end + 3);
        // Without a path the search gives npos, and min then keeps the whole rest.
        authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    } else {
        // scp-like: [user@]host:path, with no slash before the colon.
        const size_t colon = url.find(':');
        const size_t slash = url.find('/');
        // With no slash, `slash` is npos and larger than any colon, so "host:path" passes while
        // "./a:b" is refused.
        if (colon == std::string_view::npos || colon == 0 || slash < colon) {
            return std::nullopt;
        }
        parsed.scheme = "ssh";
        authority = url.substr(0, colon);
    }
    // Split at the last "@", since a password may hold one: "me:a@b@host" gives user "me" and host
    // "host".
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        parsed.user =
            std::string(userinfo.substr(0, std::min(userinfo.find(':'), userinfo.size())));
        authority = authority.substr(at + 1);
    }
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        parsed.host = lower_case(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            port = after.substr(1);
        }
    } else if (scheme_end != std::string_view::npos) {
        const size_t colon = authority.rfind(':');
        parsed.host = lower_case(authority.substr(0, std::min(colon, authority.size())));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
        }
    } else {
        parsed.host = lower_case(authority);
    }
    if (parsed.host.empty() || (!port.empty() && !all_digits(port))) {
        return std::nullopt;
    }
    parsed.port = port.empty() ? default_port(parsed.scheme) : std::string(port);
    return parsed;
}

std::string mask_url_secrets(std::string text) {
    for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
        const size_t start = at + 3;
        const size_t end = url_end(text, start);
        const size_t user_end = text.rfind('@', end == 0 ? 0 : end - 1);
        if (user_end != std::string::npos && user_end >= start && user_end < end) {
            text.replace(start, user_end - start, "***");
        }
    }
    return text;
}

} // namespace velto
