// What the user's git configuration says of credentials for one remote
// (credential.* and credential.<url>.*), and the askpass program git runs
// when nothing else gave a user name or password.
#pragma once

#include "git_compat.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velto {

struct CredentialSettings {
    std::vector<std::string> helpers; // credential.helper, an empty value clearing those before
    std::string username;             // credential.username
    bool use_http_path = false;       // credential.useHttpPath
};

// credential.KEY and every credential.<pattern>.KEY whose pattern matches
// `url`, in the configuration's order, as git applies them.
CredentialSettings read_credential_settings(git_config* config, const std::string& url);

// The path git hands a helper as path= (with credential.useHttpPath): what
// follows the URL's server, without its outer slashes, %XX decoded.
std::string credential_path(const std::string& url);

// The askpass program: GIT_ASKPASS, else core.askPass, else SSH_ASKPASS; an
// empty GIT_ASKPASS means none, as under git.
struct AskPass {
    std::string program; // "" for none
    std::string source;  // the variable or setting that named it
};
AskPass find_askpass(git_config* config);

// Runs the askpass program with `prompt` as its one argument, as git does
// (no shell; a name without a folder is looked for in PATH), within `limit`.
// Its answer is the first line it wrote; nothing, with `refusal` set, when it
// could not run, failed or did not answer in time. The answer is kept by the
// caller alone: nothing of it is shown or logged.
std::optional<std::string> run_askpass(const AskPass& askpass, const std::string& prompt,
                                       std::chrono::seconds limit, std::string& refusal);

} // namespace velto
