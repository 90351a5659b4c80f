// Git's hooks, found and run as git finds and runs them: in core.hooksPath
// or the repository's hooks folder, executable files only (on Windows every
// file, and NAME.exe for NAME, as Git for Windows), in the root of the
// working tree, with git's environment.
#pragma once

#include "git_compat.h"

#include <velto.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace velto {

// How many of a hook's last lines a refusal quotes, and how long each may be.
constexpr size_t hook_last_lines = 5;
constexpr size_t hook_last_line_length = 200;

struct HookRun {
    bool ran = false;     // the hook exists, is executable and was started or tried
    bool refused = false; // it ended with a non-zero status, or could not run to its end
    // Its last non-empty lines (standard output and error, in order), as shown.
    std::deque<std::string> last_lines;
    std::string reason; // why it counts as refused, for the message
};

// Runs the hook `name` when the repository has it. `env` is set for it over
// the editor's environment; `input` goes to its standard input. Its output
// and standard error go to the output panel line by line as they come (a
// line that redraws itself with "\r" is a line of its own, control
// characters are shown visibly); only the last lines are kept.
HookRun run_hook(git_repository* repo, const std::string& name,
                 const std::vector<std::string>& args, const std::string& input = {},
                 const std::vector<std::pair<std::string, std::string>>& env = {});

// The id of the commit at HEAD in hex, or forty zeros without one, as hooks
// are given it.
std::string head_id(git_repository* repo);

// pre-commit, prepare-commit-msg and commit-msg before a commit; the
// message hooks may rewrite `message`. GIT_EUSER, the reason set as
// libgit2's error, when one refused.
int run_commit_hooks(git_repository* repo, String& message);

// pre-push with git's arguments and a line for each branch `pushspecs`
// name ("+SRC:DST" or "SRC"); GIT_EUSER when it refused. `remote` is
// connected.
int run_pre_push_hook(git_repository* repo, git_remote* remote, const String& remote_name,
                      const std::vector<std::string>& pushspecs);

} // namespace velto
