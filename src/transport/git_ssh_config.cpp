/*
 * Finds out where an SSH host alias really leads, by reading an ssh configuration, and whether a
 * known_hosts file holds a server's key. A Reader goes through the file line by line, with read
 * and include calling each other for nested files; take stores the options that apply, and finish
 * expands their tokens. finish has to come last, because a key path may use a host name or user
 * set further down. The URL parser stands apart from this, while the pattern matcher serves both
 * Host lines and wildcards in Include. Input that cannot be read or understood gives defaults, no
 * value or false, not an error message.
 */
#include "git_ssh_config.h"

#include "git_system.h"
#include "git_text.h"

#include <libssh2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

namespace velto {

namespace {

namespace fs = std::filesystem;

// A configuration is a few kilobytes; more is not a configuration.
constexpr std::streamsize config_file_limit = std::streamsize(1) << 20;
// OpenSSH's own bound on Include within Include.
constexpr int include_depth_limit = 16;

// A line's words as ssh splits them: blanks separate, double or single
// quotes hold blanks in, "keyword=value" is "keyword value".
std::vector<std::string> words_of(const std::string& line) {
    // A quote inside a word does not end it: ab"c d"e is the one word abc de. A quote left open
    // runs to the end of the line, and what it holds is still kept.
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            // Set before any character arrives, so that "" gives an empty word instead of none.
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || (c == '=' && words.empty())) {
            if (in_word) {
                words.push_back(word);
                word.clear();
                in_word = false;
            }
        } else if (c == '#' && !in_word) {
            break;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

bool yes(const std::string& value) {
    const std::string lowered = lower_case(value);
    return lowered == "yes" || lowered == "true";
}

// One Host line's patterns against the host: a "!" pattern that matches
// rules the line out, else any other pattern that matches rules it in.
bool host_line_matches(const std::vector<std::string>& patterns, const std::string& host) {
    // Index 0 holds the keyword itself, so the patterns start at 1. With "Host *.corp !old.corp",
    // old.corp matches the first pattern and is then ruled out by the second. A line of "!"
    // patterns alone applies to no host.
    bool matched = false;
    for (size_t i = 1; i < patterns.size(); ++i) {
        const std::string pattern = lower_case(patterns[i]);
        if (!pattern.empty() && pattern.front() == '!') {
            if (matches_host_pattern(std::string_view(pattern).substr(1), host)) {
                return false;
            }
        } else {
            matched = matched || matches_host_pattern(pattern, host);
        }
    }
    return matched;
}

// Serves one lookup: set the host, folders and login, call read on the top file, then finish, and
// take `found`.
struct Reader {
    std::string host; // in lower case
    std::string ssh_folder;
    std::string home;
    std::string login;
    SshHostConfig found;
    bool host_name_set = false;
    // Needed beside the value, since a stored false cannot tell "no" from unset, and a later "yes"
    // must not override an earlier "no".
    bool identities_only_set = false;
    // Kept unexpanded until finish: %h and %r depend on HostName and User lines that may follow
    // the IdentityFile line.
    std::vector<std::string> raw_identity_files;

    // "~/" and a relative path as Include takes them.
    std::string include_path(const std::string& path) const {
        if (path.rfind("~/", 0) == 0) {
            return home + path.substr(1);
        }
        return fs::path(path).is_absolute() ? path : ssh_folder + "/" + path;
    }

    // An Include in a block that does not apply reads a file none of whose
    // Host lines can apply (`never`), as in ssh.
    void include(const std::string& pattern, bool active, bool never, int depth) {
        const fs::path path(include_path(pattern));
        const std::string name = path.filename().string();
        // Only the file name may hold wildcards; in the folder part they are taken literally.
        if (name.find_first_of("*?") == std::string::npos) {
            // The depth grows with each nested file, so a file that includes itself comes to an
            // end.
            read(path.string(), active, never, depth + 1);
            return;
        }
        // Wildcards in the file name, in the order of the names, as glob sorts them.
        std::vector<std::string> matches;
        std::error_code error;
        // With the error code, a folder that is missing or cannot be read ends the loop instead of
        // throwing, and the Include adds nothing.
        for (fs::directory_iterator entry(path.parent_path(), error), end; !error && entry != end;
             entry.increment(error)) {
            if (matches_host_pattern(name, entry->path().filename().string())) {
                matches.push_back(entry->path().string());
            }
        }
        // A directory lists its entries in no fixed order, and the first value of an option wins,
        // so without sorting the result could vary.
        std::sort(matches.begin(), matches.end());
        for (const std::string& match : matches) {
            read(match, active, never, depth + 1);
        }
    }

    // `active` is this call's own copy: a Host line in an included file does not change which
    // block the including file is in once the Include is done.
    void read(const std::string& file, bool active, bool never, int depth) {
        std::error_code error;
        // The top file is depth 0, so depth 16 is still read and 17 is passed over. Folders, FIFOs
        // and missing files are left out here too.
        if (depth > include_depth_limit || !fs::is_regular_file(file, error)) {
            return;
        }
        std::ifstream in(file, std::ios::binary);
        std::string content(static_cast<size_t>(config_file_limit), '\0');
        in.read(content.data(), config_file_limit);
        // Reading a file shorter than the buffer sets the stream's fail state, so the byte count
        // decides: it is 0 when the file did not open, and anything past 1 MiB is dropped.
        content.resize(static_cast<size_t>(in.gcount()));
        std::istringstream lines(content);
        for (std::string line; std::getline(lines, line);) {
            const std::vector<std::string> words = words_of(line);
            if (words.empty()) {
                continue;
            }
            const std::string keyword = lower_case(words[0]);
            if (keyword == "host") {
                active = !never && host_line_matches(words, host);
            } else if (keyword == "match") {
                // Stays off until the next Host line turns it on again.
                active = false;
            } else if (keyword == "include") {
                for (size_t i = 1; i < words.size(); ++i) {
                    // Inside a block that does not apply, `never` becomes true and is handed down
                    // through further Includes, so no Host line below can switch options back on.
                    include(words[i], active, never || !active, depth);
                }
            } else if (active && words.size() >= 2) {
                take(keyword, words[1]);
            }
        }
    }

    // Called only for lines that apply, in reading order. Single options keep their first value,
    // with an empty port, user or alias counting as unset; identity files add up instead.
    void take(const std::string& keyword, const std::string& value) {
        if (keyword == "hostname" && !host_name_set) {
            host_name_set = true;
            found.host_name = value;
        } else if (keyword == "port" && found.port.empty()) {
            found.port = value;
        } else if (keyword == "user" && found.user.empty()) {
            found.user = value;
        } else if (keyword == "identityfile") {
            raw_identity_files.push_back(value);
        } else if (keyword == "identitiesonly" && !identities_only_set) {
            identities_only_set = true;
            found.identities_only = yes(value);
        } else if (keyword == "hostkeyalias" && found.host_key_alias.empty()) {
            found.host_key_alias = value;
        }
    }

    // ssh's %-tokens and "~" of a value; `tokens` maps each letter.
    static std::string expand(const std::string& value,
                              const std::vector<std::pair<char, std::string>>& tokens,
                              const std::string& home) {
        std::string out;
        size_t start = 0;
        if (value.rfind("~/", 0) == 0 || value == "~") {
            out = home;
            // Skips the tilde alone, so "~/.ssh/id" becomes the home folder followed by
            // "/.ssh/id". A form such as "~bob/x" is left as written.
            start = 1;
        }
        for (size_t i = start; i < value.size(); ++i) {
            // A percent sign at the very end has no letter after it and is copied as it is.
            if (value[i] != '%' || i + 1 == value.size()) {
                out += value[i];
                continue;
            }
            const char letter = value[++i];
            const auto token = std::find_if(tokens.begin(), tokens.end(),
                                            [letter](const auto& t) { return t.first == letter; });
            if (letter == '%') {
                out += '%';
            } else if (token != tokens.end()) {
                out += token->second;
            } else {
                // A token missing from the list stays in the text unchanged, which shows which one
                // was not understood.
                out += '%';
                out += letter;
            }
        }
        return out;
    }

    // %h is the host as ssh takes it, in lower case; %n as it was given.
    void finish(const std::string& asked) {
        // HostName knows only %h: with host "web", "%h.example.org" becomes "web.example.org".
        // Without a HostName line the host keeps the case it was asked in.
        found.host_name = host_name_set ? expand(found.host_name, {{'h', host}}, "") : asked;
        const std::string user = found.user.empty() ? login : found.user;
        for (const std::string& raw : raw_identity_files) {
            // Here %h is the final host name set just above. With home /home/me, user git and host
            // name example.org, "~/.ssh/%r_%h" becomes "/home/me/.ssh/git_example.org". Comparing
            // after expansion drops two spellings of one path.
            const std::string path = expand(
                raw, {{'d', home}, {'h', found.host_name}, {'n', asked}, {'u', login}, {'r', user}},
                home);
            if (std::find(found.identity_files.begin(), found.identity_files.end(), path) ==
                found.identity_files.end()) {
                found.identity_files.push_back(path);
            }
        }
    }
};

// %XX of a URL, as git decodes ssh:// URLs before it splits them.
std::string url_decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto hex = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        // "%2F" gives 2 * 16 + 15 = 47, a slash. A percent sign without two hex digits after it is
        // copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::optional<SshAddress> parse_ssh_address(std::string_view url) {
    SshAddress address;
    std::string authority;
    const size_t scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos) {
        // Decoding comes before splitting, so an encoded slash ends the host part just as a plain
        // one does.
        const std::string rest = url_decoded(url.substr(scheme_end + 3));
        const size_t slash = rest.find('/');
        if (slash == std::string::npos) {
            return std::nullopt;
        }
        authority = rest.substr(0, slash);
        address.path = rest.substr(slash);
        if (address.path.rfind("/~", 0) == 0) {
            address.path.erase(0, 1);
        }
    } else {
        const size_t colon = url.find(':');
        const size_t slash = url.find('/');
        // A slash before the first colon, as in "./a:b", means a local path. With no slash at all
        // npos is larger than the colon's place, so "host:repo" passes.
        if (colon == std::string_view::npos || colon == 0 || slash < colon) {
            return std::nullopt;
        }
        authority = std::string(url.substr(0, colon));
        address.path = std::string(url.substr(colon + 1));
    }
    // The last @ divides user from host, so a user name may itself hold one: "me@corp@host" has
    // user "me@corp".
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        // Cuts off a password: in "git:pw@host:22" the colon at 3 comes before the @ at 6, leaving
        // "git". In "git@host:22" the @ comes first and bounds the name.
        address.user = authority.substr(0, std::min(authority.find(':'), at));
        authority.erase(0, at + 1);
    }
    if (scheme_end != std::string_view::npos) {
        const size_t bracket = authority.rfind(']');
        const size_t colon = authority.rfind(':');
        // A colon within brackets belongs to an IPv6 address. "[::1]:2222" has its last colon
        // after the bracket, so the port is 2222; "[::1]" has it before, so there is none. The
        // scp-like form skips this, as its colon starts the path.
        if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
            address.port = authority.substr(colon + 1);
            authority.erase(colon);
        }
    }
    if (authority.size() >= 2 && authority.front() == '[' && authority.back() == ']') {
        authority = authority.substr(1, authority.size() - 2);
    }
    address.host = authority;
    if (address.host.empty() || address.path.empty()) {
        return std::nullopt;
    }
    return address;
}

