// Git's hooks, found and run as git finds and runs them: in core.hooksPath
// or the repository's hooks folder, executable files only, in the root of
// the working tree, with git's environment.
#pragma once

#include "git_compat.h"

#include <string>
#include <utility>
#include <vector>

namespace velto {

struct HookRun {
    bool ran = false;     // the hook exists, is executable and was started or tried
    bool refused = false; // it ended with a non-zero status, or could not run to its end
    std::string output;   // its standard output and error, in order
    std::string reason;   // why it counts as refused, for the message
};

// Runs the hook `name` when the repository has it. `env` is set for it over
// the editor's environment; `input` goes to its standard input.
HookRun run_hook(git_repository* repo, const std::string& name,
                 const std::vector<std::string>& args, const std::string& input = {},
                 const std::vector<std::pair<std::string, std::string>>& env = {});

// The id of the commit at HEAD in hex, or forty zeros without one, as hooks
// are given it.
std::string head_id(git_repository* repo);

} // namespace velto
