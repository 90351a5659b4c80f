// Where libgit2 reads ignore and attributes rules from outside the working
// tree. Code that proves rules unchanged (the kept status list) or absent
// (staging without an attributes lookup) must look at the same files as
// libgit2 does, so the list is kept here once.
#pragma once

#include "git_compat.h"

#include <string>
#include <vector>

namespace velto {

enum RuleKinds : unsigned {
    IGNORE_RULES = 1,
    ATTRIBUTE_RULES = 2,
};

// The files of `kinds` (RuleKinds, or-ed) that libgit2 reads for `repo`
// beside the working tree's own: the repository's info folder, the
// core.excludesFile / core.attributesFile that `config` (borrowed, the
// caller's snapshot of the repository's configuration) names, the user's and
// the system's. Files that do not exist are listed too. Leaves no error
// behind; any thread.
std::vector<std::string> outside_rule_files(git_repository* repo, git_config* config,
                                            unsigned kinds);

} // namespace velto