// Takes one pattern character per call; for "*" it tries each remaining tail of the name, the
// empty one included. Case counts, so host_line_matches lowers the pattern and relies on a lowered
// host.
bool matches_host_pattern(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) {
        return name.empty();
    }
    if (pattern.front() == '*') {
        for (size_t skip = 0; skip <= name.size(); ++skip) {
            if (matches_host_pattern(pattern.substr(1), name.substr(skip))) {
                return true;
            }
        }
        return false;
    }
    return !name.empty() && (pattern.front() == '?' || pattern.front() == name.front()) &&
           matches_host_pattern(pattern.substr(1), name.substr(1));
}

bool known_hosts_vouch(const std::string& file, const std::string& host, const std::string& port,
                       std::string_view key) {
    // The key's type is the first string of the blob.
    const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
    if (key.size() < 4) {
        return false;
    }
    // The length is four bytes, highest first: 0, 0, 0, 11 is followed by "ssh-ed25519". Capping
    // it at what remains keeps a false length from reading past the blob.
    const size_t length = (size_t(bytes[0]) << 24) | (size_t(bytes[1]) << 16) |
                          (size_t(bytes[2]) << 8) | size_t(bytes[3]);
    const std::string type(key.substr(4, std::min(length, key.size() - 4)));
    // A type outside this list gives 0, and the answer is false before the file is opened.
    const int kind = type == "ssh-ed25519"           ? LIBSSH2_KNOWNHOST_KEY_ED25519
                     : type == "ssh-rsa"             ? LIBSSH2_KNOWNHOST_KEY_SSHRSA
                     : type == "ssh-dss"             ? LIBSSH2_KNOWNHOST_KEY_SSHDSS
                     : type == "ecdsa-sha2-nistp256" ? LIBSSH2_KNOWNHOST_KEY_ECDSA_256
                     : type == "ecdsa-sha2-nistp384" ? LIBSSH2_KNOWNHOST_KEY_ECDSA_384
                     : type == "ecdsa-sha2-nistp521" ? LIBSSH2_KNOWNHOST_KEY_ECDSA_521
                                                     : 0;
    std::error_code error;
    // libssh2 reads to the end of what it is given: a FIFO would never end.
    if (kind == 0 || !fs::is_regular_file(file, error)) {
        return false;
    }
    const std::unique_ptr<LIBSSH2_SESSION, int (*)(LIBSSH2_SESSION*)> session(
        libssh2_session_init(), libssh2_session_free);
    if (!session) {
        return false;
    }
    // Made from the session and declared after it, so it is freed first, while the session still
    // exists. The session is never connected.
    const std::unique_ptr<LIBSSH2_KNOWNHOSTS, void (*)(LIBSSH2_KNOWNHOSTS*)> hosts(
        libssh2_knownhost_init(session.get()), libssh2_knownhost_free);
    if (!hosts ||
        libssh2_knownhost_readfile(hosts.get(), file.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
        return false;
    }
    struct libssh2_knownhost* found = nullptr;
    // Only a full match is true; a different key, an unknown host and a failed check all give
    // false. The raw flag says the key is binary, not base64, and an empty port means 22.
    return libssh2_knownhost_checkp(
               hosts.get(), host.c_str(), port.empty() ? 22 : std::atoi(port.c_str()), key.data(),
               key.size(), LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | kind,
               &found) == LIBSSH2_KNOWNHOST_CHECK_MATCH;
}

SshHostConfig read_ssh_config(const std::string& file, const std::string& host,
                              const std::string& ssh_folder, const std::string& home,
                              const std::string& login) {
    Reader reader;
    reader.host = lower_case(host);
    reader.ssh_folder = ssh_folder;
    reader.home = home;
    reader.login = login;
    // Lines before the first Host line apply to every host.
    reader.read(file, true, false, 0);
    // Gets the host as it was typed, for %n and for the fallback name; reader.host is already in
    // lower case.
    reader.finish(host);
    return reader.found;
}

SshHostConfig user_ssh_config(const std::string& host) {
    const std::string home = home_directory();
    if (home.empty()) {
        // Without a home folder there is no file to look for, so the host stands for itself and
        // names_anything() is false.
        SshHostConfig none;
        none.host_name = host;
        return none;
    }
    return read_ssh_config(home + "/.ssh/config", host, home + "/.ssh", home, login_name());
}

} // namespace velto
