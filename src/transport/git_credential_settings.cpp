/*
 * Gathers what is needed to obtain a user name or password for a URL: the credential settings that
 * apply to it, the path part to identify it by, and an askpass program to put a prompt to. The
 * functions share no state. A caller passes what find_askpass returns to run_askpass, which uses
 * its source only to word a refusal.
 */
#include "git_credential_settings.h"

#include "git_handles.h"
#include "git_process.h"
#include "git_remote_config.h"
#include "git_settings.h"
#include "git_system.h"

#include <algorithm>
#include <cstdlib>

namespace velto {

namespace {

// The most of an askpass answer that is read.
constexpr size_t askpass_output_limit = 65536;

// Gives -1 for anything but a hex digit, which url_decoded takes as "no escape here".
int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}

// Decodes in one pass, so "%2541" becomes "%41" and no further. An incomplete or malformed escape
// such as "%4" or "%zz" is copied as it stands.
std::string url_decoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const int high = i + 2 < text.size() && text[i] == '%' ? hex_digit(text[i + 1]) : -1;
        const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

// Settings are applied in the order url_settings gives them, so a later username or usehttppath
// replaces an earlier one, while helpers add up.
CredentialSettings read_credential_settings(git_config* config, const std::string& url) {
    CredentialSettings settings;
    for (const UrlSetting& setting : url_settings(config, "credential", url, UrlMatching::Every)) {
        if (setting.key == "helper" && setting.value.empty()) {
            // An empty helper drops those collected so far: "a", "", "b" leaves only "b".
            settings.helpers.clear();
        } else if (setting.key == "helper") {
            settings.helpers.push_back(setting.value);
        } else if (setting.key == "username") {
            settings.username = setting.value;
        } else if (setting.key == "usehttppath") {
            int value = 0;
            settings.use_http_path =
                git_config_parse_bool(&value, setting.value.c_str()) == 0 && value != 0;
            // A value that does not parse counts as false, and the error libgit2 may have recorded
            // for it must not linger for a later caller.
            git_error_clear();
        }
    }
    return settings;
}

std::string credential_path(const std::string& url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        return {};
    }
    const size_t slash = url.find_first_of("/?#", scheme_end + 3);
    if (slash == std::string::npos) {
        return {};
    }
    std::string path = url.substr(slash);
    path.erase(0, std::min(path.find_first_not_of('/'), path.size()));
    // Decoding comes before the trailing slashes are cut, so a final "%2F" goes too, whereas a
    // leading one stays as a slash.
    path = url_decoded(path);
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

AskPass find_askpass(git_config* config) {
    if (std::optional<std::string> variable = environment_variable("GIT_ASKPASS")) {
        return {std::move(*variable), "GIT_ASKPASS"};
    }
    const std::string configured = setting_text(config, "core.askPass");
    if (!configured.empty()) {
        return {configured, "core.askPass"};
    }
    std::optional<std::string> ssh = environment_variable("SSH_ASKPASS");
    return ssh ? AskPass{std::move(*ssh), "SSH_ASKPASS"} : AskPass{};
}

std::optional<std::string> run_askpass(const AskPass& askpass, const std::string& prompt,
                                       std::chrono::seconds limit, std::string& refusal) {
    ChildOptions options;
    options.argv = {program_path(askpass.program), prompt};
    options.total_limit = limit;
    std::string answer;
    options.on_output = [&answer](std::string_view piece) {
        // The answer never grows past the limit, so the subtraction cannot wrap; output beyond it
        // is dropped.
        answer.append(
            piece.substr(0, std::min(piece.size(), askpass_output_limit - answer.size())));
    };
    // What it says on its standard error goes to ours, as under git.
    options.on_errors = pass_to_stderr;
    const ChildResult result = run_child(options, {}, limit);
    if (!result.started || !result.error.empty() || result.status != 0) {
        // git then asks on the terminal, which the editor does not have.
        refusal = "could not read " + prompt + "the askpass program that " + askpass.source +
                  " names (" + askpass.program + ") " +
                  (!result.started ? "could not be started"
                   : result.error.empty()
                       ? "failed with exit status " + std::to_string(result.status)
                       : "did not answer within " + std::to_string(limit.count()) + " s");
        return std::nullopt;
    }
    // Only the first line is the answer; with no line break, the erase starts at the end and
    // removes nothing.
    answer.erase(std::min(answer.find_first_of("\r\n"), answer.size()));
    return answer;
}

} // namespace velto
